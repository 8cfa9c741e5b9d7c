// 32-bit firmware whose memory lies between 2 and 4 GiB, where every 32-bit
// word has bit 31 set: pages, pool blocks, load options and configuration
// tables there come back as the very addresses, never sign-extended. The
// simulated firmware's arena lies below 2 GiB, so these tests map a window of
// their own at a fixed address there.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <string>

#include "efistub/boot_services_helpers.h"
#include "efistub/firmware_services.h"
#include "efistub/load_options.h"
#include "lib/stub_options.h"
#include "simulated_firmware.h"
#include "simulated_machine.h"

namespace {

constexpr uint64_t window_base = 0xc0000000;
constexpr uint64_t window_size = 0x1000000;
static_assert(window_base >= simulated_firmware::arena_base + simulated_firmware::arena_size);

bool in_window(uint64_t address, uint64_t bytes) {
  return address >= window_base && address + bytes <= window_base + window_size;
}
uint64_t address_of(const void* p) { return reinterpret_cast<uintptr_t>(p); }

class HighWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_simulated_machine();
    stub_message_threshold = default_message_threshold;
    window_ = mmap(reinterpret_cast<void*>(window_base), window_size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    ASSERT_EQ(address_of(window_), window_base) << "the window above 2 GiB cannot be mapped";
    // The firmware's own records stay in its arena; all free memory is the window.
    fw.regions = {fw.regions.front(), {EfiConventionalMemory, window_base, window_size / efi_page_size}};
  }
  void TearDown() override {
    if (window_ != MAP_FAILED) munmap(window_, window_size);
  }
  simulated_firmware fw{firmware_width::w32};
  void* window_ = MAP_FAILED;
};

TEST_F(HighWindow, PagesAndPoolBlocksComeBackAsTheirAddresses) {
  fw.run_on_low_stack([&] {
    uint64_t pages = 0;
    ASSERT_EQ(allocate_below_limit(0x3000, &pages, ~0ull), EFI_SUCCESS);
    EXPECT_TRUE(in_window(pages, 0x3000)) << std::hex << pages;
    std::memset(reinterpret_cast<void*>(pages), 0x5c, 0x3000);  // the stub may write what it got
    free_page_range(0x3000, pages);

    void* block = nullptr;
    ASSERT_EQ(stub_allocate_pool(EfiLoaderData, 0x100, &block), EFI_SUCCESS);
    EXPECT_TRUE(in_window(address_of(block), 0x100)) << block;
    std::memset(block, 0x5c, 0x100);
    stub_free_pool(block);
  });
  EXPECT_TRUE(fw.pool.empty()) << "the pool block was given back by its own address";
  EXPECT_EQ(fw.count_calls("FreePages"), 1);
  EXPECT_EQ(fw.count_calls("FreePool"), 1);
  for (const auto& call : fw.calls)
    if (call.service == "FreePages" || call.service == "FreePool")
      EXPECT_TRUE(in_window(call.arguments[0], 0x100)) << call.service << std::hex << " 0x" << call.arguments[0];
}

TEST_F(HighWindow, LoadOptionsThereBecomeTheCommandLine) {
  const std::u16string text = u"root=/dev/sda1 quiet";
  const uint64_t options = window_base + window_size - text.size() * 2;
  std::memcpy(reinterpret_cast<void*>(options), text.data(), text.size() * 2);
  auto* image = static_cast<efi_loaded_image<uint32_t>*>(fw.loaded_image());
  image->load_options = static_cast<uint32_t>(options);
  image->load_options_size = static_cast<uint32_t>(text.size() * 2);
  char* line = nullptr;
  int size = 0;
  fw.run_on_low_stack([&] { line = load_options_to_command_line(fw.loaded_image(), &size); });
  ASSERT_NE(line, nullptr);
  EXPECT_TRUE(in_window(address_of(line), static_cast<uint64_t>(size))) << static_cast<void*>(line);
  EXPECT_EQ(std::string(line), "root=/dev/sda1 quiet");
}

TEST_F(HighWindow, ConfigurationTablesThereAreFoundAtTheirAddresses) {
  constexpr efi_guid guid = make_efi_guid(0x11111111, 0x2222, 0x3333, 0x4444555555555555ull);
  fw.add_configuration_table(guid, window_base + 0x1000);
  EXPECT_EQ(address_of(stub_vendor_table_by_guid(guid)), window_base + 0x1000);
}

}  // namespace
