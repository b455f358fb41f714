// Helpers of the jigdo unit tests: digests as hexadecimal text and
// reproducible random bytes.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "jigdo/checksum.h"
#include "jigdo/jigdo_text.h"

namespace talvane::test {

// Turns bytes into hexadecimal digests and makes random data that a seed fixes. The md5_hex and
// sha1_hex overloads choose the state type with its digest length, 16 or 20 bytes, and digest_hex
// runs start, add and finish in that order on a fresh state.
template <class State, int Length>
std::string digest_hex(const void* data, std::size_t size) {
    State s;
    s.start();
    s.add(data, size);
    uint8_t out[Length];
    s.finish(out);
    return *hex_dump(out, Length);
}

inline std::string md5_hex(const std::string& s) { return digest_hex<md5_state, 16>(s.data(), s.size()); }
inline std::string md5_hex(const std::vector<uint8_t>& v) { return digest_hex<md5_state, 16>(v.data(), v.size()); }
inline std::string sha1_hex(const std::string& s) { return digest_hex<sha1_state, 20>(s.data(), s.size()); }
inline std::string sha1_hex(const std::vector<uint8_t>& v) { return digest_hex<sha1_state, 20>(v.data(), v.size()); }

// The standard fixes the sequence of mt19937, so equal n and seed give equal bytes on each run.
inline std::vector<uint8_t> random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(gen());
    return v;
}

}  // namespace talvane::test
