// MD5 (RFC 1321): 64-byte blocks, a 64-bit bit count, padding with 0x80 and
// zeros to 56 bytes modulo 64, the bit count little-endian; the digest is the
// four state words, each little-endian.
//
// md5_add_pair advances two states over the same bytes in one pass.  MD5 is
// one long chain of dependent additions, so two independent chains side by
// side keep the processor busy where one leaves it waiting: digesting a file
// for its own MD5 and for the running image MD5 at once costs little more
// than one digest.
#pragma once

#include <cstddef>
#include <cstdint>

namespace talvane {

struct md5_state {
    uint32_t h[4];
    uint64_t length;      // bytes added
    uint8_t block[64];    // bytes of the block being filled
    std::size_t fill;

    void start();
    void add(const void* data, std::size_t size);
    // Writes the 16-byte digest; the state is spent afterwards.
    void finish(uint8_t out[16]);
};

// a.add(data, size) and b.add(data, size), computed in one pass.
void md5_add_pair(md5_state& a, md5_state& b, const void* data, std::size_t size);

}  // namespace talvane
