/*
 * Computes SHA-1 digests of data that arrives in pieces. The state's start, add and finish are
 * called in that order: add passes its bytes through digest_detail::add_bytes, whose callback runs
 * a block function over the five state words, and finish feeds the padding through the same path.
 * Two block functions give the same result, one in plain C++ and one with the x86 SHA
 * instructions. The choice is a single function pointer shared by all digests, made on first use
 * from what the processor reports.
 */
#include "jigdo/sha1.h"

#include <cstring>

#include "jigdo/digest_blocks.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define TALVANE_SHA1_X86 1
#endif

namespace talvane {

namespace {

// The count s must lie in 1 to 31, since 0 would shift by the full 32 bits, which is undefined.
// The callers use 1, 5 and 30.
inline uint32_t rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }
// Byte by byte, so neither the host's byte order nor the alignment of p matters. The casts come
// before the shifts to keep a high byte out of the sign bit of int.
inline uint32_t load_be(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

void blocks_portable(uint32_t h[5], const uint8_t* p, std::size_t count) {
    for (; count > 0; --count, p += 64) {
        // A ring of 16 words stands in for the 80 of the schedule: word t goes into slot t & 15,
        // over word t - 16, which no later word needs.
        uint32_t w[16];
        for (int i = 0; i < 16; ++i) w[i] = load_be(p + 4 * i);
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        auto schedule = [&w](int t) {
            // Modulo 16, t + 13, t + 8 and t + 2 are t - 3, t - 8 and t - 14. Word 16 is made from
            // slots 13, 8, 2 and 0 and then replaces slot 0, so the calls must come once per round
            // with t rising.
            uint32_t v = rotl(w[(t + 13) & 15] ^ w[(t + 8) & 15] ^ w[(t + 2) & 15] ^ w[t & 15], 1);
            w[t & 15] = v;
            return v;
        };
        // f and the schedule word are worked out by the caller from the values before the round.
        // The assignments run from e back to a, so that no variable is overwritten before it has
        // been passed on.
        auto round = [&](uint32_t f, uint32_t k, uint32_t word) {
            uint32_t t = rotl(a, 5) + f + e + k + word;
            e = d;
            d = c;
            c = rotl(b, 30);
            b = a;
            a = t;
        };
        for (int t = 0; t < 16; ++t) round((b & c) | (~b & d), 0x5a827999, w[t]);
        for (int t = 16; t < 20; ++t) round((b & c) | (~b & d), 0x5a827999, schedule(t));
        for (int t = 20; t < 40; ++t) round(b ^ c ^ d, 0x6ed9eba1, schedule(t));
        for (int t = 40; t < 60; ++t) round((b & c) | (b & d) | (c & d), 0x8f1bbcdc, schedule(t));
        for (int t = 60; t < 80; ++t) round(b ^ c ^ d, 0xca62c1d6, schedule(t));
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
    }
}

#ifdef TALVANE_SHA1_X86
// Four rounds with the message word group x: e_in carries E, e_out takes
// the state for the next group's E; next gets its second schedule step,
// later its first, other takes x in.
#define SHA1_FOUR(e_in, e_out, x, next, later, other, f) \
    e_in = _mm_sha1nexte_epu32(e_in, x);                 \
    e_out = abcd;                                        \
    next = _mm_sha1msg2_epu32(next, x);                  \
    abcd = _mm_sha1rnds4_epu32(abcd, e_in, f);           \
    later = _mm_sha1msg1_epu32(later, x);                \
    other = _mm_xor_si128(other, x);

// The same 80 rounds through the processor's SHA instructions: sha1rnds4
// does four rounds (its immediate picks the round function and constant),
// sha1nexte derives the next E term, sha1msg1/sha1msg2 the message schedule.
__attribute__((target("sha,sse4.1"))) void blocks_sha_ni(uint32_t h[5], const uint8_t* p, std::size_t count) {
    // Reverses all 16 bytes, which turns the words big-endian and also puts the first one in the
    // top lane, where the SHA instructions expect it.
    const __m128i byte_swap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    // 0x1b reverses the four lanes, so that h[0] sits in the top one; the same shuffle undoes it
    // before the store.
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)), 0x1b);
    // E occupies the top lane only. The other three must be zero, because the first group of
    // rounds adds this register to m0 in all four lanes.
    __m128i e0 = _mm_set_epi32(static_cast<int>(h[4]), 0, 0, 0);
    for (; count > 0; --count, p += 64) {
        const __m128i abcd_saved = abcd;
        const __m128i e_saved = e0;
        __m128i m0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), byte_swap);
        __m128i m1 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), byte_swap);
        __m128i m2 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)), byte_swap);
        __m128i m3 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)), byte_swap);
        __m128i e1;

        // Rounds 0-3
        e0 = _mm_add_epi32(e0, m0);
        // Copied before sha1rnds4 overwrites abcd: the E of the next group is the present a
        // rotated by 30, which sha1nexte works out from this copy. Only rounds 0-3 add E directly,
        // as it is already in its final form there.
        e1 = abcd;
        abcd = _mm_sha1rnds4_epu32(abcd, e0, 0);
        // Rounds 4-7
        e1 = _mm_sha1nexte_epu32(e1, m1);
        e0 = abcd;
        abcd = _mm_sha1rnds4_epu32(abcd, e1, 0);
        // Words 0-3 are used up, so m0 starts to become words 16-19: this step joins the terms t -
        // 16 and t - 14, the xor with m2 adds t - 8, and sha1msg2 with m3 adds t - 3 and rotates.
        m0 = _mm_sha1msg1_epu32(m0, m1);
        // Rounds 8-11
        e0 = _mm_sha1nexte_epu32(e0, m2);
        e1 = abcd;
        abcd = _mm_sha1rnds4_epu32(abcd, e0, 0);
        m1 = _mm_sha1msg1_epu32(m1, m2);
        m0 = _mm_xor_si128(m0, m2);
        SHA1_FOUR(e1, e0, m3, m0, m2, m1, 0)   // 12-15
        // Rounds 16-67: the same four steps, the message registers turning.
        SHA1_FOUR(e0, e1, m0, m1, m3, m2, 0)   // 16-19
        SHA1_FOUR(e1, e0, m1, m2, m0, m3, 1)   // 20-23
        SHA1_FOUR(e0, e1, m2, m3, m1, m0, 1)   // 24-27
        SHA1_FOUR(e1, e0, m3, m0, m2, m1, 1)   // 28-31
        SHA1_FOUR(e0, e1, m0, m1, m3, m2, 1)   // 32-35
        SHA1_FOUR(e1, e0, m1, m2, m0, m3, 1)   // 36-39
        SHA1_FOUR(e0, e1, m2, m3, m1, m0, 2)   // 40-43
        SHA1_FOUR(e1, e0, m3, m0, m2, m1, 2)   // 44-47
        SHA1_FOUR(e0, e1, m0, m1, m3, m2, 2)   // 48-51
        SHA1_FOUR(e1, e0, m1, m2, m0, m3, 2)   // 52-55
        SHA1_FOUR(e0, e1, m2, m3, m1, m0, 2)   // 56-59
        SHA1_FOUR(e1, e0, m3, m0, m2, m1, 3)   // 60-63
        SHA1_FOUR(e0, e1, m0, m1, m3, m2, 3)   // 64-67
        // Rounds 68-71
        e1 = _mm_sha1nexte_epu32(e1, m1);
        e0 = abcd;
        m2 = _mm_sha1msg2_epu32(m2, m1);
        abcd = _mm_sha1rnds4_epu32(abcd, e1, 3);
        // The last term but one for words 76-79. No sha1msg1 is started from here on, since no
        // word beyond 79 is needed.
        m3 = _mm_xor_si128(m3, m1);
        // Rounds 72-75
        e0 = _mm_sha1nexte_epu32(e0, m2);
        e1 = abcd;
        m3 = _mm_sha1msg2_epu32(m3, m2);
        abcd = _mm_sha1rnds4_epu32(abcd, e0, 3);
        // Rounds 76-79
        e1 = _mm_sha1nexte_epu32(e1, m3);
        e0 = abcd;
        abcd = _mm_sha1rnds4_epu32(abcd, e1, 3);

        // e0 holds the state from before rounds 76-79, so this rotates its a into the final E and
        // adds the E the block began with. The lower lanes come from e_saved and stay zero for the
        // next block.
        e0 = _mm_sha1nexte_epu32(e0, e_saved);
        abcd = _mm_add_epi32(abcd, abcd_saved);
    }
    abcd = _mm_shuffle_epi32(abcd, 0x1b);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h), abcd);
    h[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

bool processor_has_sha() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool ssse3 = c & (1u << 9), sse41 = c & (1u << 19);
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    const bool sha = b & (1u << 29);
    return ssse3 && sse41 && sha;
}
#else
bool processor_has_sha() { return false; }
#endif

