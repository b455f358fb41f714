// The UTF-8 character set: its registry entry, the decoder (well-formed and
// ill-formed sequences), encoding into tables, name conversion between
// tables, the ASCII letters of accented letters, and which Rock Ridge
// names are copied.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "charset/charset.h"
#include "charset/charset_state.h"
#include "core/run_context.h"
#include "rockridge/susp.h"
#include "../lib/test_context.h"

namespace talvane {
namespace {

// The NM name the program writes for a plain entry named `host`.
std::string rr_name(run_context& ctx, const std::string& host) {
    // The tables must have been selected in `ctx` first; they decide whether the bytes of `host`
    // are copied or converted.
    return rock_ridge_name(ctx, host, *ctx.tree.new_file());
}

// Splits a text into characters by calling the decoder repeatedly. Each call gets the number of
// bytes that remain, so a sequence cut off at the end is seen as such and not read past the
// string.
std::vector<host_char> decode_all(const std::string& s) {
    std::vector<host_char> out;
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    for (std::size_t i = 0; i < s.size();) {
        out.push_back(decode_utf8(p + i, s.size() - i));
        // The step is the size the decoder reports. It has to be at least 1 even for an invalid
        // byte, or the loop would never end.
        i += out.back().size;
    }
    return out;
}

TEST(Utf8Charset, RegisteredFirstListedLastWithItsAlias) {
    charset_state cs;
    register_builtin_charsets(cs);
    const charset_table* t = find_charset(cs, "utf-8");
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(t->utf8);
    // The alias yields the same object, so code that compares table addresses treats both
    // spellings alike.
    EXPECT_EQ(find_charset(cs, "utf8"), t);
    EXPECT_EQ(find_charset(cs, "UTF-8"), nullptr);   // names are exact, as for every table
    EXPECT_EQ(cs.registry->charset, "cp10081");      // the 8-bit tables keep their order
    // New tables are put at the head, so the one registered first ends up last. Walking to the end
    // shows that this is utf-8.
    const charset_table* last = cs.registry;
    while (last->next) last = last->next;
    EXPECT_EQ(last, t);
    // Byte-wise users see ASCII only.
    EXPECT_EQ(char_to_unicode('A', t), 'A');
    // 0xC3 only starts a longer sequence and means nothing alone, so the byte-wise lookup gives 0
    // and convert_char writes '_'.
    EXPECT_EQ(char_to_unicode(0xC3, t), 0);
    EXPECT_EQ(convert_char(0xC3, t, find_charset(cs, "iso8859-1")), '_');
    EXPECT_EQ(convert_char('x', t, find_charset(cs, "iso8859-1")), 'x');
}

TEST(Utf8Charset, DecodesWellFormedSequences) {
    // The rows sit on the limits of each length: 0x7F and 0x80, 0x7FF and 0x800, 0xFFFF and
    // 0x10000, the codes on both sides of the surrogates, and the highest code. As an example, C3
    // A9 carries the bits 0x03 and 0x29, and 0x03 * 64 + 0x29 is 0xE9.
    struct {
        std::string text;
        uint32_t code;
        int size;
    } cases[] = {
        {"A", 0x41, 1},          {"\x7f", 0x7f, 1},           {"\xc2\x80", 0x80, 2},
        {"\xc3\xa9", 0xe9, 2},   {"\xdf\xbf", 0x7ff, 2},      {"\xe0\xa0\x80", 0x800, 3},
        {"\xe6\x97\xa5", 0x65e5, 3}, {"\xed\x9f\xbf", 0xd7ff, 3}, {"\xee\x80\x80", 0xe000, 3},
        {"\xef\xbf\xbf", 0xffff, 3}, {"\xf0\x90\x80\x80", 0x10000, 4}, {"\xf0\x9f\x98\x80", 0x1f600, 4},
        {"\xf4\x8f\xbf\xbf", 0x10ffff, 4},
    };
    for (const auto& c : cases) {
        auto chars = decode_all(c.text);
        // A decoder that stopped short would leave bytes over and produce more than one character.
        // The check is fatal because chars[0] is read next.
        ASSERT_EQ(chars.size(), 1u) << c.text;
        EXPECT_TRUE(chars[0].valid) << c.text;
        EXPECT_EQ(chars[0].code, c.code) << c.text;
        EXPECT_EQ(chars[0].size, c.size) << c.text;
    }
}

TEST(Utf8Charset, EachByteOfAnIllFormedSequenceIsOneInvalidCharacter) {
    // After an invalid byte the decoder goes on at the very next byte. So E2 82 41 gives two
    // invalid characters and then a valid 'A', and no good character is swallowed by a broken
    // sequence before it.
    struct {
        std::string text;
        std::vector<bool> valid;   // one per character found
    } cases[] = {
        {"caf\xe9", {true, true, true, false}},           // Latin-1 on a UTF-8 system
        {"\x80", {false}},                                // stray continuation byte
        {"\xc0\x80", {false, false}},                     // overlong NUL
        {"\xc1\xbf", {false, false}},                     // overlong
        {"\xe0\x80\x80", {false, false, false}},          // overlong 3-byte form
        {"\xed\xa0\x80", {false, false, false}},          // a surrogate
        {"\xf0\x80\x80\x80", {false, false, false, false}},
        {"\xf4\x90\x80\x80", {false, false, false, false}},   // above U+10FFFF
        {"\xf5\x80", {false, false}},
        {"\xff", {false}},
        {"\xe2\x82", {false, false}},                     // cut at the end
        {"\xe2\x82" "A", {false, false, true}},           // cut by an ASCII byte
        {"\xc3\xa9\xe9", {true, false}},
    };
    for (const auto& c : cases) {
        auto chars = decode_all(c.text);
        // This must be fatal: the loop below indexes c.valid by the position in `chars`.
        ASSERT_EQ(chars.size(), c.valid.size()) << c.text;
        for (std::size_t i = 0; i < chars.size(); ++i) {
            EXPECT_EQ(chars[i].valid, c.valid[i]) << c.text << " " << i;
            if (!chars[i].valid) {
                // An invalid character has code 0 and covers one byte, which lets a caller write
                // one replacement for each.
                EXPECT_EQ(chars[i].size, 1);
                EXPECT_EQ(chars[i].code, 0u);
            }
        }
        const auto* p = reinterpret_cast<const uint8_t*>(c.text.data());
        // valid_utf8 must agree with the decoder: a text is valid exactly when none of its
        // characters is invalid.
        bool all_valid = true;
        for (bool v : c.valid) all_valid = all_valid && v;
        EXPECT_EQ(valid_utf8(p, c.text.size()), all_valid) << c.text;
    }
}

TEST(Utf8Charset, CountsCharactersEncodesAndTransliterates) {
    charset_state cs;
    register_builtin_charsets(cs);
    const charset_table* utf8 = find_charset(cs, "utf-8");
    const charset_table* latin1 = find_charset(cs, "iso8859-1");
    // Five characters of 1, 2, 3 and 4 bytes and one stray byte, 11 bytes in all. As UTF-8 they
    // count as 5, the invalid byte included; in an 8-bit table each byte is a character, so the
    // count is 11.
    const std::string text = "a\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80\xe9";
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    EXPECT_EQ(host_char_count(p, text.size(), utf8), 5u);
    EXPECT_EQ(host_char_count(p, text.size(), latin1), text.size());

    for (uint32_t code : {0x41u, 0xe9u, 0x7ffu, 0x800u, 0xffffu, 0x10000u, 0x10ffffu}) {
        // Four bytes are enough for the longest sequence, which begins at U+10000. encode_utf8
        // returns how many it used, and the decoder must report the same size.
        uint8_t buf[4];
        const std::size_t n = encode_utf8(code, buf);
        host_char back = decode_utf8(buf, n);
        EXPECT_TRUE(back.valid) << code;
        EXPECT_EQ(back.code, code);
        EXPECT_EQ(back.size, n);
    }
    std::string out;
    append_in_charset(out, 0xe9, latin1);
    append_in_charset(out, 0x65e5, latin1);      // no Latin-1 code
    append_in_charset(out, 0x1f600, latin1);     // beyond any 8-bit table
    append_in_charset(out, 0xe9, utf8);
    // Code 0 is what the decoder gives for an invalid byte, so it is written as '_' and not as a
    // zero byte, even in UTF-8.
    append_in_charset(out, 0, utf8);
    EXPECT_EQ(out, "\xe9__\xc3\xa9_");

    EXPECT_EQ(ascii_transliteration(0xe9), 'e');
    EXPECT_EQ(ascii_transliteration(0xc5), 'A');
    EXPECT_EQ(ascii_transliteration(0xd8), 'O');
    EXPECT_EQ(ascii_transliteration(0x141), 'L');
    EXPECT_EQ(ascii_transliteration(0x17e), 'z');
    EXPECT_EQ(ascii_transliteration(0xdf), 0);    // sharp s is two letters
    EXPECT_EQ(ascii_transliteration(0xc6), 0);    // so is AE
    EXPECT_EQ(ascii_transliteration(0x3b1), 0);   // Greek has no ASCII letter here
    // The result 0 means that there is no replacement letter, and plain ASCII gets it too. A
    // caller has to keep ASCII characters itself before asking.
    EXPECT_EQ(ascii_transliteration('e'), 0);
}

TEST(Utf8Charset, ConvertsNamesBetweenTables) {
    charset_state cs;
    register_builtin_charsets(cs);
    const charset_table* utf8 = find_charset(cs, "utf-8");
    const charset_table* latin1 = find_charset(cs, "iso8859-1");
    const charset_table* koi8 = find_charset(cs, "koi8-r");
    // With the same table on both sides the bytes are copied unchecked, so invalid ones stay and
    // are not reported, but a slash still becomes '_'. Otherwise each invalid byte or character
    // without a code becomes one '_', and only invalid UTF-8 input sets the flag. The split
    // literal keeps the 'a' out of the \xe8 escape.
    struct {
        std::string name;
        const charset_table* from;
        const charset_table* to;
        std::string out;
        bool invalid;
    } cases[] = {
        {"caf\xc3\xa9/\xe6\x97\xa5", utf8, utf8, "caf\xc3\xa9_\xe6\x97\xa5", false},   // copied
        {"caf\xe9", utf8, utf8, "caf\xe9", false},                                   // even invalid bytes
        {"caf\xc3\xa9 \xe6\x97\xa5\xf0\x9f\x98\x80", utf8, latin1, "caf\xe9 __", false},
        {"caf\xe9\xe8" "a/b", utf8, latin1, "caf__a_b", true},
        {"\xd0\x96", utf8, koi8, "\xf6", false},                                      // Cyrillic Zhe
        {"caf\xe9", latin1, utf8, "caf\xc3\xa9", false},
        {"\xc1", koi8, utf8, "\xd0\xb0", false},
        {"\xe9", latin1, koi8, "_", false},                                          // 8-bit to 8-bit
    };
    for (const auto& c : cases) {
        // The flag is reset for each row, so the result does not depend on whether convert_name
        // clears it or only sets it.
        bool invalid = false;
        EXPECT_EQ(convert_name(c.name, c.from, c.to, &invalid), c.out) << c.name;
        EXPECT_EQ(invalid, c.invalid) << c.name;
    }
    // The flag may be null. The limit of 3 counts bytes of the source, here C3 A9 and 'x', so two
    // characters come out; a limit of three characters would have given "\xe9xy".
    EXPECT_EQ(convert_name("\xc3\xa9xyz", utf8, latin1, nullptr, 3), "\xe9x");
}

TEST(Utf8Charset, RockRidgeNamesCopiedOrConverted) {
    // When names are copied, the bytes go through as they are, even the invalid E9 of the second
    // row. When they are converted, each character passes through Unicode: C3 A9 is U+00E9, which
    // is 0x82 in cp437.
    struct {
        const char* input;
        const char* output;
        bool copied;
        std::string host, rr;
    } cases[] = {
        {"utf-8", "", true, "caf\xc3\xa9", "caf\xc3\xa9"},
        {"utf8", "utf-8", true, "caf\xe9", "caf\xe9"},
        {"", "utf-8", true, "caf\xc3\xa9", "caf\xc3\xa9"},               // a UTF-8 system naming the output only
        {"iso8859-1", "utf-8", false, "caf\xe9", "caf\xc3\xa9"},         // a named 8-bit input is converted
        {"utf-8", "iso8859-1", false, "caf\xc3\xa9\xe6\x97\xa5", "caf\xe9_"},
        {"utf-8", "cp437", false, "caf\xc3\xa9", "caf\x82"},
    };
    for (const auto& c : cases) {
        // A new context for each row keeps the options and selected tables of one row from
        // reaching the next.
        test_context ctx;
        ctx.opts.input_charset = c.input;
        ctx.opts.output_charset = c.output;
        ASSERT_TRUE(select_charsets(ctx).ok());
        EXPECT_EQ(ctx.state<charset_state>().rr_names_copied, c.copied) << c.input << " " << c.output;
        EXPECT_EQ(rr_name(ctx, c.host), c.rr) << c.input << " " << c.output;
    }
    test_context ctx;
    ASSERT_TRUE(select_charsets(ctx).ok());   // no options: one table, copied as ever
    EXPECT_TRUE(ctx.state<charset_state>().rr_names_copied);
}

// HFS names are written in the HFS output table and read back for Joliet
// (-mac-name) through the HFS input table: the output follows the input
// unless named, UTF-8 as any other.
TEST(Utf8Charset, HfsOutputFollowsTheHfsInput) {
    // The last two columns are the names of the tables found, not the spelling of the option:
    // "utf8" resolves to "utf-8" and "mac-roman" to "cp10000".
    struct {
        const char* hfs_input;
        const char* hfs_output;
        const char* in, *out;
    } cases[] = {
        {"utf-8", "", "utf-8", "utf-8"},
        {"utf8", "cp10007", "utf-8", "cp10007"},
        {"utf-8", "mac-roman", "utf-8", "cp10000"},
        {"", "", "cp10000", "cp10000"},
    };
    for (const auto& c : cases) {
        test_context ctx;
        ctx.opts.input_hfs_charset = c.hfs_input;
        ctx.opts.output_hfs_charset = c.hfs_output;
        ASSERT_TRUE(select_charsets(ctx).ok());
        EXPECT_EQ(ctx.state<charset_state>().hfs_input->charset, c.in) << c.hfs_input << " " << c.hfs_output;
        EXPECT_EQ(ctx.state<charset_state>().hfs_output->charset, c.out) << c.hfs_input << " " << c.hfs_output;
    }
}

TEST(Utf8Charset, ListedAmongTheKnownCharsets) {
    test_context ctx;
    ctx.opts.input_hfs_charset = "utf-9";
    // The result is kept in a variable because `f` below is a reference into it.
    result<> selected = select_charsets(ctx);
    ASSERT_FALSE(selected.ok());
    const failure& f = selected.error();
    EXPECT_EQ(f.status, 1);
    const std::string start = "Unknown HFS charset\nKnown charsets are:\ncp10081\n";
    const std::string end = "\niso8859-1\nutf-8\n";
    // This keeps the subtraction below from wrapping, and makes sure that the start and the end
    // are matched by separate parts of the text.
    ASSERT_GE(f.text.size(), start.size() + end.size()) << f.text;
    EXPECT_EQ(f.text.substr(0, start.size()), start);
    EXPECT_EQ(f.text.substr(f.text.size() - end.size()), end);
    // The fixed texts only cover both ends; the registry supplies the names between them and their
    // order.
    std::string listed;
    for (const charset_table* t = ctx.state<charset_state>().registry; t; t = t->next) listed += t->charset + "\n";
    EXPECT_EQ(f.text, "Unknown HFS charset\nKnown charsets are:\n" + listed);
}

TEST(Utf8Charset, InvalidNamesAreReportedOncePerPath) {
    test_context ctx;
    ctx.opts.verbose = 1;
    // Only the first two distinct paths should print. The repeated call adds no line, since a path
    // already reported in this context is skipped.
    testing::internal::CaptureStderr();
    report_invalid_utf8(ctx, "/src/caf\xe9");
    report_invalid_utf8(ctx, "/src/caf\xe9");
    report_invalid_utf8(ctx, "/src/other\xff");
    ctx.opts.verbose = 0;
    // This path has not been reported before, so its silence comes from the verbosity of 0 and not
    // from the once-per-path rule.
    report_invalid_utf8(ctx, "/src/quiet\xff");
    const std::string err = testing::internal::GetCapturedStderr();
    // The warning shows the path with its original bytes; the '_' it mentions applies to the
    // written name.
    EXPECT_EQ(err,
              "Warning: the name of /src/caf\xe9 is not valid UTF-8; each invalid byte is written as \"_\"\n"
              "Warning: the name of /src/other\xff is not valid UTF-8; each invalid byte is written as \"_\"\n");
}

}  // namespace
}  // namespace talvane
