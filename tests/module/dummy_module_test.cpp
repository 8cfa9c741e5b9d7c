// The dummy module as the simulated kernel loads and uses it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "tests/module/kernel_sim.h"

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

using trace_list = std::vector<std::string>;

std::vector<u8> file_bytes(const char *path) {
  std::ifstream file(path, std::ios::binary);
  // A file that can't be opened gives an empty vector, not an error: the failed stream is at its
  // end at once. The size check in image_is_the_built_module is what tells a missing driver from a
  // driver that misbehaves.
  return std::vector<u8>(std::istreambuf_iterator<char>(file), {});
}

// DUMMY_MODULE_FILE in the environment runs the tests on another build of
// the driver (the wrong drivers, which they must fail).
const char *module_file() {
  // Only an unset variable falls back to the built-in path; one that is set but empty is used as
  // it stands.
  const char *path = getenv("DUMMY_MODULE_FILE");
  return path ? path : DUMMY_MODULE_FILE;
}

std::vector<u8> module_image() { return file_bytes(module_file()); }

// The control-path calls of each step of the load.
trace_list load_start() { return {"down_write", "rtnl_lock", "__rtnl_link_register"}; }
// One turn of the module's device loop. The reschedule point closes a turn whether it succeeds or
// fails, which is why no_memory() and not_registered() end with it as well.
trace_list device_made() {
  return {"alloc_netdev_mqs(0, dummy%d, 1, 1, 1)", "ether_setup", "get_random_bytes(6)", "dev_addr_mod(0, 6)",
          "register_netdevice(kind dummy)", "__SCT__cond_resched"};
}
// With no device allocated there is nothing to set up or free, so the turn goes straight to its
// reschedule point.
trace_list no_memory() { return {"alloc_netdev_mqs(0, dummy%d, 1, 1, 1)", "__SCT__cond_resched"}; }
// A device that was allocated but refused by registration must be freed by the module itself, and
// before the reschedule point.
trace_list not_registered() {
  return {"alloc_netdev_mqs(0, dummy%d, 1, 1, 1)", "ether_setup", "get_random_bytes(6)", "dev_addr_mod(0, 6)",
          "register_netdevice(kind dummy)", "free_netdev", "__SCT__cond_resched"};
}
// Needed only once the kind is registered. When registering the kind is itself what fails, the
// expected trace goes from load_start() directly to load_end().
trace_list load_undo() { return {"__rtnl_link_unregister"}; }
// The locks are released in the reverse of the order in which load_start() takes them.
trace_list load_end() { return {"rtnl_unlock", "up_write"}; }

