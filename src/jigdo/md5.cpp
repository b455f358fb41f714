/*
 * Computes MD5 digests incrementally, for one state or for two states fed with the same bytes. A
 * single macro table holds the 64 steps and is expanded once per block for one chain, or with each
 * step doubled for two interleaved chains. Input that does not fill a block waits in the state's
 * buffer, and whole blocks are folded into the four chaining words. A state has to be started
 * before bytes are added, and started again after its digest was taken.
 */
#include "jigdo/md5.h"

#include <cstring>

#include "jigdo/digest_blocks.h"

namespace talvane {

namespace {

// The count has to lie between 1 and 31, since shifting a 32-bit value by 32 is undefined. The
// step table uses 4 to 23.
inline uint32_t rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }
// Assembling the word from single bytes works at any alignment and on any host byte order: 01 02
// 03 04 gives 0x04030201.
inline uint32_t load_le(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// The four auxiliary functions, in forms with fewer operations.
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
// Selects bit by bit: where z is 1 the result is y ^ x ^ y = x, where z is 0 it is y. MD5_F does
// the same with x choosing between y and z.
#define MD5_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))

// One step for one lane: a = b + ((a + f(b,c,d) + X[k] + T) <<< s).
#define MD5_LANE(f, a, b, c, d, k, t, s)        \
    a += f(b, c, d) + x[k] + (t);              \
    a = rotl(a, s) + b;

// The 64 steps; STEP(f, a, b, c, d, k, t, s) names the variables without
// their lane digit.
#define MD5_STEPS(STEP)                                                           \
    STEP(MD5_F, a, b, c, d, 0, 0xd76aa478, 7)  STEP(MD5_F, d, a, b, c, 1, 0xe8c7b756, 12)  \
    STEP(MD5_F, c, d, a, b, 2, 0x242070db, 17) STEP(MD5_F, b, c, d, a, 3, 0xc1bdceee, 22)  \
    STEP(MD5_F, a, b, c, d, 4, 0xf57c0faf, 7)  STEP(MD5_F, d, a, b, c, 5, 0x4787c62a, 12)  \
    STEP(MD5_F, c, d, a, b, 6, 0xa8304613, 17) STEP(MD5_F, b, c, d, a, 7, 0xfd469501, 22)  \
    STEP(MD5_F, a, b, c, d, 8, 0x698098d8, 7)  STEP(MD5_F, d, a, b, c, 9, 0x8b44f7af, 12)  \
    STEP(MD5_F, c, d, a, b, 10, 0xffff5bb1, 17) STEP(MD5_F, b, c, d, a, 11, 0x895cd7be, 22) \
    STEP(MD5_F, a, b, c, d, 12, 0x6b901122, 7) STEP(MD5_F, d, a, b, c, 13, 0xfd987193, 12) \
    STEP(MD5_F, c, d, a, b, 14, 0xa679438e, 17) STEP(MD5_F, b, c, d, a, 15, 0x49b40821, 22) \
    STEP(MD5_G, a, b, c, d, 1, 0xf61e2562, 5)  STEP(MD5_G, d, a, b, c, 6, 0xc040b340, 9)   \
    STEP(MD5_G, c, d, a, b, 11, 0x265e5a51, 14) STEP(MD5_G, b, c, d, a, 0, 0xe9b6c7aa, 20) \
    STEP(MD5_G, a, b, c, d, 5, 0xd62f105d, 5)  STEP(MD5_G, d, a, b, c, 10, 0x02441453, 9)  \
    STEP(MD5_G, c, d, a, b, 15, 0xd8a1e681, 14) STEP(MD5_G, b, c, d, a, 4, 0xe7d3fbc8, 20) \
    STEP(MD5_G, a, b, c, d, 9, 0x21e1cde6, 5)  STEP(MD5_G, d, a, b, c, 14, 0xc33707d6, 9)  \
    STEP(MD5_G, c, d, a, b, 3, 0xf4d50d87, 14) STEP(MD5_G, b, c, d, a, 8, 0x455a14ed, 20)  \
    STEP(MD5_G, a, b, c, d, 13, 0xa9e3e905, 5) STEP(MD5_G, d, a, b, c, 2, 0xfcefa3f8, 9)   \
    STEP(MD5_G, c, d, a, b, 7, 0x676f02d9, 14) STEP(MD5_G, b, c, d, a, 12, 0x8d2a4c8a, 20) \
    STEP(MD5_H, a, b, c, d, 5, 0xfffa3942, 4)  STEP(MD5_H, d, a, b, c, 8, 0x8771f681, 11)  \
    STEP(MD5_H, c, d, a, b, 11, 0x6d9d6122, 16) STEP(MD5_H, b, c, d, a, 14, 0xfde5380c, 23) \
    STEP(MD5_H, a, b, c, d, 1, 0xa4beea44, 4)  STEP(MD5_H, d, a, b, c, 4, 0x4bdecfa9, 11)  \
    STEP(MD5_H, c, d, a, b, 7, 0xf6bb4b60, 16) STEP(MD5_H, b, c, d, a, 10, 0xbebfbc70, 23) \
    STEP(MD5_H, a, b, c, d, 13, 0x289b7ec6, 4) STEP(MD5_H, d, a, b, c, 0, 0xeaa127fa, 11)  \
    STEP(MD5_H, c, d, a, b, 3, 0xd4ef3085, 16) STEP(MD5_H, b, c, d, a, 6, 0x04881d05, 23)  \
    STEP(MD5_H, a, b, c, d, 9, 0xd9d4d039, 4)  STEP(MD5_H, d, a, b, c, 12, 0xe6db99e5, 11) \
    STEP(MD5_H, c, d, a, b, 15, 0x1fa27cf8, 16) STEP(MD5_H, b, c, d, a, 2, 0xc4ac5665, 23) \
    STEP(MD5_I, a, b, c, d, 0, 0xf4292244, 6)  STEP(MD5_I, d, a, b, c, 7, 0x432aff97, 10)  \
    STEP(MD5_I, c, d, a, b, 14, 0xab9423a7, 15) STEP(MD5_I, b, c, d, a, 5, 0xfc93a039, 21) \
    STEP(MD5_I, a, b, c, d, 12, 0x655b59c3, 6) STEP(MD5_I, d, a, b, c, 3, 0x8f0ccc92, 10)  \
    STEP(MD5_I, c, d, a, b, 10, 0xffeff47d, 15) STEP(MD5_I, b, c, d, a, 1, 0x85845dd1, 21) \
    STEP(MD5_I, a, b, c, d, 8, 0x6fa87e4f, 6)  STEP(MD5_I, d, a, b, c, 15, 0xfe2ce6e0, 10) \
    STEP(MD5_I, c, d, a, b, 6, 0xa3014314, 15) STEP(MD5_I, b, c, d, a, 13, 0x4e0811a1, 21) \
    STEP(MD5_I, a, b, c, d, 4, 0xf7537e82, 6)  STEP(MD5_I, d, a, b, c, 11, 0xbd3af235, 10) \
    STEP(MD5_I, c, d, a, b, 2, 0x2ad7d2bb, 15) STEP(MD5_I, b, c, d, a, 9, 0xeb86d391, 21)

// Pasting the lane digit onto the names turns a into a0, so the functions that expand the table
// must declare their working variables with exactly these names.
#define MD5_ONE(f, a, b, c, d, k, t, s) MD5_LANE(f, a##0, b##0, c##0, d##0, k, t, s)
#define MD5_TWO(f, a, b, c, d, k, t, s) \
    MD5_LANE(f, a##0, b##0, c##0, d##0, k, t, s) MD5_LANE(f, a##1, b##1, c##1, d##1, k, t, s)

void load_block(uint32_t x[16], const uint8_t* p) {
    for (int i = 0; i < 16; ++i) x[i] = load_le(p + 4 * i);
}

// Needs count * 64 readable bytes at p. A count of zero leaves the chaining words unchanged.
void blocks_one(uint32_t h[4], const uint8_t* p, std::size_t count) {
    uint32_t a0 = h[0], b0 = h[1], c0 = h[2], d0 = h[3];
    for (; count > 0; --count, p += 64) {
        uint32_t x[16];
        load_block(x, p);
        // The values from before the block are added back after the 64 steps, and the sum is the
        // starting point of the next block.
        const uint32_t sa = a0, sb = b0, sc = c0, sd = d0;
        MD5_STEPS(MD5_ONE)
        a0 += sa; b0 += sb; c0 += sc; d0 += sd;
    }
    h[0] = a0; h[1] = b0; h[2] = c0; h[3] = d0;
}

// Equals two runs of blocks_one over the same bytes. The message words are loaded once per block
// and shared, while the two sets of working variables never mix.
void blocks_two(uint32_t h0[4], uint32_t h1[4], const uint8_t* p, std::size_t count) {
    uint32_t a0 = h0[0], b0 = h0[1], c0 = h0[2], d0 = h0[3];
    uint32_t a1 = h1[0], b1 = h1[1], c1 = h1[2], d1 = h1[3];
    for (; count > 0; --count, p += 64) {
        uint32_t x[16];
        load_block(x, p);
        const uint32_t sa0 = a0, sb0 = b0, sc0 = c0, sd0 = d0;
        const uint32_t sa1 = a1, sb1 = b1, sc1 = c1, sd1 = d1;
        MD5_STEPS(MD5_TWO)
        a0 += sa0; b0 += sb0; c0 += sc0; d0 += sd0;
        a1 += sa1; b1 += sb1; c1 += sc1; d1 += sd1;
    }
    h0[0] = a0; h0[1] = b0; h0[2] = c0; h0[3] = d0;
    h1[0] = a1; h1[1] = b1; h1[2] = c1; h1[3] = d1;
}

}  // namespace

// The block buffer is left unset, because fill tells how many of its bytes count.
void md5_state::start() {
    h[0] = 0x67452301;
    h[1] = 0xefcdab89;
    h[2] = 0x98badcfe;
    h[3] = 0x10325476;
    length = 0;
    fill = 0;
}

void md5_state::add(const void* data, std::size_t size) {
    digest_detail::add_bytes(block, fill, length, static_cast<const uint8_t*>(data), size,
                             [this](const uint8_t* p, std::size_t n) { blocks_one(h, p, n); });
}

void md5_state::finish(uint8_t out[16]) {
    // The longest padding occurs with 56 bytes buffered: 64 bytes up to the next position 56
    // modulo 64, then 8 for the bit count, 72 in all.
    uint8_t pad[72];
    const uint64_t kept = length;
    add(pad, digest_detail::closing_bytes(pad, fill, length, false));
    // The padding went through add like data, so the count of real message bytes is put back.
    length = kept;
    // Writes each word with its lowest byte first: 0x67452301 would come out as 01 23 45 67.
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<uint8_t>(h[i] >> (8 * j));
}

void md5_add_pair(md5_state& a, md5_state& b, const void* data, std::size_t size) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    // With different fill levels the block boundaries fall at different input bytes, so the chains
    // cannot share message words and each state takes the data alone.
    if (a.fill != b.fill) {
        a.add(p, size);
        b.add(p, size);
        return;
    }
    // Complete the partial blocks one by one; the whole blocks after them
    // go through both chains at once.
    std::size_t head = a.fill == 0 ? 0 : 64 - a.fill;
    // Short input may end before the block is full, and then nothing is left for the steps below.
    // With 10 bytes buffered and 200 given, the head is 54, two whole blocks take 128 and the tail
    // is 18.
    if (head > size) head = size;
    if (head > 0) {
        a.add(p, head);
        b.add(p, head);
        p += head;
        size -= head;
    }
    std::size_t whole = size / 64;
    if (whole > 0) {
        // This bypasses the block buffers, which is correct only because both are empty here; the
        // byte counts therefore have to be advanced by hand.
        blocks_two(a.h, b.h, p, whole);
        a.length += whole * 64;
        b.length += whole * 64;
        p += whole * 64;
        size -= whole * 64;
    }
    if (size > 0) {
        a.add(p, size);
        b.add(p, size);
    }
}

}  // namespace talvane
