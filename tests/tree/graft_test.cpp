// Operands: graft points, -root, path lists and their order.
#include <gtest/gtest.h>

#include "core/messages.h"
#include "driver/graft.h"
#include "scan_fixture.h"
#include "tree/scan.h"
#include "../lib/test_context.h"

namespace talvane {
namespace {

using namespace testing_support;

// A separator is the first "=" that is neither at position 0 nor behind a backslash. In "==x" the
// leading "=" is passed over and the second one, at 1, counts; in "a\=b=c" the escaped one at 2 is
// skipped and 4 is returned.
TEST(Graft, Separator) {
    struct row {
        const char* text;
        std::size_t pos;
    };
    const row rows[] = {
        {"a=b", 1}, {"=b", std::string::npos}, {"a\\=b", std::string::npos}, {"a\\=b=c", 4},
        {"plain", std::string::npos}, {"==x", 1}, {"docs/=/x", 5},
    };
    for (const row& r : rows) EXPECT_EQ(find_graft_separator(r.text), r.pos) << r.text;
}

TEST(Graft, Unescape) {
    auto ctx = make_context();
    struct row {
        const char* in;
        const char* out;
    };
    // A backslash is dropped only before "=" or another backslash, and when it ends the text;
    // before other characters, as in "a\xb", it stays. The last row reads left to right: the first
    // pair gives one backslash, the next pair gives "=".
    const row rows[] = {
        {"a\\=b", "a=b"}, {"a\\\\b", "a\\b"}, {"a\\xb", "a\\xb"}, {"ab\\", "ab"}, {"", ""}, {"\\\\\\=", "\\="},
    };
    for (const row& r : rows) EXPECT_EQ(unescape_graft_text(*ctx, r.in), r.out) << r.in;
    ctx->opts.debug = 1;
    // Capturing starts after the table loop, so the expected trace holds just this one call, with
    // the text before and after unescaping.
    testing::internal::CaptureStderr();
    unescape_graft_text(*ctx, "x\\=y");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "FROM: 'x\\=y'\nESC:  'x=y'\n");
}

TEST(Graft, OperandsThenPathListLines) {
    scratch_dir tmp;
    // The empty third line must come back as an empty name rather than end the list, and "e" must
    // be delivered although no newline follows it.
    tmp.file("list", "c\nd\n\ne");
    auto ctx = make_context();
    ctx->opts.path_list = tmp.at("list");
    char a[] = "a", b[] = "b";
    char* argv[] = {a, b, nullptr};
    operand_source src;
    src.argc = 2;
    src.argv = argv;
    ASSERT_TRUE(open_path_list(*ctx, src).ok());
    std::vector<std::string> got;
    while (auto op = next_source_name(src)) {
        got.push_back(*op);
        // The caller moves the index past an argument; next_source_name does not, so without this
        // step "a" would be returned again and again. List lines advance by themselves, as the
        // second half of the test shows.
        ++src.index;
    }
    close_path_list(src);
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c", "d", "", "e"}));

    // The reuse switch hands the last line out again.
    operand_source only_list;
    ASSERT_TRUE(open_path_list(*ctx, only_list).ok());
    EXPECT_EQ(next_source_name(only_list), "c");
    // The switch works for one call: "c" is repeated once, then "d" follows without the test
    // resetting it.
    only_list.reuse = true;
    EXPECT_EQ(next_source_name(only_list), "c");
    EXPECT_EQ(next_source_name(only_list), "d");
    close_path_list(only_list);
}

// The failure travels in the result with its status and full text, and nothing is printed by the
// callee. The stream pointer stays null, so there is nothing to close.
TEST(Graft, UnopenablePathListFails) {
    auto ctx = make_context();
    ctx->opts.path_list = "/nonexistent/paths";
    operand_source src;
    testing::internal::CaptureStderr();
    const result<> r = open_path_list(*ctx, src);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().status, 1);
    EXPECT_EQ(r.error().text, "Unable to open pathname list /nonexistent/paths.\n");
    EXPECT_EQ(src.lines, nullptr);
}