// Builds a new list from copies of its parts, so a caller may pass the very list it assigns the
// result to, as the loop in module_load does.
trace_list joined(std::initializer_list<trace_list> parts) {
  trace_list all;
  for (const trace_list &part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Gives each test its own simulated kernel and its own copy of the module image. A test calls
// start() first, with a configuration if it needs one, and then loads; since the image is a
// private copy, a test may damage it without touching the others.
class dummy_module : public ::testing::Test {
 protected:
  kernel_sim *sim = nullptr;
  std::vector<u8> image = module_image();

  void start(const sim_config &config = {}) { sim = sim_start(config); }

  // Loads and forgets the control-path calls made so far.
  void load(const char *arguments) {
    // A fatal assertion in a helper returns from the helper only, so after a failed load the test
    // body still runs on.
    std::string message;
    ASSERT_EQ(sim_load(sim, image, arguments, &message), 0) << message;
    sim->trace.clear();
  }

  void *symbol(const char *name) {
    // Reports a missing symbol without stopping the test. The null it then returns would compare
    // equal to an empty table entry, so this expectation is what catches a misspelled name.
    void *address = module_symbol(sim->module, name);
    EXPECT_NE(address, nullptr) << name;
    return address;
  }

  // Unloading comes before the faults are collected, so that misuse during the module's exit also
  // fails the test. A test that provokes faults on purpose has to take them itself beforehand. The
  // pointer is null in tests that never call start().
  void TearDown() override {
    if (!sim) return;
    if (sim->module) sim_unload(sim);
    EXPECT_THAT(sim_take_faults(sim), IsEmpty());
    sim_stop(sim);
  }
};

TEST_F(dummy_module, image_is_the_built_module) { ASSERT_GT(image.size(), 1000u) << module_file(); }

struct load_case {
  const char *name;
  const char *arguments;
  int devices;
  // Calls are counted from 1, and 0 scripts none: with 2 and a result of 1, the second
  // register_netdevice call returns 1.
  int scripted_register_call = 0;
  int register_result = 0;
};

class module_load : public dummy_module, public ::testing::WithParamInterface<load_case> {};

TEST_P(module_load, registers_the_kind_and_makes_numdummies_devices) {
  sim_config config;
  config.scripted_register_call = GetParam().scripted_register_call;
  config.register_result = GetParam().register_result;
  start(config);
  std::string message;
  ASSERT_EQ(sim_load(sim, image, GetParam().arguments, &message), 0) << message;

  // The whole trace is compared, so an extra, missing or reordered call fails. For numdummies=3 it
  // has 3 calls to start, 3 turns of 6 and 2 to end, 23 in all; for zero or a negative count just
  // the 5 outer calls remain.
  trace_list expected = load_start();
  for (int i = 0; i < GetParam().devices; i++) expected = joined({expected, device_made()});
  expected = joined({expected, load_end()});
  EXPECT_THAT(sim->trace, ElementsAreArray(expected));
  EXPECT_TRUE(sim_kind_registered(sim, "dummy"));
  ASSERT_EQ(sim->devices.size(), size_t(GetParam().devices));
  // Numbers in the dummy%d pattern start at 0 and are handed out in order of creation.
  for (int i = 0; i < GetParam().devices; i++) EXPECT_STREQ(sim->devices[i]->dev.name, ("dummy" + std::to_string(i)).c_str());
}

// A null argument string leaves the parameter at its default of one device. A negative count is
// accepted and makes none, because the count is signed and the loop never starts.
INSTANTIATE_TEST_SUITE_P(numdummies, module_load,
                         ::testing::Values(load_case{"default", nullptr, 1}, load_case{"zero", "numdummies=0", 0},
                                           load_case{"one", "numdummies=1", 1}, load_case{"three", "numdummies=3", 3},
                                           load_case{"negative", "numdummies=-2", 0},
                                           load_case{"hexadecimal", "numdummies=0x2", 2},
                                           // Not an error: the device is registered.
                                           load_case{"positive_registration_result", "numdummies=3", 3, 2, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

// One way to have a load refused. A null member leaves that part of the kernel, the arguments or
// the image as it is, so each case departs from a working load in a single respect.
struct refusal_case {
  const char *name;
  const char *arguments;
  const char *vermagic;
  const char *withheld_export;
  void (*mutate)(std::vector<u8> &image);
  int error;
  const char *message;
};

// Returns a pointer into the image itself, so a change made through it is seen by the next load.
// It is good only until the vector is resized. The result is null if the section or the name is
// not there.
modversion_info *version_entry(std::vector<u8> &image, const char *name) {
  size_t offset, size;
  if (!elf_find_section(image.data(), image.size(), "__versions", &offset, &size)) return nullptr;
  auto entries = reinterpret_cast<modversion_info *>(image.data() + offset);
  // Records have a fixed size, so the section size gives their number; the division drops an
  // incomplete record at the end.
  for (size_t i = 0; i < size / sizeof(modversion_info); i++) {
    if (strcmp(entries[i].name, name) == 0) return &entries[i];
  }
  return nullptr;
}

// Flipping a bit always gives a different checksum, whatever value the build produced.
void other_register_netdevice(std::vector<u8> &image) { version_entry(image, "register_netdevice")->checksum ^= 1; }
// Changes the top bit of the low 32, so a comparison that looked at fewer bits would let the
// module in.
void other_module_layout(std::vector<u8> &image) { version_entry(image, "module_layout")->checksum ^= 1u << 31; }
// Renames the record instead of removing it: the section keeps its size and its other entries, and
// only the lookup of consume_skb comes up empty.
void no_consume_skb_version(std::vector<u8> &image) { version_entry(image, "consume_skb")->name[0] = 'X'; }
void truncated(std::vector<u8> &image) { image.resize(image.size() / 2); }

class refused_load : public dummy_module, public ::testing::WithParamInterface<refusal_case> {};

TEST_P(refused_load, leaves_nothing_and_says_why) {
  const refusal_case &c = GetParam();
  sim_config config;
  config.vermagic = c.vermagic;
  config.withheld_export = c.withheld_export;
  start(config);
  // The damage is done to the fixture's copy of the image, after the kernel is up and before the
  // load reads it.
  if (c.mutate) c.mutate(image);

  std::string message;
  EXPECT_EQ(sim_load(sim, image, c.arguments, &message), c.error);
  EXPECT_THAT(message, HasSubstr(c.message));
  EXPECT_EQ(sim->module, nullptr);
  EXPECT_THAT(sim->trace, IsEmpty());  // init never ran
  EXPECT_FALSE(sim_kind_registered(sim, "dummy"));
  // Together with the null module and the empty trace this shows that the refusal came before any
  // code of the driver could allocate something.
  EXPECT_EQ(sim->allocated_devices, 0);
}

// The error separates the kinds of refusal: -ENOEXEC for a file this kernel can't take as a whole,
// -EINVAL for a bad symbol version or an unreadable value, -ENOENT for an unknown symbol or
// parameter. 4294967296 is 2 to the 32nd, a well-formed number that doesn't fit an int, hence
// -ERANGE rather than -EINVAL.
INSTANTIATE_TEST_SUITE_P(
    dummy, refused_load,
    ::testing::Values(
        refusal_case{"other_release", nullptr, "6.2.0-other SMP preempt mod_unload modversions ", nullptr, nullptr,
                     -ENOEXEC, "dummy: version magic '" DUMMY_VERMAGIC "' should be '6.2.0-other"},
        refusal_case{"interface_checksum", nullptr, nullptr, nullptr, other_register_netdevice, -EINVAL,
                     "dummy: disagrees about version of symbol register_netdevice"},
        refusal_case{"module_layout", nullptr, nullptr, nullptr, other_module_layout, -ENOEXEC,
                     "dummy: disagrees about version of symbol module_layout"},
        refusal_case{"no_version_entry", nullptr, nullptr, nullptr, no_consume_skb_version, -EINVAL,
                     "dummy: no symbol version for consume_skb"},
        refusal_case{"missing_interface", nullptr, nullptr, "consume_skb", nullptr, -ENOENT,
                     "dummy: Unknown symbol consume_skb (err -2)"},
        refusal_case{"truncated_file", nullptr, nullptr, nullptr, truncated, -ENOEXEC, "module: "},
        refusal_case{"not_a_number", "numdummies=abc", nullptr, nullptr, nullptr, -EINVAL,
                     "dummy: `abc' invalid for parameter `numdummies'"},
        refusal_case{"out_of_range", "numdummies=4294967296", nullptr, nullptr, nullptr, -ERANGE,
                     "`4294967296' invalid for parameter `numdummies'"},
        refusal_case{"no_value", "numdummies", nullptr, nullptr, nullptr, -EINVAL, "invalid for parameter `numdummies'"},
        refusal_case{"unknown_parameter", "numbummies=2", nullptr, nullptr, nullptr, -ENOENT,
                     "dummy: Unknown parameter `numbummies'"}),
    [](const auto &info) { return std::string(info.param.name); });

// Built from another kernel's checksum table: it carries that table's
// checksums and loads into that kernel.
TEST_F(dummy_module, built_for_another_kernel_carries_its_checksums) {
  // Owns the names that other_kernel points to. It must be complete before those pointers are
  // taken, because a growing vector moves its strings.
  std::vector<std::pair<std::string, u64>> entries;
  std::ifstream table(OTHER_KERNEL_CHECKSUMS);
  // Each record is a hexadecimal checksum followed by a name. Reading stops at the first failure,
  // so a missing table yields no entries and is caught by the size assertion below.
  for (std::string checksum, name; table >> checksum >> name;)
    entries.emplace_back(name, std::stoull(checksum, nullptr, 16));
  std::vector<kernel_symbol_version> other_kernel;
  for (const auto &[name, checksum] : entries) other_kernel.push_back({name.c_str(), checksum});
  // The table must hold more than the 30 symbols the module needs, so that building it really
  // involved picking out the right ones.
  ASSERT_GT(other_kernel.size(), 30u);
  std::vector<u8> built_for_other = file_bytes(DUMMY_FOR_OTHER_KERNEL_FILE);

  size_t offset = 0, size = 0;
  ASSERT_TRUE(elf_find_section(built_for_other.data(), built_for_other.size(), "__versions", &offset, &size));
  // Exactly one record for each symbol the module uses; an unneeded or a forgotten one changes the
  // size.
  ASSERT_EQ(size, 30 * sizeof(modversion_info));
  auto versions = reinterpret_cast<const modversion_info *>(built_for_other.data() + offset);
  for (size_t i = 0; i < 30; i++) {
    SCOPED_TRACE(versions[i].name);
    // The left side is a std::string, so this compares text up to the terminating zero and not
    // addresses.
    auto entry = std::find_if(entries.begin(), entries.end(), [&](const auto &e) { return e.first == versions[i].name; });
    ASSERT_NE(entry, entries.end());
    EXPECT_EQ(versions[i].checksum, entry->second);
  }

  sim_config config;
  // The simulated kernel now checks against the other table. A module still carrying the usual
  // checksums would be refused here, as in the interface_checksum case.
  config.checksums = &other_kernel;
  start(config);
  std::string message;
  ASSERT_EQ(sim_load(sim, built_for_other, "numdummies=2", &message), 0) << message;
  EXPECT_EQ(sim->devices.size(), 2u);
}

// One failure during init. Both call numbers count from 1 and 0 means that no such call fails; the
// trace is the complete list expected, including the unwinding.
struct failure_case {
  const char *name;
  const char *arguments;
  int fail_alloc_call;
  int scripted_register_call;
  int register_result;
  bool kind_taken;
  int error;
  trace_list trace;
};

class failed_init : public dummy_module, public ::testing::WithParamInterface<failure_case> {};

TEST_P(failed_init, unwinds_everything_in_order) {
  const failure_case &c = GetParam();
  sim_config config;
  config.fail_alloc_call = c.fail_alloc_call;
  config.scripted_register_call = c.scripted_register_call;
  config.register_result = c.register_result;
  start(config);
  // Stands for another driver that already owns the name. It lives on this function's stack, so it
  // has to be unregistered before the test returns, while the simulation is still in use.
  rtnl_link_ops other_dummy{};
  other_dummy.kind = "dummy";
  if (c.kind_taken) {
    sim_rtnl_lock();
    ASSERT_EQ(sim_link_register_locked(&other_dummy), 0);
    sim_rtnl_unlock();
    // Drops the calls made by registering the other kind, so that only the module's own calls are
    // compared.
    sim->trace.clear();
  }

  std::string message;
  EXPECT_EQ(sim_load(sim, image, c.arguments, &message), c.error);
  EXPECT_THAT(sim->trace, ElementsAreArray(c.trace));
  EXPECT_EQ(sim->module, nullptr);
  EXPECT_THAT(sim->devices, IsEmpty());
  EXPECT_EQ(sim->allocated_devices, 0);
  // Per-processor counters are allocated apart from the device, so a leak of them would not show
  // in the device count.
  EXPECT_EQ(sim->percpu_live, 0);
  EXPECT_EQ(sim_kind_registered(sim, "dummy"), c.kind_taken);  // only the other kind, if any
  if (c.kind_taken) sim_rtnl_link_unregister(&other_dummy);
}

// After a failure the trace has no call for the devices already made: taking out the kind removes
// them. With the name already taken there is no load_undo(), since the module must not remove a
// kind it never registered. In each case both locks are released and the error of the failed step
// is what the load returns.
INSTANTIATE_TEST_SUITE_P(
    dummy, failed_init,
    ::testing::Values(
        failure_case{"kind_already_registered", "numdummies=2", 0, 0, 0, true, -EEXIST,
                     joined({load_start(), load_end()})},
        failure_case{"third_allocation_fails", "numdummies=3", 3, 0, 0, false, -ENOMEM,
                     joined({load_start(), device_made(), device_made(), no_memory(), load_undo(), load_end()})},
        failure_case{"third_registration_fails", "numdummies=3", 0, 3, -EBUSY, false, -EBUSY,
                     joined({load_start(), device_made(), device_made(), not_registered(), load_undo(), load_end()})},
        failure_case{"first_registration_fails", "numdummies=2", 0, 1, -ENOSPC, false, -ENOSPC,
                     joined({load_start(), not_registered(), load_undo(), load_end()})}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(dummy_module, setup_gives_each_device_its_settings_and_a_local_random_address) {
  sim_config config;
  config.initial_features = 0x2001;  // one bit the module also sets, one it does not
  config.initial_hw_features = 0x8000000000;
  config.initial_hw_enc_features = 0x1000000001;
  start(config);
  const u8 first_bytes[] = {0x00, 0x01, 0xff, 0xfe, 0x5d};
  // Each address draws six bytes, so device i gets the group that starts at byte 6 * i of the
  // script.
  for (u8 first : first_bytes) sim->random_script.insert(sim->random_script.end(), {first, 0x11, 0x22, 0x33, 0x44, 0x55});
  load("numdummies=5");

  // The bits the device already had are kept: 0x2001 combined with 0x64fdd0069 is 0x64fdd2069. Bit
  // 0 is in both, while 0x2000 would be lost if the module assigned its features instead of adding
  // them.
  const u64 features = 0x2001 | 0x64fdd0069;
  for (size_t i = 0; i < std::size(first_bytes); i++) {
    SCOPED_TRACE(i);
    const net_device &dev = sim->devices[i]->dev;
    // Clearing bit 0 makes it an individual address, setting bit 1 a locally administered one. The
    // five first bytes become 0x02, 0x02, 0xfe, 0xfe and 0x5e, so both bits are tried set and
    // clear.
    const u8 expected_address[ETH_ALEN] = {u8((first_bytes[i] & 0xfe) | 0x02), 0x11, 0x22, 0x33, 0x44, 0x55};
    EXPECT_EQ(memcmp(dev.dev_addr, expected_address, ETH_ALEN), 0);
    EXPECT_EQ(dev.addr_assign_type, NET_ADDR_RANDOM);
    EXPECT_EQ(dev.name_assign_type, NET_NAME_ENUM);
    EXPECT_EQ(dev.netdev_ops, symbol("dummy_netdev_ops"));
    EXPECT_EQ(dev.ethtool_ops, symbol("dummy_ethtool_ops"));
    EXPECT_EQ(dev.rtnl_link_ops, symbol("dummy_link_ops"));
    EXPECT_EQ(dev.qdisc_tx_busylock, symbol("qdisc_tx_busylock_key"));
    EXPECT_EQ(dev.pcpu_stat_type, NETDEV_PCPU_STAT_LSTATS);
    EXPECT_NE(dev.lstats, nullptr);
    EXPECT_TRUE(dev.needs_free_netdev);
    EXPECT_TRUE(dev.lltx);
    EXPECT_EQ(dev.flags, IFF_BROADCAST | IFF_NOARP);            // Ethernet defaults less multicast
    EXPECT_EQ(dev.priv_flags, 0x10000u | IFF_LIVE_ADDR_CHANGE | IFF_NO_QUEUE);  // defaults kept
    EXPECT_EQ(dev.features, features);
    // The device's final features are added here, not just the module's own, so 0x2000 appears as
    // well: 0x8000000000 becomes 0x864fdd2069.
    EXPECT_EQ(dev.hw_features, features | 0x8000000000);  // added to what the device had
    EXPECT_EQ(dev.hw_enc_features, features | 0x1000000000);
    EXPECT_EQ(dev.min_mtu, 0u);
    // In Linux a zero max_mtu means no upper limit. The Ethernet defaults for the range are
    // overwritten, while the mtu itself keeps the Ethernet value.
    EXPECT_EQ(dev.max_mtu, 0u);
    EXPECT_EQ(dev.mtu, 1500u);
    EXPECT_EQ(dev.num_tx_queues, 1u);
    EXPECT_EQ(dev.num_rx_queues, 1u);
  }
}

TEST_F(dummy_module, operation_tables_module_record_and_parameter_descriptor) {
  start();
  // A count other than the default, so that reading the parameter back at the end shows the value
  // that was loaded.
  load("numdummies=3");
  auto netdev_ops = static_cast<const net_device_ops *>(symbol("dummy_netdev_ops"));
  EXPECT_EQ(reinterpret_cast<void *>(netdev_ops->ndo_init), symbol("dummy_dev_init"));
  // Null entries matter as much as filled ones: each leaves the operation to the network core's
  // default behaviour.
  EXPECT_EQ(netdev_ops->ndo_uninit, nullptr);
  EXPECT_EQ(netdev_ops->ndo_open, nullptr);
  EXPECT_EQ(netdev_ops->ndo_stop, nullptr);
  EXPECT_EQ(reinterpret_cast<void *>(netdev_ops->ndo_start_xmit), symbol("dummy_xmit"));
  EXPECT_EQ(reinterpret_cast<void *>(netdev_ops->ndo_set_rx_mode), symbol("set_multicast_list"));
  // The module has no function of its own here; the entry must have been linked to the kernel's
  // export when the image was loaded.
  EXPECT_EQ(netdev_ops->ndo_set_mac_address, &sim_eth_mac_addr);
  EXPECT_EQ(netdev_ops->ndo_validate_addr, &sim_eth_validate_addr);
  EXPECT_EQ(netdev_ops->ndo_change_mtu, nullptr);
  EXPECT_EQ(reinterpret_cast<void *>(netdev_ops->ndo_get_stats64), symbol("dummy_get_stats64"));
  EXPECT_EQ(reinterpret_cast<void *>(netdev_ops->ndo_change_carrier), symbol("dummy_change_carrier"));

  auto ethtool = static_cast<const ethtool_ops *>(symbol("dummy_ethtool_ops"));
  EXPECT_EQ(ethtool->supported_coalesce_params, 0u);
  EXPECT_EQ(ethtool->get_link, nullptr);
  EXPECT_EQ(ethtool->get_ts_info, &sim_ethtool_op_get_ts_info);

  auto link = static_cast<const rtnl_link_ops *>(symbol("dummy_link_ops"));
  EXPECT_STREQ(link->kind, "dummy");
  EXPECT_EQ(link->priv_size, 0u);
  EXPECT_EQ(reinterpret_cast<void *>(link->setup), symbol("dummy_setup"));
  EXPECT_EQ(reinterpret_cast<void *>(link->validate), symbol("dummy_validate"));
  EXPECT_EQ(link->newlink, nullptr);  // the kernel proper's default creation ...
  EXPECT_EQ(link->dellink, nullptr);  // ... and deletion

  size_t size = 0;
  auto record = static_cast<const module *>(module_section(sim->module, ".gnu.linkonce.this_module", &size));
  // Equal sizes show that the module was built with the same record layout as the one used to read
  // it here.
  ASSERT_EQ(size, sizeof(module));
  EXPECT_STREQ(record->name, "dummy");
  // The generic and the driver's own name must be two symbols for one address, since the kernel
  // enters through this pointer.
  EXPECT_EQ(reinterpret_cast<void *>(record->init), symbol("init_module"));
  EXPECT_EQ(reinterpret_cast<void *>(record->init), symbol("dummy_init_module"));
  EXPECT_EQ(reinterpret_cast<void *>(record->exit), symbol("cleanup_module"));
  EXPECT_EQ(reinterpret_cast<void *>(record->exit), symbol("dummy_cleanup_module"));

  auto param = static_cast<const kernel_param *>(module_section(sim->module, "__param", &size));
  ASSERT_EQ(size, sizeof(kernel_param));
  EXPECT_STREQ(param->name, "numdummies");
  // The descriptor points back at the module's own record, an address that is known only once the
  // image is in place.
  EXPECT_EQ(param->mod, record);
  EXPECT_EQ(param->ops, sim->param_ops_int);
  // Zero permissions mean the parameter gets no file in sysfs, so the test calls its get operation
  // directly.
  EXPECT_EQ(param->perm, 0);
  EXPECT_EQ(param->level, -1);
  EXPECT_EQ(param->flags, 0);
  EXPECT_EQ(param->arg, symbol("numdummies"));
  // A get operation may fill up to a page, so the buffer has that size although two characters
  // come back, the digit and the newline.
  char text[4096];
  EXPECT_EQ(param->ops->get(text, param), 2);
  EXPECT_STREQ(text, "3\n");
}

// Builds a netlink attribute: a 16-bit length, low byte first, a 16-bit type, then the address.
// The length covers header and address but not the padding. Six bytes give length 10 in 12 bytes
// of storage; five and seven bytes give 9 and 11, also stored in 12, so only the length field
// tells them apart.
std::vector<u8> address_attribute(std::initializer_list<u8> address) {
  std::vector<u8> attribute = {u8(NLA_HDRLEN + address.size()), 0, IFLA_ADDRESS, 0};
  attribute.insert(attribute.end(), address);
  attribute.resize((attribute.size() + 3) & ~size_t(3));
  return attribute;
}

struct newlink_case {
  const char *name;
  std::vector<u8> attributes;
  int error;
  std::vector<u8> address;  // empty: a random one
};

class routing_netlink : public dummy_module, public ::testing::WithParamInterface<newlink_case> {};

TEST_P(routing_netlink, new_device_is_validated_then_made_by_the_kind) {
  const newlink_case &c = GetParam();
  start();
  load("numdummies=1");
  EXPECT_EQ(sim_newlink(sim, "dummy", c.attributes), c.error);
  if (c.error) {
    // Only the device made at load time is left: a refused request must neither register a device
    // nor keep one allocated.
    EXPECT_EQ(sim->devices.size(), 1u);
    EXPECT_EQ(sim->allocated_devices, 1);
    return;
  }
  // The load already took the name dummy0, so the next free number is 1.
  net_device *dev = sim_find_device(sim, "dummy1");
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(dev->netdev_ops, symbol("dummy_netdev_ops"));
  if (c.address.empty()) {
    // Looks at the two lowest bits only, as the rest is random: individual and locally
    // administered.
    EXPECT_EQ(dev->dev_addr[0] & 0x03, 0x02);
    EXPECT_EQ(dev->addr_assign_type, NET_ADDR_RANDOM);
  } else {
    EXPECT_EQ(memcmp(dev->dev_addr, c.address.data(), ETH_ALEN), 0);
    EXPECT_EQ(dev->addr_assign_type, NET_ADDR_SET);
  }
  EXPECT_EQ(sim_dellink(sim, "dummy1"), 0);
  EXPECT_EQ(sim_find_device(sim, "dummy1"), nullptr);
  EXPECT_EQ(sim->allocated_devices, 1);  // freed by the kernel on unregistration
  // The one set left is that of dummy0; the deleted device's counters went with it.
  EXPECT_EQ(sim->percpu_live, 1);
}

// Validity depends on the length, on bit 0 of the first byte and on the address not being all
// zero. The universal case shows that bit 1 need not be set. Broadcast is refused because it, too,
// has the group bit.
INSTANTIATE_TEST_SUITE_P(
    dummy, routing_netlink,
    ::testing::Values(
        newlink_case{"valid", address_attribute({0x02, 0x11, 0x22, 0x33, 0x44, 0x55}), 0,
                     {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}},
        newlink_case{"universal", address_attribute({0x00, 0x16, 0x3e, 0x01, 0x02, 0x03}), 0,
                     {0x00, 0x16, 0x3e, 0x01, 0x02, 0x03}},
        newlink_case{"none", {}, 0, {}},
        // Not all zero: every byte counts.
        newlink_case{"byte_1", address_attribute({0, 1, 0, 0, 0, 0}), 0, {0, 1, 0, 0, 0, 0}},
        newlink_case{"byte_2", address_attribute({0, 0, 1, 0, 0, 0}), 0, {0, 0, 1, 0, 0, 0}},
        newlink_case{"byte_3", address_attribute({0, 0, 0, 1, 0, 0}), 0, {0, 0, 0, 1, 0, 0}},
        newlink_case{"byte_4", address_attribute({0, 0, 0, 0, 1, 0}), 0, {0, 0, 0, 0, 1, 0}},
        newlink_case{"last_byte", address_attribute({0, 0, 0, 0, 0, 1}), 0, {0, 0, 0, 0, 0, 1}},
        newlink_case{"first_byte", address_attribute({0x02, 0, 0, 0, 0, 0}), 0, {0x02, 0, 0, 0, 0, 0}},
        newlink_case{"group", address_attribute({0x03, 0x11, 0x22, 0x33, 0x44, 0x55}), -EADDRNOTAVAIL, {}},
        newlink_case{"broadcast", address_attribute({0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), -EADDRNOTAVAIL, {}},
        newlink_case{"all_zero", address_attribute({0, 0, 0, 0, 0, 0}), -EADDRNOTAVAIL, {}},
        newlink_case{"five_bytes", address_attribute({0x02, 0x11, 0x22, 0x33, 0x44}), -EINVAL, {}},
        newlink_case{"seven_bytes", address_attribute({0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}), -EINVAL, {}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(dummy_module, concurrent_transmit_counts_every_packet_on_its_own_processor) {
  constexpr int transmitters = 4;  // processors 1..4; processor 0 reads meanwhile
  constexpr u64 per_processor = 250000;
  start();
  load("numdummies=1");
  ASSERT_EQ(sim->devices.size(), 1u);
  net_device *dev = &sim->devices[0]->dev;

  // Indexed by processor number, so slot 0 stays unused. Each thread writes its own slot only,
  // which is why plain integers are enough until the threads are joined.
  u64 sent_bytes[transmitters + 1] = {};
  u64 failures[transmitters + 1] = {};
  std::atomic<int> running{transmitters};
  std::vector<std::thread> threads;
  for (int cpu = 1; cpu <= transmitters; cpu++) {
    // The processor number is captured by value, because the loop variable changes while the
    // thread runs.
    threads.emplace_back([&, cpu] {
      sim_enter_cpu(sim, cpu);
      sim_packet packet;
      for (u64 i = 0; i < per_processor; i++) {
        // Spreads the lengths over 60 to 1514. On processor 1 the first packet has 60 + 11 = 71
        // bytes, packet 39 reaches 60 + 1454 = 1514 and packet 40 wraps round to 96. Varied
        // lengths keep a miscounted byte total from coming out right by chance.
        u32 len = 60 + u32((i * 37 + u64(cpu) * 11) % 1455);
        sim_packet_prepare(&packet, len, 0);
        // Failures are counted and checked after the join, which keeps a million packets from each
        // running a test assertion.
        if (sim_transmit(dev, &packet) != NETDEV_TX_OK || packet.consumed != 1 || packet.clone_hook_calls != 1)
          failures[cpu]++;
        sent_bytes[cpu] += len;
      }
      sim_leave_cpu();
      // Comes last, so the reading loop goes on until every sender has finished.
      running--;
    });
  }
  // Reading goes on while they send: the sums may only grow.
  u64 last_packets = 0, last_bytes = 0, regressions = 0;
  // Each processor's counters only rise, so a sum below the one before would mean that a 64-bit
  // value was read half updated or a processor was left out.
  while (running > 0) {
    rtnl_link_stats64 stats{};
    dev->netdev_ops->ndo_get_stats64(dev, &stats);
    if (stats.tx_packets < last_packets || stats.tx_bytes < last_bytes) regressions++;
    last_packets = stats.tx_packets;
    last_bytes = stats.tx_bytes;
  }
  // The per-thread results may be read only after this; the join makes the threads' plain writes
  // visible here.
  for (std::thread &thread : threads) thread.join();
  EXPECT_EQ(regressions, 0u);

  u64 total_bytes = 0;
  // Covers the idle processors too: a packet counted on the wrong one would leave the total right
  // but show up here.
  for (int cpu = 0; cpu < sim->config.cpu_count; cpu++) {
    SCOPED_TRACE(cpu);
    bool sender = cpu >= 1 && cpu <= transmitters;
    const pcpu_lstats *own = sim_cpu_lstats(sim, dev, cpu);
    EXPECT_EQ(own->packets, sender ? per_processor : 0);
    EXPECT_EQ(own->bytes, sender ? sent_bytes[cpu] : 0);
    EXPECT_EQ(sim->cpu[cpu].consumed, sender ? per_processor : 0);
    if (sender) {
      EXPECT_EQ(failures[cpu], 0u);
      total_bytes += sent_bytes[cpu];
    }
  }

  // Only the two transmit counters of the caller's record change.
  rtnl_link_stats64 stats;
  u64 *counter = reinterpret_cast<u64 *>(&stats);
  constexpr size_t counters = sizeof(stats) / sizeof(u64);
  // Gives every field a different value, so that clearing, overwriting or swapping any of them is
  // noticed.
  for (size_t i = 0; i < counters; i++) counter[i] = 0xa5a5a5a500000000ull + i;
  // The sums replace what was in the record; if they were added to it, the fill values would show
  // in the totals.
  dev->netdev_ops->ndo_get_stats64(dev, &stats);
  EXPECT_EQ(stats.tx_packets, transmitters * per_processor);
  EXPECT_EQ(stats.tx_bytes, total_bytes);
  for (size_t i = 0; i < counters; i++) {
    // Turns byte offsets into indexes of 8-byte counters, to skip the two that were meant to
    // change.
    if (i != offsetof(rtnl_link_stats64, tx_packets) / 8 && i != offsetof(rtnl_link_stats64, tx_bytes) / 8)
      EXPECT_EQ(counter[i], 0xa5a5a5a500000000ull + i) << "counter " << i;
  }
}

TEST_F(dummy_module, transmit_counts_every_length_in_full) {
  start();
  load("numdummies=1");
  net_device *dev = &sim->devices[0]->dev;
  // Past 16 bits (large segments) and, added up, past 32 bits.
  const u32 lengths[] = {60, 1514, 65535, 65536, 65536 + 1514, 0x7fffffff, 0xffffffff};
  u64 total = 0;
  for (u32 len : lengths) {
    SCOPED_TRACE(len);
    sim_packet packet;
    sim_packet_prepare(&packet, len, 0);
    EXPECT_EQ(sim_transmit(dev, &packet), NETDEV_TX_OK);
    total += len;
    // Checked after every packet, so the trace names the first length that is miscounted. This
    // thread sends as processor 0.
    EXPECT_EQ(sim_cpu_lstats(sim, dev, 0)->bytes, total);
  }
  rtnl_link_stats64 stats{};
  dev->netdev_ops->ndo_get_stats64(dev, &stats);
  EXPECT_EQ(stats.tx_packets, std::size(lengths));
  EXPECT_EQ(stats.tx_bytes, total);
}

TEST_F(dummy_module, software_timestamp_is_taken_before_the_buffer_is_freed) {
  start();
  load("numdummies=1");
  net_device *dev = &sim->devices[0]->dev;
  struct stamp_case {
    u8 tx_flags;
    u32 software_stamps;
  };
  // Only the software flag asks the driver for a stamp. The hardware flag alone must not lead to
  // one, nor must an unrelated bit.
  const stamp_case cases[] = {
      {0, 0}, {SKBTX_SW_TSTAMP, 1}, {SKBTX_HW_TSTAMP, 0}, {SKBTX_HW_TSTAMP | SKBTX_SW_TSTAMP, 1}, {0x04, 0}};
  for (const stamp_case &c : cases) {
    SCOPED_TRACE(int(c.tx_flags));
    sim_packet packet;
    sim_packet_prepare(&packet, 100, c.tx_flags);
    EXPECT_EQ(sim_transmit(dev, &packet), NETDEV_TX_OK);
    // The clone hook runs for every packet, whatever its flags, so it is expected even where no
    // stamp is taken.
    EXPECT_EQ(packet.clone_hook_calls, 1u);
    EXPECT_EQ(packet.software_stamps, c.software_stamps);
    EXPECT_EQ(packet.hardware_stamps, 0u);
    EXPECT_EQ(packet.stamp_time != 0, c.software_stamps != 0);
    EXPECT_EQ(packet.consumed, 1u);  // freed once, as consumed
  }
  rtnl_link_stats64 stats{};
  dev->netdev_ops->ndo_get_stats64(dev, &stats);
  EXPECT_EQ(stats.tx_packets, std::size(cases));
  EXPECT_EQ(stats.tx_bytes, 100 * std::size(cases));

  ethtool_ts_info info{};
  EXPECT_EQ(dev->ethtool_ops->get_ts_info(dev, &info), 0);
  EXPECT_EQ(info.so_timestamping & SOF_TIMESTAMPING_TX_SOFTWARE, SOF_TIMESTAMPING_TX_SOFTWARE);
  // An index of -1 says that the device has no hardware clock.
  EXPECT_EQ(info.phc_index, -1);
}

TEST_F(dummy_module, carrier_address_and_receive_mode_operations) {
  start();
  load("numdummies=1");
  net_device *dev = &sim->devices[0]->dev;
  EXPECT_TRUE(sim_carrier_ok(dev));
  // Goes off first, since the carrier is already on after the load; each call is then a real
  // change and the count must be 2.
  EXPECT_EQ(sim_change_carrier(sim, dev, false), 0);
  EXPECT_FALSE(sim_carrier_ok(dev));
  EXPECT_EQ(sim_change_carrier(sim, dev, true), 0);
  EXPECT_TRUE(sim_carrier_ok(dev));
  EXPECT_EQ(sim->devices[0]->carrier_changes, 2u);
  EXPECT_THAT(sim->trace, ElementsAreArray(trace_list{"netif_carrier_off", "netif_carrier_on"}));

  // Up, the address can still change, to individual addresses only.
  ASSERT_EQ(sim_dev_open(sim, dev), 0);
  const u8 next[ETH_ALEN] = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};
  EXPECT_EQ(sim_set_mac_address(sim, dev, next), 0);
  EXPECT_EQ(memcmp(dev->dev_addr, next, ETH_ALEN), 0);
  // The low bit of 0x01 marks a group address. The refusal must also leave the address set just
  // before in place.
  const u8 group[ETH_ALEN] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
  EXPECT_EQ(sim_set_mac_address(sim, dev, group), -EADDRNOTAVAIL);
  EXPECT_EQ(memcmp(dev->dev_addr, next, ETH_ALEN), 0);

  // The operation has to exist but do nothing, so the whole device is compared with a copy taken
  // before the call.
  net_device before = *dev;
  dev->netdev_ops->ndo_set_rx_mode(dev);
  EXPECT_EQ(memcmp(&before, dev, sizeof(before)), 0);
}

TEST_F(dummy_module, unload_removes_the_kind_and_every_device) {
  start();
  load("numdummies=2");
  // This device is made on request and not by the module's init, so the module keeps no trace of
  // it; unloading must remove it all the same.
  ASSERT_EQ(sim_newlink(sim, "dummy", {}), 0);
  ASSERT_EQ(sim->devices.size(), 3u);
  for (sim_device *device : sim->devices) {
    sim_packet packet;
    sim_packet_prepare(&packet, 64, 0);
    EXPECT_EQ(sim_transmit(&device->dev, &packet), NETDEV_TX_OK);
  }
  // Leaves only the calls of the unload, which must be the single unregistration: that call takes
  // the locks and removes the devices itself.
  sim->trace.clear();

  sim_unload(sim);
  EXPECT_THAT(sim->trace, ElementsAreArray(trace_list{"rtnl_link_unregister"}));
  EXPECT_FALSE(sim_kind_registered(sim, "dummy"));
  EXPECT_THAT(sim->devices, IsEmpty());
  EXPECT_EQ(sim->allocated_devices, 0);
  EXPECT_EQ(sim->percpu_live, 0);
  // With the kind gone, a request for it is turned down as unsupported.
  EXPECT_EQ(sim_newlink(sim, "dummy", {}), -EOPNOTSUPP);
}

// A driver that makes devices without end meets the simulation's limit and
// is reported, not left to run into the tests' timeout.
TEST_F(dummy_module, devices_beyond_the_limit_are_refused_and_reported) {
  start();
  std::string message;
  // Exactly at the limit everything must still work; the last name is one below the limit because
  // numbering starts at 0.
  std::string arguments = "numdummies=" + std::to_string(sim_device_limit);
  ASSERT_EQ(sim_load(sim, image, arguments.c_str(), &message), 0) << message;
  EXPECT_EQ(sim->devices.size(), size_t(sim_device_limit));
  EXPECT_STREQ(sim->devices.back()->dev.name, ("dummy" + std::to_string(sim_device_limit - 1)).c_str());
  sim_unload(sim);
  EXPECT_THAT(sim_take_faults(sim), IsEmpty());

  // Restarts the count, so that it covers the second load alone and shows that the module stopped
  // at the first refused allocation.
  sim->alloc_calls = 0;
  arguments = "numdummies=" + std::to_string(sim_device_limit + 1);
  EXPECT_EQ(sim_load(sim, image, arguments.c_str(), &message), -ENOMEM);
  EXPECT_EQ(sim->alloc_calls, sim_device_limit + 1);
  // Taking the fault here also removes it from the simulation; otherwise TearDown would count it
  // against the test.
  EXPECT_THAT(sim_take_faults(sim), ElementsAreArray({HasSubstr("a device beyond the simulation's limit of " +
                                                                std::to_string(sim_device_limit))}));
  EXPECT_THAT(sim->devices, IsEmpty());
  EXPECT_EQ(sim->allocated_devices, 0);
  EXPECT_FALSE(sim_kind_registered(sim, "dummy"));
}

// A module that leaves its kind behind: the kernel takes out what points
// into it while it is still mapped, reports it, and goes on working.
struct leftover_case {
  const char *name;
  const char *arguments;
  int failed_register_call;  // 0: the load succeeds and the module is unloaded
  // Parts of the expected messages, in the order in which they are reported.
  std::vector<std::string> faults;
};

class module_leftovers : public dummy_module, public ::testing::WithParamInterface<leftover_case> {};

// Loads a driver that doesn't unregister its kind, by unload or by failed init, and then the
// normal driver into the same kernel. The second load would fail if the name were still taken or a
// list still led into memory that is gone.
TEST_P(module_leftovers, are_taken_out_and_reported) {
  const leftover_case &c = GetParam();
  sim_config config;
  config.scripted_register_call = c.failed_register_call;
  start(config);
  std::vector<u8> keeps_kind = file_bytes(DUMMY_KEEPS_KIND_FILE);

  std::string message;
  if (c.failed_register_call) {
    // No register_result is set, so this is the error the configuration gives a scripted failure
    // by default.
    EXPECT_EQ(sim_load(sim, keeps_kind, c.arguments, &message), -EBUSY);
  } else {
    ASSERT_EQ(sim_load(sim, keeps_kind, c.arguments, &message), 0) << message;
    sim_unload(sim);
  }
  std::vector<std::string> faults = sim_take_faults(sim);
  // Stops on a different number of faults, because the loop below uses the same index in both
  // lists.
  ASSERT_EQ(faults.size(), c.faults.size()) << ::testing::PrintToString(faults);
  for (size_t i = 0; i < faults.size(); i++) EXPECT_THAT(faults[i], HasSubstr(c.faults[i]));
  EXPECT_FALSE(sim_kind_registered(sim, "dummy"));
  EXPECT_THAT(sim->devices, IsEmpty());
  EXPECT_EQ(sim->allocated_devices, 0);
  EXPECT_EQ(sim->percpu_live, 0);

  // The kind's name is free again and the lists are whole.
  load("numdummies=2");
  EXPECT_EQ(sim->devices.size(), 2u);
  sim_unload(sim);
  EXPECT_FALSE(sim_kind_registered(sim, "dummy"));
}

// The kind is reported before its devices, and those in order of creation. The failed init leaves
// two devices, not three, as the third was never registered.
INSTANTIATE_TEST_SUITE_P(
    keeps_kind, module_leftovers,
    ::testing::Values(leftover_case{"after_unload",
                                    "numdummies=2",
                                    0,
                                    {"module dummy left link kind dummy registered",
                                     "module dummy left device dummy0 registered",
                                     "module dummy left device dummy1 registered"}},
                      leftover_case{"after_failed_init",
                                    "numdummies=3",
                                    3,
                                    {"module dummy left link kind dummy registered",
                                     "module dummy left device dummy0 registered",
                                     "module dummy left device dummy1 registered"}}),
    [](const auto &info) { return std::string(info.param.name); });

// The checks the other tests rely on must themselves catch misuse.
struct misuse_case {
  const char *name;
  void (*misuse)(kernel_sim *sim);
  const char *fault;
};

void plain_setup(net_device *dev) { dev->addr_len = ETH_ALEN; }
// Shared by several cases and outlives each simulation, so a case that registers it also has to
// unregister it; otherwise it would stay linked into a kernel that has been stopped.
rtnl_link_ops misuse_kind = {{nullptr, nullptr}, "misuse", 0, plain_setup, nullptr, nullptr, nullptr};

void register_unlocked(kernel_sim *) { sim_register_netdevice(sim_alloc_netdev_mqs(0, "m%d", 1, plain_setup, 1, 1)); }
// Only the registration is at fault: the full unregister call takes both locks by itself.
void kind_unlocked(kernel_sim *) {
  sim_link_register_locked(&misuse_kind);
  sim_rtnl_link_unregister(&misuse_kind);
}
// The locked form of removal needs both the semaphore and rtnl_mutex; here only the second is
// held.
void kind_removed_without_pernet(kernel_sim *) {
  sim_rtnl_lock();
  sim_link_register_locked(&misuse_kind);
  sim_link_unregister_locked(&misuse_kind);
  sim_rtnl_unlock();
}
// The first removal is correct and the second holds both locks in the right order, so that
// removing an absent kind is the one thing wrong.
void kind_removed_twice(kernel_sim *sim) {
  sim_rtnl_lock();
  sim_link_register_locked(&misuse_kind);
  sim_rtnl_unlock();
  sim_rtnl_link_unregister(&misuse_kind);
  sim_down_write(sim->pernet_ops_rwsem);
  sim_rtnl_lock();
  sim_link_unregister_locked(&misuse_kind);
  sim_rtnl_unlock();
  sim_up_write(sim->pernet_ops_rwsem);
}
// The semaphore has to be taken before rtnl_mutex. Taken the other way round, two tasks could each
// wait for the lock the other holds. The releases are in the permitted order, so they add no
// fault.
void semaphore_under_rtnl(kernel_sim *sim) {
  sim_rtnl_lock();
  sim_down_write(sim->pernet_ops_rwsem);
  sim_rtnl_unlock();
  sim_up_write(sim->pernet_ops_rwsem);
}
// Takes the locks correctly and gets only the order of release wrong.
void semaphore_released_first(kernel_sim *sim) {
  sim_down_write(sim->pernet_ops_rwsem);
  sim_rtnl_lock();
  sim_up_write(sim->pernet_ops_rwsem);
  sim_rtnl_unlock();
}
void semaphore_not_held(kernel_sim *sim) { sim_up_write(sim->pernet_ops_rwsem); }
// The full unregister call takes the locks itself, so a caller that holds one already would wait
// for itself in a real kernel.
void unregister_with_lock_held(kernel_sim *) {
  sim_rtnl_lock();
  sim_rtnl_link_unregister(&misuse_kind);
  sim_rtnl_unlock();
}
// Registration is done properly under the lock; the breach is freeing the device without
// unregistering it first.
void free_registered(kernel_sim *sim) {
  sim_rtnl_lock();
  net_device *dev = sim_alloc_netdev_mqs(0, "m%d", 1, plain_setup, 1, 1);
  sim_register_netdevice(dev);
  sim_rtnl_unlock();
  sim_free_netdev(dev);
}
// The packet lives on the stack, so its record of being consumed can still be read at the second
// call.
void consumed_twice(kernel_sim *) {
  sim_packet packet;
  sim_packet_prepare(&packet, 60, 0);
  sim_consume_skb(&packet.skb);
  sim_consume_skb(&packet.skb);
}

class simulation_checks : public dummy_module, public ::testing::WithParamInterface<misuse_case> {};

TEST_P(simulation_checks, report_misuse) {
  start();
  // No module is loaded: the cases call the simulated kernel directly.
  GetParam().misuse(sim);
  std::vector<std::string> faults = sim_take_faults(sim);
  ASSERT_FALSE(faults.empty());
  // Only the first fault is compared, as one breach may lead to others. Taking them all out lets
  // TearDown find none.
  EXPECT_THAT(faults[0], HasSubstr(GetParam().fault));
}

INSTANTIATE_TEST_SUITE_P(
    dummy, simulation_checks,
    ::testing::Values(
        misuse_case{"register_without_rtnl", register_unlocked, "register_netdevice called without rtnl_mutex"},
        misuse_case{"kind_without_rtnl", kind_unlocked, "__rtnl_link_register called without rtnl_mutex"},
        misuse_case{"kind_removed_without_pernet", kind_removed_without_pernet,
                    "__rtnl_link_unregister called without pernet_ops_rwsem"},
        misuse_case{"kind_removed_twice", kind_removed_twice, "misuse that is not registered"},
        misuse_case{"semaphore_under_rtnl", semaphore_under_rtnl, "pernet_ops_rwsem taken while holding rtnl_mutex"},
        misuse_case{"semaphore_released_first", semaphore_released_first,
                    "pernet_ops_rwsem released while holding rtnl_mutex"},
        misuse_case{"semaphore_not_held", semaphore_not_held, "up_write by a task that does not hold"},
        misuse_case{"unregister_with_lock_held", unregister_with_lock_held, "with its locks already held"},
        misuse_case{"free_registered", free_registered, "free_netdev on registered device"},
        misuse_case{"consumed_twice", consumed_twice, "consume_skb on a freed buffer"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
