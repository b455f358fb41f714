// Bounded line reading: pieces as a fixed line buffer gives them, cut lines,
// and the same pieces from memory and from a stream.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/line_reader.h"

using namespace talvane;

namespace {

std::vector<std::string> pieces(line_reader& r) {
    std::vector<std::string> out;
    std::string p;
    while (r.next_piece(p)) out.push_back(p);
    return out;
}

}  // namespace

TEST(LineReader, PiecesOfAtMostTheLimit) {
    const std::string text = "abcdefgh\nxy\n\nlast";
    line_reader r(text, 4);
    EXPECT_EQ(pieces(r), (std::vector<std::string>{"abcd", "efgh", "\n", "xy\n", "\n", "last"}));
    EXPECT_FALSE(r.failed());

    // The same text through a stream gives the same pieces.
    std::FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    ASSERT_NE(f, nullptr);
    line_reader s(f, 4);
    EXPECT_EQ(pieces(s), (std::vector<std::string>{"abcd", "efgh", "\n", "xy\n", "\n", "last"}));
    std::fclose(f);
}

TEST(LineReader, CutLinesDropTheRest) {
    const std::string text = std::string(5000, 'z') + "\nshort\n" + std::string(3, '\0') + "\n";
    line_reader r(text, 1024);
    std::string line;
    ASSERT_TRUE(r.next_cut_line(line));
    EXPECT_EQ(line, std::string(1024, 'z'));
    ASSERT_TRUE(r.next_cut_line(line));
    EXPECT_EQ(line, "short");
    ASSERT_TRUE(r.next_cut_line(line));
    EXPECT_EQ(line, std::string(3, '\0'));
    EXPECT_FALSE(r.next_cut_line(line));
    EXPECT_EQ(up_to_nul(std::string_view("ab\0cd", 5)), "ab");
}