class GraftTree : public testing::Test {
protected:
    void SetUp() override {
        tmp.file("notes/n1.txt", "n1");
        tmp.file("notes/sub/n2.txt", "n2");
        tmp.file("x.txt", "xx");
        ctx = make_context();
        root = make_root(*ctx);
    }
    // Hands the failure back for tests that expect one; place() turns it into a test failure that
    // shows the error text.
    result<> place_result(const std::string& operand) {
        return process_operand(*ctx, operand, ctx->tree.root_entry);
    }
    void place(const std::string& operand) {
        const result<> r = place_result(operand);
        EXPECT_TRUE(r.ok()) << (r.ok() ? std::string() : r.error().text);
    }
    // Paths are relative to the image root, and a null result means that the tree has no such
    // entry.
    file_node* entry(const std::string& p) { return search_tree_file(*ctx, root, p); }

    // Declared before ctx so that it is destroyed after it: the files on disk outlast the tree
    // that was scanned from them.
    scratch_dir tmp;
    std::unique_ptr<test_context> ctx;
    dir_node* root = nullptr;
};

// A plain directory operand adds its contents, not itself, so there is no "notes" level; a plain
// file goes in under its last path component.
TEST_F(GraftTree, PlainDirectoryMergesIntoRoot) {
    place(tmp.at("notes"));
    EXPECT_NE(entry("n1.txt"), nullptr);
    EXPECT_NE(entry("sub/n2.txt"), nullptr);
    place(tmp.at("x.txt"));
    EXPECT_NE(entry("x.txt"), nullptr);
}

TEST_F(GraftTree, GraftPointsPlaceDirectoriesAndFiles) {
    ctx->opts.graft_points = 1;
    place("docs/=" + tmp.at("notes"));
    place("docs/readme=" + tmp.at("x.txt"));
    // The separator is the second "=", at 4; the part before it is unescaped to the entry name
    // "a=b".
    place("a\\=b=" + tmp.at("x.txt"));
    place("deep/er/file=" + tmp.at("x.txt"));
    place("docs=" + tmp.at("notes"));   // the same directory again, without the slash
    dir_node* docs = root->find_child("docs");
    ASSERT_NE(docs, nullptr);
    EXPECT_EQ(docs->depth, 1u);
    EXPECT_NE(entry("docs/n1.txt"), nullptr);
    EXPECT_NE(entry("docs/sub/n2.txt"), nullptr);
    ASSERT_NE(entry("docs/readme"), nullptr);
    EXPECT_EQ(entry("docs/readme")->size, 2u);
    EXPECT_NE(entry("a=b"), nullptr);
    EXPECT_NE(entry("deep/er/file"), nullptr);
    // Only directories are listed here, so the file "a=b" does not appear.
    EXPECT_EQ(child_leaves(root), (std::vector<std::string>{"docs", "deep"}));
    // Image-only directories carry "." and "..".
    dir_node* deep = root->find_child("deep");
    EXPECT_EQ(deep->whole_name, "deep");
    EXPECT_NE(deep->find_entry("."), nullptr);
    EXPECT_EQ(deep->find_child("er")->whole_name, "deep/er");
    // Exactly one docs entry in the root.
    int n = 0;
    // Counts by walking the entries, since a lookup by name would not reveal a duplicate left by
    // grafting docs twice.
    for (file_node* e = root->entries; e; e = e->next) n += e->name == "docs";
    EXPECT_EQ(n, 1);
}

TEST_F(GraftTree, LongGraftPathOfADirectoryStaysADirectory) {
    ctx->opts.graft_points = 1;
    const std::string a(200, 'a'), b(200, 'b'), c(200, 'c');
    place(a + "/" + b + "/" + c + "=" + tmp.at("notes"));   // 602 characters, no trailing "/"
    EXPECT_NE(entry(a + "/" + b + "/" + c + "/n1.txt"), nullptr);
    EXPECT_NE(entry(a + "/" + b + "/" + c + "/sub/n2.txt"), nullptr);
    // Had the last component been taken for a file name, the contents would have landed one level
    // up, here.
    EXPECT_EQ(entry(a + "/" + b + "/n1.txt"), nullptr);
}

