// Runs at the physical load address on the loader's tables, right after the
// entry state is recorded: builds our own tables (identity map of the low
// 4 GiB and of the image, the image at its virtual base), loads them and
// returns the virtual address to continue at. Built position-independent,
// like everything it calls, because nothing is mapped at the virtual base
// yet.
#include "early_setup.h"

#include "entry_state.h"
#include "kernel_layout.h"
#include "machine_access.h"
#include "page_tables.h"
#include "report.h"

EARLY_DATA kernel_placement placement;

namespace {

constexpr uint64_t low_identity_span = 0x100000000;
constexpr uint64_t kernel_mapping_start = 0xffffffff80000000;

[[noreturn]] void early_stop(const char* reason, uint64_t value) {
  check_fail_begin("early_setup");
  emit_text(reason);
  emit_char(' ');
  emit_hex(value);
  end_line();
  finish_report();
}

void map_or_stop(uint64_t va, uint64_t pa, uint64_t length, uint64_t page_size) {
  if (map_range(kernel_page_tables, va, pa, length, page_size) < 0)
    early_stop("page-table pool used up mapping", va);
}

}  // namespace

extern "C" uint64_t early_setup() {
  uint64_t physical = reinterpret_cast<uint64_t>(kernel_image_start);
  uint64_t span = align_up(reinterpret_cast<uint64_t>(kernel_image_end) - physical, page_size_4k);
  // The loader relocated this field for the base it chose.
  uint64_t virt = reloc64_data[sym_kernel_image_start];
  placement = {physical, virt, span};

  if (virt % page_size_4k != 0) early_stop("virtual base not page aligned:", virt);
  if (virt < kernel_mapping_start || span > 0 - virt)
    early_stop("virtual base outside the kernel mapping area:", virt);
  if (physical % page_size_4k != 0) early_stop("physical base not page aligned:", physical);

  kernel_page_tables.levels = (entry_state_record.cr4 & cr4_la57) ? 5 : 4;
  table_pool_init(reinterpret_cast<uint64_t>(boot_table_pool),
                  boot_table_pool_end - boot_table_pool);
  kernel_page_tables.top = table_pool_alloc();
  if (kernel_page_tables.top == 0) early_stop("page-table pool empty:", 0);

  map_or_stop(0, 0, low_identity_span, page_size_2m);
  uint64_t identity_start = align_down(physical, page_size_2m);
  uint64_t identity_end = align_up(physical + span, page_size_2m);
  map_or_stop(identity_start, identity_start, identity_end - identity_start, page_size_2m);
  // 4 KiB pages: any page-aligned virtual base works, whatever its offset
  // from the physical base within 2 MiB.
  map_or_stop(virt, physical, span, page_size_4k);

  write_cr3(kernel_page_tables.top);
  return virt + (reinterpret_cast<uint64_t>(kernel_virtual_entry) - physical);
}

void clear_bss() {
  for (char* p = bss_start; p != kernel_image_end; ++p) *p = 0;
}
