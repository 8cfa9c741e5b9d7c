// The slots are counted over a snapshot of the firmware map that is private
// to the call: their counts are kept in its descriptors.
#include "efistub/random_placement.h"

#include "efistub/exit_boot.h"
#include "efistub/firmware_calls.h"
#include "efistub/random_slot.h"
#include "lib/stub_options.h"

extern "C" efi_status place_at_random_slot(uint64_t size, uint64_t alignment, uint64_t* address, uint32_t random,
                                           uint32_t memory_type, uint64_t lowest, uint64_t highest) {
  memory_map_buffer* map;
  efi_status status = firmware_map_snapshot(&map, false);
  if (status) return status;

  status = EFI_OUT_OF_RESOURCES;
  random_slot_window window;
  if (make_random_slot_window(size, alignment, lowest, highest, honour_soft_reserved(), &window)) {
    random_slot_total total = count_random_slots(map, window);
    uint64_t slot;
    if (random_slot_address(map, window, total, random_slot_target(total.slots, random), &slot)) {
      status = efi_allocate_pages(AllocateAddress, memory_type, window.rounded_size / efi_page_size, &slot);
      if (status == EFI_SUCCESS) *address = slot;
    }
  }
  efi_free_pool(map);
  return status;
}
