// Network devices, their operation tables, statistics and the Ethernet and
// ethtool helpers of the kernel proper.
#pragma once

#include "drivers/net/kernel_api/skbuff.h"
#include "drivers/net/kernel_api/types.h"

struct rtnl_link_ops;

// A driver's ndo_get_stats64 fills one of these. Its 24 counters of 8 bytes give the asserted 192,
// so a counter inserted in the middle would shift the ones after it.
struct rtnl_link_stats64 {
  u64 rx_packets;
  u64 tx_packets;
  u64 rx_bytes;
  u64 tx_bytes;
  u64 rx_errors;
  u64 tx_errors;
  u64 rx_dropped;
  u64 tx_dropped;
  u64 multicast;
  u64 collisions;
  u64 rx_length_errors;
  u64 rx_over_errors;
  u64 rx_crc_errors;
  u64 rx_frame_errors;
  u64 rx_fifo_errors;
  u64 rx_missed_errors;
  u64 tx_aborted_errors;
  u64 tx_carrier_errors;
  u64 tx_fifo_errors;
  u64 tx_heartbeat_errors;
  u64 tx_window_errors;
  u64 rx_compressed;
  u64 tx_compressed;
  u64 rx_nohandler;
};
static_assert(offsetof(rtnl_link_stats64, tx_packets) == 8 && offsetof(rtnl_link_stats64, tx_bytes) == 24 &&
              sizeof(rtnl_link_stats64) == 192);

// On 64-bit processors the counters are read whole, so the sequence
// counter that 32-bit ones need is empty.
struct u64_stats_sync {};

// One per processor and device; written only by its own processor.
struct pcpu_lstats {
  u64 packets;
  u64 bytes;
  // An empty member would normally take a byte of its own and, with alignment, grow the record
  // from 16 to 24 bytes. The attribute lets it share space, which keeps the asserted size.
  [[no_unique_address]] u64_stats_sync syncp;
};
static_assert(offsetof(pcpu_lstats, bytes) == 8 && sizeof(pcpu_lstats) == 16);

using netdev_tx_t = int;
constexpr netdev_tx_t NETDEV_TX_OK = 0;
// Tells the stack that the driver did not take the packet: the stack still owns it and will offer
// it again, so a driver returning this must not have freed the buffer.
constexpr netdev_tx_t NETDEV_TX_BUSY = 0x10;

struct net_device;

// Every entry takes the device as an argument, so one constant table can serve many devices. The
// order is binding, because callers reach an entry by its offset: ndo_start_xmit is the fifth
// pointer, hence 32.
struct net_device_ops {
  int (*ndo_init)(net_device *dev);
  void (*ndo_uninit)(net_device *dev);
  int (*ndo_open)(net_device *dev);
  int (*ndo_stop)(net_device *dev);
  netdev_tx_t (*ndo_start_xmit)(sk_buff *skb, net_device *dev);
  void (*ndo_set_rx_mode)(net_device *dev);
  int (*ndo_set_mac_address)(net_device *dev, void *addr);
  int (*ndo_validate_addr)(net_device *dev);
  int (*ndo_change_mtu)(net_device *dev, int new_mtu);
  void (*ndo_get_stats64)(net_device *dev, rtnl_link_stats64 *stats);
  int (*ndo_change_carrier)(net_device *dev, bool new_carrier);
};
static_assert(offsetof(net_device_ops, ndo_start_xmit) == 32 && offsetof(net_device_ops, ndo_get_stats64) == 72 &&
              sizeof(net_device_ops) == 88);

struct ethtool_ts_info {
  u32 cmd;
  u32 so_timestamping;
  // Signed because -1 is the conventional value for a device without a hardware clock.
  s32 phc_index;
  u32 tx_types;
  u32 rx_filters;
};
static_assert(offsetof(ethtool_ts_info, phc_index) == 8 && sizeof(ethtool_ts_info) == 20);

