// Checks of what the loader did to the image itself: relocations for the
// chosen virtual base and the placement of every segment. Position-
// independent, so that they report a relocation fault instead of tripping
// over it.
#pragma once

void check_relocations();
void check_segments();
