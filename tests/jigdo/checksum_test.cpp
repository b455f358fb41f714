// MD5 and SHA-1 against the published test vectors, pieces against whole
// inputs, the paired MD5 and the processor's SHA-1 against the plain forms,
// the checksum contexts, the hexadecimal MD5 reader, the rolling sum and the
// MD5 of a host file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "jigdo/checksum.h"
#include "jigdo/jigdo_text.h"
#include "digest_helpers.h"

using namespace talvane;
using namespace talvane::test;

namespace {

// Scope guard over a switch that lives outside any one sha1_state, so it affects each SHA-1
// computed while the guard exists. The destructor always sets the switch back to false rather than
// to its earlier value, so with nested guards the end of the inner one would also end the portable
// form for the outer one.
struct portable_sha1 {
    portable_sha1() { sha1_use_portable(true); }
    ~portable_sha1() { sha1_use_portable(false); }
};

}  // namespace

TEST(Md5, PublishedVectors) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& [text, digest] : cases) EXPECT_EQ(md5_hex(text), digest) << text;
}

TEST(Md5, PaddingBoundaries) {
    // Lengths around the 56-byte padding limit and the block size.
    const std::pair<std::size_t, std::string> cases[] = {
        {55, "ef1772b6dff9a122358552954ad0df65"},
        {56, "3b0c8ac703f828b04c6c197006d17218"},
        {63, "b06521f39153d618550606be297466d5"},
        {64, "014842d480b571495a4a0363793f7367"},
        {65, "c743a45e0d2e6a95cb859adae0248435"},
    };
    // A block is 64 bytes and MD5 padding needs one marker byte and an 8-byte length. 55 + 1 + 8 =
    // 64 still fits one block, while 56 bytes push the length into a second one. At 64 the whole
    // padding has a block of its own, and 65 leaves one data byte ahead of it.
    for (const auto& [n, digest] : cases) EXPECT_EQ(md5_hex(std::string(n, 'a')), digest) << n;
}

