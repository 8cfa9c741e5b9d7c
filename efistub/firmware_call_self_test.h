// A test build's proof of the firmware-call forms on the firmware it runs on
// (bootimage_thunk_test; the image proper never calls it). Before the exit
// from boot services the stub makes real calls that each depend on one rule
// of the mixed form: eight words on the stack, a u64 split low half first,
// the upper half of a natural-width out-parameter cleared, a status with
// bit 31 widened to bit 63. On 64-bit firmware the same calls go the native
// way. Each check prints "thunk <name>: pass" or "thunk <name>: FAIL ...",
// then one line "thunk self-test: N passed, M failed".
#pragma once

extern "C" void firmware_call_self_test();
