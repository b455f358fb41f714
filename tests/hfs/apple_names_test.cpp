// HFS names from host names (escapes, colons, character sets, length) and
// the extension mapping (scanning of mapping-file lines, the lookup order,
// the default entry).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "charset/charset.h"
#include "charset/charset_state.h"
#include "hfs/apple_map.h"
#include "hfs/apple_names.h"

namespace talvane {
namespace {

std::string from_host(const std::string& s, const charset_table* from = nullptr, const charset_table* to = nullptr,
                      std::size_t max = 31) {
    char out[64];
    hfs_name_from_host(out, s, max, from, to);
    return out;
}

TEST(HfsNames, EscapesAndColons) {
    struct {
        const char* host;
        std::string hfs;
    } cases[] = {
        {"%41bc", "Abc"},            // an escape decodes to its byte
        {"%4a%4A", "JJ"},            // either case
        {"%zz", "%zz"},              // no escape: the percent stays
        {"%00x", "%00x"},            // a zero byte is no escape
        {"a:b", "a%b"},              // a plain colon becomes a percent
        {":3a", "%"},                // an escaped colon too: no HFS name holds one
        {"%e9t%E9", "\xe9t\xe9"},
        {"%4", "%4"},
        {"%", "%"},
    };
    for (const auto& c : cases) EXPECT_EQ(from_host(c.host), c.hfs) << c.host;
    EXPECT_EQ(from_host(std::string(40, 'n')), std::string(31, 'n'));
    EXPECT_EQ(from_host("%41%41%41", nullptr, nullptr, 2), "AA");
}

// ':' separates HFS path components: whatever the host name, its escapes
// and the character sets, no HFS name holds one; an escaped ':' is mapped
// as a plain one is, to '%'.
TEST(HfsNames, NoNameHoldsAColon) {
    charset_state cs;
    register_builtin_charsets(cs);
    const charset_table* utf8 = find_charset(cs, "utf-8");
    const charset_table* roman = find_charset(cs, "cp10000");
    const charset_table* latin1 = find_charset(cs, "iso8859-1");
    ASSERT_TRUE(utf8 && roman && latin1);
    struct {
        std::string host;
        const charset_table* from;
        const charset_table* to;
        std::string hfs;
    } cases[] = {
        {"a%3Ab", nullptr, nullptr, "a%b"},
        {"a%3ab", nullptr, nullptr, "a%b"},
        {"a:3Ab", nullptr, nullptr, "a%b"},
        {":3a:3A%3a%3A", nullptr, nullptr, "%%%%"},
        {"x:y%3Az", nullptr, nullptr, "x%y%z"},
        {"%3A%41", nullptr, nullptr, "%A"},              // the next escape still decodes
        {"%3A3A", nullptr, nullptr, "%3A"},              // what follows is not read again
        {"a%3Ab", latin1, roman, "a%b"},
        {"caf\xc3\xa9%3A", utf8, roman, "caf\x8e%"},
        {"caf\xc3\xa9:3a", utf8, utf8, "caf\xc3\xa9%"},
    };
    for (const auto& c : cases) {
        const std::string got = from_host(c.host, c.from, c.to);
        EXPECT_EQ(got, c.hfs) << c.host;
        EXPECT_EQ(got.find(':'), std::string::npos) << c.host;
    }
    // At the length limit too.
    EXPECT_EQ(from_host(std::string(30, 'n') + "%3A%3A"), std::string(30, 'n') + "%");
}

TEST(HfsNames, CharacterSets) {
    charset_state cs;
    register_builtin_charsets(cs);
    const charset_table* cp437 = find_charset(cs, "cp437");
    const charset_table* roman = find_charset(cs, "cp10000");
    const charset_table* latin1 = find_charset(cs, "iso8859-1");
    ASSERT_TRUE(cp437 && roman && latin1);
    EXPECT_EQ(from_host("caf\x82", cp437, roman), "caf\x8e");   // e-acute
    EXPECT_EQ(from_host("caf\xe9", latin1, roman), "caf\x8e");
    EXPECT_EQ(from_host("\xb0", cp437, roman), "_");           // a box character Mac Roman lacks
    // Escaped bytes are taken as they are.
    EXPECT_EQ(from_host("%e9", latin1, roman), "\xe9");
}

// UTF-8 host names: each code point through the Macintosh table ("_" where
// it has none, one per invalid byte); the 31-character limit counts
// characters.
TEST(HfsNames, Utf8HostNames) {
    charset_state cs;
    register_builtin_charsets(cs);
    const charset_table* utf8 = find_charset(cs, "utf-8");
    const charset_table* roman = find_charset(cs, "cp10000");
    const charset_table* greek = find_charset(cs, "cp10006");
    const charset_table* cyrillic = find_charset(cs, "cp10007");
    struct {
        std::string host;
        const charset_table* to;
        std::string hfs;
        bool invalid;
    } cases[] = {
        {"caf\xc3\xa9", roman, "caf\x8e", false},
        {"\xc3\x85ngstr\xc3\xb6m \xe2\x80\xa2 \xe2\x84\xa2", roman, "\x81ngstr\x9am \xa5 \xaa", false},
        {"\xce\x91\xce\xb8\xce\xae\xce\xbd\xce\xb1", roman, "_____", false},
        {"\xce\x91\xce\xb8\xce\xae\xce\xbd\xce\xb1", greek, "\xb0\xf5\xdc\xee\xe1", false},
        {"\xd0\x9c\xd0\xb8\xd1\x80", cyrillic, "\x8c\xe8\xf0", false},
        {"\xe6\x97\xa5\xf0\x9f\x98\x80.txt", roman, "__.txt", false},
        {"e\xcc\x81", roman, "e_", false},          // Mac Roman has no combining accent
        {"caf\xe9\xe8", roman, "caf__", true},
        {"a:b%41\xc3\xa9", roman, "a%bA\x8e", false},
    };
    for (const auto& c : cases) {
        char out[64];
        bool invalid = false;
        hfs_name_from_host(out, c.host, 31, utf8, c.to, &invalid);
        EXPECT_EQ(std::string(out), c.hfs) << c.host;
        EXPECT_EQ(invalid, c.invalid) << c.host;
    }
    std::string forty;
    for (int i = 0; i < 40; ++i) forty += "\xc3\xa9";
    EXPECT_EQ(from_host(forty, utf8, roman), std::string(31, '\x8e'));
    // UTF-8 HFS names: the limit counts bytes and never cuts a character.
    EXPECT_EQ(from_host(forty, utf8, utf8), forty.substr(0, 30));
    EXPECT_EQ(from_host("\x8e", roman, utf8), "\xc3\xa9");
    EXPECT_EQ(from_host("ab\xf0\x9f\x98\x80", utf8, utf8, 5), "ab");
}

TEST(HfsNames, CopyAndCodes) {
    char out[40];
    hfs_name_copy(out, "a:b:c", 31);
    EXPECT_STREQ(out, "a%b%c");
    hfs_name_copy(out, std::string("ab\0cd", 5), 31);
    EXPECT_STREQ(out, "ab");
    hfs_name_copy(out, std::string(35, 'q'), 31);
    EXPECT_EQ(std::string(out), std::string(31, 'q'));
    char code[5];
    set_finder_code(code, "TEXT");
    EXPECT_STREQ(code, "TEXT");
    set_finder_code(code, "AB");
    EXPECT_STREQ(code, "AB  ");
    set_finder_code(code, std::string("A\0BC", 4));
    EXPECT_STREQ(code, "A   ");
    set_finder_code(code, "");
    EXPECT_STREQ(code, "    ");
    set_finder_code(code, "TOOLONG");
    EXPECT_STREQ(code, "TOOL");
}

TEST(MapLine, Scanning) {
    std::string ext;
    char creator[4], type[4];
    ASSERT_EQ(parse_map_line(".dat  Raw  'ABCD'  'WXYZ'  some comment\n", ext, creator, type), 1);
    EXPECT_EQ(ext, ".dat");
    EXPECT_EQ(std::string(creator, 4), "ABCD");
    EXPECT_EQ(std::string(type, 4), "WXYZ");
    ASSERT_EQ(parse_map_line(".hqx\tAscii\t\"BnHq\"\t\"TEXT\"", ext, creator, type), 1);
    EXPECT_EQ(std::string(creator, 4), "BnHq");
    // The codes are taken character by character, blanks included.
    ASSERT_EQ(parse_map_line("x y 'A B ' 'C D '", ext, creator, type), 1);
    EXPECT_EQ(std::string(creator, 4), "A B ");
    EXPECT_EQ(std::string(type, 4), "C D ");
    // The closing quote of the type is not needed.
    EXPECT_EQ(parse_map_line(".a b 'ABCD' 'WXYZ", ext, creator, type), 1);
    EXPECT_EQ(parse_map_line("   # comment", ext, creator, type), 0);
    EXPECT_EQ(parse_map_line("", ext, creator, type), 0);
    EXPECT_EQ(parse_map_line("  \t\n", ext, creator, type), 0);
    EXPECT_EQ(parse_map_line(".a b 'ABC", ext, creator, type), -1);
    EXPECT_EQ(parse_map_line(".a b 'ABCD' 'WX", ext, creator, type), -1);
    EXPECT_EQ(parse_map_line(".a", ext, creator, type), -1);
    EXPECT_EQ(parse_map_line(std::string(".a b 'AB\0D' 'WXYZ'", 18), ext, creator, type), -1);
}

type_map_entry entry(const std::string& ext, const char* type) {
    type_map_entry e;
    e.extension = ext;
    std::snprintf(e.type, sizeof e.type, "%s", type);
    std::snprintf(e.creator, sizeof e.creator, "%s", "CCCC");
    return e;
}

TEST(TypeMap, LookupStartsAtTheLastMatch) {
    type_map m;
    m.set_defaults("TEXT", "unix");
    EXPECT_STREQ(m.lookup("anything").type, "TEXT");
    m.add(entry(".gz", "GZ1 "));
    m.add(entry(".tar.gz", "TGZ "));
    m.add(entry(".GZ", "GZ2 "));
    m.add(entry("README", "READ"));
    // The first match in table order from the start...
    EXPECT_STREQ(m.lookup("x.tar.gz").type, "GZ1 ");
    // ...then from the last match on, wrapping around.
    EXPECT_STREQ(m.lookup("y.tar.gz").type, "GZ1 ");
    EXPECT_STREQ(m.lookup("readme").type, "READ");
    EXPECT_STREQ(m.lookup("z.gz").type, "GZ1 ");   // from entry 3 on: 3, then 0 matches
    EXPECT_STREQ(m.lookup("a.tar.GZ").type, "GZ1 ");
    EXPECT_STREQ(m.lookup("gz").type, "TEXT");     // shorter than the extension
    EXPECT_STREQ(m.lookup("no match").type, "TEXT");
    // A start index inside the table decides between equal candidates.
    type_map n;
    n.set_defaults("TEXT", "unix");
    n.add(entry(".c", "C1  "));
    n.add(entry(".h", "H   "));
    n.add(entry(".C", "C2  "));
    EXPECT_STREQ(n.lookup("a.h").type, "H   ");
    EXPECT_STREQ(n.lookup("a.c").type, "C2  ");   // from entry 1 on: entry 2 comes first
    EXPECT_STREQ(n.lookup("b.c").type, "C2  ");
}

TEST(TypeMap, MappingFile) {
    const std::string path = std::filesystem::temp_directory_path() / "talvane-map-test.txt";
    std::ofstream(path) << "# mapping\n"
                           ".dat   Raw   'ABCD'   'WXYZ'   data\n"
                           "bad line\n"
                           "*      Ascii 'ttxt'   'TEXT'   default\n";
    type_map m;
    m.set_defaults("BINA", "hDmp");
    testing::internal::CaptureStderr();
    ASSERT_TRUE(read_map_file(path, m));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "error scanning afpfile " + path + " - continuing");
    EXPECT_EQ(m.size(), 1u);
    EXPECT_STREQ(m.lookup("FILE.DAT").type, "WXYZ");
    EXPECT_STREQ(m.lookup("FILE.DAT").creator, "ABCD");
    EXPECT_STREQ(m.lookup("other").type, "TEXT");
    EXPECT_STREQ(m.lookup("other").creator, "ttxt");
    std::filesystem::remove(path);
    EXPECT_FALSE(read_map_file(path, m));
}

}  // namespace
}  // namespace talvane