TEST(Sha1, PublishedVectors) {
    for (bool portable : {false, true}) {
        sha1_use_portable(portable);
        EXPECT_EQ(sha1_hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
        EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
        EXPECT_EQ(sha1_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
                  "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
        // 1000000 bytes are exactly 15625 blocks of 64, so this covers a long run of full blocks
        // with the padding alone in the last one.
        EXPECT_EQ(sha1_hex(std::string(1000000, 'a')), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
    }
    // The loop ends with the portable form selected, and later tests in the same process would
    // inherit it. The checks above are EXPECT, not ASSERT, so a mismatch still reaches this reset.
    sha1_use_portable(false);
}

TEST(Digests, PiecesGiveTheWholeResult) {
    std::vector<uint8_t> data = random_bytes(100000, 1);
    md5_state whole_md5;
    whole_md5.start();
    whole_md5.add(data.data(), data.size());
    uint8_t want_md5[16];
    whole_md5.finish(want_md5);
    sha1_state whole_sha1;
    whole_sha1.start();
    whole_sha1.add(data.data(), data.size());
    uint8_t want_sha1[20];
    whole_sha1.finish(want_sha1);

    // The fixed seed gives the same split into pieces on every run, so a failure can be repeated.
    std::mt19937 gen(7);
    for (int round = 0; round < 20; ++round) {
        md5_state m;
        sha1_state s;
        m.start();
        s.start();
        std::size_t at = 0;
        while (at < data.size()) {
            // Pieces are 0 to 199 bytes long, cut to what remains. That mixes empty adds, pieces
            // that stay inside a 64-byte block and pieces that cross one or more block ends. An
            // empty piece leaves the position alone and the loop draws again.
            std::size_t n = std::min<std::size_t>(data.size() - at, gen() % 200);
            m.add(data.data() + at, n);
            s.add(data.data() + at, n);
            at += n;
        }
        uint8_t got_md5[16], got_sha1[20];
        m.finish(got_md5);
        s.finish(got_sha1);
        EXPECT_EQ(0, memcmp(got_md5, want_md5, 16));
        EXPECT_EQ(0, memcmp(got_sha1, want_sha1, 20));
    }
}

TEST(Md5, PairEqualsTwoSeparateDigests) {
    std::vector<uint8_t> prefix = random_bytes(300, 2);
    std::vector<uint8_t> data = random_bytes(70000, 3);
    // Equal fills (both at a block start, both mid-block) and unequal ones.
    const std::pair<std::size_t, std::size_t> prefixes[] = {{0, 0}, {64, 128}, {10, 74}, {10, 20}, {0, 33}};
    // Taken modulo 64, the fills are 0/0, 0/0, 10/10, 10/20 and 0/33, so the first three pairs are
    // aligned with each other and the last two are not.
    for (auto [pa, pb] : prefixes) {
        for (std::size_t n : {std::size_t(0), std::size_t(5), std::size_t(64), std::size_t(1000), data.size()}) {
            md5_state a, b, ra, rb;
            a.start();
            b.start();
            a.add(prefix.data(), pa);
            b.add(prefix.data(), pb);
            // The reference states are copied after the prefixes and before the paired call, so
            // both routes continue from the same point. Copying later would compare the paired
            // result with itself plus extra data.
            ra = a;
            rb = b;
            md5_add_pair(a, b, data.data(), n);
            ra.add(data.data(), n);
            rb.add(data.data(), n);
            uint8_t x[16], y[16];
            a.finish(x);
            ra.finish(y);
            EXPECT_EQ(0, memcmp(x, y, 16)) << pa << " " << n;
            b.finish(x);
            rb.finish(y);
            EXPECT_EQ(0, memcmp(x, y, 16)) << pb << " " << n;
        }
    }
}

TEST(Sha1, ProcessorFormEqualsPlainForm) {
    std::vector<uint8_t> data = random_bytes(1 << 20, 4);
    // 119 is 64 + 55, the longest input whose padding still fits the second block. 63 needs an
    // extra block for the length, and 64 and 4096 end exactly on a block boundary.
    for (std::size_t n : {std::size_t(0), std::size_t(63), std::size_t(64), std::size_t(119), std::size_t(4096),
                          data.size()}) {
        uint8_t fast[20], plain[20];
        sha1_state s;
        s.start();
        s.add(data.data(), n);
        s.finish(fast);
        {
            // The guard lives only in this inner block, after the first digest is finished, so
            // neither digest changes form midway and the next length starts with the default form
            // again.
            portable_sha1 guard;
            sha1_state p;
            p.start();
            p.add(data.data(), n);
            p.finish(plain);
        }
        EXPECT_EQ(0, memcmp(fast, plain, 20)) << n;
    }
}

TEST(ChecksumSet, BothDigestsOfTheSameBytes) {
    // The first argument is a bit mask: 1 enables MD5 and 2 enables SHA-1, so 3 asks for both.
    auto set = checksum_set_new(3, "iso");
    ASSERT_TRUE(set);
    EXPECT_EQ(set->owner, "iso");
    checksum_set_add(*set, "ab", 2);
    checksum_set_add(*set, "c", 1);
    checksum_set_finish(*set);
    uint8_t md5[16], sha1[20];
    checksum_set_result(*set, CHECK_MD5, md5);
    checksum_set_result(*set, CHECK_SHA1, sha1);
    EXPECT_EQ(*hex_dump(md5, 16), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(*hex_dump(sha1, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_STREQ(checksum_algorithms[CHECK_MD5].name, "MD5");
    EXPECT_STREQ(checksum_algorithms[CHECK_SHA1].tool_name, "sha1sum");
    EXPECT_EQ(checksum_algorithms[CHECK_SHA1].digest_length, 20u);
}

TEST(ChecksumSet, AlgorithmNotEnabledLeavesOutputAlone) {
    auto set = checksum_set_new(1 | 4 | 8, "template");   // higher bits are ignored
    ASSERT_TRUE(set);
    checksum_set_add(*set, "abc", 3);
    checksum_set_finish(*set);
    uint8_t out[20];
    // A known fill makes any write by the refused request visible. All 20 bytes are checked, the
    // full length of a SHA-1 digest.
    memset(out, 0xee, sizeof out);
    testing::internal::CaptureStderr();
    checksum_set_result(*set, CHECK_SHA1, out);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Asked for SHA1 checksum, not enabled!\n");
    for (uint8_t b : out) EXPECT_EQ(b, 0xee);
    // The refused request does not spoil the set: the enabled digest can still be fetched
    // afterwards.
    checksum_set_result(*set, CHECK_MD5, out);
    EXPECT_EQ(*hex_dump(out, 16), "900150983cd24fb0d6963f7d28e17f72");

    auto none = checksum_set_new(0, "none");
    checksum_set_add(*none, "abc", 3);
    checksum_set_finish(*none);
    testing::internal::CaptureStderr();
    checksum_set_result(*none, CHECK_MD5, out);
    checksum_set_result(*none, CHECK_SHA1, out);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Asked for MD5 checksum, not enabled!\nAsked for SHA1 checksum, not enabled!\n");
}

TEST(ParseMd5Hex, CasesAndFailures) {
    uint8_t lower[16], upper[16];
    EXPECT_EQ(parse_md5_hex("900150983cd24fb0d6963f7d28e17f72", lower), 0);
    EXPECT_EQ(parse_md5_hex("900150983CD24FB0D6963F7D28E17F72 and more", upper), 0);
    EXPECT_EQ(0, memcmp(lower, upper, 16));
    EXPECT_EQ(*hex_dump(lower, 16), "900150983cd24fb0d6963f7d28e17f72");

    uint8_t out[16];
    memset(out, 0, sizeof out);
    EXPECT_EQ(parse_md5_hex("900150983cd24fb0d6963f7d28e17f7", out), 1);   // 31 digits
    EXPECT_EQ(out[0], 0x90);   // bytes before the failure stay stored
    // 31 digits make 15 whole bytes, indexes 0 to 14, and the failure comes at the low half of the
    // sixteenth.
    EXPECT_EQ(out[14], 0x7f);
    // A space is not skipped: here it stands where the low digit of the fourth byte belongs, and
    // the parse fails.
    EXPECT_EQ(parse_md5_hex("9001509 3cd24fb0d6963f7d28e17f72", out), 1);
    EXPECT_EQ(parse_md5_hex("g00150983cd24fb0d6963f7d28e17f72", out), 1);
    EXPECT_EQ(parse_md5_hex("", out), 1);
}

TEST(Rsync64, KnownSums) {
    EXPECT_EQ(rsync64_sum(reinterpret_cast<const uint8_t*>("abc"), 3), 0x1E5CB04764B529DAULL);
    EXPECT_EQ(rsync64_sum(nullptr, 0), 0u);
    uint8_t one = 0;
    // After a single byte both 32-bit halves hold that byte's table entry, here the entry for byte
    // value 0.
    EXPECT_EQ(rsync64_sum(&one, 1), (uint64_t(rsync_table[0]) << 32) | rsync_table[0]);
}

TEST(Md5OfFile, PrefixesAndShortFiles) {
    // mkstemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/talvane-md5-XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "abcdef", 6), 6);
    close(fd);
    uint8_t out[16];
    std::string error;
    ASSERT_TRUE(md5_of_file(name, 3, out, error));
    EXPECT_EQ(*hex_dump(out, 16), "900150983cd24fb0d6963f7d28e17f72");
    ASSERT_TRUE(md5_of_file(name, 0, out, error));
    EXPECT_EQ(*hex_dump(out, 16), "d41d8cd98f00b204e9800998ecf8427e");
    ASSERT_TRUE(md5_of_file(name, 3, out, error, 3));   // from an offset: "def"
    EXPECT_EQ(*hex_dump(out, 16), md5_hex("def"));
    // Asking for 7 bytes of a 6-byte file is an error, not a digest of the shorter content.
    EXPECT_FALSE(md5_of_file(name, 7, out, error));
    EXPECT_EQ(error, std::string("cannot read from '") + name + "'\n");
    // Removing the file turns the next call into an open failure, whose message carries the error
    // number, 2 for a missing file.
    unlink(name);
    EXPECT_FALSE(md5_of_file(name, 1, out, error));
    EXPECT_EQ(error, std::string("cannot open '") + name + "': (2)\n");
}

TEST(Dumps, HexAndBase64url) {
    const uint8_t bytes[] = {0xfb, 0xff, 0x00, 0x10, 0x83};
    EXPECT_EQ(*hex_dump(bytes, 5), "fbff001083");
    // The bits of fb ff 00 split into 62, 63, 60 and 0, which gives "-", "_", "8" and "A". The
    // first two are where the URL alphabet differs from plain base64.
    EXPECT_EQ(*base64_dump(bytes, 3), "-_8A");
    EXPECT_EQ(*base64_dump(bytes, 4), "-_8AEA");   // 2 bits left: shifted to six bits
    EXPECT_EQ(*base64_dump(bytes, 5), "-_8AEIM");  // 4 bits left
    uint8_t md5[16];
    parse_md5_hex("900150983cd24fb0d6963f7d28e17f72", md5);
    EXPECT_EQ(*base64_dump(md5, 16), "kAFQmDzST7DWlj99KOF_cg");
    std::vector<uint8_t> big(1536);
    const result<std::string> too_big_base64 = base64_dump(big.data(), big.size());
    ASSERT_FALSE(too_big_base64.ok());
    EXPECT_EQ(too_big_base64.error().status & 0xff, 1);
    EXPECT_EQ(too_big_base64.error().text, "base64_dump: Buffer too small!\n");
    const result<std::string> too_big_hex = hex_dump(big.data(), 1024);
    ASSERT_FALSE(too_big_hex.ok());
    EXPECT_EQ(too_big_hex.error().status & 0xff, 1);
    EXPECT_EQ(too_big_hex.error().text, "hex_dump: Buffer too small!\n");
    // These are the largest accepted sizes. 1535 bytes are 511 groups of three and two more, 2044
    // + 3 = 2047 characters without "=" padding, and 1023 bytes make 2046 hex digits. One byte
    // more would make 2048 characters in either form, which is refused above.
    EXPECT_EQ(base64_dump(big.data(), 1535)->size(), 2047u);
    EXPECT_EQ(hex_dump(big.data(), 1023)->size(), 2046u);
}
