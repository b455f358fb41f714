// Primary descriptor fields, the root record, and the version block with its
// shortened command-line copy.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "hand_tree.h"
#include "writer/descriptors.h"
#include "writer/writer_state.h"
#include "../lib/test_context.h"

using namespace talvane;
using talvane::test::hand_tree;

namespace {

// Takes an explicit length because descriptor fields are padded to a fixed width and carry no
// terminator; zero bytes inside the range stay in the string and take part in the comparison.
std::string text(const uint8_t* p, std::size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

}  // namespace

TEST(Descriptors, PrimaryFields) {
    hand_tree t;
    test_context& ctx = t.ctx;
    ctx.opts.system_id = "LINUX";
    ctx.opts.volume_id = "MY_DISC";
    ctx.opts.publisher = "PUB";
    ctx.opts.volume_sequence_number = 1;
    ctx.opts.volume_set_size = 1;
    ctx.session_first_extent = 0;
    ctx.next_free_sector = 174;
    ctx.path_table_bytes = 10;
    ctx.state<writer_state>().path_tables.l_sector = 19;
    ctx.state<writer_state>().path_tables.m_sector = 21;
    t.root->extent = 23;
    t.root->size = 68;
    t.root->self->isorec.date[0] = 124;
    ctx.clock.now = 1700000000;
    // Called before the descriptor is built, because bytes 156 to 189 of the descriptor hold the
    // root record.
    build_root_record(ctx);
    uint8_t d[2048] = {};
    build_primary_descriptor(ctx, d);

    EXPECT_EQ(d[0], 1);
    EXPECT_EQ(text(d + 1, 5), "CD001");
    EXPECT_EQ(d[6], 1);
    EXPECT_EQ(text(d + 8, 32), "LINUX" + std::string(27, ' '));
    EXPECT_EQ(text(d + 40, 32), "MY_DISC" + std::string(25, ' '));
    // The volume size is counted from the start of the session: 174 - 0 here. It is stored
    // little-endian at 80 and again big-endian at 84.
    EXPECT_EQ(get_32_le(d + 80), 174u);
    EXPECT_EQ(get_32_be(d + 84), 174u);
    EXPECT_EQ(get_16_le(d + 120), 1u);
    EXPECT_EQ(get_16_be(d + 126), 1u);
    EXPECT_EQ(get_16_le(d + 128), 2048u);
    EXPECT_EQ(get_16_be(d + 130), 2048u);
    EXPECT_EQ(get_32_le(d + 132), 10u);
    EXPECT_EQ(get_32_be(d + 136), 10u);
    // Path table locations are stored in one byte order each: the L table little-endian, the M
    // table big-endian. The zeros at 144 and 152 mean that there is no optional second copy.
    EXPECT_EQ(get_32_le(d + 140), 19u);
    EXPECT_EQ(get_32_le(d + 144), 0u);
    EXPECT_EQ(get_32_be(d + 148), 21u);
    EXPECT_EQ(get_32_be(d + 152), 0u);
    // Root record.
    const uint8_t* r = d + 156;
    // 33 fixed bytes plus a one-byte name, which for the root is a single zero byte.
    EXPECT_EQ(r[0], 34);
    EXPECT_EQ(get_32_le(r + 2), 23u);
    EXPECT_EQ(get_32_be(r + 6), 23u);
    // The directory's 68 bytes are rounded up to one whole sector.
    EXPECT_EQ(get_32_le(r + 10), 2048u);
    EXPECT_EQ(r[18], 124);
    EXPECT_EQ(r[25], 2);
    EXPECT_EQ(get_16_le(r + 28), 1u);
    EXPECT_EQ(r[32], 1);
    EXPECT_EQ(r[33], 0);
    EXPECT_EQ(text(d + 190, 128), std::string(128, ' '));
    EXPECT_EQ(text(d + 318, 128), "PUB" + std::string(125, ' '));
    EXPECT_EQ(text(d + 574, 39), "TALVANE ISO 9660/HFS FILESYSTEM CREATOR");
    EXPECT_EQ(text(d + 702, 37), std::string(37, ' '));
    // Dates: creation, modification, effective equal; expiration unspecified.
    EXPECT_EQ(text(d + 813, 17), text(d + 830, 17));
    EXPECT_EQ(text(d + 813, 17), text(d + 864, 17));
    // Sixteen '0' digits and a zero byte are how an unspecified date is written.
    EXPECT_EQ(text(d + 847, 16), std::string(16, '0'));
    EXPECT_EQ(d[863], 0);
    EXPECT_EQ(d[881], 1);
    EXPECT_EQ(d[882], 0);
    EXPECT_EQ(text(d + 883, 512), std::string(512, ' '));
    // The 512-byte application area starts at 883, so 1395 is the first byte after it.
    for (int i = 1395; i < 2048; ++i) ASSERT_EQ(d[i], 0) << i;
    for (int i : {7, 72, 79, 88, 119}) EXPECT_EQ(d[i], 0) << i;
}

TEST(Descriptors, XaSignatureAndAppendedSession) {
    hand_tree t;
    t.ctx.opts.xa = 1;
    t.ctx.session_first_extent = 1000;
    t.ctx.next_free_sector = 1300;
    build_root_record(t.ctx);
    uint8_t d[2048] = {};
    build_primary_descriptor(t.ctx, d);
    // The signature lies inside the application area that is otherwise blank; its zero bytes end
    // at 1049 and the blanks resume at 1050.
    EXPECT_EQ(text(d + 1024, 8), "CD-XA001");
    for (int i = 1032; i < 1050; ++i) EXPECT_EQ(d[i], 0);
    EXPECT_EQ(d[1050], ' ');
    // 1300 - 1000: sectors of the earlier session are not counted.
    EXPECT_EQ(get_32_le(d + 80), 300u);
}

TEST(Descriptors, ShortenPath) {
    // The cut is at the last slash that is not the final character, and that slash is kept. In
    // "/a//" this is the third character, which leaves "//" after the dots; "/" and "tree/" have
    // no such slash and stay whole.
    const std::pair<const char*, const char*> cases[] = {
        {"/usr/src/tree", ".../tree"}, {"/usr/src/tree/", ".../tree/"}, {"tree", "tree"},
        {"/", "/"},                    {"/usr", ".../usr"},             {"a/b", ".../b"},
        {"tree/", "tree/"},            {"", ""},                        {"/a//", "...//"},
    };
    for (auto& c : cases) EXPECT_EQ(shorten_path(c.first), c.second) << c.first;
}

TEST(Descriptors, VersionBlock) {
    test_context ctx;
    ctx.clock.now = 0;
    // With graft points on, only the part after the unescaped '=' is shortened. In "c\\=d=/x/y"
    // the first '=' is escaped and belongs to the name.
    ctx.opts.graft_points = 1;
    std::vector<std::string> args = {"talvane", "-o", "/tmp/out/x.iso", "-V", "LABEL", "/home/me/src",
                                     "doc/a=/srv/data/b", "c\\=d=/x/y"};
    // Index of "/home/me/src" in args, counting the program name as 0.
    ctx.opts.first_operand = 5;
    std::vector<uint8_t> b = build_version_block(ctx, args);
    ASSERT_EQ(b.size(), 2049u);
    EXPECT_EQ(text(b.data(), 4), "WDL ");
    char date[64];
    std::time_t t0 = 0;
    ctime_r(&t0, date);
    // The 25 characters include the newline of ctime, so the command line starts at 4 + 25 = 29.
    // The expected text is computed because ctime uses the local time zone.
    EXPECT_EQ(text(b.data() + 4, 25), std::string(date, 25));
    std::string rest(reinterpret_cast<char*>(b.data() + 29));
    EXPECT_EQ(rest, "talvane " TALVANE_VERSION " -o .../x.iso -V LABEL .../src doc/a=.../b c\\=d=.../y");
    for (std::size_t i = 29 + rest.size(); i < b.size(); ++i) ASSERT_EQ(b[i], 0);

    // In debug mode the paths are recorded in full.
    ctx.opts.debug = 1;
    b = build_version_block(ctx, args);
    rest = reinterpret_cast<char*>(b.data() + 29);
    EXPECT_EQ(rest, "talvane " TALVANE_VERSION " -o /tmp/out/x.iso -V LABEL /home/me/src doc/a=/srv/data/b c\\=d=/x/y");
}

TEST(Descriptors, VersionBlockKeepsOnlyWholeArguments) {
    test_context ctx;
    std::vector<std::string> args = {"talvane"};
    // 40 arguments of 61 bytes make 2440, more than the block can hold, so the list has to be cut.
    for (int i = 0; i < 40; ++i) args.push_back(std::string(60, char('a' + i % 26)));
    ctx.opts.first_operand = 1;
    std::vector<uint8_t> b = build_version_block(ctx, args);
    std::string rest(reinterpret_cast<char*>(b.data() + 29));
    // Each argument is 61 bytes with its blank; the list stops at the first
    // argument that would pass 2047 bytes.
    std::size_t base = 29 + std::string("talvane " TALVANE_VERSION).size();
    std::size_t fit = 0;
    while (base + fit * 61 + 60 + 2 <= 2047) ++fit;
    // Equality shows that no part of the first argument left out was written.
    EXPECT_EQ(29 + rest.size(), base + fit * 61);
    EXPECT_LE(29 + rest.size(), 2047u);
    EXPECT_EQ(b[2048], 0);
}
