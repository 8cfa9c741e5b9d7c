// dummy: network devices that count every packet sent to them and drop it.

#include "drivers/net/kernel_api/core.h"
#include "drivers/net/kernel_api/module.h"
#include "drivers/net/kernel_api/netdevice.h"
#include "drivers/net/kernel_api/rtnetlink.h"
#include "drivers/net/kernel_api/skbuff.h"

// Made by the module post-processing step from this object's imports.
extern "C" module __this_module;

// Objects are given plain symbol names: file-scope C++ names would be
// mangled, and the kernel proper and tools look them up by these.
static int numdummies __asm__("numdummies") = 1;
static lock_class_key qdisc_tx_busylock_key __asm__("qdisc_tx_busylock_key");

constexpr u64 dummy_features =
    (1ull << NETIF_F_SG_BIT) | (1ull << NETIF_F_HW_CSUM_BIT) | (1ull << NETIF_F_HIGHDMA_BIT) |
    (1ull << NETIF_F_FRAGLIST_BIT) | (1ull << NETIF_F_TSO_BIT) | (1ull << NETIF_F_TSO_ECN_BIT) |
    (1ull << NETIF_F_TSO_MANGLEID_BIT) | (1ull << NETIF_F_TSO6_BIT) | (1ull << NETIF_F_GSO_GRE_BIT) |
    (1ull << NETIF_F_GSO_GRE_CSUM_BIT) | (1ull << NETIF_F_GSO_IPXIP4_BIT) | (1ull << NETIF_F_GSO_IPXIP6_BIT) |
    (1ull << NETIF_F_GSO_UDP_TUNNEL_BIT) | (1ull << NETIF_F_GSO_UDP_TUNNEL_CSUM_BIT) |
    (1ull << NETIF_F_GSO_SCTP_BIT) | (1ull << NETIF_F_GSO_UDP_L4_BIT) | (1ull << NETIF_F_GSO_FRAGLIST_BIT);
static_assert(dummy_features == 0x64fdd0069);

