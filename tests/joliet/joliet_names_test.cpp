// Joliet names: UCS-2 conversion through the input character set, the name
// cuts, and the record order of a Joliet directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "charset/charset.h"
#include "core/run_context.h"
#include "joliet/joliet_names.h"
#include "charset/charset_state.h"
#include "core/line_reader.h"
#include "../lib/test_context.h"

namespace talvane {
namespace {

const charset_table* table_named(run_context& ctx, const char* name) {
    register_builtin_charsets(ctx.state<charset_state>());
    const charset_table* t = find_charset(ctx.state<charset_state>(), name);
    EXPECT_NE(t, nullptr) << name;
    return t;
}

std::u16string u(std::initializer_list<char16_t> chars) { return std::u16string(chars); }

struct conversion_case {
    const char* charset;
    std::string host;
    std::u16string joliet;
};

TEST(JolietNames, ConversionTable) {
    test_context ctx;
    const std::vector<conversion_case> cases = {
        // cp437 (the default input set) and Latin-1 host bytes.
        {"cp437", "caf\x82", u({'c', 'a', 'f', 0x00e9})},
        {"cp437", "\x9c" "5", u({0x00a3, '5'})},
        {"cp437", "\xe0\xe1", u({0x03b1, 0x00df})},
        {"iso8859-1", "caf\xe9", u({'c', 'a', 'f', 0x00e9})},
        {"iso8859-1", "\xa3\xff", u({0x00a3, 0x00ff})},
        {"iso8859-15", "\xa4", u({0x20ac})},
        // Characters Joliet does not allow become "_".
        {"cp437", "a:b*c/d;e?f\\g", u({'a', '_', 'b', '_', 'c', '_', 'd', '_', 'e', '_', 'f', '_', 'g'})},
        // Control bytes, DEL and bytes without a character.
        {"cp437", "x\x01y\x1f\x7f", u({'x', '_', 'y', '_', '_'})},
        {"iso8859-3", "a\xa5" "b", u({'a', '_', 'b'})},
        // Ordinary names keep their extension and get no version suffix.
        {"cp437", "Report.final.txt", u({'R', 'e', 'p', 'o', 'r', 't', '.', 'f', 'i', 'n', 'a', 'l', '.', 't', 'x', 't'})},
        {"cp437", "Mixed Case ~#!", u({'M', 'i', 'x', 'e', 'd', ' ', 'C', 'a', 's', 'e', ' ', '~', '#', '!'})},
    };
    for (const auto& c : cases) {
        const charset_table* t = table_named(ctx, c.charset);
        EXPECT_EQ(joliet_characters(c.host, 64, t), c.joliet) << c.charset << " " << c.host;
    }
}

TEST(JolietNames, DefaultTableMapsBytesToLatin1) {
    test_context ctx;
    const charset_table* t = default_charset(ctx.state<charset_state>());
    EXPECT_EQ(joliet_characters("\xe9\x82", 64, t), u({0x00e9, 0x0082}));
}

TEST(JolietNames, Ucs2BytesHighFirstAndOddLength) {
    test_context ctx;
    const charset_table* t = table_named(ctx, "cp437");
    const uint8_t in[] = {'A', 0x82, ':'};
    uint8_t out[7];
    std::memset(out, 0xee, sizeof out);
    convert_to_ucs2(out, sizeof out, in, sizeof in, t);
    const uint8_t want[] = {0x00, 'A', 0x00, 0xe9, 0x00, '_', 0x00};
    EXPECT_EQ(0, std::memcmp(out, want, sizeof want));
}

TEST(JolietNames, CutsAt64AndAt103WithJolietLong) {
    test_context ctx;
    ctx.state<charset_state>().input = table_named(ctx, "cp437");
    std::string name70(66, 'n');
    name70 += ".txt";
    std::string name110(106, 'm');
    name110 += ".dat";
    struct cut_case {
        const std::string* host;
        int limit;
        std::size_t chars;
    } cases[] = {
        {&name70, 64, 64}, {&name70, 103, 70}, {&name110, 64, 64}, {&name110, 103, 103},
    };
    for (const auto& c : cases) {
        ctx.opts.joliet_name_limit = c.limit;
        file_node e;
        e.name = *c.host;
        make_joliet_name(ctx, e);
        ASSERT_EQ(e.joliet_name().size(), c.chars) << c.limit;
        EXPECT_EQ(e.joliet_record_length, 34 + 2 * c.chars);
        // The cut is plain: the characters are the first ones of the name.
        for (std::size_t i = 0; i < c.chars; ++i) EXPECT_EQ(e.joliet_name()[i], char16_t((*c.host)[i]));
    }
}

TEST(JolietNames, DotEntriesHaveOneByteIdentifiers) {
    test_context ctx;
    ctx.state<charset_state>().input = table_named(ctx, "cp437");
    for (const char* n : {".", ".."}) {
        file_node e;
        e.name = n;
        make_joliet_name(ctx, e);
        EXPECT_EQ(e.joliet_record_length, 34);
        EXPECT_TRUE(e.joliet_name().empty());
    }
}

// Sorts names with compare_joliet_records, told what semicolons_matter
// finds as a directory's sort is, and returns them in order.
std::vector<std::string> sorted(run_context& ctx, std::vector<std::string> names, bool dvd = false) {
    std::vector<file_node> nodes(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        nodes[i].name = names[i];
        make_joliet_name(ctx, nodes[i]);
    }
    std::vector<file_node*> p;
    for (auto& n : nodes) p.push_back(&n);
    const bool semicolons = semicolons_matter(ctx, p);
    std::stable_sort(p.begin(), p.end(), [&](const file_node* a, const file_node* b) {
        return compare_joliet_records(ctx, *a, *b, dvd, semicolons) < 0;
    });
    std::vector<std::string> out;
    for (const file_node* n : p) out.push_back(n->name);
    return out;
}

TEST(JolietNames, RecordOrder) {
    test_context ctx;
    ctx.state<charset_state>().input = table_named(ctx, "cp437");
    using v = std::vector<std::string>;
    // Dots first; then by UCS-2 value, not by host byte: cp437 0x9c is
    // U+00A3 and sorts before 0x82 (U+00E9); prefixes first.
    EXPECT_EQ(sorted(ctx, {"b", "abc", "..", "ab", "\x82", "\x9c", ".", "B", "a.b"}),
              (v{".", "..", "B", "a.b", "ab", "abc", "b", "\x9c", "\x82"}));
    // ";" sorts first where only one name has it, even before characters
    // whose value is lower than that of its "_" replacement.
    EXPECT_EQ(sorted(ctx, {"aA", "a;x", "a_"}), (v{"a;x", "aA", "a_"}));
    // A ";" at the same place in both ends the comparison: scan order stays.
    EXPECT_EQ(sorted(ctx, {"k;2", "k;1"}), (v{"k;2", "k;1"}));
    // VIDEO_TS.IFO first with -dvd-video only.
    EXPECT_EQ(sorted(ctx, {"A.VOB", "VIDEO_TS.BUP", "VIDEO_TS.IFO", ".."}, true),
              (v{"..", "VIDEO_TS.IFO", "A.VOB", "VIDEO_TS.BUP"}));
    EXPECT_EQ(sorted(ctx, {"VIDEO_TS.IFO", "A.VOB"}, false), (v{"A.VOB", "VIDEO_TS.IFO"}));
}

// UTF-8 names: the ";" rule looks at characters, not bytes.
TEST(JolietNames, Utf8SemicolonRuleFollowsCharactersNotBytes) {
    test_context ctx;
    ctx.state<charset_state>().input = table_named(ctx, "utf-8");
    ctx.opts.joliet_name_limit = 64;
    ctx.opts.verbose = 0;
    const std::string emoji = "\xf0\x9f\x98\x80";
    using v = std::vector<std::string>;
    // The ";" is the second character after a two-byte one: it sorts that
    // name first, before "\u00e9A" (whose "A" is below "_").
    EXPECT_EQ(sorted(ctx, {"\xc3\xa9" "A", "\xc3\xa9;x", "\xc3\xa9_"}), (v{"\xc3\xa9;x", "\xc3\xa9" "A", "\xc3\xa9_"}));
    // After a surrogate pair the ";" is the third unit.
    EXPECT_EQ(sorted(ctx, {emoji + "A", emoji + ";"}), (v{emoji + ";", emoji + "A"}));
    // A "_" from an invalid byte is no ";".
    EXPECT_EQ(sorted(ctx, {"\xe9;", "\xe9" "A"}), (v{"\xe9;", "\xe9" "A"}));
    EXPECT_EQ(sorted(ctx, {"a\xe9", "aA"}), (v{"aA", "a\xe9"}));
    const v names = {"\xc3\xa9;", "\xc3\xa9_", emoji + ";", "\xe9;", ";"};
    std::vector<file_node> nodes(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        nodes[i].name = names[i];
        make_joliet_name(ctx, nodes[i]);
    }
    for (const auto& a : nodes)
        for (const auto& b : nodes)
            EXPECT_EQ(compare_joliet_records(ctx, a, b, false), -compare_joliet_records(ctx, b, a, false))
                << a.name << " / " << b.name;
}

// UTF-8 names without a ";" compare by their units alone, as the full
// comparison orders them; 8-bit names are always looked at.
TEST(JolietNames, Utf8NamesWithoutSemicolonsCompareByUnits) {
    test_context ctx;
    ctx.state<charset_state>().input = table_named(ctx, "utf-8");
    ctx.opts.joliet_name_limit = 64;
    ctx.opts.verbose = 0;
    const std::vector<std::string> names = {".", "..", "a", "a_", "aA", "\xc3\xa9", "\xc3\xa9_", "\xe9",
                                            "\xf0\x9f\x98\x80", "\xef\xbd\x81", "ab", "a:b", "A"};
    std::vector<file_node> nodes(names.size());
    std::vector<file_node*> p;
    for (std::size_t i = 0; i < names.size(); ++i) {
        nodes[i].name = names[i];
        make_joliet_name(ctx, nodes[i]);
        p.push_back(&nodes[i]);
    }
    EXPECT_FALSE(semicolons_matter(ctx, p));
    for (const auto& a : nodes)
        for (const auto& b : nodes)
            EXPECT_EQ(compare_joliet_records(ctx, a, b, false, false), compare_joliet_records(ctx, a, b, false, true))
                << a.name << " / " << b.name;
    using v = std::vector<std::string>;
    // A pair's high surrogate (U+D83D) sorts below U+FF41.
    EXPECT_EQ(sorted(ctx, {"\xef\xbd\x81", "\xf0\x9f\x98\x80", "\xc3\xa9", "..", "b"}),
              (v{"..", "b", "\xc3\xa9", "\xf0\x9f\x98\x80", "\xef\xbd\x81"}));
    file_node semi;
    semi.name = "x;y";
    make_joliet_name(ctx, semi);
    p.push_back(&semi);
    EXPECT_TRUE(semicolons_matter(ctx, p));
    test_context eight;
    eight.state<charset_state>().input = table_named(eight, "cp437");
    EXPECT_TRUE(semicolons_matter(eight, {}));
}

TEST(JolietNames, CompareIsAntisymmetric) {
    test_context ctx;
    ctx.state<charset_state>().input = table_named(ctx, "cp437");
    std::vector<std::string> names = {".", "..", "a", "a;", "a;b", "ab", "A", "\x82", "a:b", "a_b"};
    std::vector<file_node> nodes(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        nodes[i].name = names[i];
        make_joliet_name(ctx, nodes[i]);
    }
    for (const auto& a : nodes)
        for (const auto& b : nodes) {
            int ab = compare_joliet_records(ctx, a, b, false);
            int ba = compare_joliet_records(ctx, b, a, false);
            EXPECT_EQ(ab, -ba) << a.name << " / " << b.name;
        }
}

}  // namespace
}  // namespace talvane

