/*
 * Stands in for the parts of the Linux kernel that a network link module calls, so the module can
 * be loaded and exercised inside an ordinary process. sim_start builds the simulated memory and
 * publishes it in active_sim, and sim_load then hands load_module the callbacks that bind the
 * module's imports to the functions here. Requests such as sim_newlink, sim_dellink and
 * sim_transmit call back into the driver through the ops tables it registered. Misuse that the
 * simulation can survive is recorded as a fault for sim_take_faults, while a certain deadlock or
 * an impossible state aborts the process. A thread must enter a simulated processor before it runs
 * code that needs per-CPU data, because that data is reached through the thread's GS base.
 */
#include "tests/module/kernel_sim.h"

#include <asm/prctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <type_traits>

namespace {

// Each processor's per-CPU area starts with these, at the offsets the
// module's build expects (-mstack-protector-guard-offset=40).
struct sim_percpu_header {
  u8 reserved[40];
  u64 stack_canary;
  // Holds the linear address of the area it lies in. Adding it to a per-CPU offset gives an
  // ordinary pointer, which GS-relative addressing alone cannot provide.
  u64 this_cpu_off;
};
static_assert(offsetof(sim_percpu_header, stack_canary) == 40 && offsetof(sim_percpu_header, this_cpu_off) == 48);

constexpr u64 percpu_area_size = 64 * 1024;
// Dynamic per-CPU data starts past the header, which also leaves offset 0 free to mean failure in
// percpu_alloc and "no statistics" in a device's lstats.
constexpr u64 percpu_dynamic_start = 4096;
constexpr u64 low_memory_size = 4096;
constexpr u64 state_nocarrier = 1ull << 1;
constexpr u64 priv_tx_skb_sharing = 0x10000;

// The functions exported to the module must keep the kernel's signatures, which have no room for a
// context argument, so they find the simulation here. That limits a process to one simulation at a
// time.
kernel_sim *active_sim = nullptr;
// Index of the processor this thread plays, or -1 for none. It has to change together with the GS
// base, as sim_enter_cpu and sim_leave_cpu do.
thread_local int current_cpu = -1;
thread_local char task_token;  // its address names the running task

const void *current_task() { return &task_token; }

// Takes a mutex because threads on different simulated processors may report at once. It works
// only while active_sim is set.
void record_fault(const std::string &text) {
  std::lock_guard<std::mutex> guard(active_sim->record_mutex);
  active_sim->faults.push_back(text);
}

void record_trace(const std::string &text) {
  std::lock_guard<std::mutex> guard(active_sim->record_mutex);
  active_sim->trace.push_back(text);
}

[[noreturn]] void fatal(const std::string &text) {
  fprintf(stderr, "simulated kernel: %s\n", text.c_str());
  abort();
}

u8 *percpu_area(kernel_sim *sim, int cpu) { return sim->percpu_memory + u64(cpu) * percpu_area_size; }

// A bump allocator that hands out one offset valid in every processor's area, aligned to 16 bytes
// and zeroed there. With percpu_next at 4104 the offset becomes (4104 + 15) & ~15 = 4112. Returns
// 0 when the area is full.
u64 percpu_alloc(kernel_sim *sim, u64 size) {
  u64 offset = (sim->percpu_next + 15) & ~u64(15);
  if (offset + size > percpu_area_size) return 0;
  sim->percpu_next = offset + size;
  for (int cpu = 0; cpu < sim->config.cpu_count; cpu++) memset(percpu_area(sim, cpu) + offset, 0, size);
  sim->percpu_live++;
  return offset;
}

// Only the count of live allocations drops; the space is not handed out again, so repeated
// registration slowly uses up the area.
void percpu_free(kernel_sim *sim) { sim->percpu_live--; }

// Locks. The kernel proper would only warn about misuse; so does this.
bool holds_rtnl(kernel_sim *sim) { return sim->rtnl_owner.load() == current_task(); }

// The owner is a plain field in a structure the module also sees, hence the atomic_ref: another
// thread may be storing to it during this read.
bool holds_pernet(kernel_sim *sim) {
  return std::atomic_ref<u64>(sim->pernet_ops_rwsem->owner).load() == reinterpret_cast<u64>(current_task());
}

void lock_rtnl(kernel_sim *sim) {
  // Checked first because locking a std::mutex again from its owning thread would hang or worse,
  // with no message.
  if (holds_rtnl(sim)) fatal("recursive rtnl_lock would deadlock");
  sim->rtnl_mutex.lock();
  sim->rtnl_owner = current_task();
}

void unlock_rtnl(kernel_sim *sim) {
  if (!holds_rtnl(sim)) {
    record_fault("rtnl_unlock by a task that does not hold rtnl_mutex");
    return;
  }
  // The owner is cleared while the mutex is still held. Done afterwards, the store could wipe out
  // the owner that the next holder has just written.
  sim->rtnl_owner = nullptr;
  sim->rtnl_mutex.unlock();
}

// The lock order is pernet_ops_rwsem before rtnl_mutex. Taking them the other way round is
// recorded as a fault but still goes ahead, since it deadlocks only when another thread
// interferes.
void write_lock(kernel_sim *sim, rw_semaphore *sem) {
  if (sem != sim->pernet_ops_rwsem) fatal("down_write on a semaphore this kernel does not know");
  if (holds_pernet(sim)) fatal("recursive down_write on pernet_ops_rwsem would deadlock");
  if (holds_rtnl(sim)) record_fault("lock order: pernet_ops_rwsem taken while holding rtnl_mutex");
  std::atomic_ref<u64> count(sem->count);
  // A count of 0 means free and 1 means held by a writer. A failed exchange overwrites expected
  // with the value it found, so it is put back to 0 before each retry; otherwise the next try
  // could "succeed" on a semaphore that is held.
  for (u64 expected = 0; !count.compare_exchange_weak(expected, 1, std::memory_order_acquire); expected = 0)
    std::this_thread::yield();
  std::atomic_ref<u64>(sem->owner).store(reinterpret_cast<u64>(current_task()));
}

void write_unlock(kernel_sim *sim, rw_semaphore *sem) {
  if (sem != sim->pernet_ops_rwsem || !holds_pernet(sim)) {
    record_fault("up_write by a task that does not hold pernet_ops_rwsem");
    return;
  }
  if (holds_rtnl(sim)) record_fault("lock order: pernet_ops_rwsem released while holding rtnl_mutex");
  // The owner goes first and the count last, with release ordering, so the next writer sees
  // everything done under the lock and its own owner value is not overwritten.
  std::atomic_ref<u64>(sem->owner).store(0);
  std::atomic_ref<u64>(sem->count).store(0, std::memory_order_release);
}

// Records the missing lock and returns, so the caller carries on with the operation.
void require_rtnl(kernel_sim *sim, const char *what) {
  if (!holds_rtnl(sim)) record_fault(std::string(what) + " called without rtnl_mutex");
}

void require_pernet(kernel_sim *sim, const char *what) {
  if (!holds_pernet(sim)) record_fault(std::string(what) + " called without pernet_ops_rwsem held for writing");
}

// Fatal rather than a fault, because callers go on to index per-processor data with current_cpu,
// which would be -1.
void require_cpu(const char *what) {
  if (current_cpu < 0) fatal(std::string(what) + " called on a thread that is no simulated processor");
}

// The cast is valid only while net_device is the first member of sim_device. The same holds for
// the sk_buff in sim_packet below.
sim_device *device_of(net_device *dev) { return reinterpret_cast<sim_device *>(dev); }
sim_packet *packet_of(sk_buff *skb) { return reinterpret_cast<sim_packet *>(skb); }

// List nodes are the list members embedded in rtnl_link_ops, so this cast needs list to stay the
// first member of that structure.
rtnl_link_ops *kind_of(list_head *node) { return reinterpret_cast<rtnl_link_ops *>(node); }

rtnl_link_ops *find_kind(kernel_sim *sim, const char *kind) {
  for (list_head *node = sim->link_kinds.next; node != &sim->link_kinds; node = node->next) {
    if (strcmp(kind_of(node)->kind, kind) == 0) return kind_of(node);
  }
  return nullptr;
}

// Compares addresses only and never reads through ops, so it can be asked about a structure that
// was never registered and whose links are not set up.
bool kind_listed(kernel_sim *sim, const rtnl_link_ops *ops) {
  for (list_head *node = sim->link_kinds.next; node != &sim->link_kinds; node = node->next) {
    if (kind_of(node) == ops) return true;
  }
  return false;
}

void unlist(list_head *node) {
  node->prev->next = node->next;
  node->next->prev = node->prev;
  node->next = node->prev = nullptr;
}

// The driver's private data lies directly behind the sim_device in one zeroed block. The defaults
// from the configuration are filled in before setup runs, so the driver's setup can override them.
// Returns null for a zero queue count, a negative private size or when the device limit is
// reached.
net_device *alloc_device(kernel_sim *sim, int sizeof_priv, const char *name, unsigned char name_assign_type,
                         void (*setup)(net_device *), unsigned int txqs, unsigned int rxqs) {
  if (txqs < 1 || rxqs < 1 || sizeof_priv < 0) return nullptr;
  if (strnlen(name, IFNAMSIZ) == IFNAMSIZ) fatal("device name template too long");
  if (sim->allocated_devices >= sim_device_limit) {
    record_fault(std::string("alloc_netdev_mqs(") + name + "): a device beyond the simulation's limit of " +
                 std::to_string(sim_device_limit) + ", a device loop that does not stop?");
    return nullptr;
  }
  auto device = static_cast<sim_device *>(calloc(1, sizeof(sim_device) + size_t(sizeof_priv)));
  net_device *dev = &device->dev;
  strcpy(dev->name, name);
  dev->name_assign_type = name_assign_type;
  dev->num_tx_queues = txqs;
  dev->num_rx_queues = rxqs;
  dev->features = sim->config.initial_features;
  dev->hw_features = sim->config.initial_hw_features;
  dev->hw_enc_features = sim->config.initial_hw_enc_features;
  sim->allocated_devices++;
  setup(dev);
  return dev;
}

// Refuses a device that is still registered, since sim->devices would be left with a dangling
// pointer. Callers must unregister it or clear the flag first.
void free_device(kernel_sim *sim, net_device *dev) {
  if (device_of(dev)->registered) {
    record_fault(std::string("free_netdev on registered device ") + dev->name);
    return;
  }
  if (dev->lstats) percpu_free(sim);
  sim->allocated_devices--;
  free(device_of(dev));
}

// Settles the name, runs the driver's ndo_init, reserves statistics, and lists the device only
// once nothing more can fail. On an error the device stays unregistered and still belongs to the
// caller, who has to free it.
int register_device(kernel_sim *sim, net_device *dev) {
  sim_device *device = device_of(dev);
  if (device->registered) {
    record_fault(std::string("device registered twice: ") + dev->name);
    return -EINVAL;
  }
  // A template such as "dummy%d" gets the lowest free number: with dummy0 taken it becomes dummy1.
  // A second percent sign is rejected, and a result that leaves no room for the terminating null
  // gives -ENFILE.
  if (const char *number = strstr(dev->name, "%d")) {
    if (strchr(number + 2, '%')) return -EINVAL;
    std::string prefix(dev->name, size_t(number - dev->name)), rest(number + 2);
    for (int n = 0;; n++) {
      std::string candidate = prefix + std::to_string(n) + rest;
      if (candidate.size() >= IFNAMSIZ) return -ENFILE;
      if (!sim_find_device(sim, candidate.c_str())) {
        strcpy(dev->name, candidate.c_str());
        break;
      }
    }
  } else if (sim_find_device(sim, dev->name)) {
    return -EEXIST;
  }
  if (dev->netdev_ops && dev->netdev_ops->ndo_init) {
    if (int err = dev->netdev_ops->ndo_init(dev)) return err;
  }
  // Read after ndo_init, so a statistics type chosen there still counts. If the reservation fails,
  // ndo_uninit undoes what ndo_init did.
  if (dev->pcpu_stat_type == NETDEV_PCPU_STAT_LSTATS) {
    u64 offset = percpu_alloc(sim, sizeof(pcpu_lstats));
    if (!offset) {
      if (dev->netdev_ops && dev->netdev_ops->ndo_uninit) dev->netdev_ops->ndo_uninit(dev);
      return -ENOMEM;
    }
    // This is an offset into each processor's area and not a usable pointer. It must be added to
    // an area's base before it is followed.
    dev->lstats = reinterpret_cast<pcpu_lstats *>(offset);
  }
  dev->ifindex = sim->next_ifindex++;
  device->registered = true;
  sim->devices.push_back(device);
  return 0;
}

// The device leaves the list before ndo_uninit runs, so the driver can no longer find it by name.
// When needs_free_netdev is set the memory is gone on return, and the caller must not touch dev
// again.
void unregister_device(kernel_sim *sim, net_device *dev) {
  sim_device *device = device_of(dev);
  for (size_t i = 0; i < sim->devices.size(); i++) {
    if (sim->devices[i] == device) sim->devices.erase(sim->devices.begin() + long(i));
  }
  device->registered = false;
  dev->flags &= ~IFF_UP;
  if (dev->netdev_ops && dev->netdev_ops->ndo_uninit) dev->netdev_ops->ndo_uninit(dev);
  if (dev->needs_free_netdev) free_device(sim, dev);
}

// The device must have link ops. The null second argument tells the driver that there is no list
// on which to queue the device for later removal.
void delete_link(kernel_sim *sim, net_device *dev) {
  const rtnl_link_ops *ops = dev->rtnl_link_ops;
  if (ops->dellink)
    ops->dellink(dev, nullptr);
  else
    unregister_device(sim, dev);
}

void unregister_kind(kernel_sim *sim, rtnl_link_ops *ops) {
  if (!kind_listed(sim, ops)) {
    record_fault(std::string("unregistering link kind ") + (ops->kind ? ops->kind : "?") + " that is not registered");
    return;
  }
  // The matching devices are gathered first because delete_link erases from sim->devices, which
  // would invalidate a loop running over it. The kind itself is unlisted only after its devices
  // are gone.
  std::vector<sim_device *> doomed;
  for (sim_device *device : sim->devices) {
    if (device->dev.rtnl_link_ops == ops) doomed.push_back(device);
  }
  for (sim_device *device : doomed) delete_link(sim, &device->dev);
  unlist(&ops->list);
}

// param_ops_int: a decimal, octal (0...) or hexadecimal (0x...) int, an
// optional sign and at most one trailing newline.
int param_int_set(const char *val, const kernel_param *kp) {
  if (!val) return -EINVAL;
  const char *at = val;
  bool negative = false;
  if (*at == '+' || *at == '-') negative = *at++ == '-';
  int base = 10;
  // The prefix needs a digit after it: a bare "0x" leaves digits false and ends in -EINVAL. A lone
  // "0" stays decimal.
  if (at[0] == '0' && (at[1] == 'x' || at[1] == 'X')) {
    base = 16;
    at += 2;
  } else if (at[0] == '0' && at[1]) {
    base = 8;
  }
  s64 value = 0;
  bool digits = false, overflow = false;
  for (;; at++) {
    int digit;
    if (*at >= '0' && *at <= '9')
      digit = *at - '0';
    else if (*at >= 'a' && *at <= 'f')
      digit = *at - 'a' + 10;
    else if (*at >= 'A' && *at <= 'F')
      digit = *at - 'A' + 10;
    else
      break;
    if (digit >= base) return -EINVAL;
    digits = true;
    value = value * base + digit;
    if (value > s64(1) << 32) overflow = true;
  }
  if (*at == '\n') at++;
  if (!digits || *at) return -EINVAL;
  if (negative) value = -value;
  // The sign is applied before the range check, so "-2147483648" is accepted while "2147483648"
  // gives -ERANGE.
  if (overflow || value < INT32_MIN || value > INT32_MAX) return -ERANGE;
  *static_cast<int *>(kp->arg) = int(value);
  return 0;
}

int param_int_get(char *buffer, const kernel_param *kp) {
  return snprintf(buffer, 4096, "%d\n", *static_cast<const int *>(kp->arg));
}

// One entry of the symbol table offered to the module: the kernel's name for an export and what it
// is bound to.
struct sim_export {
  const char *name;
  kernel_export binding;
};

// Each implementation must have exactly the type our interface description
// gives the kernel's export.
#define SIM_FUNCTION(kernel_name, implementation)                                          \
  static_assert(std::is_same_v<decltype(&kernel_name), decltype(&implementation)>,        \
                #implementation " does not match " #kernel_name);                          \
  table.push_back({#kernel_name, {reinterpret_cast<u64>(&implementation), export_kind::function}})

// Built afresh for each lookup, because the two data exports point into memory that belongs to
// this simulation. A changed signature on either side stops the build at the static_assert instead
// of failing inside the module.
std::vector<sim_export> export_table(kernel_sim *sim) {
  std::vector<sim_export> table;
  SIM_FUNCTION(down_write, sim_down_write);
  SIM_FUNCTION(up_write, sim_up_write);
  SIM_FUNCTION(rtnl_lock, sim_rtnl_lock);
  SIM_FUNCTION(rtnl_unlock, sim_rtnl_unlock);
  SIM_FUNCTION(__rtnl_link_register, sim_link_register_locked);
  SIM_FUNCTION(__rtnl_link_unregister, sim_link_unregister_locked);
  SIM_FUNCTION(rtnl_link_unregister, sim_rtnl_link_unregister);
  SIM_FUNCTION(alloc_netdev_mqs, sim_alloc_netdev_mqs);
  SIM_FUNCTION(register_netdevice, sim_register_netdevice);
  SIM_FUNCTION(free_netdev, sim_free_netdev);
  SIM_FUNCTION(__SCT__cond_resched, sim_cond_resched);
  SIM_FUNCTION(ether_setup, sim_ether_setup);
  SIM_FUNCTION(get_random_bytes, sim_get_random_bytes);
  SIM_FUNCTION(dev_addr_mod, sim_dev_addr_mod);
  SIM_FUNCTION(eth_mac_addr, sim_eth_mac_addr);
  SIM_FUNCTION(eth_validate_addr, sim_eth_validate_addr);
  SIM_FUNCTION(ethtool_op_get_ts_info, sim_ethtool_op_get_ts_info);
  SIM_FUNCTION(netif_carrier_on, sim_netif_carrier_on);
  SIM_FUNCTION(netif_carrier_off, sim_netif_carrier_off);
  SIM_FUNCTION(dev_lstats_read, sim_dev_lstats_read);
  SIM_FUNCTION(skb_clone_tx_timestamp, sim_skb_clone_tx_timestamp);
  SIM_FUNCTION(skb_tstamp_tx, sim_skb_tstamp_tx);
  SIM_FUNCTION(consume_skb, sim_consume_skb);
  SIM_FUNCTION(__stack_chk_fail, sim_stack_chk_fail);
  SIM_FUNCTION(__fentry__, sim_fentry);
  SIM_FUNCTION(__x86_return_thunk, sim_return_thunk);
  static_assert(std::is_same_v<decltype(&pernet_ops_rwsem), decltype(sim->pernet_ops_rwsem)>);
  table.push_back({"pernet_ops_rwsem", {reinterpret_cast<u64>(sim->pernet_ops_rwsem), export_kind::data}});
  static_assert(std::is_same_v<decltype(&param_ops_int), const kernel_param_ops *>);
  table.push_back({"param_ops_int", {reinterpret_cast<u64>(sim->param_ops_int), export_kind::data}});
  static_assert(sizeof(this_cpu_off) == sizeof(sim_percpu_header::this_cpu_off));
  // Bound as an absolute value, 48, because the module uses this symbol as an offset from GS and
  // not as an address.
  table.push_back({"this_cpu_off", {offsetof(sim_percpu_header, this_cpu_off), export_kind::absolute}});
  return table;
}

#undef SIM_FUNCTION

bool resolve_export(void *context, const char *name, kernel_export *out) {
  auto sim = static_cast<kernel_sim *>(context);
  // Pretends that one chosen export does not exist, so the loader's handling of an unresolved
  // symbol can be exercised.
  if (sim->config.withheld_export && strcmp(name, sim->config.withheld_export) == 0) return false;
  for (const sim_export &entry : export_table(sim)) {
    if (strcmp(entry.name, name) == 0) {
      *out = entry.binding;
      return true;
    }
  }
  return false;
}

bool export_checksum(void *context, const char *name, uint64_t *out) {
  auto sim = static_cast<kernel_sim *>(context);
  const kernel_symbol_version *table = kernel_symbol_versions;
  size_t count = kernel_symbol_version_count;
  // A configured table replaces the built-in one as a whole; names absent from it are not looked
  // up in the built-in table.
  if (sim->config.checksums) {
    table = sim->config.checksums->data();
    count = sim->config.checksums->size();
  }
  for (size_t i = 0; i < count; i++) {
    if (strcmp(table[i].name, name) == 0) {
      *out = table[i].checksum;
      return true;
    }
  }
  return false;
}

// The splitmix64 generator. sim_start gives it a fixed seed, so the same sequence of calls yields
// the same bytes in every run.
u64 next_random(kernel_sim *sim) {
  u64 z = (sim->random_state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// Changes the GS base of the calling thread only. User space on x86-64 Linux keeps its
// thread-local storage behind FS, which leaves GS free for the per-CPU areas.
void set_gs_base(u64 base) {
  if (syscall(SYS_arch_prctl, ARCH_SET_GS, base) != 0) fatal("cannot set the GS base");
}

// Takes a registered device out without calling into its driver.
void drop_device(kernel_sim *sim, sim_device *device) {
  for (size_t i = 0; i < sim->devices.size(); i++) {
    if (sim->devices[i] == device) sim->devices.erase(sim->devices.begin() + long(i));
  }
  // Must be cleared before free_device, which would otherwise record a fault and keep the memory.
  device->registered = false;
  free_device(sim, &device->dev);
}

// The module's memory is about to go: the kinds and devices that point into
// it are taken out now, while their names can still be read.
void module_going(void *context, const loaded_module *mod) {
  auto sim = static_cast<kernel_sim *>(context);
  const char *info_name = module_info(mod, "name");
  std::string module = std::string("module ") + (info_name ? info_name : "?");
  for (list_head *node = sim->link_kinds.next; node != &sim->link_kinds;) {
    // Saved before unlist, which sets the node's own links to null.
    list_head *next = node->next;
    // The node is embedded in the module's rtnl_link_ops, so its address shows whether the
    // structure lies in the module's memory.
    if (module_contains(mod, node)) {
      const char *kind = kind_of(node)->kind;
      record_fault(module + " left link kind " + (kind ? kind : "?") + " registered");
      unlist(node);
    }
    node = next;
  }
  std::vector<sim_device *> doomed;
  for (sim_device *device : sim->devices) {
    if (module_contains(mod, device->dev.rtnl_link_ops) || module_contains(mod, device->dev.netdev_ops))
      doomed.push_back(device);
  }
  for (sim_device *device : doomed) {
    record_fault(module + " left device " + device->dev.name + " registered");
    drop_device(sim, device);
  }
}

void module_warning(void *, const std::string &text) { record_fault(text); }

// Reports and drops what a module left that does not point into it.
void purge_module_leftovers(kernel_sim *sim, const std::vector<sim_device *> &devices_before, int allocated_before) {
  std::vector<sim_device *> left;
  for (sim_device *device : sim->devices) {
    bool known = false;
    for (sim_device *before : devices_before) known |= before == device;
    if (!known) left.push_back(device);
  }
  for (sim_device *device : left) {
    record_fault(std::string("device ") + device->dev.name + " left by a module that is gone");
    drop_device(sim, device);
  }
  if (sim->allocated_devices != allocated_before)
    record_fault(std::to_string(sim->allocated_devices - allocated_before) + " devices left allocated");
}

}  // namespace

// The exported functions write their trace entry before acting, so a call that is refused or
// aborts has still been recorded.
void sim_down_write(rw_semaphore *sem) {
  record_trace("down_write");
  write_lock(active_sim, sem);
}

void sim_up_write(rw_semaphore *sem) {
  record_trace("up_write");
  write_unlock(active_sim, sem);
}

void sim_rtnl_lock() {
  record_trace("rtnl_lock");
  lock_rtnl(active_sim);
}

void sim_rtnl_unlock() {
  record_trace("rtnl_unlock");
  unlock_rtnl(active_sim);
}

int sim_link_register_locked(rtnl_link_ops *ops) {
  record_trace("__rtnl_link_register");
  require_rtnl(active_sim, "__rtnl_link_register");
  if (find_kind(active_sim, ops->kind)) return -EEXIST;
  list_head *head = &active_sim->link_kinds;
  // Appends at the tail of the circular list. The old tail, head->prev, is needed for two of these
  // steps and so is overwritten last.
  ops->list.next = head;
  ops->list.prev = head->prev;
  head->prev->next = &ops->list;
  head->prev = &ops->list;
  return 0;
}

void sim_link_unregister_locked(rtnl_link_ops *ops) {
  record_trace("__rtnl_link_unregister");
  require_rtnl(active_sim, "__rtnl_link_unregister");
  require_pernet(active_sim, "__rtnl_link_unregister");
  unregister_kind(active_sim, ops);
}

// Unlike __rtnl_link_unregister, this takes both locks itself, pernet_ops_rwsem first. A caller
// that already holds one gets a recorded fault and no unregistration, since going on would lock
// recursively.
void sim_rtnl_link_unregister(rtnl_link_ops *ops) {
  record_trace("rtnl_link_unregister");
  if (holds_rtnl(active_sim) || holds_pernet(active_sim)) {
    record_fault("rtnl_link_unregister called with its locks already held");
    return;
  }
  write_lock(active_sim, active_sim->pernet_ops_rwsem);
  lock_rtnl(active_sim);
  unregister_kind(active_sim, ops);
  unlock_rtnl(active_sim);
  write_unlock(active_sim, active_sim->pernet_ops_rwsem);
}

net_device *sim_alloc_netdev_mqs(int sizeof_priv, const char *name, unsigned char name_assign_type,
                                 void (*setup)(net_device *), unsigned int txqs, unsigned int rxqs) {
  record_trace("alloc_netdev_mqs(" + std::to_string(sizeof_priv) + ", " + name + ", " +
               std::to_string(name_assign_type) + ", " + std::to_string(txqs) + ", " + std::to_string(rxqs) + ")");
  // Calls count from 1, so a setting of 2 makes the second allocation fail. Devices made by
  // sim_newlink go straight to alloc_device and are not counted.
  if (++active_sim->alloc_calls == active_sim->config.fail_alloc_call) return nullptr;
  return alloc_device(active_sim, sizeof_priv, name, name_assign_type, setup, txqs, rxqs);
}

int sim_register_netdevice(net_device *dev) {
  // The kernel proper announces a new device with its kind, so the kind
  // must be there by now.
  const rtnl_link_ops *ops = dev->rtnl_link_ops;
  std::string kind = ops ? std::string("kind ") + (ops->kind ? ops->kind : "?") : "no kind";
  record_trace("register_netdevice(" + kind + ")");
  require_rtnl(active_sim, "register_netdevice");
  const sim_config &config = active_sim->config;
  // Lets one chosen call return a scripted result. A negative one fails without registering the
  // device; zero or a positive one registers it first and is then returned, unless registration
  // itself failed.
  if (++active_sim->register_calls != config.scripted_register_call) return register_device(active_sim, dev);
  if (config.register_result < 0) return config.register_result;
  int err = register_device(active_sim, dev);
  return err ? err : config.register_result;
}

void sim_free_netdev(net_device *dev) {
  record_trace("free_netdev");
  free_device(active_sim, dev);
}

int sim_cond_resched() {
  record_trace("__SCT__cond_resched");
  std::this_thread::yield();
  return 0;
}

// Flags are assigned and not merged, so a driver's setup must call this before it adjusts flags or
// MTU limits of its own.
void sim_ether_setup(net_device *dev) {
  record_trace("ether_setup");
  dev->type = 1;  // Ethernet
  dev->hard_header_len = 14;
  dev->mtu = 1500;
  dev->min_mtu = 68;
  dev->max_mtu = 1500;
  dev->addr_len = ETH_ALEN;
  dev->tx_queue_len = 1000;
  dev->flags = IFF_BROADCAST | IFF_MULTICAST;
  dev->priv_flags |= priv_tx_skb_sharing;
  memset(dev->broadcast, 0xff, ETH_ALEN);
}

// Scripted bytes are used up first, then the generator supplies the low byte of one step for each
// byte left. With a script of 1, 2 and a length of 4, the buffer gets 1, 2 and two generated
// bytes.
void sim_get_random_bytes(void *buf, u64 len) {
  record_trace("get_random_bytes(" + std::to_string(len) + ")");
  auto out = static_cast<u8 *>(buf);
  std::vector<u8> &script = active_sim->random_script;
  for (u64 i = 0; i < len; i++) {
    if (!script.empty()) {
      out[i] = script.front();
      script.erase(script.begin());
    } else {
      out[i] = u8(next_random(active_sim));
    }
  }
}

void sim_dev_addr_mod(net_device *dev, unsigned int offset, const void *addr, u64 len) {
  record_trace("dev_addr_mod(" + std::to_string(offset) + ", " + std::to_string(len) + ")");
  // With an address length of 6, offset 4 and length 2 just fit, while length 3 is recorded as a
  // fault and nothing is copied.
  if (offset + len > dev->addr_len) {
    record_fault("dev_addr_mod beyond the device's address length");
    return;
  }
  memcpy(dev->dev_addr + offset, addr, len);
}

int sim_eth_mac_addr(net_device *dev, void *p) {
  auto sa = static_cast<const sim_sockaddr *>(p);
  // A running device keeps its address unless the driver has declared live changes acceptable.
  // This is tested before the address itself, so a bad address on such a device still gives
  // -EBUSY.
  if ((dev->flags & IFF_UP) && !(dev->priv_flags & IFF_LIVE_ADDR_CHANGE)) return -EBUSY;
  if (!is_valid_ether_addr(sa->sa_data)) return -EADDRNOTAVAIL;
  memcpy(dev->dev_addr, sa->sa_data, ETH_ALEN);
  return 0;
}

int sim_eth_validate_addr(net_device *dev) { return is_valid_ether_addr(dev->dev_addr) ? 0 : -EADDRNOTAVAIL; }

int sim_ethtool_op_get_ts_info(net_device *, ethtool_ts_info *info) {
  info->so_timestamping = SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
  // An index of -1 tells ethtool that the device has no PTP hardware clock.
  info->phc_index = -1;
  return 0;
}

void sim_netif_carrier_on(net_device *dev) {
  record_trace("netif_carrier_on");
  // Only real transitions count. A new device has the no-carrier bit clear, so switching its
  // carrier on changes nothing, while the first switch off counts as one change.
  if (dev->state & state_nocarrier) {
    dev->state &= ~state_nocarrier;
    device_of(dev)->carrier_changes++;
  }
}

void sim_netif_carrier_off(net_device *dev) {
  record_trace("netif_carrier_off");
  if (!(dev->state & state_nocarrier)) {
    dev->state |= state_nocarrier;
    device_of(dev)->carrier_changes++;
  }
}

// Adds up the counters of all processors. The relaxed atomic loads keep each value whole while
// other threads transmit, but packets and bytes may come from slightly different moments. Without
// statistics the outputs are left untouched.
void sim_dev_lstats_read(net_device *dev, u64 *packets, u64 *bytes) {
  if (!dev->lstats) {
    record_fault(std::string("dev_lstats_read on ") + dev->name + ", which has no per-CPU statistics");
    return;
  }
  u64 p = 0, b = 0;
  for (int cpu = 0; cpu < active_sim->config.cpu_count; cpu++) {
    auto stats = reinterpret_cast<pcpu_lstats *>(percpu_area(active_sim, cpu) + reinterpret_cast<u64>(dev->lstats));
    p += std::atomic_ref<u64>(stats->packets).load(std::memory_order_relaxed);
    b += std::atomic_ref<u64>(stats->bytes).load(std::memory_order_relaxed);
  }
  *packets = p;
  *bytes = b;
}

void sim_skb_clone_tx_timestamp(sk_buff *skb) {
  require_cpu("skb_clone_tx_timestamp");
  if (skb->users == 0) record_fault("skb_clone_tx_timestamp on a freed buffer");
  packet_of(skb)->clone_hook_calls++;
  active_sim->cpu[current_cpu].clone_hooks++;
}

void sim_skb_tstamp_tx(sk_buff *orig_skb, skb_shared_hwtstamps *hwtstamps) {
  if (orig_skb->users == 0) record_fault("skb_tstamp_tx on a freed buffer");
  sim_packet *packet = packet_of(orig_skb);
  // A hardware stamp is only counted. Without one, the current wall-clock time is stored in
  // nanoseconds: 2 s and 5 ns become 2000000005.
  if (hwtstamps) {
    packet->hardware_stamps++;
    return;
  }
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  packet->software_stamps++;
  packet->stamp_time = u64(now.tv_sec) * 1000000000ull + u64(now.tv_nsec);
}

// Drops one reference and counts the packet as consumed only when the last one goes. The memory is
// not released, because the sim_packet belongs to whoever prepared it; a further call is recorded
// as a fault.
void sim_consume_skb(sk_buff *skb) {
  require_cpu("consume_skb");
  if (skb->users == 0) {
    record_fault("consume_skb on a freed buffer");
    return;
  }
  if (--skb->users == 0) {
    packet_of(skb)->consumed++;
    active_sim->cpu[current_cpu].consumed++;
  }
}

void sim_stack_chk_fail() { fatal("stack-protector: kernel stack is corrupted"); }

// The configuration is copied, and the calling thread becomes processor 0. The result must be
// given to sim_stop before another simulation can start.
kernel_sim *sim_start(const sim_config &config) {
  if (active_sim) fatal("a simulation is already running");
  if (config.cpu_count < 1 || config.cpu_count > sim_cpu_limit) fatal("bad processor count");
  auto sim = new kernel_sim();
  sim->config = config;
  // MAP_32BIT places this page in the first 2 GB, so the addresses of the two data exports fit the
  // signed 32-bit fields that x86-64 kernel code uses for absolute references.
  void *low = mmap(nullptr, low_memory_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  void *percpu = mmap(nullptr, percpu_area_size * u64(config.cpu_count), PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (low == MAP_FAILED || percpu == MAP_FAILED) fatal("no memory for the simulated kernel");
  sim->low_memory = static_cast<u8 *>(low);
  // Anonymous memory starts out zeroed, and a zero count and owner mean the semaphore is free.
  sim->pernet_ops_rwsem = reinterpret_cast<rw_semaphore *>(sim->low_memory);
  sim->param_ops_int = reinterpret_cast<kernel_param_ops *>(sim->low_memory + 64);
  sim->param_ops_int->set = param_int_set;
  sim->param_ops_int->get = param_int_get;
  sim->percpu_memory = static_cast<u8 *>(percpu);
  sim->percpu_next = percpu_dynamic_start;
  for (int cpu = 0; cpu < config.cpu_count; cpu++) {
    auto header = reinterpret_cast<sim_percpu_header *>(percpu_area(sim, cpu));
    header->this_cpu_off = reinterpret_cast<u64>(header);
    // Each processor gets its own canary: processor 0 has 0x5a17c0de00000100, processor 1 has
    // 0x5a17c0de00000200.
    header->stack_canary = 0x5a17c0de00000000ull | u64(cpu + 1) << 8;  // low byte 0 stops string overruns
  }
  sim->link_kinds.next = sim->link_kinds.prev = &sim->link_kinds;
  sim->next_ifindex = 1;
  sim->random_state = 0x6a09e667f3bcc908ull;
  active_sim = sim;
  sim_enter_cpu(sim, 0);
  return sim;
}

// The module goes first, while the structures its exit uses still exist. If one is loaded, the
// calling thread must be on a simulated processor. Other threads must have left theirs, or their
// GS base would point into unmapped memory.
void sim_stop(kernel_sim *sim) {
  if (sim->module) sim_unload(sim);
  // A copy, because unregister_device erases from sim->devices during the loop.
  std::vector<sim_device *> left = sim->devices;
  for (sim_device *device : left) {
    device->dev.needs_free_netdev = true;
    unregister_device(sim, &device->dev);
  }
  sim_leave_cpu();
  munmap(sim->low_memory, low_memory_size);
  munmap(sim->percpu_memory, percpu_area_size * u64(sim->config.cpu_count));
  active_sim = nullptr;
  delete sim;
}

void sim_enter_cpu(kernel_sim *sim, int cpu) {
  if (cpu < 0 || cpu >= sim->config.cpu_count) fatal("no such processor");
  set_gs_base(reinterpret_cast<u64>(percpu_area(sim, cpu)));
  current_cpu = cpu;
}

void sim_leave_cpu() {
  set_gs_base(0);
  current_cpu = -1;
}

// Notes the devices and the allocation count beforehand, so that after a failed load whatever the
// module left behind can be told apart, reported and dropped. Only one module can be loaded at a
// time; a second gives -EEXIST.
int sim_load(kernel_sim *sim, const std::vector<u8> &image, const char *arguments, std::string *message) {
  require_cpu("sim_load");
  if (sim->module) return -EEXIST;
  std::vector<sim_device *> devices_before = sim->devices;
  int allocated_before = sim->allocated_devices;

  const char *vermagic = sim->config.vermagic ? sim->config.vermagic : kernel_vermagic;
  module_host host{sim, resolve_export, export_checksum, vermagic, module_going, module_warning};
  int err = load_module(host, image.data(), image.size(), arguments, &sim->module, message);
  if (holds_rtnl(sim)) record_fault("module init returned with rtnl_mutex held");
  if (holds_pernet(sim)) record_fault("module init returned with pernet_ops_rwsem held");
  if (err) {
    sim->module = nullptr;
    purge_module_leftovers(sim, devices_before, allocated_before);
  }
  return err;
}

void sim_unload(kernel_sim *sim) {
  require_cpu("sim_unload");
  loaded_module *mod = sim->module;
  sim->module = nullptr;
  // The module's exit must take down every device that points into it.
  std::vector<sim_device *> devices_kept;
  // Becomes the number of devices expected to survive. With 3 allocated, 2 of them registered and
  // pointing into the module, it ends at 1. This has to be worked out before unload_module, after
  // which mod can no longer be asked.
  int allocated_kept = sim->allocated_devices;
  for (sim_device *device : sim->devices) {
    if (!module_contains(mod, device->dev.rtnl_link_ops) && !module_contains(mod, device->dev.netdev_ops))
      devices_kept.push_back(device);
    else
      allocated_kept--;
  }
  unload_module(mod);
  if (holds_rtnl(sim) || holds_pernet(sim)) record_fault("module exit returned with a lock held");
  purge_module_leftovers(sim, devices_kept, allocated_kept);
}

// Plays a netlink request to create a link: parses the attributes, lets the driver validate them,
// then allocates and registers a device. rtnl_mutex is held from start to end, as
// register_netdevice requires.
int sim_newlink(kernel_sim *sim, const char *kind, const std::vector<u8> &attributes) {
  lock_rtnl(sim);
  int err = 0;
  rtnl_link_ops *ops = find_kind(sim, kind);
  // Attributes are 4-byte aligned in a netlink message: keep them so.
  std::vector<u32> message((attributes.size() + 3) / 4 + 1);
  // The buffer is rounded up to whole words plus one spare: 10 bytes take 3 + 1 words. The spare
  // keeps the vector from being empty when there are no attributes.
  if (!attributes.empty()) memcpy(message.data(), attributes.data(), attributes.size());
  auto bytes = reinterpret_cast<u8 *>(message.data());
  nlattr *tb[IFLA_MAX + 1] = {};
  // Each attribute must hold at least its header and end within the message. Types above IFLA_MAX
  // are skipped, and of two with the same type the later one wins.
  for (size_t at = 0; at + NLA_HDRLEN <= attributes.size() && !err;) {
    auto nla = reinterpret_cast<nlattr *>(bytes + at);
    if (nla->nla_len < NLA_HDRLEN || nla->nla_len > attributes.size() - at) {
      err = -EINVAL;
      break;
    }
    if (nla->nla_type <= IFLA_MAX) tb[nla->nla_type] = nla;
    // Moves on to the next 4-byte boundary, so an attribute of length 10 advances by 12. This may
    // pass the end of the message, which the loop condition catches.
    at += (nla->nla_len + 3u) & ~3u;
  }
  netlink_ext_ack extack{};
  if (!err && !ops) err = -EOPNOTSUPP;
  if (!err && ops->validate) err = ops->validate(tb, nullptr, &extack);
  if (!err) {
    std::string name = std::string(kind) + "%d";
    net_device *dev = alloc_device(sim, int(ops->priv_size), name.c_str(), NET_NAME_ENUM, ops->setup, 1, 1);
    if (!dev) {
      err = -ENOMEM;
    } else {
      if (const nlattr *address = tb[IFLA_ADDRESS]) {
        // A longer address is cut to MAX_ADDR_LEN, and a shorter one leaves the remaining bytes
        // zero.
        size_t length = address->nla_len - NLA_HDRLEN;
        memcpy(dev->dev_addr, nla_data(address), length < MAX_ADDR_LEN ? length : MAX_ADDR_LEN);
        dev->addr_assign_type = NET_ADDR_SET;
      }
      // Set before newlink, because sim_register_netdevice reads the kind from the device.
      dev->rtnl_link_ops = ops;
      err = ops->newlink ? ops->newlink(dev, tb, nullptr, &extack) : register_device(sim, dev);
      // After a failure the device is still owned here, so the driver's newlink must not free it.
      if (err) free_device(sim, dev);
    }
  }
  unlock_rtnl(sim);
  return err;
}

int sim_dellink(kernel_sim *sim, const char *name) {
  lock_rtnl(sim);
  int err = 0;
  net_device *dev = sim_find_device(sim, name);
  if (!dev)
    err = -ENODEV;
  else if (!dev->rtnl_link_ops)
    err = -EOPNOTSUPP;
  else
    delete_link(sim, dev);
  unlock_rtnl(sim);
  return err;
}

// The address is validated before ndo_open, and IFF_UP is set only when both succeed, so a failed
// open leaves the device down.
int sim_dev_open(kernel_sim *sim, net_device *dev) {
  lock_rtnl(sim);
  int err = 0;
  const net_device_ops *ops = dev->netdev_ops;
  if (!device_of(dev)->registered) err = -ENODEV;
  if (!err && ops->ndo_validate_addr) err = ops->ndo_validate_addr(dev);
  if (!err && ops->ndo_open) err = ops->ndo_open(dev);
  if (!err) dev->flags |= IFF_UP;
  unlock_rtnl(sim);
  return err;
}

// Reads dev->addr_len bytes from addr, so the caller must supply that many. The address is marked
// as set by the user only if the driver accepted it.
int sim_set_mac_address(kernel_sim *sim, net_device *dev, const u8 *addr) {
  lock_rtnl(sim);
  sim_sockaddr sa{};
  sa.sa_family = dev->type;
  memcpy(sa.sa_data, addr, dev->addr_len);
  int err = dev->netdev_ops->ndo_set_mac_address ? dev->netdev_ops->ndo_set_mac_address(dev, &sa) : -EOPNOTSUPP;
  if (!err) dev->addr_assign_type = NET_ADDR_SET;
  unlock_rtnl(sim);
  return err;
}

int sim_change_carrier(kernel_sim *sim, net_device *dev, bool on) {
  lock_rtnl(sim);
  int err = dev->netdev_ops->ndo_change_carrier ? dev->netdev_ops->ndo_change_carrier(dev, on) : -EOPNOTSUPP;
  unlock_rtnl(sim);
  return err;
}

bool sim_carrier_ok(const net_device *dev) { return !(dev->state & state_nocarrier); }

// Clears the packet up to its buffer and leaves the payload bytes as they were. The shared info
// sits at the end of the buffer, which limits the linear data: with room for 1000 bytes, a length
// of 1500 gives a data_len of 500.
void sim_packet_prepare(sim_packet *packet, u32 len, u8 tx_flags) {
  memset(packet, 0, offsetof(sim_packet, buffer));
  packet->skb.head = packet->buffer;
  packet->skb.data = packet->buffer;
  packet->skb.len = len;
  packet->skb.users = 1;
  packet->skb.end = sizeof(packet->buffer) - sizeof(skb_shared_info);
  // What does not fit the buffer is in pages the driver never reads.
  packet->skb.data_len = len > packet->skb.end ? len - packet->skb.end : 0;
  skb_shared_info *shinfo = skb_shinfo(&packet->skb);
  memset(shinfo, 0, sizeof(*shinfo));
  shinfo->tx_flags = tx_flags;
}

// Takes no lock, so threads on different processors can be inside the driver's transmit function
// at once. The packet must have been prepared, since the driver uses up its reference.
netdev_tx_t sim_transmit(net_device *dev, sim_packet *packet) {
  require_cpu("sim_transmit");
  packet->skb.dev = dev;
  return dev->netdev_ops->ndo_start_xmit(&packet->skb, dev);
}

// Finds registered devices only. The list is read without a lock of its own, so it must not change
// during the call.
net_device *sim_find_device(kernel_sim *sim, const char *name) {
  for (sim_device *device : sim->devices) {
    if (strcmp(device->dev.name, name) == 0) return &device->dev;
  }
  return nullptr;
}

bool sim_kind_registered(kernel_sim *sim, const char *kind) { return find_kind(sim, kind) != nullptr; }

// The device must have statistics; with a zero lstats the result would point at the processor's
// header instead.
const pcpu_lstats *sim_cpu_lstats(kernel_sim *sim, const net_device *dev, int cpu) {
  return reinterpret_cast<const pcpu_lstats *>(percpu_area(sim, cpu) + reinterpret_cast<u64>(dev->lstats));
}

// Swapping empties the record under the mutex, so each fault is handed out once.
std::vector<std::string> sim_take_faults(kernel_sim *sim) {
  std::lock_guard<std::mutex> guard(sim->record_mutex);
  std::vector<std::string> faults;
  faults.swap(sim->faults);
  return faults;
}