extern "C" {

static int dummy_dev_init(net_device *dev) {
  dev->pcpu_stat_type = NETDEV_PCPU_STAT_LSTATS;
  dev->qdisc_tx_busylock = &qdisc_tx_busylock_key;
  return 0;
}

static netdev_tx_t dummy_xmit(sk_buff *skb, net_device *dev) {
  // Our own processor's record: plain additions, nobody else writes it.
  pcpu_lstats *lstats = static_cast<pcpu_lstats *>(this_cpu_address(dev->lstats));
  lstats->bytes += skb->len;
  lstats->packets += 1;

  skb_clone_tx_timestamp(skb);
  if (skb_shinfo(skb)->tx_flags & SKBTX_SW_TSTAMP) skb_tstamp_tx(skb, nullptr);
  consume_skb(skb);
  return NETDEV_TX_OK;
}

// Nothing is ever received, so there is no filter to program.
static void set_multicast_list(net_device *) {}

static void dummy_get_stats64(net_device *dev, rtnl_link_stats64 *stats) {
  dev_lstats_read(dev, &stats->tx_packets, &stats->tx_bytes);
}

static int dummy_change_carrier(net_device *dev, bool new_carrier) {
  if (new_carrier)
    netif_carrier_on(dev);
  else
    netif_carrier_off(dev);
  return 0;
}

static const net_device_ops dummy_netdev_ops __asm__("dummy_netdev_ops") = {
    .ndo_init = dummy_dev_init,
    .ndo_start_xmit = dummy_xmit,
    .ndo_set_rx_mode = set_multicast_list,
    .ndo_set_mac_address = eth_mac_addr,
    .ndo_validate_addr = eth_validate_addr,
    .ndo_get_stats64 = dummy_get_stats64,
    .ndo_change_carrier = dummy_change_carrier,
};

static const ethtool_ops dummy_ethtool_ops __asm__("dummy_ethtool_ops") = {
    .get_ts_info = ethtool_op_get_ts_info,
};

static void dummy_setup(net_device *dev) {
  ether_setup(dev);

  dev->netdev_ops = &dummy_netdev_ops;
  dev->ethtool_ops = &dummy_ethtool_ops;
  dev->needs_free_netdev = true;

  dev->flags |= IFF_NOARP;
  dev->flags &= ~IFF_MULTICAST;
  dev->priv_flags |= IFF_LIVE_ADDR_CHANGE | IFF_NO_QUEUE;
  dev->lltx = true;

  // Whatever the Ethernet defaults offer is also offered as hardware features.
  u64 features = dev->features | dummy_features;
  dev->hw_features |= features;
  dev->hw_enc_features |= features;
  dev->features = features;

  u8 addr[ETH_ALEN] = {};
  get_random_bytes(addr, ETH_ALEN);
  addr[0] = (addr[0] & 0xfe) | 0x02;  // individual, locally administered
  dev_addr_mod(dev, 0, addr, ETH_ALEN);
  dev->addr_assign_type = NET_ADDR_RANDOM;

  dev->min_mtu = 0;
  dev->max_mtu = 0;
}

static int dummy_validate(nlattr *tb[], nlattr *[], netlink_ext_ack *) {
  const nlattr *address = tb[IFLA_ADDRESS];
  if (!address) return 0;
  if (address->nla_len != NLA_HDRLEN + ETH_ALEN) return -EINVAL;
  if (!is_valid_ether_addr(static_cast<const u8 *>(nla_data(address)))) return -EADDRNOTAVAIL;
  return 0;
}

// The kernel proper links kinds through this record, hence writable.
static rtnl_link_ops dummy_link_ops __asm__("dummy_link_ops") __attribute__((section(".data..read_mostly"))) = {
    .kind = "dummy",
    .setup = dummy_setup,
    .validate = dummy_validate,
};

static int dummy_init_module(void) {
  down_write(&pernet_ops_rwsem);
  rtnl_lock();
  int err = __rtnl_link_register(&dummy_link_ops);
  if (err >= 0) {
    for (int i = 0; i < numdummies && !err; i++) {
      net_device *dev = alloc_netdev_mqs(0, "dummy%d", NET_NAME_ENUM, dummy_setup, 1, 1);
      if (!dev) {
        err = -ENOMEM;
      } else {
        dev->rtnl_link_ops = &dummy_link_ops;
        err = register_netdevice(dev);
        if (err < 0)
          free_netdev(dev);
        else
          err = 0;
      }
      cond_resched();
    }
    // Takes the devices of earlier rounds down with the kind.
    if (err < 0) __rtnl_link_unregister(&dummy_link_ops);
  }
  rtnl_unlock();
  up_write(&pernet_ops_rwsem);
  return err;
}

static void dummy_cleanup_module(void) { rtnl_link_unregister(&dummy_link_ops); }

int init_module(void) __attribute__((alias("dummy_init_module")));
void cleanup_module(void) __attribute__((alias("dummy_cleanup_module")));

}  // extern "C"

static const kernel_param numdummies_param __asm__("__param_numdummies")
    __attribute__((section("__param"), used, aligned(8))) = {
        .name = "numdummies",
        .mod = &__this_module,
        .ops = &param_ops_int,
        .perm = 0,  // given at load time only: no file to change it later
        .level = -1,
        .flags = 0,
        .reserved = 0,
        .arg = &numdummies,
};

// One array keeps the keys in this order; the post-processing step appends
// the rest.
static const char dummy_modinfo[] __asm__("dummy_modinfo") __attribute__((section(".modinfo"), used, aligned(1))) =
    "alias=rtnl-link-dummy\0"
    "description=Dummy netdevice driver which discards all packets sent to it\0"
    "license=GPL\0"
    "parm=numdummies:Number of dummy pseudo devices\0"
    "parmtype=numdummies:int";
