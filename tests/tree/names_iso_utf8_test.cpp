// ISO 9660 names of UTF-8 host names: a character of several bytes counts
// as one and becomes one "_" (at level 4 its code in an 8-bit output table,
// or the ASCII letter of an accented Latin letter); every invalid byte is
// one "_".
#include <gtest/gtest.h>

#include <string>

#include "charset/charset.h"
#include "charset/charset_state.h"
#include "core/run_context.h"
#include "tree/iso_names.h"
#include "../lib/test_context.h"

namespace talvane {
namespace {

// A context whose input is UTF-8 and whose output is `output` ("" = the
// input's), at ISO level `level`.
void utf8_context(test_context& ctx, int level, const char* output) {
    ctx.opts.iso_level = level;
    ctx.opts.iso_name_limit = level == 4 ? 207 : 31;
    ctx.opts.input_charset = "utf-8";
    ctx.opts.output_charset = output;
    ASSERT_TRUE(select_charsets(ctx).ok());
}

struct utf8_case {
    int level;
    bool full_length;
    const char* output;   // output table ("" = the input's)
    std::string host;
    bool dir;
    std::string expected;
};

TEST(IsoNamesUtf8, OneCharacterPerCharacter) {
    const std::string cafe = "caf\xc3\xa9";
    const std::string greek = "\xce\x95\xce\xbb\xce\xbb\xce\xb7\xce\xbd\xce\xb9\xce\xba\xce\xac";   // 8 letters
    const std::string cjk = "\xe6\x97\xa5\xe6\x9c\xac";                                         // 2 ideographs
    const std::string emoji = "\xf0\x9f\x98\x80";
    const utf8_case cases[] = {
        {1, false, "", cafe + ".txt", false, "CAF_.TXT;1"},
        {1, false, "", greek + ".doc", false, "________.DOC;1"},
        {1, false, "", "ab" + cjk + emoji + ".txt", false, "AB___.TXT;1"},
        {1, false, "", cjk + ".\xc3\xa9t\xc3\xa9", false, "__._T_;1"},      // the extension counts characters
        {1, false, "", "caf\xe9\xe8.txt", false, "CAF__.TXT;1"},            // each invalid byte
        {1, false, "", greek + greek, true, "________"},
        {2, false, "", std::string(40, 'a') + "." + greek, false, std::string(22, 'A') + ".________;1"},
        {4, false, "", cafe + " " + greek + ".txt", false, "cafe ________.txt"},   // output UTF-8
        {4, false, "", "\xc5\x81\xc3\xb3" "d\xc5\xba", false, "Lodz"},
        {4, false, "", "caf\xe9", false, "caf_"},
        {4, false, "iso8859-1", cafe + cjk, false, "caf\xe9__"},
        {4, false, "iso8859-7", greek, false, "\xc5\xeb\xeb\xe7\xed\xe9\xea\xdc"},
        {4, false, "iso8859-1", "a\xe2\x88\x95" "b", false, "a_b"},   // no code: "_"
    };
    for (const auto& c : cases) {
        test_context ctx;
        ctx.opts.full_iso9660_filenames = c.full_length;
        utf8_context(ctx, c.level, c.output);
        file_node e;
        make_iso_name(ctx, c.host, e, c.dir);
        EXPECT_EQ(iso_name_of(e), c.expected) << c.level << " " << c.host;
    }
}

TEST(IsoNamesUtf8, CharactersBeyondTheLimitAreDroppedWhole) {
    test_context ctx;
    utf8_context(ctx, 4, "iso8859-1");
    std::string host;
    for (int i = 0; i < 300; ++i) host += "\xc3\xa9";   // 600 bytes, 300 characters
    file_node e;
    EXPECT_EQ(make_iso_name(ctx, host, e, false), 207);
    EXPECT_EQ(iso_name_of(e), std::string(207, '\xe9'));
}

TEST(IsoNamesUtf8, EightBitInputWithUtf8OutputAtLevel4) {
    test_context ctx;
    ctx.opts.iso_level = 4;
    ctx.opts.iso_name_limit = 207;
    ctx.opts.input_charset = "iso8859-1";
    ctx.opts.output_charset = "utf-8";
    ASSERT_TRUE(select_charsets(ctx).ok());
    file_node e;
    make_iso_name(ctx, "caf\xe9\xdf", e, false);
    EXPECT_EQ(iso_name_of(e), "cafe_");
}

}  // namespace
}  // namespace talvane
