/*
 * Steps through the loader's node list, keeping the position in the caller's walk and the
 * already-warned flags in a global per walker.
 */
#include "lib/boot_data_walk.h"

#include "lib/boot_globals.h"
#include "lib/diagnostics.h"

static_assert(boot_data_walk_limit == 1024, "the message names the bound");

extern "C" {
// In the copied data: walks run before and after the image copies itself.
SURVIVES_RELOCATION uint8_t boot_data_limit_reported[boot_data_walkers];

const boot_data_node* boot_data_walk_next(boot_data_walk* walk) {
  // Tested before the bound, so a list of exactly 1024 nodes ends without a warning.
  if (walk->next == 0) return nullptr;
  if (walk->visited == boot_data_walk_limit) {
    if (!boot_data_limit_reported[walk->who]) {
      boot_data_limit_reported[walk->who] = 1;
      print_warning("boot_data_list longer than 1024 nodes (or looping): the rest is ignored");
    }
    return nullptr;
  }
  const boot_data_node* node = reinterpret_cast<const boot_data_node*>(walk->next);
  walk->next = node->next_node;
  walk->visited += 1;
  return node;
}
}
