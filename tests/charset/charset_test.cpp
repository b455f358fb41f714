// Character set tables: built-in mappings, registry, mapping files,
// conversion and the selection at start.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "charset/charset.h"
#include "charset/charset_state.h"
#include "core/run_context.h"
#include "rockridge/susp.h"
#include "../lib/test_context.h"

namespace talvane {
namespace {

// The failure a call returned (a test failure when it succeeded).
failure failure_of(result<> r) {
    // ASSERT_* only compiles in functions returning void, so this records a non-fatal failure. The
    // placeholder returned next has status 0, which also fails the callers' check for status 1.
    EXPECT_FALSE(r.ok()) << "the call did not fail";
    if (r.ok()) return failure{0, ""};
    return std::move(r).error();
}

// The known tables of a run, one a line, in the order they are listed.
std::string known_charsets(run_context& ctx) {
    std::string out;
    // Callers use this after select_charsets, so the expected list is read from the same registry
    // that the failing call left in the context.
    for (const charset_table* t = ctx.state<charset_state>().registry; t; t = t->next) out += t->charset + "\n";
    return out;
}

// Searching backwards from position 0 can match only at the very start, so the rest of a long text
// is not scanned.
bool starts_with(const std::string& text, const std::string& start) { return text.rfind(start, 0) == 0; }
bool ends_with(const std::string& text, const std::string& end) {
    // The size test must come first. For a text shorter than `end` the unsigned subtraction would
    // wrap and compare() would throw std::out_of_range.
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The NM name the program writes for a plain entry named `host`.
std::string rr_name(run_context& ctx, const std::string& host) {
    // The conversion depends on the tables chosen for `ctx`, so select_charsets must have
    // succeeded before this is called. Each call makes a new file node for the name.
    return rock_ridge_name(ctx, host, *ctx.tree.new_file());
}

// Googletest builds a new fixture for each test, so a table registered by one test is not seen by
// the next.
class Charsets : public testing::Test {
protected:
    void SetUp() override { register_builtin_charsets(cs); }
    // A missing table is recorded as a failure, but null is still returned. A caller that wants to
    // go on has to test for it, as KnownCodePoints does.
    const charset_table* t(const char* name) {
        const charset_table* table = find_charset(cs, name);
        EXPECT_NE(table, nullptr) << name;
        return table;
    }
    // Returns the path of a new temporary file holding `text`. mkstemp overwrites the X characters
    // in place, so the path must be a writable array. The path is remembered so that TearDown can
    // delete the file.
    std::string write_file(const std::string& text) {
        char path[] = "/tmp/talvane-charset-XXXXXX";
        int fd = mkstemp(path);
        EXPECT_GE(fd, 0);
        close(fd);
        // The stream is a temporary, destroyed at the end of this statement, so the text is
        // flushed and the file closed before a test loads it.
        std::ofstream(path, std::ios::binary) << text;
        files.push_back(path);
        return path;
    }
    // Googletest runs this even when an ASSERT ended the test body early, so the files are removed
    // in that case too.
    void TearDown() override {
        for (const std::string& f : files) std::remove(f.c_str());
    }
    charset_state cs;
    std::vector<std::string> files;
};

TEST_F(Charsets, KnownCodePoints) {
    struct point {
        const char* table;
        uint8_t byte;
        uint16_t unicode;
    };
    // Each row is checked in both directions: cp437 0x82 must give U+00E9, and U+00E9 must give
    // 0x82 again. In the last row the result 0 is also what a lookup returns for "no mapping", so
    // it only shows that byte 0 and code 0 belong together.
    const point points[] = {
        {"cp437", 0x82, 0x00e9},      {"cp437", 0xe1, 0x00df},      {"cp437", 0xb0, 0x2591},
        {"iso8859-1", 0xe9, 0x00e9},  {"iso8859-2", 0xa9, 0x0160},  {"iso8859-5", 0xb0, 0x0410},
        {"iso8859-6", 0xc7, 0x0627},  {"iso8859-7", 0xc1, 0x0391},  {"iso8859-8", 0xe0, 0x05d0},
        {"iso8859-9", 0xf0, 0x011f},  {"iso8859-15", 0xa4, 0x20ac}, {"iso8859-14", 0xa1, 0x1e02},
        {"cp850", 0x9b, 0x00f8},      {"cp862", 0x80, 0x05d0},      {"cp866", 0x80, 0x0410},
        {"cp874", 0xa1, 0x0e01},      {"cp1250", 0x8a, 0x0160},     {"cp1251", 0xc0, 0x0410},
        {"koi8-r", 0xc1, 0x0430},     {"koi8-u", 0xa4, 0x0454},     {"cp10000", 0x80, 0x00c4},
        {"cp10007", 0x80, 0x0410},    {"cp737", 0x80, 0x0391},      {"cp10006", 0x80, 0x00c4},
        {"iso8859-1", 0x41, 0x0041},  {"cp437", 0x00, 0x0000},
    };
    for (const point& p : points) {
        const charset_table* table = t(p.table);
        // t() has already recorded the failure; skipping the row lets the remaining tables still
        // be checked.
        if (!table) continue;
        EXPECT_EQ(char_to_unicode(p.byte, table), p.unicode) << p.table << " " << int(p.byte);
        EXPECT_EQ(unicode_to_char(p.unicode, table), p.byte) << p.table;
    }
}

TEST_F(Charsets, RegistryOrderAndListing) {
    int count = 0;
    for (const charset_table* x = cs.registry; x; x = x->next) ++count;
    EXPECT_EQ(count, 38);   // the 37 code pages and utf-8
    // list_charsets prints to stderr, one name a line, so its output has to be captured to be
    // compared.
    testing::internal::CaptureStderr();
    list_charsets(cs);
    const std::string out = testing::internal::GetCapturedStderr();
    // The sizes are those of the expected texts: "cp10081" and its newline are 8 characters, and
    // the last two names with their newlines are 16.
    EXPECT_EQ(out.substr(0, 8), "cp10081\n");
    EXPECT_EQ(out.substr(out.size() - 16), "iso8859-1\nutf-8\n");
    EXPECT_NE(out.find("koi8-u\nkoi8-r\ncp1251\n"), std::string::npos);
    // Lookup is case-sensitive. "default" and "mac-roman" are names that select_charsets accepts,
    // not names of registered tables, so a plain lookup does not find them.
    EXPECT_EQ(find_charset(cs, "CP437"), nullptr);
    EXPECT_EQ(find_charset(cs, "default"), nullptr);
    EXPECT_EQ(find_charset(cs, "mac-roman"), nullptr);
}

TEST_F(Charsets, RegisterAndUnregister) {
    charset_table extra;
    extra.charset = "extra";
    // The calls return 0 on success. Null gives -14, as does removing a table that is not in the
    // registry, and registering a table twice gives -7.
    EXPECT_EQ(register_charset(cs, nullptr), -14);
    EXPECT_EQ(register_charset(cs, &extra), 0);
    EXPECT_EQ(register_charset(cs, &extra), -7);
    // The registry links the caller's own object, without a copy, and puts it at the head of the
    // list.
    EXPECT_EQ(cs.registry, &extra);
    EXPECT_EQ(find_charset(cs, "extra"), &extra);
    // `extra` is a local variable while `cs` belongs to the fixture, so it has to be unlinked
    // before the test returns or the list would keep a dangling pointer.
    EXPECT_EQ(unregister_charset(cs, &extra), 0);
    EXPECT_EQ(unregister_charset(cs, &extra), -14);
    EXPECT_EQ(find_charset(cs, "extra"), nullptr);
}

TEST_F(Charsets, Conversion) {
    const charset_table* cp437 = t("cp437");
    const charset_table* latin1 = t("iso8859-1");
    const charset_table* latin3 = t("iso8859-3");
    // The two tables meet at the Unicode value: 0x82 is U+00E9 in cp437, and U+00E9 is 0xE9 in ISO
    // 8859-1. The next line goes the opposite way.
    EXPECT_EQ(convert_char(0x82, cp437, latin1), 0xe9);
    EXPECT_EQ(convert_char(0xe9, latin1, cp437), 0x82);
    EXPECT_EQ(convert_char(0xb0, cp437, latin1), '_');   // U+2591 has no Latin-1 code
    EXPECT_EQ(convert_char(0xb0, cp437, cp437), 0xb0);   // same table: unchanged
    EXPECT_EQ(convert_char('a', cp437, latin1), 'a');
    // 0xA5 is undefined in ISO 8859-3: nothing to convert to.
    EXPECT_EQ(char_to_unicode(0xa5, latin3), 0);
    EXPECT_EQ(convert_char(0xa5, latin3, latin1), '_');
}

TEST_F(Charsets, DefaultTable) {
    // This table maps each byte to the code point of the same number. A second call must return
    // the same object, since tables are compared by address elsewhere.
    const charset_table* d = default_charset(cs);
    EXPECT_EQ(d->charset, "default");
    EXPECT_EQ(default_charset(cs), d);
    // The counter is an int because a uint8_t would wrap from 255 to 0 and never end the loop.
    for (int b = 0; b < 256; ++b) {
        EXPECT_EQ(char_to_unicode(static_cast<uint8_t>(b), d), b);
        EXPECT_EQ(unicode_to_char(static_cast<uint16_t>(b), d), b);
    }
    // U+0100 is the first code beyond the table. The reverse lookup answers 0, which convert_char
    // turns into '_' as in the last check below.
    EXPECT_EQ(unicode_to_char(0x100, d), 0);
    EXPECT_EQ(convert_char(0x82, t("cp437"), d), 0xe9);
    EXPECT_EQ(convert_char(0xb0, t("cp437"), d), '_');
}

TEST_F(Charsets, MappingFile) {
    // Fields are hexadecimal with or without 0x and may be split by a space or a tab, so the last
    // line maps 0x83 to U+263A. Lines that are malformed, incomplete or out of range are skipped
    // without spoiling the others.
    const std::string path = write_file(
        "# a private code page\n"
        "0x41 0x0042  # A shows as B\n"
        "0x80\t0x20AC\n"
        "0x100 0x0041\n"        // code above 0xFF: ignored
        "0x81 0x10000\n"        // value above 0xFFFF: ignored
        "garbage line\n"
        "0x82\n"
        "83 263A\n");
    load_charset_file(cs, path);
    // The table is registered under the path itself, which is how select_charsets can later refer
    // to it by file name.
    const charset_table* m = find_charset(cs, path);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(cs.registry, m);
    EXPECT_EQ(char_to_unicode(0x41, m), 0x42);
    EXPECT_EQ(char_to_unicode(0x80, m), 0x20ac);
    EXPECT_EQ(char_to_unicode(0x81, m), 0);
    EXPECT_EQ(char_to_unicode(0x82, m), 0);
    EXPECT_EQ(char_to_unicode(0x83, m), 0x263a);
    EXPECT_EQ(char_to_unicode(0x0a, m), 0x0a);   // controls map to themselves
    EXPECT_EQ(char_to_unicode(0x7f, m), 0x7f);
    EXPECT_EQ(char_to_unicode(0x20, m), 0);      // unlisted printable: no mapping
    EXPECT_EQ(unicode_to_char(0x20ac, m), 0x80);
    EXPECT_EQ(convert_char(0x80, m, t("iso8859-15")), 0xa4);
    // A file starts from nothing but the control codes. Even a space becomes '_' unless the file
    // lists 0x20.
    EXPECT_EQ(convert_char(0x20, m, t("iso8859-1")), '_');
    EXPECT_EQ(convert_char(0xa4, t("iso8859-15"), m), 0x80);

    // Loading the same name again changes nothing.
    load_charset_file(cs, path);
    // Entries are counted over the whole list because find_charset returns a single table and
    // would hide a duplicate.
    int same = 0;
    for (const charset_table* x = cs.registry; x; x = x->next) same += x->charset == path;
    EXPECT_EQ(same, 1);
}

TEST_F(Charsets, MappingFileWithoutMappingsIsNotRegistered) {
    // The only line here that is not a comment or blank has a code above 0xFF, so no usable
    // mapping remains.
    const std::string path = write_file("# only comments\n#0x41 0x0041\n\n   # more\n0x100 0x41\n");
    load_charset_file(cs, path);
    EXPECT_EQ(find_charset(cs, path), nullptr);
    load_charset_file(cs, "/nonexistent/charset/file");
    EXPECT_EQ(find_charset(cs, "/nonexistent/charset/file"), nullptr);
    load_charset_file(cs, "");
    // A loaded table goes to the head of the registry, so finding the built-in head still there
    // shows that none of the three loads added anything.
    EXPECT_EQ(cs.registry->charset, "cp10081");
}

TEST(CharsetSelection, Defaults) {
    test_context ctx;
    ASSERT_TRUE(select_charsets(ctx).ok());
    ASSERT_NE(ctx.state<charset_state>().input, nullptr);
    EXPECT_EQ(ctx.state<charset_state>().input->charset, "cp437");
    // This compares addresses, not names: the output is the very same table as the input, which is
    // what lets names pass unchanged below.
    EXPECT_EQ(ctx.state<charset_state>().output, ctx.state<charset_state>().input);
    EXPECT_EQ(ctx.state<charset_state>().hfs_input->charset, "cp10000");
    EXPECT_EQ(ctx.state<charset_state>().hfs_output, ctx.state<charset_state>().hfs_input);
    // Rock Ridge names pass unchanged when input and output are one table.
    EXPECT_EQ(rr_name(ctx, "caf\x82"), "caf\x82");
    // The explicit length keeps the zero byte and what follows it in the string; built from the
    // literal alone, it would already end after "abc".
    EXPECT_EQ(rr_name(ctx, std::string("abc\0def", 7)), "abc");   // cut at a zero byte
}

TEST(CharsetSelection, NamedTables) {
    test_context ctx;
    ctx.opts.input_charset = "default";
    ctx.opts.output_charset = "iso8859-1";
    ctx.opts.input_hfs_charset = "default";
    ctx.opts.output_hfs_charset = "mac-roman";
    ASSERT_TRUE(select_charsets(ctx).ok());
    // "default" and "mac-roman" are resolved by the selection itself: the first gives the identity
    // table, the second the registered table cp10000.
    EXPECT_EQ(ctx.state<charset_state>().input->charset, "default");
    EXPECT_EQ(ctx.state<charset_state>().output->charset, "iso8859-1");
    EXPECT_EQ(ctx.state<charset_state>().hfs_input->charset, "default");
    EXPECT_EQ(ctx.state<charset_state>().hfs_output->charset, "cp10000");

    // The HFS names change sides here, so both special names are tried as input and as output.
    test_context c2;
    c2.opts.input_charset = "koi8-r";
    c2.opts.output_charset = "cp1251";
    c2.opts.input_hfs_charset = "mac-roman";
    c2.opts.output_hfs_charset = "default";
    ASSERT_TRUE(select_charsets(c2).ok());
    EXPECT_EQ(c2.state<charset_state>().hfs_input->charset, "cp10000");
    EXPECT_EQ(c2.state<charset_state>().hfs_output->charset, "default");
    // KOI8-R 0xC1 (a) is 0xE0 in cp1251.
    EXPECT_EQ(rr_name(c2, "\xc1"), "\xe0");
}

TEST(CharsetSelection, RockRidgeNameSlash) {
    char path[] = "/tmp/talvane-charset-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    // 0xA0 is mapped to U+002F, the slash, which may not appear inside a name. The letter 0x61
    // must be listed as well, or it would have no mapping and turn into '_' too.
    std::ofstream(path) << "0xA0 0x002F\n0x61 0x0061\n";
    test_context ctx;
    ctx.opts.input_charset = path;
    ctx.opts.output_charset = "iso8859-1";
    ASSERT_TRUE(select_charsets(ctx).ok());
    // The table was read into memory during the selection, so the file is no longer needed.
    std::remove(path);
    EXPECT_EQ(ctx.state<charset_state>().input->charset, path);
    // The literal is split because 'a' is a hexadecimal digit and would otherwise be taken as part
    // of the \xa0 escape.
    EXPECT_EQ(rr_name(ctx, "a\xa0" "a"), "a_a");
}

TEST(CharsetSelection, UnknownInput) {
    test_context ctx;
    ctx.opts.input_charset = "no-such-table";
    testing::internal::CaptureStderr();
    const failure f = failure_of(select_charsets(ctx));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the list travels in the failure";
    EXPECT_EQ(f.status, 1);
    EXPECT_EQ(f.text, "Unknown charset\nKnown charsets are:\n" + known_charsets(ctx));
    // The check above takes its expectation from the registry, so it would also pass with a wrong
    // or empty list. These fixed names at both ends rule that out.
    EXPECT_TRUE(starts_with(f.text, "Unknown charset\nKnown charsets are:\ncp10081\ncp10079\n")) << f.text;
    EXPECT_TRUE(ends_with(f.text, "\niso8859-1\nutf-8\n")) << f.text;
}

TEST(CharsetSelection, UnknownOutput) {
    test_context ctx;
    ctx.opts.output_charset = "cp9999";
    // The input keeps its default, so the failure can only come from the output name. It carries
    // the same text as for an unknown input.
    const failure f = failure_of(select_charsets(ctx));
    EXPECT_EQ(f.status, 1);
    EXPECT_EQ(f.text, "Unknown charset\nKnown charsets are:\n" + known_charsets(ctx));
}

TEST(CharsetSelection, CommentOnlyFileIsUnknown) {
    char path[] = "/tmp/talvane-charset-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    // The file exists and can be read, but without a mapping it is not registered, so its path
    // ends up as an unknown name.
    std::ofstream(path) << "# nothing here\n";
    test_context ctx;
    ctx.opts.input_charset = path;
    const failure f = failure_of(select_charsets(ctx));
    std::remove(path);
    EXPECT_EQ(f.status, 1);
    EXPECT_EQ(f.text, "Unknown charset\nKnown charsets are:\n" + known_charsets(ctx));
}

TEST(CharsetSelection, UnknownHfs) {
    test_context ctx;
    ctx.opts.input_hfs_charset = "mac-nothing";
    failure f = failure_of(select_charsets(ctx));
    EXPECT_EQ(f.status, 1);
    EXPECT_EQ(f.text, "Unknown HFS charset\nKnown charsets are:\n" + known_charsets(ctx));
    EXPECT_TRUE(starts_with(f.text, "Unknown HFS charset\nKnown charsets are:\ncp10081\n")) << f.text;
    // A second context is used so that the output name is the only bad one; with both set, the
    // input could be the one refused.
    test_context c2;
    c2.opts.output_hfs_charset = "mac-nothing";
    f = failure_of(select_charsets(c2));
    EXPECT_EQ(f.status, 1);
    EXPECT_EQ(f.text, "Unknown HFS charset\nKnown charsets are:\n" + known_charsets(c2));
}

}  // namespace
}  // namespace talvane