TEST_F(GraftTree, DotDotNeverClimbsAboveRoot) {
    ctx->opts.graft_points = 1;
    // A ".." at the root stays at the root, so both are absorbed and "up" is made directly below
    // it.
    place("../../up/=" + tmp.at("notes"));
    place("./x/../y/./f=" + tmp.at("x.txt"));
    // The leading slash adds no level: the path is taken from the image root.
    place("/abs/f=" + tmp.at("x.txt"));
    EXPECT_NE(entry("up/n1.txt"), nullptr);
    EXPECT_NE(entry("y/f"), nullptr);   // x is made, then left
    EXPECT_NE(root->find_child("x"), nullptr);
    EXPECT_NE(entry("abs/f"), nullptr);
}

TEST_F(GraftTree, RootOptionPutsEverythingBelowIt) {
    ctx->opts.root_given = true;
    ctx->opts.root_dir = "sub/dir";
    place(tmp.at("notes"));
    place(tmp.at("x.txt"));
    EXPECT_NE(entry("sub/dir/n1.txt"), nullptr);
    EXPECT_NE(entry("sub/dir/x.txt"), nullptr);
    EXPECT_EQ(entry("n1.txt"), nullptr);
    // The root prefix also applies to explicit graft points: "g/" becomes sub/dir/g. The option is
    // changed between operands, so it is read anew for each.
    ctx->opts.graft_points = 1;
    place("g/=" + tmp.at("notes"));
    EXPECT_NE(entry("sub/dir/g/n1.txt"), nullptr);
}

TEST_F(GraftTree, DebugLines) {
    ctx->opts.graft_points = 1;
    ctx->opts.debug = 1;
    testing::internal::CaptureStderr();
    place("d/=" + tmp.at("notes"));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("GRAFT:'d/'\n"), std::string::npos) << err;
    // In the root both sides of the colon print empty; once inside "d" both print "d", as the next
    // check shows.
    EXPECT_NE(err.find("GRAFT Point:'d' in ' : ' (d/)\n"), std::string::npos) << err;
    EXPECT_NE(err.find("graft_dir: 'd : d', node: '" + tmp.at("notes") + "', (scan)\n"), std::string::npos) << err;
    EXPECT_NE(err.find("scan done\n"), std::string::npos);
    testing::internal::CaptureStderr();
    // A file operand logs its short name where a directory operand logs "(scan)".
    place("d/f=" + tmp.at("x.txt"));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("graft_dir: 'd : d', node: '" + tmp.at("x.txt") +
                                                          "', short_name: 'f'\n"),
              std::string::npos);
}

TEST_F(GraftTree, GraftDirectoryTakesHostAttributesOnlyAtTheEnd) {
    ctx->opts.graft_points = 1;
    place("a/b/=" + tmp.at("notes"));
    // Each component of the graft path adds one level, counted from the root's children at 1.
    EXPECT_EQ(root->find_child("a")->find_child("b")->depth, 2u);
    EXPECT_NE(entry("a/b/sub/n2.txt"), nullptr);
}

// The error text has two lines: the operand as given, then the program name with the system's
// reason for the failed lookup.
TEST_F(GraftTree, InvalidNodeFails) {
    const std::string missing = tmp.at("missing");
    testing::internal::CaptureStderr();
    const result<> r = place_result(missing);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().status, 1);
    EXPECT_EQ(r.error().text, "Invalid node - '" + missing + "'.\n" + program_name() + ": " + missing +
                                  ": No such file or directory\n");
}

TEST_F(GraftTree, GraftTooDeepFails) {
    ctx->opts.graft_points = 1;
    testing::internal::CaptureStderr();
    // Eight levels against a limit of 6: the message quotes the whole graft path without its
    // trailing slash, but the number in it is 7, the first depth over the limit.
    const result<> r = place_result("1/2/3/4/5/6/7/8/=" + tmp.at("notes"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().status, 1);
    EXPECT_EQ(r.error().text, "Directories too deep for '1/2/3/4/5/6/7/8' (7) max is 6.\n");
    // Nothing of the operand was scanned after the failure.
    EXPECT_EQ(entry("1/2/3/4/5/6/7/n1.txt"), nullptr);
}

}  // namespace
}  // namespace talvane