using block_function = void (*)(uint32_t*, const uint8_t*, std::size_t);

block_function best_blocks() {
#ifdef TALVANE_SHA1_X86
    if (processor_has_sha()) return blocks_sha_ni;
#endif
    return blocks_portable;
}

// Chosen once; only tests change it.
block_function& selected_blocks() {
    static block_function f = best_blocks();
    return f;
}

}  // namespace

// The result does not depend on the argument. When it is false, both settings select
// blocks_portable, and comparing them shows nothing.
bool sha1_use_portable(bool portable) {
    selected_blocks() = portable ? blocks_portable : best_blocks();
    return processor_has_sha();
}

// The members have no initial values, so this must run before the first add, and again before the
// object is used for another digest.
void sha1_state::start() {
    h[0] = 0x67452301;
    h[1] = 0xefcdab89;
    h[2] = 0x98badcfe;
    h[3] = 0x10325476;
    h[4] = 0xc3d2e1f0;
    length = 0;
    fill = 0;
}

void sha1_state::add(const void* data, std::size_t size) {
    // Read once for the whole call. Both block functions leave the state in h as plain words, so a
    // switch between two adds does not disturb a digest in progress.
    block_function blocks = selected_blocks();
    digest_detail::add_bytes(block, fill, length, static_cast<const uint8_t*>(data), size,
                             [this, blocks](const uint8_t* p, std::size_t n) { blocks(h, p, n); });
}

void sha1_state::finish(uint8_t out[20]) {
    // The longest padding is 72 bytes: with 56 bytes waiting in the block, the marker and the 8
    // length bytes no longer fit, and the padding runs on through a second block. With 55 waiting
    // it takes 9.
    uint8_t pad[72];
    // The padding is built from fill and length before add runs. It is not part of the message, so
    // length is put back to the count of message bytes afterwards.
    const uint64_t kept = length;
    add(pad, digest_detail::closing_bytes(pad, fill, length, true));
    length = kept;
    // h now includes the padding, so further data cannot be added to this digest without a new
    // start.
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<uint8_t>(h[i] >> (24 - 8 * j));
}

}  // namespace talvane
