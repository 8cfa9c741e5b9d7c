// Shared by the confidential-guest suites: a fresh guest, a GHCB page the
// hypervisor accepts, and the terminations a call ends in.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "paging_test_support.h"
#include "simulated_machine.h"

// Every global of the page-table and confidential-guest code back to a
// fresh boot, the simulated machine without SEV or TDX.
void reset_guest();

// A page that serves as the GHCB as ghcb_boot_page_init leaves it: shared
// and, on SEV-SNP, registered.
uint8_t* shared_ghcb(host_pages& pages);

// Identity tables, built as the relocated entry builds them, in which the
// boot GHCB page can lose its C-bit. The host's page lies above 512 GiB,
// which only 5-level paging reaches through top entry 0.
void build_tables_for_boot_ghcb(host_pages& loader_tables, host_pages& block);

// The terminations the hypervisor recorded, given the call ended the guest.
std::vector<termination> terminations_of(const std::function<void()>& call);

// The message of the fatal stop the call ends in ("" when it returned).
std::string fatal_message_of(const std::function<void()>& call);

inline uint64_t address_of(const void* p) { return reinterpret_cast<uint64_t>(p); }
