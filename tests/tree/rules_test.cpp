// Hide, exclude and sort rules.
#include <gtest/gtest.h>

#include "scan_fixture.h"
#include "tree/rules.h"
#include "tree/rules_state.h"

namespace talvane {
namespace {

using namespace testing_support;

// Wildcards stop at a slash: "*.bak" does not match "d/x.bak", nor "[!a]?" the text "b/". A
// leading dot is not special, so ".bak" matches. A pattern must cover the whole text, which rules
// out "exact2", and the backslash makes the star literal, which rules out "q**".
TEST(Rules, PatternsMatchWithThePathnameRule) {
    auto ctx = make_context();
    add_match_pattern(*ctx, "*.bak", MATCH_HIDE_ISO);
    add_match_pattern(*ctx, "/tmp/*.o", MATCH_HIDE_ISO);
    add_match_pattern(*ctx, "exact", MATCH_HIDE_ISO);
    add_match_pattern(*ctx, "[!a]?", MATCH_HIDE_ISO);
    add_match_pattern(*ctx, "q\\*", MATCH_HIDE_ISO);
    // Number 5 is not one of the lists; the add is accepted quietly, and asking for the same text
    // under 5 later finds nothing.
    add_match_pattern(*ctx, "ignored", 5);
    struct row {
        const char* text;
        bool match;
    };
    const row rows[] = {
        {"x.bak", true},    {".bak", true},      {"d/x.bak", false}, {"/tmp/a.o", true},
        {"/tmp/s/a.o", false}, {"exact", true},  {"exact2", false},  {"bc", true},
        {"ac", false},      {"b/", false},       {"q*", true},       {"q**", false},
    };
    for (const row& r : rows) EXPECT_EQ(match_text(*ctx, r.text, MATCH_HIDE_ISO), r.match) << r.text;
    EXPECT_TRUE(has_patterns(*ctx, MATCH_HIDE_ISO));
    EXPECT_FALSE(has_patterns(*ctx, MATCH_EXCLUDE));
    EXPECT_FALSE(match_text(*ctx, "ignored", 5));
    EXPECT_TRUE(match_name_or_path(*ctx, "y.bak", "/some/y.bak", MATCH_HIDE_ISO));
    EXPECT_TRUE(match_name_or_path(*ctx, "a.o", "/tmp/a.o", MATCH_HIDE_ISO));
    release_match_list(*ctx, MATCH_HIDE_ISO);
    EXPECT_FALSE(has_patterns(*ctx, MATCH_HIDE_ISO));
    EXPECT_FALSE(match_text(*ctx, "x.bak", MATCH_HIDE_ISO));
}

// Plain numbers are used so that a change in the order of the lists shows up. The names become
// part of the message for a list file that can't be opened.
TEST(Rules, ListNames) {
    EXPECT_STREQ(match_list_name(0), "excluded");
    EXPECT_STREQ(match_list_name(1), "excluded ISO-9660");
    EXPECT_STREQ(match_list_name(2), "excluded Joliet");
    EXPECT_STREQ(match_list_name(3), "hidden attribute ISO-9660");
    EXPECT_STREQ(match_list_name(4), "excluded HFS");
}

TEST(Rules, PatternFileLines) {
    scratch_dir tmp;
    // The empty third line becomes a pattern that matches the empty text, and the last line counts
    // although no newline ends it.
    tmp.file("list", "one\n*.two\n\nlast");
    auto ctx = make_context();
    ASSERT_TRUE(add_match_file(*ctx, tmp.at("list"), MATCH_EXCLUDE).ok());
    for (const char* t : {"one", "x.two", "", "last"}) EXPECT_TRUE(match_text(*ctx, t, MATCH_EXCLUDE)) << t;
    EXPECT_FALSE(match_text(*ctx, "one\n", MATCH_EXCLUDE));
}

TEST(Rules, MissingListFile) {
    struct row {
        // A plain function pointer is enough because the lambdas capture nothing; each gets its
        // context as an argument.
        result<> (*read)(test_context&);
        const char* text;
    };
    const row rows[] = {
        {[](test_context& ctx) { return add_match_file(ctx, "/nonexistent/list", MATCH_HIDE_JOLIET); },
         "Can't open excluded Joliet file list /nonexistent/list\n"},
        {[](test_context& ctx) {
             // This row goes through the settings, to check that load_rules hands on the failure
             // of a list file it reads.
             ctx.opts.exclude_list_files.push_back("/nonexistent/ex");
             return load_rules(ctx);
         },
         "Can't open excluded file list /nonexistent/ex\n"},
        {[](test_context& ctx) { return read_sort_file(ctx, "/nonexistent/sort"); },
         "Can't open hidden/exclude file list /nonexistent/sort\n"},
    };
    for (const row& r : rows) {
        auto ctx = make_context();
        testing::internal::CaptureStderr();
        const result<> got = r.read(*ctx);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the failure is left to the caller to report";
        ASSERT_FALSE(got.ok()) << r.text;
        EXPECT_EQ(got.error().status, 1);
        EXPECT_EQ(got.error().text, r.text);
    }
}

TEST(Rules, SortFileFormatAndOrder) {
    scratch_dir tmp;
    // The last blank or tab of a line separates path and weight, so "/tab\tsep 3" has a tab in its
    // path. A weight is read as far as its digits go: "+12abc" gives 12 and "xyz" gives 0. A line
    // without a separator is reported and skipped, and reading goes on.
    tmp.file("sort",
             "/src/* 10\n"
             "/src/main.txt 50\n"
             "noseparator\n"
             "/with blank/x\t-7\n"
             "/tab\tsep 3\n"
             "/min -2147483648\n"
             "/plus +12abc\n"
             "/none xyz\n");
    auto ctx = make_context();
    testing::internal::CaptureStderr();
    ASSERT_TRUE(read_sort_file(*ctx, tmp.at("sort")).ok());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Incorrect sort file format\n\tnoseparator\n");
    struct row {
        const char* path;
        int32_t weight;
    };
    const row rows[] = {
        {"/src/main.txt", 50}, {"/src/other", 10},  {"/src/sub/x", -1}, {"/with blank/x", -7},
        {"/tab\tsep", 3},      {"/min", -2147483647}, {"/plus", 12},    {"/none", 0},
        {"/elsewhere", -1},
    };
    for (const row& r : rows) EXPECT_EQ(sort_weight_of(*ctx, r.path, -1), r.weight) << r.path;
    release_sort_rules(*ctx);
    EXPECT_EQ(sort_weight_of(*ctx, "/src/main.txt", 4), 4);
}

TEST(Rules, NewestRuleWinsOverLiteralAndWildcard) {
    auto ctx = make_context();
    add_sort_rule(*ctx, "/a", 1);
    add_sort_rule(*ctx, "/*", 2);
    EXPECT_EQ(sort_weight_of(*ctx, "/a", 0), 2);
    add_sort_rule(*ctx, "/a", 3);
    EXPECT_EQ(sort_weight_of(*ctx, "/a", 0), 3);
    EXPECT_EQ(sort_weight_of(*ctx, "/b", 0), 2);
    add_sort_rule(*ctx, "/[ab]", 4);
    EXPECT_EQ(sort_weight_of(*ctx, "/a", 0), 4);
    // The lowest 32-bit value is raised by one, here as well as for a weight read from a sort
    // file.
    add_sort_rule(*ctx, "/x", INT32_MIN);
    EXPECT_EQ(sort_weight_of(*ctx, "/x", 0), INT32_MIN + 1);
}

TEST(Rules, LoadFromSettingsOnce) {
    scratch_dir tmp;
    tmp.file("hide", "h1\n");
    tmp.file("sort", "/s 9\n");
    auto ctx = make_context();
    ctx->opts.exclude_patterns = {"e1"};
    ctx->opts.hide_list_files = {tmp.at("hide")};
    ctx->opts.hidden_patterns = {"x"};
    ctx->opts.hide_joliet_patterns = {"j*"};
    ctx->opts.hide_hfs_patterns = {"hfs"};
    ctx->opts.sort_file = tmp.at("sort");
    ASSERT_TRUE(load_rules(*ctx).ok());
    // The second call must add nothing: the ISO list still counts one pattern and there is still
    // one sort rule, where a repeated load would give two of each.
    ASSERT_TRUE(load_rules(*ctx).ok());
    EXPECT_TRUE(match_text(*ctx, "e1", MATCH_EXCLUDE));
    EXPECT_TRUE(match_text(*ctx, "h1", MATCH_HIDE_ISO));
    EXPECT_TRUE(match_text(*ctx, "x", MATCH_HIDDEN_ATTRIBUTE));
    EXPECT_TRUE(match_text(*ctx, "jj", MATCH_HIDE_JOLIET));
    EXPECT_TRUE(match_text(*ctx, "hfs", MATCH_HIDE_HFS));
    EXPECT_EQ(ctx->state<rules_state>().lists[MATCH_HIDE_ISO].count, 1u);
    EXPECT_EQ(sort_weight_of(*ctx, "/s", 0), 9);
    EXPECT_EQ(ctx->state<rules_state>().sort.rules.size(), 1u);
    release_all_rules(*ctx);
    for (int i = 0; i < MATCH_LIST_COUNT; ++i) EXPECT_FALSE(has_patterns(*ctx, i));
    EXPECT_EQ(sort_weight_of(*ctx, "/s", 0), 0);
}

}  // namespace
}  // namespace talvane
