// A small kernel proper for host tests: it loads real network-driver modules
// through module_loader and implements the interfaces they import with the
// effects drivers rely on. Simulated processors are threads with their own
// GS base pointing at their per-CPU area. Misuse (a lock not held where it
// must be, locks in the wrong order, a buffer used after it was freed) is
// recorded in `faults`; the control-path calls a module makes are recorded
// in `trace`.
//
// One simulation runs at a time: modules call it without any context.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "drivers/net/kernel_api/core.h"
#include "drivers/net/kernel_api/module.h"
#include "drivers/net/kernel_api/netdevice.h"
#include "drivers/net/kernel_api/rtnetlink.h"
#include "drivers/net/kernel_api/skbuff.h"
#include "drivers/net/symbol_versions.h"
#include "tests/module/module_loader.h"

constexpr int sim_cpu_limit = 16;
// Devices at one time: more is taken for a driver that does not stop.
constexpr int sim_device_limit = 256;

struct sim_config {
  int cpu_count = 8;
  const char *vermagic = nullptr;         // null: the simulated kernel's own
  const std::vector<kernel_symbol_version> *checksums = nullptr;  // null: the simulated kernel's own
  const char *withheld_export = nullptr;  // an interface this kernel lacks
  // What a new device starts with, before the driver's set-up: none empty,
  // so that a set-up that assigns where it should add shows.
  u64 initial_features = 0x2000;
  u64 initial_hw_features = 1ull << 40;
  u64 initial_hw_enc_features = 1ull << 41;
  int fail_alloc_call = 0;         // this alloc_netdev_mqs call (1-based) returns null
  int scripted_register_call = 0;  // this register_netdevice call returns ...
  int register_result = -EBUSY;    // ... this: a negative error without registering, a positive value after it
};

// A packet buffer with the simulation's bookkeeping after it.
struct sim_packet {
  sk_buff skb;
  u32 clone_hook_calls;
  u32 software_stamps;
  u32 hardware_stamps;
  u32 consumed;
  u64 stamp_time;  // ns, of the last software stamp
  alignas(8) u8 buffer[2048];
};

// A sockaddr as ndo_set_mac_address takes it.
struct sim_sockaddr {
  u16 sa_family;
  u8 sa_data[14];
};

struct sim_device {
  net_device dev;  // first: the module sees only this part
  bool registered;
  u32 carrier_changes;
};

struct alignas(64) sim_cpu_counters {
  u64 consumed;
  u64 clone_hooks;
};

struct kernel_sim {
  sim_config config;
  u8 *low_memory;  // exported data, within reach of kernel-model code
  rw_semaphore *pernet_ops_rwsem;
  kernel_param_ops *param_ops_int;
  u8 *percpu_memory;
  u64 percpu_next;
  int percpu_live;

  std::mutex rtnl_mutex;
  std::atomic<const void *> rtnl_owner;

  list_head link_kinds;
  std::vector<sim_device *> devices;  // registered, in order
  int allocated_devices;
  int alloc_calls;
  int register_calls;
  int next_ifindex;
  std::vector<u8> random_script;  // bytes get_random_bytes hands out first
  u64 random_state;

  std::mutex record_mutex;
  std::vector<std::string> trace;
  std::vector<std::string> faults;
  sim_cpu_counters cpu[sim_cpu_limit];

  loaded_module *module;
};

kernel_sim *sim_start(const sim_config &config);  // the calling thread becomes processor 0
void sim_stop(kernel_sim *sim);
void sim_enter_cpu(kernel_sim *sim, int cpu);  // the calling thread runs as that processor
void sim_leave_cpu();

// insmod and rmmod. A failed load must leave nothing behind.
int sim_load(kernel_sim *sim, const std::vector<u8> &image, const char *arguments, std::string *message);
void sim_unload(kernel_sim *sim);

// Routing-netlink creation and deletion with the kind's own operations.
int sim_newlink(kernel_sim *sim, const char *kind, const std::vector<u8> &attributes);
int sim_dellink(kernel_sim *sim, const char *name);
int sim_dev_open(kernel_sim *sim, net_device *dev);
int sim_set_mac_address(kernel_sim *sim, net_device *dev, const u8 *addr);
int sim_change_carrier(kernel_sim *sim, net_device *dev, bool on);
bool sim_carrier_ok(const net_device *dev);

void sim_packet_prepare(sim_packet *packet, u32 len, u8 tx_flags);
netdev_tx_t sim_transmit(net_device *dev, sim_packet *packet);

net_device *sim_find_device(kernel_sim *sim, const char *name);
bool sim_kind_registered(kernel_sim *sim, const char *kind);
const pcpu_lstats *sim_cpu_lstats(kernel_sim *sim, const net_device *dev, int cpu);
std::vector<std::string> sim_take_faults(kernel_sim *sim);

// The implementations behind the exported interfaces.
void sim_down_write(rw_semaphore *sem);
void sim_up_write(rw_semaphore *sem);
void sim_rtnl_lock();
void sim_rtnl_unlock();
int sim_link_register_locked(rtnl_link_ops *ops);
void sim_link_unregister_locked(rtnl_link_ops *ops);
void sim_rtnl_link_unregister(rtnl_link_ops *ops);
net_device *sim_alloc_netdev_mqs(int sizeof_priv, const char *name, unsigned char name_assign_type,
                                 void (*setup)(net_device *), unsigned int txqs, unsigned int rxqs);
int sim_register_netdevice(net_device *dev);
void sim_free_netdev(net_device *dev);
int sim_cond_resched();
void sim_ether_setup(net_device *dev);
void sim_get_random_bytes(void *buf, u64 len);
void sim_dev_addr_mod(net_device *dev, unsigned int offset, const void *addr, u64 len);
int sim_eth_mac_addr(net_device *dev, void *p);
int sim_eth_validate_addr(net_device *dev);
int sim_ethtool_op_get_ts_info(net_device *dev, ethtool_ts_info *info);
void sim_netif_carrier_on(net_device *dev);
void sim_netif_carrier_off(net_device *dev);
void sim_dev_lstats_read(net_device *dev, u64 *packets, u64 *bytes);
void sim_skb_clone_tx_timestamp(sk_buff *skb);
void sim_skb_tstamp_tx(sk_buff *orig_skb, skb_shared_hwtstamps *hwtstamps);
void sim_consume_skb(sk_buff *skb);
[[noreturn]] void sim_stack_chk_fail();
extern "C" void sim_fentry();        // assembly: returns at once
extern "C" void sim_return_thunk();  // assembly: a plain return
