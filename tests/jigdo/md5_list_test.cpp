// The MD5 list's column rules, its line splitting across pieces, the file
// reader's messages and the index's first-match order.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "jigdo/jigdo_text.h"
#include "jigdo/md5_list.h"

using namespace talvane;

namespace {

// Checks how the text of an MD5 list becomes entries and how entries are found again.
// parse_md5_line reads one line by fixed columns, md5_list_parser collects lines over several feed
// calls and takes an unfinished last line in end(), and read_md5_list_file turns failures into
// messages. md5_list_index is built from parsed entries and searched by size and base name. The
// list lines share this one digest, so entries differ only in size and name.
const std::string MD5 = "900150983cd24fb0d6963f7d28e17f72";

// Nothing is padded here, so size12 must have exactly 12 characters for the name to start at
// column 48.
std::string line(const std::string& md5, const std::string& size12, const std::string& name) {
    return md5 + "  " + size12 + "  " + name;
}

std::vector<md5_list_entry> parse_all(const std::string& text, bool* ok = nullptr) {
    std::vector<md5_list_entry> entries;
    md5_list_parser parser(entries);
    // end() must follow the last feed, and it is skipped when feed has already failed.
    bool good = parser.feed(text.data(), text.size()) && parser.end();
    if (ok) *ok = good;
    return entries;
}

}  // namespace

TEST(Md5ListLine, ColumnLayout) {
    md5_list_entry e;
    ASSERT_TRUE(parse_md5_line(line(MD5, "        5000", "/srv/pub/pool/a.deb"), e));
    EXPECT_EQ(*hex_dump(e.md5, 16), MD5);
    EXPECT_EQ(e.size, 5000u);
    EXPECT_EQ(e.name, "/srv/pub/pool/a.deb");
    EXPECT_EQ(e.name.substr(e.base_offset), "a.deb");
    // Upper-case digits, other separator characters (not read).
    ASSERT_TRUE(parse_md5_line("900150983CD24FB0D6963F7D28E17F72xx000000000012yyname", e));
    // hex_dump writes lower-case digits, so upper-case input compares equal to the constant.
    EXPECT_EQ(*hex_dump(e.md5, 16), MD5);
    EXPECT_EQ(e.size, 12u);
    EXPECT_EQ(e.name, "name");
}

TEST(Md5ListLine, SizeIsReadFromExactlyTwelveCharacters) {
    struct {
        std::string size12;
        uint64_t want;
    } cases[] = {
        {"           7", 7},
        {"000000000007", 7},
        {"7           ", 700000000000ULL},   // a blank after the digits still multiplies
        {"   12 34    ", 120340000ULL},
        {"999999999999", 999999999999ULL},
        {"            ", 0},
    };
    // Each of the 12 characters multiplies the value by ten, and a non-digit adds nothing. "   12
    // 34    " gives 12, then 120 at the blank, 12034 after the digits, and 120340000 after four
    // more blanks.
    for (const auto& c : cases) {
        md5_list_entry e;
        ASSERT_TRUE(parse_md5_line(line(MD5, c.size12, "n"), e));
        EXPECT_EQ(e.size, c.want) << '"' << c.size12 << '"';
    }
    // Short lines: characters past the end count as non-digits, the name is empty.
    md5_list_entry e;
    ASSERT_TRUE(parse_md5_line(MD5, e));
    EXPECT_EQ(e.size, 0u);
    EXPECT_EQ(e.name, "");
    ASSERT_TRUE(parse_md5_line(MD5 + "  12", e));
    // The two digits fill the first of the 12 columns, and the ten missing characters each
    // multiply by ten.
    EXPECT_EQ(e.size, 12 * 10000000000ULL);
    EXPECT_EQ(e.name, "");
    ASSERT_TRUE(parse_md5_line(line(MD5, "          12", ""), e));
    EXPECT_EQ(e.size, 12u);
    EXPECT_EQ(e.name, "");
}

TEST(Md5ListLine, BadDigests) {
    md5_list_entry e;
    EXPECT_FALSE(parse_md5_line("", e));
    EXPECT_FALSE(parse_md5_line(MD5.substr(0, 31), e));
    EXPECT_FALSE(parse_md5_line(" " + MD5, e));
    // The literal is split because "\0" followed by "3" would read as one octal escape. The
    // explicit length of 32 keeps the zero byte inside the string, so it is the bad digit, not a
    // short line, that is refused.
    EXPECT_FALSE(parse_md5_line(std::string("9001509\0" "3cd24fb0d6963f7d28e17f72", 32), e));
}

