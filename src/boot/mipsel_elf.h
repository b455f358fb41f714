// The DECstation boot loader's ELF file: a 32-bit little-endian MIPS
// executable with exactly one segment.  The reader takes the file through a
// callback that reads exact byte ranges, so the same code parses a host file
// and a buffer; it never reads outside the ranges it asks for and reports
// every fault as a status.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace talvane {

constexpr std::size_t ELF32_HEADER_SIZE = 52;
constexpr std::size_t ELF32_PROGRAM_HEADER_SIZE = 32;

// What the DEC boot block needs: where the segment is loaded and entered,
// and where it lies in the file, in 512-byte blocks.
struct mipsel_loader {
    uint32_t load_address = 0;
    uint32_t exec_address = 0;
    uint32_t offset_blocks = 0;
    uint32_t count_blocks = 0;
};

enum class mipsel_elf_status {
    ok,
    unreadable,          // a header cannot be read in full
    not_mips_elf32_le,   // not a little-endian 32-bit MIPS executable
    no_segment,          // no program header
    several_segments,    // more than one program header
    segment_misaligned,  // the segment does not start on a 512-byte block
    segment_truncated,   // the segment ends past the end of the file
};

// Reads exactly n bytes at offset into buffer; false when it cannot.
using elf_byte_reader = std::function<bool(uint64_t offset, uint8_t* buffer, std::size_t n)>;

mipsel_elf_status parse_mipsel_loader(const elf_byte_reader& read, uint64_t file_size, mipsel_loader& out);
// The same over a whole file in memory.
mipsel_elf_status parse_mipsel_loader(const uint8_t* data, std::size_t size, mipsel_loader& out);

}  // namespace talvane
