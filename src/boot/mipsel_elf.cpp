/*
 * Accepts a boot loader that is a little-endian 32-bit MIPS ELF executable with exactly one
 * program header, and turns that header into a load address, an entry address and a range of
 * 512-byte blocks. The parser fetches bytes through a reader callback; the in-memory form wraps
 * its buffer in such a callback and shares the same checks.
 */
#include "boot/mipsel_elf.h"

#include <cstring>

#include "core/encoding.h"

namespace talvane {

namespace {

constexpr uint8_t ELF_CLASS_32 = 1;
constexpr uint8_t ELF_DATA_LITTLE_ENDIAN = 1;
constexpr uint8_t ELF_IDENT_VERSION = 1;
constexpr uint32_t ELF_TYPE_EXECUTABLE = 2;
constexpr uint32_t ELF_MACHINE_MIPS = 8;
constexpr uint32_t ELF_VERSION = 1;
constexpr uint64_t BLOCK = 512;

}  // namespace

mipsel_elf_status parse_mipsel_loader(const elf_byte_reader& read, uint64_t file_size, mipsel_loader& out) {
    uint8_t h[ELF32_HEADER_SIZE];
    if (file_size < ELF32_HEADER_SIZE || !read(0, h, sizeof h)) return mipsel_elf_status::unreadable;
    if (std::memcmp(h, "\x7f" "ELF", 4) != 0 || h[4] != ELF_CLASS_32 || h[5] != ELF_DATA_LITTLE_ENDIAN ||
        h[6] != ELF_IDENT_VERSION || get_16_le(h + 16) != ELF_TYPE_EXECUTABLE ||
        get_16_le(h + 18) != ELF_MACHINE_MIPS || get_32_le(h + 20) != ELF_VERSION)
        return mipsel_elf_status::not_mips_elf32_le;
    const uint32_t entry = get_32_le(h + 24);
    // Held in 64 bits, as are offset and bytes below, so that the sums compared with file_size
    // cannot wrap at 4 GiB.
    const uint64_t program_headers = get_32_le(h + 28);
    const uint32_t count = get_16_le(h + 44);
    if (count == 0) return mipsel_elf_status::no_segment;
    if (count > 1) return mipsel_elf_status::several_segments;

    uint8_t p[ELF32_PROGRAM_HEADER_SIZE];
    if (program_headers + sizeof p > file_size || !read(program_headers, p, sizeof p))
        return mipsel_elf_status::unreadable;
    const uint64_t offset = get_32_le(p + 4);
    const uint32_t address = get_32_le(p + 8);
    const uint64_t bytes = get_32_le(p + 16);
    // The firmware loads whole blocks from the segment's first block.
    if (offset % BLOCK != 0) return mipsel_elf_status::segment_misaligned;
    if (offset + bytes > file_size) return mipsel_elf_status::segment_truncated;

    // Written after the last check, so a failure leaves the caller's struct as it was.
    out.load_address = address;
    out.exec_address = entry;
    out.offset_blocks = static_cast<uint32_t>(offset / BLOCK);
    // Rounds up to whole blocks: 1025 bytes give 3.
    out.count_blocks = static_cast<uint32_t>((bytes + BLOCK - 1) / BLOCK);
    return mipsel_elf_status::ok;
}

mipsel_elf_status parse_mipsel_loader(const uint8_t* data, std::size_t size, mipsel_loader& out) {
    return parse_mipsel_loader(
        [data, size](uint64_t offset, uint8_t* buffer, std::size_t n) {
            // Testing offset first keeps size - offset from wrapping, and subtracting avoids an
            // offset + n that could overflow.
            if (offset > size || n > size - offset) return false;
            std::memcpy(buffer, data + offset, n);
            return true;
        },
        size, out);
}

}  // namespace talvane