namespace talvane {
namespace {

// A mapping file may give any byte any value: the values a Joliet name must
// not hold ("/", "\", the other forbidden characters, lone surrogates) are
// replaced whatever byte they come from, and so is the replacement itself
// when the map makes "_" one of them.
TEST(JolietNames, MappedValuesNeverForbidden) {
    const std::string map =
        "0x41 0x0041\n0x80 0x002F\n0x81 0x005C\n0x82 0xD800\n0x83 0xDFFF\n0x84 0x003A\n"
        "0x85 0x002A\n0x86 0x003F\n0x87 0x003B\n0x88 0x00E9\n0x5F 0x002F\n";
    line_reader lines(map, CHARSET_MAP_LINE);
    std::unique_ptr<charset_table> table = parse_charset_map(lines);
    ASSERT_NE(table, nullptr);
    for (int c = 0; c < 256; ++c) {
        const uint16_t v = joliet_char(static_cast<uint8_t>(c), table.get());
        EXPECT_FALSE(v == 0 || v == '/' || v == '\\' || v == ':' || v == '*' || v == '?' || v == ';' ||
                     (v >= 0xD800 && v <= 0xDFFF))
            << "byte " << c << " gives " << v;
    }
    EXPECT_EQ(joliet_char('A', table.get()), u'A');
    EXPECT_EQ(joliet_char(0x88, table.get()), 0x00E9);
    EXPECT_EQ(joliet_char(0x80, table.get()), u'_');
    EXPECT_EQ(joliet_char(0x82, table.get()), u'_');
}

}  // namespace
}  // namespace talvane