TEST(Md5List, LinesAcrossPiecesAndLineEnds) {
    std::string text = line(MD5, "           1", "/a/one") + "\n" + line(MD5, "           2", "/b/two") + "\r\n" +
                       line(MD5, "           3", "three");   // the last line has no line feed
    // The splits fall at 0, 7 and so on up to 161 of 164 bytes, inside digests, sizes and names;
    // at 0 the first piece is empty.
    for (std::size_t split = 0; split <= text.size(); split += 7) {
        std::vector<md5_list_entry> entries;
        md5_list_parser parser(entries);
        ASSERT_TRUE(parser.feed(text.data(), split));
        ASSERT_TRUE(parser.feed(text.data() + split, text.size() - split));
        ASSERT_TRUE(parser.end());
        ASSERT_EQ(entries.size(), 3u);
        EXPECT_EQ(parser.lines(), 3u);
        EXPECT_EQ(entries[0].name, "/a/one");
        // Only the line feed is removed: a CR LF line keeps its CR.
        EXPECT_EQ(entries[1].name, "/b/two\r");
        EXPECT_EQ(entries[2].name, "three");
        EXPECT_EQ(entries[2].size, 3u);
    }
}

TEST(Md5List, EmptyLinesAndLongNames) {
    bool ok = true;
    // An empty line between good ones has no digest and fails the whole list, whereas an empty
    // text has no lines and succeeds.
    parse_all(line(MD5, "           1", "a") + "\n\n" + line(MD5, "           1", "b") + "\n", &ok);
    EXPECT_FALSE(ok);
    auto none = parse_all("", &ok);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(none.empty());
    // Names longer than any fixed line buffer are kept whole.
    std::string long_name = "/m/" + std::string(5000, 'x');
    auto entries = parse_all(line(MD5, "          10", long_name) + "\n", &ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, long_name);
}

TEST(Md5List, FileMessages) {
    std::vector<md5_list_entry> entries;
    std::string error;
    EXPECT_FALSE(read_md5_list_file("/nonexistent/md5.list", entries, error));
    EXPECT_EQ(error, "cannot read from MD5 list file '/nonexistent/md5.list'\n");

    char name[] = "/tmp/talvane-md5list-XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    close(fd);
    // The first line is good, so one bad line is enough to refuse the file.
    std::ofstream(name) << line(MD5, "           1", "a") << "\nnot an md5 line\n";
    EXPECT_FALSE(read_md5_list_file(name, entries, error));
    EXPECT_EQ(error, std::string("cannot parse MD5 file '") + name + "'\n");
    // Opening the stream again truncates the file, so the bad line is gone.
    std::ofstream(name) << line(MD5, "           1", "/x/a") << "\n" << line(MD5, "           2", "/y/b") << "\n";
    // Cleared so that the count of 2 rests on this read alone, whatever the failed one left
    // behind.
    entries.clear();
    EXPECT_TRUE(read_md5_list_file(name, entries, error));
    EXPECT_EQ(entries.size(), 2u);
    unlink(name);
}

TEST(Md5ListIndex, SameSizeAndBaseNameInListOrder) {
    std::string text;
    text += line(MD5, "         100", "/m/one/pkg.deb") + "\n";    // 0
    text += line(MD5, "         200", "/m/two/pkg.deb") + "\n";    // 1: other size
    text += line(MD5, "         100", "/m/three/pkg.deb") + "\n";  // 2
    text += line(MD5, "         100", "/m/other.deb") + "\n";      // 3
    text += line(MD5, "         100", "pkg.deb") + "\n";           // 4: no directory
    text += line(MD5, "         100", "/m/pkg.deb/") + "\n";       // 5: base name is empty
    bool ok;
    std::vector<md5_list_entry> entries = parse_all(text, &ok);
    ASSERT_TRUE(ok);
    md5_list_index index;
    index.build(entries);
    std::vector<std::string> seen;
    // Returning false refuses each candidate, so the search goes on and visits all that fit, in
    // list order: entries 0, 2 and 4.
    index.find(100, "pkg.deb", [&](const md5_list_entry& e) {
        seen.push_back(e.name);
        return false;
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"/m/one/pkg.deb", "/m/three/pkg.deb", "pkg.deb"}));
    // The first accepted entry ends the search.
    std::string first;
    EXPECT_TRUE(index.find(100, "pkg.deb", [&](const md5_list_entry& e) {
        first = e.name;
        return e.name.find("three") != std::string::npos;
    }));
    // The variable holds the last entry offered, so this also shows that entry 4 was not visited
    // after the match.
    EXPECT_EQ(first, "/m/three/pkg.deb");
    EXPECT_FALSE(index.find(300, "pkg.deb", [](const md5_list_entry&) { return true; }));
    // The callback accepts anything, so the refusal comes from the lookup: a mere beginning of a
    // base name does not count.
    EXPECT_FALSE(index.find(100, "pkg", [](const md5_list_entry&) { return true; }));
    // Finds entry 5, whose name ends in a slash and so has an empty base name.
    EXPECT_TRUE(index.find(100, "", [](const md5_list_entry&) { return true; }));
    EXPECT_EQ(base_name_of("/a/b/c"), "c");
    EXPECT_EQ(base_name_of("c"), "c");
    EXPECT_EQ(base_name_of("/a/"), "");
}
