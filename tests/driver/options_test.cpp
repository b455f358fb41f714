// Option table structure, parsing into the settings record, the defaults
// file line format and the derived settings.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include <cstring>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "driver/defaults_file.h"
#include "driver/derived_settings.h"
#include "driver/option_table.h"
#include "driver/options.h"
#include "driver/startup.h"
#include "joliet/joliet_switch.h"
#include "../lib/test_context.h"

namespace talvane {
namespace {

// Parses a command line (program name added) into a fresh context.
struct parsed {
    // Holds the settings the parser fills. first_operand is an index into argv and argc counts the
    // program name, so the two are equal when no operand was given.
    test_context ctx;
    int first_operand = 0;
    int argc = 0;
};

// Builds an argv like the one main gets, with the program name at 0, and parses it into p.
void parse_into(parsed& p, const std::vector<const char*>& args) {
    std::vector<std::string> storage{"talvane"};
    for (const char* a : args) storage.emplace_back(a);
    std::vector<char*> argv;
    // The pointers are taken only after storage is complete. Growing the vector could move its
    // strings, and the characters of a short string move with it.
    for (auto& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    // The closing null pointer is not counted, just as in main. The strings live only until this
    // function returns, so whatever the tests read afterwards must be a copy in the settings.
    p.argc = static_cast<int>(storage.size());
    p.first_operand = parse_command_line(p.ctx, p.ctx.opts, p.argc, argv.data());
}

// Lets the tests pass a braced list of arguments; lists built at run time go to the other
// overload.
void parse_into(parsed& p, std::initializer_list<const char*> args) {
    parse_into(p, std::vector<const char*>(args));
}

TEST(OptionTable, ShapeAndShortString) {
    auto table = option_table();
    // The 165 classic records, then the six appended ones.
    ASSERT_EQ(table.size(), 171u);
    ASSERT_EQ(CLASSIC_OPTION_RECORDS, 165u);
    int long_names = 0, two_dash = 0, without_help = 0;
    for (const auto& r : table.first(CLASSIC_OPTION_RECORDS)) {
        long_names += r.long_name != nullptr;
        two_dash += r.two_dashes;
        without_help += r.help == nullptr;
        // A record with a short letter uses that letter as its code, so the short and the long
        // spelling reach the same handling.
        if (r.short_letter) {
            EXPECT_EQ(r.code, r.short_letter);
        }
    }
    // One of the 165 classic records has no long name and is reachable by its letter alone.
    EXPECT_EQ(long_names, 164);
    EXPECT_EQ(two_dash, 15);
    EXPECT_EQ(without_help, 1);  // -i
    // With the first and the last classic record fixed, an option slipped in before or after them
    // is noticed.
    EXPECT_EQ(std::string(table[0].long_name), "nobak");
    EXPECT_EQ(std::string(table[164].long_name), "osx-hfs");
    // Appended: long names, one dash, listed; -efi-boot also as -e.
    const char* appended[] = {"eltorito-platform", "efi-boot", "isohybrid-mbr", "isohybrid-gpt-basdat",
                              "append_partition", "efi-boot-part"};
    // A null entry marks the one appended option that takes no value. It also works as the
    // expected argument name, since EXPECT_STREQ treats two null pointers as equal.
    const char* arguments[] = {"ID", "FILE", "FILE", nullptr, "N TYPE FILE", "N"};
    const char letters[] = {0, 'e', 0, 0, 0, 0};
    for (std::size_t i = 0; i < 6; ++i) {
        const option_record& r = table[CLASSIC_OPTION_RECORDS + i];
        EXPECT_STREQ(r.long_name, appended[i]);
        EXPECT_EQ(r.takes_value, arguments[i] != nullptr);
        EXPECT_EQ(r.short_letter, letters[i]);
        if (r.short_letter) {
            EXPECT_EQ(r.code, r.short_letter);
        }
        EXPECT_STREQ(r.argument_name, arguments[i]);
        EXPECT_NE(r.help, nullptr);
        EXPECT_FALSE(r.two_dashes);
        // The parser itself hands over one value per option. -append_partition, at index 4, needs
        // three, so TYPE and FILE are two further ones taken from the arguments behind it.
        EXPECT_EQ(further_values(r.code), i == 4 ? 2 : 0);
    }
    // A colon marks a letter that takes a value. The leading dash makes GNU getopt return operands
    // in their place and not move them to the end, so parsing can stop at the first one.
    EXPECT_EQ(short_option_string(), "-A:b:B:G:c:C:dDfiJlLm:M:No:p:P:rRs:TUvV:x:zghH:e:");
    auto longs = long_option_list();
    // Of the 170 long names, three repeat an earlier one and are dropped, and the empty end entry
    // is added: 170 - 3 + 1 = 168.
    ASSERT_EQ(longs.size(), 168u);  // 164 + 6 long names, 3 of them listed twice, and the terminator
    EXPECT_EQ(longs.back().name, nullptr);
}

TEST(OptionTable, AppendedNamesKeepClassicAbbreviations) {
    // getopt refuses a prefix that fits several options, so adding isohybrid-mbr would have broken
    // "-iso" for iso-level. Such a prefix is spelled out before the parser sees it, with its
    // dashes and any "=value" kept as given.
    struct {
        const char* argument;
        const char* spelled;   // nullptr: left to the parser as it is
    } cases[] = {
        {"-is", "-iso-level"},          // a prefix of iso-level and isohybrid-mbr
        {"-iso", "-iso-level"},
        {"--iso=4", "--iso-level=4"},
        {"-iso-", nullptr},             // iso-level only: the parser finds it
        {"-isoh", "-isohybrid-mbr"},    // isohybrid-mbr among the first appended names, and a later one
        {"-isohybrid", "-isohybrid-mbr"},
        {"--isohybrid=x.bin", "--isohybrid-mbr=x.bin"},
        {"-isohybrid-g", nullptr},      // isohybrid-gpt-basdat only
        {"-iso-level", nullptr},        // full names
        {"-isohybrid-mbr", nullptr},
        {"-isohybrid-gpt-basdat", nullptr},
        {"-efi", "-efi-boot"},          // efi-boot before efi-boot-part
        {"-efi-boot", nullptr},
        {"-efi-boot-", nullptr},        // efi-boot-part only
        {"-ap", nullptr},               // appid and apple: ambiguous before append_partition came
        {"-appe", nullptr},             // append_partition only
        {"-e", nullptr},                // a short option of its own
        {"-eltorito-", nullptr},        // ambiguous among classic names already
        {"-el", nullptr},
        {"-i", nullptr},                // prefix of several classic names
        {"-", nullptr},
        {"--", nullptr},
        {"file", nullptr},
        {"-=x", nullptr},
    };
    for (const auto& c : cases) {
        std::optional<std::string> got = keep_classic_abbreviation(c.argument);
        if (c.spelled) {
            // Among names that are all appended the earliest wins, so "-isoh" becomes
            // isohybrid-mbr and "-efi" becomes efi-boot.
            EXPECT_EQ(got, std::optional<std::string>(c.spelled)) << c.argument;
        } else {
            // No value means the argument goes on unchanged. That covers full names, prefixes with
            // one match, those that were ambiguous among the classic names, and plain operands.
            EXPECT_FALSE(got.has_value()) << c.argument << " -> " << got.value_or("");
        }
    }
}

TEST(Parsing, AppendedBootOptions) {
    parsed p;
    parse_into(p, {"-b", "isolinux.bin", "-no-emul-boot", "-efi-boot", "efi.img", "-boot-load-size", "9",
                   "-b", "second.bin", "-eltorito-platform", "0x42", "-eltorito-alt-boot", "-eltorito-platform",
                   "mac", "-b", "mac.img", "-isohybrid-mbr", "mbr.bin", "-iso", "2"});
    // The entries come out in command line order. -b and -efi-boot start a new one when the open
    // entry already has its image, and the options between them apply to the open entry.
    const auto& e = p.ctx.opts.boot_entries;
    ASSERT_EQ(e.size(), 4u);
    EXPECT_EQ(e[0].boot_image, "isolinux.bin");
    EXPECT_EQ(e[0].platform_id, 0);
    EXPECT_FALSE(e[0].efi_boot);
    EXPECT_EQ(e[1].boot_image, "efi.img");   // -efi-boot starts an entry and keeps it open
    EXPECT_EQ(e[1].platform_id, 0xEF);
    // -no-emul-boot was given only for the entry before, so -efi-boot must have set this by
    // itself.
    EXPECT_TRUE(e[1].no_emulation);
    EXPECT_TRUE(e[1].efi_boot);
    EXPECT_EQ(e[1].load_size, 9u);
    EXPECT_EQ(e[2].boot_image, "second.bin");   // -b after -efi-boot starts the next entry
    EXPECT_EQ(e[2].platform_id, 0x42);
    // Nothing carries over from one entry to the next, neither the EFI platform nor the emulation
    // mode.
    EXPECT_FALSE(e[2].no_emulation);
    EXPECT_EQ(e[3].boot_image, "mac.img");
    // After -eltorito-alt-boot the platform option comes first and opens the entry, and the -b
    // behind it fills that same entry. The name "mac" is turned into the number 2.
    EXPECT_EQ(e[3].platform_id, 2);
    EXPECT_TRUE(p.ctx.opts.eltorito_sections);
    EXPECT_TRUE(p.ctx.opts.sorting);   // three -b, one -efi-boot
    EXPECT_EQ(p.ctx.opts.isohybrid_mbr, "mbr.bin");
    EXPECT_TRUE(p.ctx.opts.isohybrid_mbr_given);
    EXPECT_EQ(p.ctx.opts.iso_level, 2);   // -iso still abbreviates -iso-level

    parsed g;   // after a group of short options, the next argument is spelled out again
    parse_into(g, {"-Rv", "-iso", "3", "-Jv", "--iso=2"});
    EXPECT_EQ(g.ctx.opts.iso_level, 2);
    EXPECT_EQ(g.ctx.opts.rock_ridge, 1);
    EXPECT_EQ(g.ctx.opts.joliet, 1);
    // Verbosity starts at 1 and each v inside a group adds one: 1 + 1 + 1 = 3.
    EXPECT_EQ(g.ctx.opts.verbose, 3);

    parsed q;
    parse_into(q, {"-b", "a.bin", "-eltorito-alt-boot", "-b", "b.bin"});
    // Two entries alone do not switch sections on. It took the appended options of the first
    // command line to do that.
    EXPECT_FALSE(q.ctx.opts.eltorito_sections);   // classic options alone: the classic catalog
    EXPECT_FALSE(q.ctx.opts.isohybrid_mbr_given);
}

TEST(Parsing, PartitionOptions) {
    parsed p;
    parse_into(p, {"-b", "isolinux.bin", "-e", "efi.img", "-append_partition", "2", "0xef", "esp.img",
                   "-append_partition=3", "0FC63DAF-8483-4772-8E79-3D69D8477DE4", "root.img", "-efi-boot-part", "2",
                   "-no-boot", "-isohybrid-mbr", "mbr.bin", "-isohybrid-gpt-basdat", "-efi", "again.img", "-isoh",
                   "mbr2.bin", "-R", "src"});
    const settings& o = p.ctx.opts;
    // The four come from -b, -e, -efi-boot-part and -efi, in that order.
    ASSERT_EQ(o.boot_entries.size(), 4u);
    EXPECT_EQ(o.boot_entries[1].boot_image, "efi.img");   // -e is -efi-boot
    EXPECT_EQ(o.boot_entries[1].platform_id, 0xEF);
    EXPECT_TRUE(o.boot_entries[1].efi_boot);
    // Zero means that no partition stands behind the entry and its image is a file.
    EXPECT_EQ(o.boot_entries[1].efi_partition, 0);
    // This entry takes its content from appended partition 2, so it has a partition number in
    // place of an image name.
    EXPECT_EQ(o.boot_entries[2].boot_image, "");
    EXPECT_EQ(o.boot_entries[2].efi_partition, 2);
    EXPECT_EQ(o.boot_entries[2].platform_id, 0xEF);
    EXPECT_TRUE(o.boot_entries[2].no_emulation);
    EXPECT_TRUE(o.boot_entries[2].not_bootable);   // the entry stays open for the boot options
    EXPECT_EQ(o.boot_entries[3].boot_image, "again.img");   // -efi still abbreviates -efi-boot
    EXPECT_TRUE(o.sorting);   // -b and two -efi-boot
    {
        parsed q;   // -efi-boot-part names no file of the tree
        parse_into(q, {"-append_partition", "2", "0xef", "esp.img", "-efi-boot-part", "2", "src"});
        EXPECT_FALSE(q.ctx.opts.sorting);
        // El Torito is on even though no boot image was named, since the boot entry points at the
        // partition.
        EXPECT_TRUE(q.ctx.opts.eltorito);
    }
    ASSERT_EQ(o.appended_partitions.size(), 2u);
    EXPECT_EQ(o.appended_partitions[0].number, 2);
    // A number as TYPE is the MBR type itself, and no GPT type counts as given.
    EXPECT_EQ(o.appended_partitions[0].mbr_type, 0xEF);
    EXPECT_FALSE(o.appended_partitions[0].gpt_type_given);
    EXPECT_EQ(o.appended_partitions[0].path, "esp.img");
    EXPECT_EQ(o.appended_partitions[1].number, 3);
    // Here TYPE was a GUID. An MBR type is a single byte, so the parser sets 0x83 beside the GUID
    // it keeps.
    EXPECT_EQ(o.appended_partitions[1].mbr_type, 0x83);
    EXPECT_TRUE(o.appended_partitions[1].gpt_type_given);
    EXPECT_EQ(o.appended_partitions[1].path, "root.img");
    EXPECT_EQ(o.isohybrid_gpt_basdat, 1);
    // A later -isohybrid-mbr replaces the earlier file; the two are not collected.
    EXPECT_EQ(o.isohybrid_mbr, "mbr2.bin");   // -isoh still abbreviates -isohybrid-mbr
    EXPECT_EQ(o.rock_ridge, 1);
    // Had the further values of -append_partition not been skipped, parsing would have stopped at
    // "0xef" and taken it for the first operand.
    EXPECT_EQ(p.first_operand, p.argc - 1);   // "src", after the values the parser skipped
}

TEST(OptionTable, AliasRecordsShareCodes) {
    // Records with the same long name must return the same code, or the
    // parser would call unique prefixes of them ambiguous.
    auto table = option_table();
    // Compares the whole table with itself, classic and appended records alike, and by the text of
    // the name, since equal names need not share a pointer.
    for (const auto& a : table)
        for (const auto& b : table)
            if (a.long_name && b.long_name && std::strcmp(a.long_name, b.long_name) == 0) {
                EXPECT_EQ(a.code, b.code) << a.long_name;
            }
}

TEST(OptionTable, HelpLineLayout) {
    const option_record plain{"udf", false, OPT_UDF, 0, nullptr, "Text", false};
    // The help text starts in column 30 when the option fits before it: "  -udf" takes 6
    // characters, and 24 spaces fill up the rest.
    EXPECT_EQ(help_line(plain), "  -udf" + std::string(24, ' ') + "Text\n");
    const option_record both{"appid", true, 'A', 'A', "ID", "Text", false};
    // The short spelling comes first and the argument name is printed after both, which makes 18
    // characters and leaves 12 spaces.
    EXPECT_EQ(help_line(both), "  -A ID, -appid ID" + std::string(12, ' ') + "Text\n");
    // 29 characters still fit; 30 break the line.
    const option_record exactly29{"sparc-boot", true, 'B', 'B', "FILES", "T", false};
    EXPECT_EQ(help_line(exactly29), "  -B FILES, -sparc-boot FILES T\n");
    const option_record thirty{"sparc-boot", true, 'B', 'B', "FILESX", "T", false};
    // The argument name appears twice, so one more letter in it adds two characters and takes the
    // option part from 29 to 31. The help text then moves to a line of its own, still at column
    // 30.
    EXPECT_EQ(help_line(thirty), "  -B FILESX, -sparc-boot FILESX\n" + std::string(30, ' ') + "T\n");
    const option_record dashes{"cap", false, OPT_CAP, 0, nullptr, "T", true};
    // The second dash counts towards the width: 7 characters and 23 spaces.
    EXPECT_EQ(help_line(dashes), "  --cap" + std::string(23, ' ') + "T\n");
}

// Each row names a settings field through a pointer to member, so one loop can check them all. The
// order of arguments matters: "-v -quiet" ends at 0, but "-quiet -verbose" counts up again from 0
// to 1.
TEST(Parsing, AliasesSetTheSameSwitch) {
    // Values, and switches: a switch given twice is on, as once.
    struct { std::initializer_list<const char*> args; int settings::*field; int value; } cases[] = {
        {{"-vvv"}, &settings::verbose, 4},
        {{"-v", "-quiet"}, &settings::verbose, 0},
        {{"-quiet", "-verbose"}, &settings::verbose, 1},
        {{"-joliet-long"}, &settings::joliet_name_limit, 103},
        {{"-debug", "-debug"}, &settings::debug, 2},
        {{"-no-pad"}, &settings::pad, 0},
        {{"-no-pad", "-pad"}, &settings::pad, 1},
        {{"-no-split-symlink-components"}, &settings::split_symlink_components, 0},
        {{"-jigdo-min-file-size", "4096"}, &settings::jigdo_min_file_size, 4096},
    };
    // Every row gets a fresh context, so a switch set by one row cannot make the next one pass.
    for (const auto& c : cases) {
        parsed p;
        parse_into(p, c.args);
        EXPECT_EQ(p.ctx.opts.*(c.field), c.value) << *c.args.begin();
    }
    // Several rows check a side effect and not the named option itself: -dvd-video turns UDF on,
    // -b turns sorting on, and -table-name turns the translation table on. The -XA row is the
    // opposite case, since unlike -xa it must leave rationalize off.
    struct { std::initializer_list<const char*> args; bool settings::*field; bool value; } switches[] = {
        {{"-nobak"}, &settings::no_backup_files, true},
        {{"-no-bak"}, &settings::no_backup_files, true},
        {{"--no-bak", "-nobak"}, &settings::no_backup_files, true},
        {{"-L"}, &settings::allow_leading_dots, true},
        {{"-ldots"}, &settings::allow_leading_dots, true},
        {{"-allow-leading-dots"}, &settings::allow_leading_dots, true},
        {{"-allow-lea"}, &settings::allow_leading_dots, true},  // unique prefix of two records
        {{"-L", "-ldots", "--allow-leading-dots"}, &settings::iso_violation, true},
        {{"-R"}, &settings::rock_ridge, true},
        {{"-rock"}, &settings::rock_ridge, true},
        {{"-r"}, &settings::rationalize, true},
        {{"-xa"}, &settings::rationalize, true},
        {{"-XA"}, &settings::rationalize, false},
        {{"-allow-limited-size"}, &settings::udf, true},
        {{"-dvd-video"}, &settings::udf, true},
        {{"-table-name", "X.TBL"}, &settings::translation_table, true},
        {{"-input-hfs-charset", "cp10000"}, &settings::mac_name, true},
        {{"-root-info", "f"}, &settings::icon_position, true},
        {{"-boot-hfs-file", "f"}, &settings::hfs_part, true},
        {{"-b", "boot.img"}, &settings::sorting, true},
        {{"-U"}, &settings::iso_violation, true},
    };
    for (const auto& c : switches) {
        parsed p;
        parse_into(p, c.args);
        EXPECT_EQ(p.ctx.opts.*(c.field), c.value) << *c.args.begin();
    }
}

// A value may follow as the next argument, after "=", or attached to a short letter. When an
// option is repeated the last value wins, so "-volid V1 -V V2" leaves V2.
TEST(Parsing, ValuesDashStylesAndPrefixes) {
    // Two rows store something other than what was typed: the jigdo compression name is put into
    // lower case, and -check-session sends the output to /dev/null.
    struct { std::initializer_list<const char*> args; std::string settings::*field; const char* value; } cases[] = {
        {{"-P", "pub"}, &settings::publisher, "pub"},
        {{"-publisher", "pub"}, &settings::publisher, "pub"},
        {{"--publisher=pub"}, &settings::publisher, "pub"},
        {{"-publ", "pub"}, &settings::publisher, "pub"},
        {{"-appid=x y"}, &settings::application_id, "x y"},
        {{"-Aid"}, &settings::application_id, "id"},  // no long option matches: short -A with its value attached
        {{"-volid", "V1", "-V", "V2"}, &settings::volume_id, "V2"},
        {{"-o", "-"}, &settings::output, "-"},
        {{"-dev", "old.iso"}, &settings::previous_session, "old.iso"},
        {{"-prev-session", "old.iso"}, &settings::previous_session, "old.iso"},
        {{"-check-session", "old.iso"}, &settings::output, "/dev/null"},
        {{"-jcharset", "cp850"}, &settings::input_charset, "cp850"},
        {{"-jigdo-template-compress", "BZip2"}, &settings::jigdo_compress, "bzip2"},
        {{"-map", "m"}, &settings::hfs_map_file, "m"},
        {{"-H", "m"}, &settings::hfs_map_file, "m"},
    };
    for (const auto& c : cases) {
        parsed p;
        parse_into(p, c.args);
        EXPECT_EQ(p.ctx.opts.*(c.field), c.value) << *c.args.begin();
    }
}

TEST(Parsing, NumbersInBaseNotation) {
    parsed p;
    // The owner numbers follow their prefix, so 0x10 is 16 and 010 is 8. The modes are octal with
    // or without a prefix, so plain 644 is 0644.
    parse_into(p, {"-uid", "0x10", "-gid", "010", "-file-mode", "644", "-dir-mode", "7777", "-new-dir-mode", "0"});
    EXPECT_EQ(p.ctx.opts.uid_value, 16u);
    EXPECT_EQ(p.ctx.opts.gid_value, 8u);
    EXPECT_EQ(p.ctx.opts.file_mode, 0644u);
    EXPECT_EQ(p.ctx.opts.dir_mode, 07777u);
    // Zero is a valid mode and has to arrive as given.
    EXPECT_EQ(p.ctx.opts.new_dir_mode, 0u);
    // Giving a value is enough to switch on its use; no separate -r is needed.
    EXPECT_TRUE(p.ctx.opts.rationalize_uid && p.ctx.opts.rationalize_gid);
    EXPECT_TRUE(p.ctx.opts.rationalize_file_mode && p.ctx.opts.rationalize_dir_mode);
    // Owners and modes are stored in Rock Ridge entries, so asking for them brings Rock Ridge
    // along.
    EXPECT_TRUE(p.ctx.opts.rock_ridge);

    // The whole text has to be a number: "12a", an empty string and the digit 8 in base 8 give no
    // value, while a leading space is accepted. Base 0 goes by the prefix, so "017" is 15. Twenty
    // nines do not fit a long long and are refused, not cut to its limit.
    struct { const char* text; int base; std::optional<long long> value; } numbers[] = {
        {"12", 0, 12}, {"0x1f", 0, 31}, {"017", 0, 15}, {"", 0, std::nullopt}, {"12a", 0, std::nullopt},
        {"8", 8, std::nullopt}, {"777", 8, 0777}, {" 5", 0, 5}, {"99999999999999999999", 0, std::nullopt},
    };
    for (const auto& n : numbers) EXPECT_EQ(parse_whole_number(n.text, n.base), n.value) << n.text;
}

TEST(Parsing, StopsAtTheFirstOperand) {
    parsed p;
    parse_into(p, {"-R", "dir", "-J", "other"});
    // Index 2 is "dir", after the program name and -R. Parsing ends there, so the -J behind it is
    // left unread.
    EXPECT_EQ(p.first_operand, 2);
    EXPECT_EQ(p.ctx.opts.joliet, 0);
    parsed q;
    parse_into(q, {"-R", "--", "-J"});
    // The "--" is consumed and the index points behind it, which makes "-J" an operand here.
    EXPECT_EQ(q.first_operand, 3);
    EXPECT_EQ(q.ctx.opts.joliet, 0);
    parsed r;
    parse_into(r, {"-R"});
    EXPECT_EQ(r.first_operand, r.argc);
    parsed s;
    parse_into(s, {"-", "x"});  // a lone dash is an operand
    EXPECT_EQ(s.first_operand, 1);
}

// Covers three options that each loosen several file name rules at once and differ in the name
// limit they leave: 207, 31 and 37.
TEST(Parsing, IsoLevelFourAndUntranslated) {
    parsed p;
    parse_into(p, {"-iso-level", "4"});
    const settings& o = p.ctx.opts;
    EXPECT_EQ(o.iso_level, 4);
    EXPECT_EQ(o.iso_name_limit, 207);
    EXPECT_EQ(o.relocation_depth, 32767);
    EXPECT_TRUE(o.full_iso9660_filenames && o.omit_version_number && o.allow_lowercase && o.allow_multidot &&
                o.omit_period && o.allow_leading_dots && o.relaxed_filenames);
    // The same rules are relaxed as with -U, but level 4 allows them, so the result does not count
    // as a violation.
    EXPECT_FALSE(o.iso_violation);

    parsed u;
    parse_into(u, {"-U"});
    const settings& q = u.ctx.opts;
    EXPECT_TRUE(q.full_iso9660_filenames && q.omit_period && q.omit_version_number && q.allow_leading_dots &&
                q.relaxed_filenames && q.allow_lowercase && q.allow_multidot);
    EXPECT_EQ(q.iso_name_limit, 31);

    parsed m;
    parse_into(m, {"-max-iso9660-filenames"});
    EXPECT_EQ(m.ctx.opts.iso_name_limit, 37);
    EXPECT_TRUE(m.ctx.opts.omit_version_number && m.ctx.opts.full_iso9660_filenames);
}

TEST(Parsing, BootEntries) {
    parsed p;
    parse_into(p, {"-no-emul-boot", "-b", "a.img", "-boot-load-size", "4", "-boot-info-table",
                   "-eltorito-alt-boot", "-b", "b.img", "-hard-disk-boot", "-boot-load-seg", "0x7c0",
                   "-eltorito-alt-boot", "-eltorito-alt-boot", "-no-boot", "-c", "cat"});
    // -no-emul-boot stands before the first -b and opens the entry that a.img then fills. The two
    // -eltorito-alt-boot in a row do not leave an empty entry between them, so there are three and
    // not four.
    const auto& e = p.ctx.opts.boot_entries;
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0].boot_image, "a.img");
    // The hard disk option given later for b.img must not reach back into this entry.
    EXPECT_TRUE(e[0].no_emulation && e[0].boot_info_table && !e[0].hard_disk);
    EXPECT_EQ(e[0].load_size, 4u);
    EXPECT_EQ(e[1].boot_image, "b.img");
    EXPECT_TRUE(e[1].hard_disk && !e[1].no_emulation);
    // The segment is read by its prefix, so 0x7c0 is hexadecimal.
    EXPECT_EQ(e[1].load_segment, 0x7c0u);
    EXPECT_EQ(e[2].boot_image, "");
    // An entry needs no image when it is marked as not bootable; -no-boot alone opened it.
    EXPECT_TRUE(e[2].not_bootable);
    EXPECT_EQ(p.ctx.opts.boot_catalog, "cat");
    EXPECT_GT(p.ctx.opts.eltorito, 0);
}

// Each format sets its bits in one mask and several options add up: 0x2 for --cap and 0x800 for
// --sfm give 0x802. Some spellings share a bit, and -cluster-size asks for the same two bits as
// --exchange.
TEST(Parsing, AppleFormats) {
    struct { std::initializer_list<const char*> args; uint32_t bits; } cases[] = {
        {{"--cap"}, 0x2}, {{"-netatalk"}, 0x4}, {{"--double"}, 0x8}, {{"--ethershare"}, 0x10},
        {{"--ushare"}, 0x10}, {{"--exchange"}, 0x60}, {{"-cluster-size", "1024"}, 0x60}, {{"--sgi"}, 0x80},
        {{"--xinet"}, 0x80}, {{"--macbin"}, 0x100}, {{"--single"}, 0x200}, {{"--dave"}, 0x400},
        {{"--sfm"}, 0x800}, {{"--osx-double"}, 0x1000}, {{"--cap", "--sfm"}, 0x802},
    };
    for (const auto& c : cases) {
        parsed p;
        parse_into(p, c.args);
        EXPECT_EQ(p.ctx.opts.apple_formats, c.bits) << *c.args.begin();
    }
}

// Keys match in either case, and blanks around the key and after the first "=" are dropped. The
// value keeps its trailing blanks and any later "=", and loses only the line end.
TEST(DefaultsFile, LineFormat) {
    struct { const char* line; std::string settings::*field; const char* value; } cases[] = {
        {"  volI = MY DISC\n", &settings::volume_id, "MY DISC"},
        {"PUBL=\n", &settings::publisher, ""},
        {"\tprep\t=\tme  \r\n", &settings::preparer, "me  "},
        {"APPI=a=b", &settings::application_id, "a=b"},
        {"hfs_type=ABCD\n", &settings::hfs_type, "ABCD"},
        {"HFS_CREATOR = xy\n", &settings::hfs_creator, "xy"},
        {"COPY=c\n", &settings::copyright_file, "c"},
        {"BIBL=b\n", &settings::biblio_file, "b"},
        {"ABST=a\n", &settings::abstract_file, "a"},
        {"VOLS=s\n", &settings::volume_set_id, "s"},
        {"SYSI=LINUX\n", &settings::system_id, "LINUX"},
        {"# SYSI=LINUX\n", &settings::system_id, "DOS"},
        {"\r", &settings::system_id, "DOS"},
        {"SYSI LINUX\n", &settings::system_id, "DOS"},
    };
    for (const auto& c : cases) {
        // A fresh record for each row: the last three lines set nothing, so the built-in "DOS" has
        // to survive a comment, a lone carriage return and a line without "=".
        settings o;
        apply_defaults_line(o, c.line, "rc", 1);
        EXPECT_EQ(o.*(c.field), c.value) << c.line;
    }
}

TEST(DerivedSettings, LimitsAndSwitches) {
    {
        parsed p;
        parse_into(p, {"-iso-level", "4", "-R", "-quiet"});
        derive_settings(p.ctx.opts);
        // Rock Ridge takes 14 from the 207 that level 4 allows. With the 33 fixed bytes, 193
        // characters leave 28 of the 254 bytes an even record length can reach, just the size of a
        // CE entry.
        EXPECT_EQ(p.ctx.opts.iso_name_limit, 193);
        EXPECT_EQ(p.ctx.opts.stream_file_name, "STREAM.IMG;1");
    }
    {
        parsed p;   // the XA record shares the record with the identifier
        parse_into(p, {"-iso-level", "4", "-R", "-XA", "-quiet"});
        derive_settings(p.ctx.opts);
        // Another 14 bytes go to the XA record, the size cd_xa::SIZE has: 193 - 14 = 179.
        EXPECT_EQ(p.ctx.opts.iso_name_limit, 179);
    }
    {
        parsed p;
        parse_into(p, {"-dvd-video", "-J", "-quiet"});
        derive_settings(p.ctx.opts);
        // The -J is dropped beside -dvd-video, and the name limit becomes the 255 of a tree
        // without Joliet. A hide pattern changes both, as a row further down shows.
        EXPECT_EQ(p.ctx.opts.joliet, 0);
        EXPECT_EQ(p.ctx.opts.joliet_name_limit, 255);
    }
    {
        parsed p;
        parse_into(p, {"-stream-file-name", "DATA.BIN;1", "-quiet"});
        derive_settings(p.ctx.opts);
        // Naming the stream file raises the level to 4 although no -iso-level was given.
        EXPECT_EQ(p.ctx.opts.iso_level, 4);
        EXPECT_EQ(p.ctx.opts.stream_file_name, "DATA.BIN;1");
    }
    {
        parsed p;
        parse_into(p, {"-r"});
        derive_settings(p.ctx.opts);
        EXPECT_TRUE(p.ctx.opts.rationalize_uid && p.ctx.opts.rationalize_gid && p.ctx.opts.rationalize_file_mode &&
                    p.ctx.opts.rationalize_dir_mode);
    }
    {
        parsed p;
        parse_into(p, {"-hfs-creator", "ABCD", "-quiet", "--exchange"});
        derive_settings(p.ctx.opts);
        // A creator code only means something on an HFS volume, so -hfs-creator switches HFS on,
        // and Apple processing with it.
        EXPECT_EQ(p.ctx.opts.hfs, 1);
        EXPECT_TRUE(p.ctx.opts.apple_processing);
        EXPECT_EQ(p.ctx.opts.cluster_size, 512);
    }
    {
        parsed p;
        parse_into(p, {"-probe", "-quiet"});
        derive_settings(p.ctx.opts);
        // Probing tries every format, so all 32 bits are set whatever the options named.
        EXPECT_EQ(p.ctx.opts.apple_formats, 0xffffffffu);
    }
    // Switches that scanning or reading would otherwise flip are decided
    // with the settings, by derive_settings alone: -dvd-video orders data by
    // weight from the start; a merged previous session keeps its resource
    // forks as forks, Apple processing staying as the options ask; Joliet
    // hide patterns ask for Joliet (with the Joliet name limit, also beside
    // UDF); -r rationalizes.
    struct switch_row {
        // The arguments come first and the state expected after derive_settings follows.
        // joliet_limit is checked twice, once as stored and once as the later steps get it.
        std::vector<const char*> args;
        int sorting;
        bool forks;
        bool apple;
        int joliet;
        int joliet_limit;
        bool rationalized;
    };
    // The -M row separates two settings that go together in the HFS and Apple rows: forks are kept
    // while Apple processing stays off. In the last -dvd-video row the hide pattern brings Joliet
    // back with limit 64, where -udf alone leaves 255.
    const std::vector<switch_row> switches = {
        {{"-quiet"}, 0, false, false, 0, 64, false},
        {{"-quiet", "-dvd-video"}, 1, false, false, 0, 255, false},
        {{"-quiet", "-dvd-video", "-sort", "weights"}, 1, false, false, 0, 255, false},
        {{"-quiet", "-M", "old.iso", "-C", "0,100"}, 0, true, false, 0, 64, false},
        {{"-quiet", "-hfs"}, 0, true, true, 0, 64, false},
        {{"-quiet", "-apple", "-R"}, 0, true, true, 0, 64, false},
        {{"-quiet", "-hfs-type", "ABCD"}, 0, true, true, 0, 64, false},
        {{"-quiet", "-hide-joliet", "a*"}, 0, false, false, 1, 64, false},
        {{"-quiet", "-udf", "-hide-joliet", "a*"}, 0, false, false, 1, 64, false},
        {{"-quiet", "-dvd-video", "-J", "-hide-joliet", "a*"}, 1, false, false, 1, 64, false},
        {{"-quiet", "-joliet-long", "-hide-joliet", "a*"}, 0, false, false, 1, 103, false},
        {{"-quiet", "-udf"}, 0, false, false, 0, 255, false},
        {{"-quiet", "-r"}, 0, false, false, 0, 64, true},
        {{"-quiet", "-R"}, 0, false, false, 0, 64, false},
    };
    for (const switch_row& r : switches) {
        parsed p;
        parse_into(p, r.args);
        derive_settings(p.ctx.opts);
        const settings& o = p.ctx.opts;
        // The rows all start with -quiet, so a failure is labelled with the last argument, which
        // differs more often.
        EXPECT_EQ(o.sorting, r.sorting) << r.args.back();
        EXPECT_EQ(o.resource_fork_entries, r.forks) << r.args.back();
        EXPECT_EQ(o.apple_processing, r.apple) << r.args.back();
        EXPECT_EQ(o.joliet, r.joliet) << r.args.back();
        EXPECT_EQ(o.joliet_name_limit, r.joliet_limit) << r.args.back();
        // The four flags are checked as one. A row that expects false only asks that they are not
        // all on.
        EXPECT_EQ(o.rationalize_uid && o.rationalize_gid && o.rationalize_file_mode && o.rationalize_dir_mode,
                  r.rationalized)
            << r.args.back();
        // The later steps read the settings as they are.
        EXPECT_EQ(joliet_tree_on(p.ctx), r.joliet != 0) << r.args.back();
        EXPECT_EQ(joliet_name_limit(p.ctx), r.joliet_limit) << r.args.back();
    }
}

// A -hide-joliet-list file is read after the settings are fixed: the
// patterns it brings switch the Joliet tree on in the Joliet state, with the
// Joliet name limit; an empty list brings none.
TEST(DerivedSettings, JolietForHideListFile) {
    // `more` holds options added behind the list option, `tree` whether Joliet ends up on, and
    // `limit` the name limit that goes with it.
    struct row {
        const char* list_text;
        std::vector<const char*> more;
        bool tree;
        int limit;
    };
    // A blank line counts as a pattern, so "\n" switches the tree on while an empty file does not.
    // Once the tree is on, its own limit replaces the 255 of -udf, either 64 or the 103 of
    // -joliet-long.
    const std::vector<row> rows = {
        {"", {}, false, 64},
        {"", {"-udf"}, false, 255},
        {"secret\n", {}, true, 64},
        {"secret\n", {"-udf"}, true, 64},
        {"\n", {"-udf"}, true, 64},
        {"secret\n", {"-joliet-long"}, true, 103},
    };
    for (const row& r : rows) {
        // mkstemp fills in the X letters in place, and the same array then serves as the argument
        // of the list option.
        char path[] = "/tmp/talvane-hide-list-XXXXXX";
        const int fd = ::mkstemp(path);
        ASSERT_GE(fd, 0);
        const std::string text = r.list_text;
        ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(fd);
        std::vector<const char*> args{"-quiet", "-hide-joliet-list", path};
        args.insert(args.end(), r.more.begin(), r.more.end());
        parsed p;
        parse_into(p, args);
        derive_settings(p.ctx.opts);
        // This has to come after derive_settings, which knows only the options. The list file must
        // still exist here, so it is removed only after the checks.
        ASSERT_TRUE(switch_on_joliet_for_hide_list(p.ctx).ok());
        EXPECT_EQ(joliet_tree_on(p.ctx), r.tree) << r.list_text << r.more.size();
        EXPECT_EQ(joliet_name_limit(p.ctx), r.limit) << r.list_text << r.more.size();
        ::unlink(path);
    }
}

// The rows fit one rule: the first place where the former name occurs must also be the end of the
// string. A directory or letters before it do not matter, but the doubled name is refused because
// its first occurrence has more text behind it.
TEST(Startup, FormerName) {
    struct { const char* name; bool former; } cases[] = {
        {"wendal", true}, {"/usr/bin/wendal", true}, {"xwendal", true}, {"wendal2", false},
        {"wendalwendal", false}, {"talvane", false}, {"/opt/wendal/bin/talvane", false}, {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_former_name(c.name), c.former) << c.name;
}

}  // namespace
}  // namespace talvane
