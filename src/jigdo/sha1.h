// SHA-1 (FIPS 180-1): 64-byte blocks, padding as for MD5 with the bit count
// big-endian; the digest is the five state words, each big-endian.
//
// On processors with the SHA extensions the block function uses them (the
// same rounds, done by the processor); sha1_use_portable forces the plain
// form, so that tests can hold both to the same results.
#pragma once

#include <cstddef>
#include <cstdint>

namespace talvane {

struct sha1_state {
    uint32_t h[5];
    uint64_t length;
    uint8_t block[64];
    std::size_t fill;

    void start();
    void add(const void* data, std::size_t size);
    void finish(uint8_t out[20]);
};

// Selects the plain block function (true) or the fastest one the processor
// offers (false, the default).  Returns whether the processor has the SHA
// extensions.
bool sha1_use_portable(bool portable);

}  // namespace talvane