struct ethtool_ops {
  u32 supported_coalesce_params;
  // Fills the four bytes that alignment would leave before the first pointer, so the gap is
  // explicit.
  u32 reserved;
  u32 (*get_link)(net_device *dev);
  int (*get_ts_info)(net_device *dev, ethtool_ts_info *info);
};
static_assert(offsetof(ethtool_ops, get_ts_info) == 16 && sizeof(ethtool_ops) == 24);

// Bits for so_timestamping, to be combined with OR: the three together are 0x02 + 0x08 + 0x10 =
// 0x1a.
constexpr u32 SOF_TIMESTAMPING_TX_SOFTWARE = 1u << 1;
constexpr u32 SOF_TIMESTAMPING_RX_SOFTWARE = 1u << 3;
constexpr u32 SOF_TIMESTAMPING_SOFTWARE = 1u << 4;

constexpr int ETH_ALEN = 6;
constexpr int MAX_ADDR_LEN = 32;
// The size counts the terminating null, so a name has at most 15 characters.
constexpr int IFNAMSIZ = 16;

struct net_device {
  char name[IFNAMSIZ];
  const net_device_ops *netdev_ops;
  // The struct keyword is needed here and on the next member: each member has the name of its own
  // type, and the keyword still finds the type.
  const struct ethtool_ops *ethtool_ops;
  const struct rtnl_link_ops *rtnl_link_ops;
  u32 flags;
  u32 mtu;
  u64 priv_flags;
  u64 features;
  u64 hw_features;
  u64 hw_enc_features;
  u32 min_mtu;
  u32 max_mtu;
  u16 type;
  u16 hard_header_len;
  u8 addr_len;
  u8 addr_assign_type;
  u8 name_assign_type;
  // With NETDEV_PCPU_STAT_LSTATS the kernel proper allocates lstats at registration and frees it
  // again, so the driver must do neither.
  u8 pcpu_stat_type;
  // When set, the stack calls ndo_start_xmit without taking the transmit lock, so the function
  // must cope with running on several processors at once.
  bool lltx;
  // When set, the kernel proper frees the device once unregistering is finished; a driver that
  // also called free_netdev then would free it twice.
  bool needs_free_netdev;
  u16 reserved0;
  u32 tx_queue_len;
  u32 num_tx_queues;
  u32 num_rx_queues;
  s32 ifindex;
  u32 reserved1;
  u64 state;
  lock_class_key *qdisc_tx_busylock;
  // Must not be dereferenced as it stands: this_cpu_address first adds the running processor's
  // base to reach that processor's copy.
  pcpu_lstats *lstats;  // a per-CPU address
  // An Ethernet device uses the first ETH_ALEN of these 32 bytes. Changes go through dev_addr_mod,
  // so that the kernel's own record of device addresses stays in step.
  u8 dev_addr[MAX_ADDR_LEN];
  u8 broadcast[MAX_ADDR_LEN];
};
static_assert(offsetof(net_device, netdev_ops) == 16 && offsetof(net_device, flags) == 40 &&
              offsetof(net_device, priv_flags) == 48 && offsetof(net_device, features) == 56 &&
              offsetof(net_device, hw_enc_features) == 72 && offsetof(net_device, min_mtu) == 80 &&
              offsetof(net_device, type) == 88 && offsetof(net_device, addr_len) == 92 &&
              offsetof(net_device, pcpu_stat_type) == 95 && offsetof(net_device, lltx) == 96 &&
              offsetof(net_device, needs_free_netdev) == 97 && offsetof(net_device, tx_queue_len) == 100 &&
              offsetof(net_device, ifindex) == 112 && offsetof(net_device, state) == 120 &&
              offsetof(net_device, qdisc_tx_busylock) == 128 && offsetof(net_device, lstats) == 136 &&
              offsetof(net_device, dev_addr) == 144 && offsetof(net_device, broadcast) == 176 &&
              sizeof(net_device) == 208);

