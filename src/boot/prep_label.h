// The PC partition table of PReP and CHRP machines (-prep-boot, up to four
// times, and -chrp-boot) in block 0 of the session: an active entry of type
// 0x96 over the whole session for CHRP, then one active entry of type 0x41
// per PReP boot file over that file's data (the 32-bit counts hold the
// whole count, up to their largest value), CHS fields FF FF FF, and the
// 0x55 0xAA signature.  Every HFS hybrid carries the signature and the CHS
// filler as well (its block 0 is HFS boot block 0, or the Apple map's
// descriptor block, which leave these bytes free).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/failure.h"

namespace talvane {

struct run_context;

constexpr uint8_t PREP_PARTITION_TYPE = 0x41;
constexpr uint8_t CHRP_PARTITION_TYPE = 0x96;

// One entry of the table: a CHRP entry, or a PReP boot file's place.
struct prep_entry {
    bool chrp = false;
    uint64_t first_block = 0;   // 512-byte blocks
    uint64_t blocks = 0;
};
// Writes bytes 446..511 of `block0`: the entries in order, the filler of the
// entries left, the signature.
void write_prep_table(uint8_t* block0, const std::vector<prep_entry>& entries);

// The label for this run: the PReP files are looked up in the image tree
// (their data has its final place); fails (status 1) on a file that is not
// there.
result<> make_prep_label(run_context& ctx, uint8_t* block0);

}  // namespace talvane
