// ISO 9660 names: host name -> identifier for each level and option.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "charset/charset.h"
#include "core/run_context.h"
#include "tree/iso_names.h"
#include "charset/charset_state.h"
#include "../lib/test_context.h"

namespace talvane {
namespace {

using option_set = std::function<void(settings&)>;

// One row of the table: `options` changes the settings of a fresh context, then `host` is named as
// a file or, with `dir`, as a directory. `label` is used only in the message of a failed check.
struct name_case {
    const char* label;
    option_set options;
    std::string host;
    bool dir;
    // Compared byte for byte over the length make_iso_name returns, so it may hold a zero byte:
    // "." becomes the single byte 0 and ".." the single byte 1.
    std::string expected;
};

void none(settings&) {}
void opt_l(settings& o) { o.full_iso9660_filenames = 1; }
void opt_L(settings& o) { o.allow_leading_dots = 1; }
void opt_lL(settings& o) { opt_l(o); opt_L(o); }
void opt_d(settings& o) { o.omit_period = 1; }
void opt_N(settings& o) { o.omit_version_number = 1; }
void opt_dN(settings& o) { opt_d(o); opt_N(o); }
void opt_lower(settings& o) { o.allow_lowercase = 1; }
void opt_multi(settings& o) { o.allow_multidot = 1; }
void opt_l_multi(settings& o) { opt_l(o); opt_multi(o); }
void opt_relaxed(settings& o) { o.relaxed_filenames = 1; }
void opt_notrans(settings& o) { o.no_iso_translate = 1; }
void opt_l_notrans(settings& o) { opt_l(o); opt_notrans(o); }
void opt_U(settings& o) { o.untranslated_filenames = 1; }
void opt_level2(settings& o) { o.iso_level = 2; }
// The limit is set together with the level because the rows write the settings directly; no option
// parsing runs here that could supply it.
void opt_level4(settings& o) { o.iso_level = 4; o.iso_name_limit = 207; }
void opt_level4_rr(settings& o) { o.iso_level = 4; o.iso_name_limit = 193; o.rock_ridge = 1; }
// The 37 covers the whole identifier, period included: the forty-character name keeps 36
// characters and gets a ".". No ";1" is expected with this option.
void opt_max(settings& o) { o.max_iso9660_filenames = 1; o.iso_name_limit = 37; }
// "foo.c;3" keeps its 3 as the version. 40000, above the ISO 9660 maximum of 32767, and the six
// digits of 000001 are not taken as versions, so the ";" is an ordinary character: the extension
// "c;40000" is cut to "c;4", becomes "C_4", and version 1 is added. Without a dot, "foo;3" gets
// the same treatment.
void opt_version(settings& o) { o.use_fileversion = 1; }

// 26 letters, 10 digits and 4 more letters make 40 characters, longer than the cuts at 30, 31 and
// 37 it is used for. The upper-case twin must stay the same text letter for letter, since expected
// names are taken from it with substr.
const std::string forty = "abcdefghijklmnopqrstuvwxyz0123456789wxyz";
const std::string forty_upper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789WXYZ";

// The extension starts at the last dot, unless that dot ends the name or stands before a tilde.
// "backup.~1~" therefore has none: its first eight characters, "backup.~", become "BACKUP__" and a
// period is added. "a.b.~1~" falls back to its first dot, where the extension "b.~1~" is cut to
// "b.~" and becomes "B__".
std::vector<name_case> cases() {
    // With -l a file has 31 characters for name, period and extension, not counting ";1": 30
    // characters and the added period, or "A." and 29 characters of extension. A directory gets no
    // period added, so a name without a dot fills all 31.
    return {
        // level 1, no options
        {"plain", none, "readme.txt", false, "README.TXT;1"},
        {"no extension", none, "Makefile", false, "MAKEFILE.;1"},
        {"tar.gz tail", none, "archive.tar.gz", false, "ARCHIVE.TGZ;1"},
        {"ps.gz tail", none, "doc.ps.gz", false, "DOC.PSZ;1"},
        {"tar.gz only at the end", none, "a.tar.gzip", false, "A_TAR.GZI;1"},
        {"inner dot", none, "a.b.c", false, "A_B.C;1"},
        {"leading dot", none, ".profile", false, "_PROFILE.;1"},
        {"8.3 cut", none, "verylongname.text", false, "VERYLONG.TEX;1"},
        {"translated characters", none, "my-file#1~.c", false, "MY_FILE_.C;1"},
        {"blank and plus", none, "a b+c.txt", false, "A_B_C.TXT;1"},
        {"high bytes", none, "\xc3\xa9t\xc3\xa9.txt", false, "__T__.TXT;1"},
        {"trailing dot is not the last dot", none, "foo.", false, "FOO_.;1"},
        {"dot before tilde", none, "backup.~1~", false, "BACKUP__.;1"},
        {"tilde dot falls back to earlier dot", none, "a.b.~1~", false, "A.B__;1"},
        {"directory", none, "my-dir.d", true, "MY_DIR.D"},
        {"directory without dot", none, "rr_moved", true, "RR_MOVED"},
        {"directory long", none, "a.very.long.dir", true, "A_VERY_L.DIR"},
        {"leading dot directory", none, ".rr_moved", true, "_RR_MOVE"},
        {"dot", none, ".", true, std::string(1, '\0')},
        {"dotdot", none, "..", true, std::string(1, '\1')},
        // -allow-leading-dots and -l
        {"-L: text after dot is extension", opt_L, ".profile", false, ".PRO;1"},
        {"-L -l", opt_lL, ".profile", false, ".PROFILE;1"},
        {"-l plain", opt_l, "readme.txt", false, "README.TXT;1"},
        {"-l 30 character cut", opt_l, forty, false, forty_upper.substr(0, 30) + ".;1"},
        {"-l long extension", opt_l, "some_long_file_name.extension", false, "SOME_LONG_FILE_NAME.EXTENSION;1"},
        {"-l huge extension hits the 31 limit", opt_l, "a." + forty, false, "A." + forty_upper.substr(0, 29) + ";1"},
        {"-l directory", opt_l, "a.very.long.directory.name", true, "A_VERY_LONG_DIRECTORY.NAME"},
        {"-l directory cut at 31", opt_l, forty, true, forty_upper.substr(0, 31)},
        {"level 2 behaves like -l", opt_level2, forty, false, forty_upper.substr(0, 30) + ".;1"},
        // period and version
        {"-d", opt_d, "Makefile", false, "MAKEFILE;1"},
        {"-d keeps extension dot", opt_d, "readme.txt", false, "README.TXT;1"},
        {"-N", opt_N, "readme.txt", false, "README.TXT"},
        {"-d -N", opt_dN, "Makefile", false, "MAKEFILE"},
        // character relaxations
        {"-allow-lowercase", opt_lower, "ReadMe.txt", false, "ReadMe.txt;1"},
        {"-allow-multidot", opt_multi, "a.b.c", false, "A.B.C;1"},
        {"-l -allow-multidot keeps tar.gz", opt_l_multi, "archive.tar.gz", false, "ARCHIVE.TAR.GZ;1"},
        {"-relaxed-filenames", opt_relaxed, "a b+c.txt", false, "A B+C.TXT;1"},
        {"-no-iso-translate", opt_notrans, "my-file#1~.c", false, "MY-FILE#.C;1"},
        {"-l -no-iso-translate", opt_l_notrans, "my-file#1~.c", false, "MY-FILE#1~.C;1"},
        {"-U", opt_U, "ReadMe.tar.gz", false, "ReadMe.tar.gz"},
        {"-U leading dot", opt_U, ".profile", false, ".profile"},
        {"-U no extension", opt_U, "Makefile", false, "Makefile"},
        // level 4 and the limits
        {"level 4", opt_level4, "Read Me.txt", false, "Read Me.txt"},
        {"level 4 207 limit", opt_level4, std::string(250, 'x'), false, std::string(207, 'x')},
        {"level 4 with Rock Ridge 193 limit", opt_level4_rr, std::string(250, 'x'), false, std::string(193, 'x')},
        {"-max-iso9660-filenames 37", opt_max, forty, false, forty_upper.substr(0, 36) + "."},
        {"-max-iso9660-filenames keeps extension", opt_max, "readme.txt", false, "README.TXT"},
        // -use-fileversion
        {"-use-fileversion", opt_version, "foo.c;3", false, "FOO.C;3"},
        {"-use-fileversion out of range", opt_version, "foo.c;40000", false, "FOO.C_4;1"},
        {"-use-fileversion six digits", opt_version, "foo.c;000001", false, "FOO.C_0;1"},
        {"-use-fileversion needs the dot", opt_version, "foo;3", false, "FOO_3.;1"},
        {"without -use-fileversion", none, "foo.c;3", false, "FOO.C_3;1"},
    };
}

// Every row gets its own context and node, so no option or earlier name carries over into the next
// row.
TEST(IsoNames, TableOfCases) {
    for (const name_case& c : cases()) {
        test_context ctx;
        c.options(ctx.opts);
        file_node e;
        const int n = make_iso_name(ctx, c.host, e, c.dir);
        // The length comes from the return value; reading up to the first zero byte would turn the
        // identifier of "." into an empty string.
        const std::string got(reinterpret_cast<const char*>(e.isorec.name.data()), static_cast<size_t>(n));
        EXPECT_EQ(got, c.expected) << c.label << " (" << c.host << ")";
        // A zero byte must follow the last character, and the returned length does not count it.
        EXPECT_EQ(e.isorec.name[n], 0) << c.label;
    }
}

// Naming gives a new node the priority 32767 but keeps one that was set before. 32768 is one above
// that default, so overwriting or capping it would show.
TEST(IsoNames, PriorityIsSetOnceAndKept) {
    test_context ctx;
    file_node e;
    make_iso_name(ctx, "a", e, false);
    EXPECT_EQ(e.priority, 32767);
    file_node made;
    made.priority = 32768;
    make_iso_name(ctx, "a", made, true);
    EXPECT_EQ(made.priority, 32768);
}

TEST(IsoNames, RenamingOverwritesLongerName) {
    test_context ctx;
    // Full-length names make the first identifier 24 bytes long, where 8.3 would cut it to
    // "A_RATHER.TXT;1". The second has only 4, so a leftover tail would be plain to see.
    ctx.opts.full_iso9660_filenames = 1;
    file_node e;
    make_iso_name(ctx, "a_rather_long_name.txt", e, false);
    make_iso_name(ctx, "b", e, false);
    EXPECT_EQ(iso_name_of(e), "B.;1");
}

TEST(IsoNames, Level4ConvertsHighBytesBetweenTables) {
    test_context ctx;
    ctx.opts.iso_level = 4;
    ctx.opts.iso_name_limit = 207;
    // The lookups below find the tables by name in this same state, so registration has to come
    // first.
    register_builtin_charsets(ctx.state<charset_state>());
    ctx.state<charset_state>().input = find_charset(ctx.state<charset_state>(), "cp437");
    ctx.state<charset_state>().output = find_charset(ctx.state<charset_state>(), "iso8859-1");
    file_node e;
    // Byte 0x82 is an e with acute accent in cp437, and the same letter is 0xE9 in ISO 8859-1: the
    // byte changes, the letter does not.
    make_iso_name(ctx, "caf\x82", e, false);
    EXPECT_EQ(iso_name_of(e), "caf\xe9");
    // Level 3 turns the same byte into "_".
    ctx.opts.iso_level = 3;
    make_iso_name(ctx, "caf\x82", e, false);
    EXPECT_EQ(iso_name_of(e), "CAF_.;1");
}

TEST(IsoNames, CheckOldNameReportsOnlyDifferences) {
    test_context ctx;
    // Fills in three parts of an ISO 9660 directory record: the flags at byte 25, the identifier
    // length at byte 32 and the identifier from byte 33. Everything else stays zero, including the
    // record length in byte 0. The one-byte length limits `id` to 255 characters.
    auto record = [](const std::string& id, bool dir) {
        std::vector<uint8_t> r(33 + id.size(), 0);
        r[25] = dir ? ISO_FLAG_DIRECTORY : 0;
        r[32] = static_cast<uint8_t>(id.size());
        std::copy(id.begin(), id.end(), r.begin() + 33);
        return r;
    };
    file_node scratch;
    testing::internal::CaptureStderr();
    // The record is a temporary that lives until the call has returned, so the pointer from data()
    // stays valid for the check.
    EXPECT_EQ(check_old_name(ctx, record("README.TXT;1", false).data(), scratch), 0);
    EXPECT_EQ(check_old_name(ctx, record("DOCS", true).data(), scratch), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    testing::internal::CaptureStderr();
    // Lower case is not allowed by the default settings, so the name would come out changed: the
    // result is 1 and both names go to stderr. The length 11 counts the ";1" as well.
    EXPECT_EQ(check_old_name(ctx, record("lower.txt;1", false).data(), scratch), 1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Old session has illegal name 'lower.txt;1' length 11\n"), std::string::npos) << err;
    EXPECT_NE(err.find("New session will use    name 'LOWER.TXT;1'\n"), std::string::npos) << err;
}

}  // namespace
}  // namespace talvane
