// The built dummy module as readelf and objdump see it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "drivers/net/symbol_versions.h"

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

// The complete list of 29 imports. Two tests compare it as a set, with the undefined symbols and
// with the version records, so a name missing here fails just as an extra one does.
const char *const interfaces[] = {
    "pernet_ops_rwsem", "down_write", "up_write", "rtnl_lock", "rtnl_unlock", "__rtnl_link_register",
    "__rtnl_link_unregister", "rtnl_link_unregister", "alloc_netdev_mqs", "register_netdevice", "free_netdev",
    "__SCT__cond_resched", "ether_setup", "get_random_bytes", "dev_addr_mod", "eth_mac_addr", "eth_validate_addr",
    "ethtool_op_get_ts_info", "netif_carrier_on", "netif_carrier_off", "dev_lstats_read", "this_cpu_off",
    "skb_clone_tx_timestamp", "skb_tstamp_tx", "consume_skb", "param_ops_int", "__fentry__", "__x86_return_thunk",
    "__stack_chk_fail"};

// Runs the tool through the shell on the module and returns its standard output. The checks are
// EXPECT because ASSERT cannot be used in a function that returns a value; a failed start yields
// an empty text.
std::string run(const std::string &tool, const std::string &arguments) {
  std::string command = tool + " " + arguments + " " DUMMY_MODULE_FILE;
  FILE *pipe = popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr) << command;
  if (!pipe) return {};
  std::string output;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof(buffer), pipe)) > 0;) output.append(buffer, n);
  // The pipe has been read to its end by now, so a nonzero status comes from the tool and not from
  // a pipe closed early.
  EXPECT_EQ(pclose(pipe), 0) << command;
  return output;
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Runs of blanks count as one separator and leading ones vanish, so callers can pick columns by
// number whatever the padding.
std::vector<std::string> words_of(const std::string &line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// The bytes of a section from readelf's hex dump ("  0x00000000 61626364 ... text").
std::vector<unsigned char> section_bytes(const char *name) {
  std::vector<unsigned char> bytes;
  for (const std::string &line : lines_of(run(READELF, std::string("-x ") + name))) {
    // Skips the title and blank lines, which do not start with an indented address.
    if (line.rfind("  0x", 0) != 0) continue;
    // Two blanks, "0x", eight digits and a blank make 13 characters; four groups with three blanks
    // between them make 35. Stopping there keeps the text column from being read as digits.
    std::string hex = line.substr(13, 35);  // four groups of eight digits
    for (const std::string &group : words_of(hex)) {
      // Each pair of digits is one byte, in memory order: "61626364" gives 0x61, 0x62, 0x63, 0x64.
      for (size_t i = 0; i + 1 < group.size(); i += 2) bytes.push_back(std::stoi(group.substr(i, 2), nullptr, 16));
    }
  }
  return bytes;
}

// The index stays text because readelf also prints words there, such as UND; as a number it is the
// key into sections().
struct symbol_row {
  std::string type, bind, index, name;
  unsigned long long value;
};

std::vector<symbol_row> symbols() {
  std::vector<symbol_row> rows;
  for (const std::string &line : lines_of(run(READELF, "-sW"))) {
    std::vector<std::string> w = words_of(line);
    // Symbol rows start with a number and a colon. The column title "Num:" does too and needs its
    // own test. Seven words are enough because an unnamed symbol has no eighth.
    if (w.size() < 7 || w[0].back() != ':' || w[0] == "Num:") continue;
    rows.push_back({w[3], w[4], w[6], w.size() > 7 ? w[7] : "", std::stoull(w[1], nullptr, 16)});
  }
  return rows;
}

// The result points into rows, so it is valid only while that vector lives unchanged. Of several
// symbols with one name the first is returned.
const symbol_row *find_symbol(const std::vector<symbol_row> &rows, const std::string &name) {
  for (const symbol_row &row : rows) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

struct section_row {
  std::string name, flags;
};

// Section number to name and flags.
std::map<std::string, section_row> sections() {
  std::map<std::string, section_row> rows;
  for (const std::string &line : lines_of(run(READELF, "-SW"))) {
    // Small numbers are padded inside the brackets, as in "[ 1]", so the line is cut at the
    // brackets before it is split into words.
    size_t open = line.find('['), close = line.find(']');
    if (open == std::string::npos || close == std::string::npos || line.find("Nr]") != std::string::npos) continue;
    std::vector<std::string> w = words_of(line.substr(close + 1));
    if (w.size() < 9) continue;
    std::string number = words_of(line.substr(open + 1, close - open - 1))[0];
    // After the bracket a full row has ten words, with the flags seventh. A section without flags
    // leaves that column blank and has nine, where w[6] would be the link number.
    rows[number] = {w[0], w.size() == 10 ? w[6] : ""};
  }
  return rows;
}

TEST(dummy_file, is_an_elf64_x86_64_relocatable_object) {
  std::string header = run(READELF, "-hW");
  std::map<std::string, std::string> fields;
  for (const std::string &line : lines_of(header)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::vector<std::string> key = words_of(line.substr(0, colon));
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    // Only the first word of a key is kept. That is enough for the four one-word keys checked
    // below, while longer keys with the same first word overwrite each other.
    if (!key.empty()) fields[key[0]] = value;
  }
  EXPECT_EQ(fields["Class"], "ELF64");
  EXPECT_EQ(fields["Data"], "2's complement, little endian");
  EXPECT_EQ(fields["Type"], "REL (Relocatable file)");
  EXPECT_EQ(fields["Machine"], "Advanced Micro Devices X86-64");
}

TEST(dummy_file, modinfo_keys_and_values_in_order) {
  std::vector<unsigned char> bytes = section_bytes(".modinfo");
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(bytes.back(), 0);
  std::vector<std::string> texts;
  // The section is a run of NUL-terminated texts: "license=GPL" has 11 characters, so at moves by
  // 12. Extra zero bytes would appear as empty texts and fail the comparison.
  for (size_t at = 0; at < bytes.size();) {
    std::string text(reinterpret_cast<const char *>(bytes.data() + at));
    texts.push_back(text);
    at += text.size() + 1;
  }
  // The matcher compares position by position, so a changed order fails as well.
  EXPECT_THAT(texts, ElementsAreArray(std::vector<std::string>{
                         "alias=rtnl-link-dummy",
                         "description=Dummy netdevice driver which discards all packets sent to it",
                         "license=GPL",
                         "parm=numdummies:Number of dummy pseudo devices",
                         "parmtype=numdummies:int",
                         "depends=",
                         "intree=Y",
                         "name=dummy",
                         "retpoline=Y",
                         "vermagic=" DUMMY_VERMAGIC,
                     }));
}

TEST(dummy_file, versions_hold_every_interface_with_the_kernels_checksum) {
  std::vector<unsigned char> bytes = section_bytes("__versions");
  // One 64-byte record for each of the 29 interfaces and one for module_layout: 8 bytes of
  // checksum, then 56 of name.
  ASSERT_EQ(bytes.size(), 30u * 64);
  std::map<std::string, unsigned long long> kernel;
  for (unsigned i = 0; i < kernel_symbol_version_count; i++)
    kernel[kernel_symbol_versions[i].name] = kernel_symbol_versions[i].checksum;

  std::set<std::string> names;
  for (size_t entry = 0; entry < 30; entry++) {
    const unsigned char *at = bytes.data() + entry * 64;
    unsigned long long checksum = 0;
    // The checksum is little endian, so the bytes are taken from the highest down: 34 12 followed
    // by zeros gives 0x1234.
    for (int i = 7; i >= 0; i--) checksum = checksum << 8 | at[i];
    // The explicit length takes all 56 bytes, NULs included, so that the padding after the name
    // can be checked. The ASSERT below needs at least one NUL, which limits names to 55
    // characters.
    std::string name(reinterpret_cast<const char *>(at + 8), 56);
    size_t end = name.find('\0');
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(name.find_first_not_of('\0', end), std::string::npos) << "name not NUL-padded: " << name.c_str();
    name.resize(end);
    names.insert(name);
    // A name that the kernel's table lacks is looked up as checksum 0.
    EXPECT_EQ(checksum, kernel[name]) << name;
  }
  std::set<std::string> expected(std::begin(interfaces), std::end(interfaces));
  expected.insert("module_layout");
  // A set drops duplicates, so 30 records matching 30 expected names also shows that no name
  // occurs twice.
  EXPECT_EQ(names, expected);
}

TEST(dummy_file, imports_exactly_the_interfaces_and_defines_the_entries) {
  std::vector<symbol_row> rows = symbols();
  std::set<std::string> undefined;
  for (const symbol_row &row : rows) {
    // The symbol table begins with an undefined entry without a name, which is no import.
    if (row.index == "UND" && !row.name.empty()) undefined.insert(row.name);
  }
  EXPECT_EQ(undefined, std::set<std::string>(std::begin(interfaces), std::end(interfaces)));

  for (const char *entry : {"init_module", "cleanup_module"}) {
    const symbol_row *row = find_symbol(rows, entry);
    ASSERT_NE(row, nullptr) << entry;
    EXPECT_EQ(row->type, "FUNC");
    EXPECT_EQ(row->bind, "GLOBAL");
    // Gives dummy_init_module for init_module and dummy_cleanup_module for cleanup_module.
    const symbol_row *body = find_symbol(rows, std::string("dummy_") + (entry[0] == 'i' ? "init" : "cleanup") + "_module");
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(row->value, body->value);  // an alias, not a copy
    // In a relocatable object a value is an offset within its section, so equal values prove an
    // alias only together with equal section indexes.
    EXPECT_EQ(row->index, body->index);
  }
}

TEST(dummy_file, link_operations_are_read_mostly_and_operation_tables_read_only) {
  std::vector<symbol_row> rows = symbols();
  std::map<std::string, section_row> table = sections();
  // A missing symbol is reported and gives an empty row, so the comparisons after it fail without
  // following a null pointer.
  auto section_of = [&](const char *name) {
    const symbol_row *row = find_symbol(rows, name);
    EXPECT_NE(row, nullptr) << name;
    return row ? table[row->index] : section_row{};
  };
  section_row link = section_of("dummy_link_ops");
  EXPECT_EQ(link.name, ".data..read_mostly");
  // W is writable and A is loaded into memory; the operation tables below must have A alone.
  EXPECT_EQ(link.flags, "WA");
  for (const char *name : {"dummy_netdev_ops", "dummy_ethtool_ops"}) {
    section_row ops = section_of(name);
    EXPECT_EQ(ops.flags, "A") << name << " in " << ops.name;
  }
}

// Every function enters through __fentry__ and has no plain return; the
// canary and the per-CPU base come through GS.
TEST(dummy_file, code_carries_the_kernel_build_plumbing) {
  std::map<std::string, std::vector<std::string>> functions;
  std::string current;
  // With -r each relocation is printed on its own line after its instruction, which is why the
  // checks below look at neighbouring lines.
  for (const std::string &line : lines_of(run(OBJDUMP, "-dr --no-show-raw-insn -j .text"))) {
    size_t open = line.find(" <"), close = line.find(">:");
    // A function's label line starts with its address in the first column, while instructions are
    // indented. Lines before the first label are dropped.
    if (open != std::string::npos && close != std::string::npos && line[0] != ' ') {
      current = line.substr(open + 2, close - open - 2);
      continue;
    }
    if (!current.empty() && !line.empty()) functions[current].push_back(line);
  }
  for (const char *name : {"dummy_dev_init", "set_multicast_list", "dummy_validate", "dummy_setup",
                           "dummy_change_carrier", "dummy_get_stats64", "dummy_xmit", "init_module",
                           "cleanup_module"}) {
    // count is used because functions[name] would insert an empty body, which the loop below would
    // then examine.
    EXPECT_TRUE(functions.count(name)) << name;
  }
  for (const auto &[name, body] : functions) {
    SCOPED_TRACE(name);
    // Fatal, since the next two checks index body[0] and body[1].
    ASSERT_GE(body.size(), 2u);
    EXPECT_THAT(body[0], HasSubstr("call"));
    // The call's target is not yet filled in, so only the relocation names it. The -0x4 is there
    // because the displacement counts from the end of its own four bytes.
    EXPECT_THAT(body[1], HasSubstr("R_X86_64_PLT32\t__fentry__-0x4"));
    // A function returns through the thunk, or leaves by a tail call.
    bool leaves = false;
    for (size_t i = 0; i < body.size(); i++) {
      std::vector<std::string> w = words_of(body[i]);
      // Word 0 is the instruction's address and word 1 its mnemonic.
      EXPECT_FALSE(w.size() >= 2 && (w[1] == "ret" || w[1] == "retq")) << body[i];
      leaves |= body[i].find("R_X86_64_PLT32\t__x86_return_thunk-0x4") != std::string::npos;
      // A jmp inside the function normally has no relocation; one followed by a PLT32 line goes to
      // another symbol and counts as a tail call.
      leaves |= w.size() >= 2 && w[1] == "jmp" && i + 1 < body.size() && body[i + 1].find("R_X86_64_PLT32") != std::string::npos;
    }
    EXPECT_TRUE(leaves);
  }
  auto text_of = [&](const char *name) {
    std::string text;
    for (const std::string &line : functions[name]) text += line + "\n";
    return text;
  };
  std::string setup = text_of("dummy_setup");
  // On x86-64 the kernel's stack canary is read at offset 0x28 from GS.
  EXPECT_THAT(setup, HasSubstr("%gs:0x28,"));
  EXPECT_THAT(setup, HasSubstr("R_X86_64_PLT32\t__stack_chk_fail-0x4"));
  std::string xmit = text_of("dummy_xmit");
  // The offset prints as 0x0 because it is still to be relocated; the relocation checked next
  // supplies this_cpu_off.
  EXPECT_THAT(xmit, HasSubstr("%gs:0x0,"));
  EXPECT_THAT(xmit, HasSubstr("R_X86_64_32S\tthis_cpu_off"));
  // This searches the whole listing, relocation names included, so a call to a function with
  // "lock" in its name would fail it too.
  EXPECT_THAT(xmit, ::testing::Not(HasSubstr("lock")));  // plain additions
}

}  // namespace
