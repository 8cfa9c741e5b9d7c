// Walking the boot_data_node list a loader hands over. The list is outside
// input: a walk gives at most boot_data_walk_limit nodes, so a list that
// loops back or runs on without end is taken to end there. Each walker says
// so once per boot: a walk that runs before the console exists (the
// identity map, the SEV start-up) must not silence a later one.
#pragma once

#include <stdint.h>

#include "image/boot_data_node.h"
#include "image/boot_parameter_block.h"

// Far more than any loader or firmware links (a few nodes, one per option
// ROM at most); the bound only has to make a broken list finite.
constexpr uint32_t boot_data_walk_limit = 1024;

enum boot_data_walker : uint8_t {
  walker_identity_map,
  walker_slot_search,
  walker_efi_tables,
  walker_sev_startup,
  boot_data_walkers
};

struct boot_data_walk {
  uint64_t next;  // address of the next node; 0 at the end
  uint32_t visited;
  boot_data_walker who;
};

extern "C" {
// Set once a walker has reported the bound; never cleared during a boot.
extern uint8_t boot_data_limit_reported[boot_data_walkers];

// The next node of the walk, or nullptr at the end of the list or at the bound.
const boot_data_node* boot_data_walk_next(boot_data_walk* walk);
}

inline boot_data_walk boot_data_walk_start(const boot_parameter_block* block, boot_data_walker who) {
  return {block->header_copy.boot_data_list, 0, who};
}
