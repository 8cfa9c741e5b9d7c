// Walking the boot_data_node list a loader hands over. The list is outside
// input: a walk gives at most boot_data_walk_limit nodes, so a list that
// loops back or runs on without end is taken to end there, and the first
// walk that meets the bound says so.
#pragma once

#include <stdint.h>

#include "image/boot_data_node.h"
#include "image/boot_parameter_block.h"

// Far more than any loader or firmware links (a few nodes, one per option
// ROM at most); the bound only has to make a broken list finite.
constexpr uint32_t boot_data_walk_limit = 1024;

struct boot_data_walk {
  uint64_t next;  // address of the next node; 0 at the end
  uint32_t visited;
};

extern "C" {
// Set once the bound has been reported; never cleared during a boot.
extern uint8_t boot_data_limit_reported;

// The next node of the walk, or nullptr at the end of the list or at the bound.
const boot_data_node* boot_data_walk_next(boot_data_walk* walk);
}

inline boot_data_walk boot_data_walk_start(const boot_parameter_block* block) {
  return {block->header_copy.boot_data_list, 0};
}
