// What MD5 and SHA-1 share: bytes reach a 64-byte block function through a
// partial-block buffer, and the end is marked by 0x80, zeros up to 56 bytes
// modulo 64 and the 64-bit bit count (little-endian for MD5, big-endian for
// SHA-1).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace talvane::digest_detail {

// Adds `size` bytes: completes the buffered block, hands whole blocks
// straight to blocks(pointer, count), keeps the rest.
template <class Blocks>
void add_bytes(uint8_t block[64], std::size_t& fill, uint64_t& length, const uint8_t* p, std::size_t size,
               Blocks&& blocks) {
    length += size;
    if (fill > 0) {
        std::size_t take = 64 - fill < size ? 64 - fill : size;
        std::memcpy(block + fill, p, take);
        fill += take;
        p += take;
        size -= take;
        if (fill < 64) return;
        blocks(block, std::size_t(1));
        fill = 0;
    }
    if (size >= 64) {
        blocks(p, size / 64);
        p += size / 64 * 64;
        size %= 64;
    }
    if (size > 0) {
        std::memcpy(block, p, size);
        fill = size;
    }
}

// The closing bytes for a message of `length` bytes whose last block holds
// `fill` bytes; returns how many of `pad` to add.
inline std::size_t closing_bytes(uint8_t pad[72], std::size_t fill, uint64_t length, bool big_endian) {
    std::memset(pad, 0, 72);
    pad[0] = 0x80;
    std::size_t n = fill < 56 ? 56 - fill : 120 - fill;
    const uint64_t bits = length * 8;
    for (int i = 0; i < 8; ++i) pad[n + i] = static_cast<uint8_t>(bits >> (big_endian ? 56 - 8 * i : 8 * i));
    return n + 8;
}

}  // namespace talvane::digest_detail
