// Joliet names of UTF-8 host names: code points to UTF-16 (surrogate pairs
// with UCS level 3, never cut in half), the unit limits, replaced bytes and
// characters, and descriptor fields.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "charset/charset.h"
#include "charset/charset_state.h"
#include "core/run_context.h"
#include "joliet/joliet_names.h"
#include "../lib/test_context.h"

namespace talvane {
namespace {

const charset_table* utf8_table(run_context& ctx) {
    register_builtin_charsets(ctx.state<charset_state>());
    const charset_table* t = find_charset(ctx.state<charset_state>(), "utf-8");
    ctx.state<charset_state>().input = t;
    ctx.state<charset_state>().output = t;
    return t;
}

const std::string emoji = "\xf0\x9f\x98\x80";   // U+1F600

TEST(JolietUtf8, ConversionTable) {
    test_context ctx;
    const charset_table* t = utf8_table(ctx);
    struct {
        std::string host;
        bool pairs;
        std::u16string joliet;
        bool invalid;
    } cases[] = {
        {"caf\xc3\xa9.txt", true, u"caf\u00e9.txt", false},
        {"\xce\x95\xce\xbb\xce\xbb\xce\xac\xce\xb4\xce\xb1", true, u"\u0395\u03bb\u03bb\u03ac\u03b4\u03b1", false},
        {"\xd0\x9a\xd0\xb8\xd1\x97\xd0\xb2", true, u"\u041a\u0438\u0457\u0432", false},
        {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", true, u"\u65e5\u672c\u8a9e", false},
        {"e\xcc\x81" "cole", true, u"e\u0301cole", false},            // a combining sequence stays
        {"a" + emoji + "b", true, u"a\xd83d\xde00" "b", false},         // a surrogate pair
        {"a" + emoji + "b", false, u"a_b", false},                      // UCS-2 levels: "_"
        {"a:b*c/d;e?f\\g", true, u"a_b_c_d_e_f_g", false},
        {"x\x01y\x7f", true, u"x_y_", false},
        {"caf\xe9", true, u"caf_", true},                               // Latin-1 bytes
        {"\xe2\x82" "A\xc3\xa9\xff", true, u"__A\u00e9_", true},
        {"\xef\xbf\xbd", true, u"\ufffd", false},
    };
    for (const auto& c : cases) {
        bool invalid = false;
        EXPECT_EQ(joliet_characters(c.host, 64, t, c.pairs, &invalid), c.joliet) << c.host;
        EXPECT_EQ(invalid, c.invalid) << c.host;
    }
}

TEST(JolietUtf8, LimitsCountUnitsAndNeverCutAPair) {
    test_context ctx;
    const charset_table* t = utf8_table(ctx);
    std::string u64;
    for (int i = 0; i < 70; ++i) u64 += "\xc3\xbc";   // 70 x u-umlaut, 140 bytes
    EXPECT_EQ(joliet_characters(u64, 64, t), std::u16string(64, u'\u00fc'));
    EXPECT_EQ(joliet_characters(u64, 103, t), std::u16string(70, u'\u00fc'));
    // 63 letters and an emoji: the pair does not fit the 64th unit.
    const std::string near = std::string(63, 'a') + emoji + "z";
    EXPECT_EQ(joliet_characters(near, 64, t), std::u16string(63, u'a'));
    EXPECT_EQ(joliet_characters(near, 65, t), std::u16string(63, u'a') + u"\xd83d\xde00");
    // Without pairs the emoji is one "_" and fits.
    EXPECT_EQ(joliet_characters(near, 64, t, false), std::u16string(63, u'a') + u"_");
    std::string many;
    for (int i = 0; i < 60; ++i) many += emoji;
    EXPECT_EQ(joliet_characters(many, 103, t).size(), 102u);

    // Entries: the record length follows the units.
    ctx.opts.joliet_name_limit = 64;
    ctx.opts.ucs_level = 3;
    file_node e;
    e.name = u64;
    make_joliet_name(ctx, e);
    EXPECT_EQ(e.joliet_name().size(), 64u);
    EXPECT_EQ(e.joliet_record_length, 34 + 128);
    ctx.opts.ucs_level = 2;
    e.name = "a" + emoji;
    make_joliet_name(ctx, e);
    EXPECT_EQ(e.joliet_name(), u"a_");
}

TEST(JolietUtf8, InvalidNamesWarnOncePerHostPath) {
    test_context ctx;
    utf8_table(ctx);
    ctx.opts.verbose = 1;
    ctx.opts.joliet_name_limit = 64;
    file_node e;
    e.name = "caf\xe9";
    e.set_whole_name("/src/caf\xe9");
    testing::internal::CaptureStderr();
    make_joliet_name(ctx, e);
    make_joliet_name(ctx, e);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Warning: the name of /src/caf\xe9 is not valid UTF-8; each invalid byte is written as \"_\"\n");
    EXPECT_EQ(e.joliet_name(), u"caf_");
}

TEST(JolietUtf8, DescriptorFieldsPadWithSpaces) {
    test_context ctx;
    const charset_table* t = utf8_table(ctx);
    // "Caf\xc3\xa9" and padding in a 32-byte field: 16 units.
    uint8_t field[32];
    std::memset(field, ' ', sizeof field);
    std::memcpy(field, "Caf\xc3\xa9", 5);
    uint8_t out[32];
    convert_to_ucs2(out, sizeof out, field, sizeof field, t);
    const uint8_t want[] = {0, 'C', 0, 'a', 0, 'f', 0, 0xe9, 0, ' '};
    EXPECT_EQ(0, std::memcmp(out, want, sizeof want));
    for (int i = 5; i < 16; ++i) EXPECT_EQ(out[2 * i] << 8 | out[2 * i + 1], ' ') << i;
    // A character cut by the field's end is padding, not "_"; a 37-byte
    // field gives 18 units and a zero byte.
    uint8_t cut[37];
    std::memset(cut, 'x', sizeof cut);
    std::memcpy(cut + 35, "\xe6\x97", 2);
    uint8_t out37[37];
    std::memset(out37, 0xee, sizeof out37);
    convert_to_ucs2(out37, sizeof out37, cut, sizeof cut, t);
    for (int i = 0; i < 18; ++i) EXPECT_EQ(out37[2 * i] << 8 | out37[2 * i + 1], 'x') << i;
    EXPECT_EQ(out37[36], 0);
    std::memcpy(cut, "\xe6\x97\xa5\xe6\x97", 5);   // 3-byte characters: fewer units than bytes
    std::memset(cut + 5, ' ', 32);
    convert_to_ucs2(out37, sizeof out37, cut, sizeof cut, t);
    EXPECT_EQ(out37[0] << 8 | out37[1], 0x65e5);
    EXPECT_EQ(out37[2] << 8 | out37[3], '_');   // cut inside the text: invalid
    EXPECT_EQ(out37[4] << 8 | out37[5], '_');
}

}  // namespace
}  // namespace talvane