// flags
constexpr u32 IFF_UP = 0x1;
constexpr u32 IFF_BROADCAST = 0x2;
constexpr u32 IFF_NOARP = 0x80;
constexpr u32 IFF_MULTICAST = 0x1000;
// priv_flags
constexpr u64 IFF_LIVE_ADDR_CHANGE = 0x8000;
constexpr u64 IFF_NO_QUEUE = 0x80000;
// pcpu_stat_type
constexpr u8 NETDEV_PCPU_STAT_LSTATS = 1;
// addr_assign_type
constexpr u8 NET_ADDR_PERM = 0;
constexpr u8 NET_ADDR_RANDOM = 1;
constexpr u8 NET_ADDR_SET = 3;
// name_assign_type
constexpr u8 NET_NAME_ENUM = 1;
constexpr u8 NET_NAME_USER = 3;

// Feature bit numbers.
constexpr int NETIF_F_SG_BIT = 0;
constexpr int NETIF_F_HW_CSUM_BIT = 3;
constexpr int NETIF_F_HIGHDMA_BIT = 5;
constexpr int NETIF_F_FRAGLIST_BIT = 6;
constexpr int NETIF_F_TSO_BIT = 16;
constexpr int NETIF_F_TSO_ECN_BIT = 18;
constexpr int NETIF_F_TSO_MANGLEID_BIT = 19;
constexpr int NETIF_F_TSO6_BIT = 20;
constexpr int NETIF_F_GSO_GRE_BIT = 22;
constexpr int NETIF_F_GSO_GRE_CSUM_BIT = 23;
constexpr int NETIF_F_GSO_IPXIP4_BIT = 24;
constexpr int NETIF_F_GSO_IPXIP6_BIT = 25;
constexpr int NETIF_F_GSO_UDP_TUNNEL_BIT = 26;
constexpr int NETIF_F_GSO_UDP_TUNNEL_CSUM_BIT = 27;
constexpr int NETIF_F_GSO_SCTP_BIT = 30;
// From here on the bit lies above 31, so the mask must be formed in 64 bits: 1ull << 33 is
// 0x200000000, while shifting a 32-bit 1 that far is undefined.
constexpr int NETIF_F_GSO_UDP_L4_BIT = 33;
constexpr int NETIF_F_GSO_FRAGLIST_BIT = 34;

// Reads exactly six bytes. The group test also rejects broadcast, whose first byte 0xff is odd;
// 02:00:00:00:00:01 passes both tests, and the all-zero address fails the second.
inline bool is_valid_ether_addr(const u8 *addr) {
  if (addr[0] & 0x01) return false;  // group address
  return (addr[0] | addr[1] | addr[2] | addr[3] | addr[4] | addr[5]) != 0;
}

// Returns null on failure. The setup callback runs on the new device before it is returned;
// ether_setup has the matching signature.
extern "C" net_device *alloc_netdev_mqs(int sizeof_priv, const char *name, unsigned char name_assign_type,
                                        void (*setup)(net_device *), unsigned int txqs, unsigned int rxqs);
// The caller must hold the lock taken by rtnl_lock. A negative error number means the device was
// not registered and still has to be released.
extern "C" int register_netdevice(net_device *dev);
extern "C" void free_netdev(net_device *dev);
extern "C" void ether_setup(net_device *dev);
extern "C" void dev_addr_mod(net_device *dev, unsigned int offset, const void *addr, u64 len);
extern "C" int eth_mac_addr(net_device *dev, void *p);
extern "C" int eth_validate_addr(net_device *dev);
extern "C" int ethtool_op_get_ts_info(net_device *dev, ethtool_ts_info *info);
extern "C" void netif_carrier_on(net_device *dev);
extern "C" void netif_carrier_off(net_device *dev);
extern "C" void dev_lstats_read(net_device *dev, u64 *packets, u64 *bytes);
