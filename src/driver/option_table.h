// The option table: one record per command-line option, in the order of the
// -help listing.  The same table yields the short-option string and the
// long-option list handed to getopt_long_only, and the -help text.
#pragma once

#include <getopt.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace talvane {

// Values the parser returns.  Options with a one-letter form return the
// letter; the others return one of these.  Aliases share a value.
enum option_code : int {
    OPT_NOBAK = 1000,
    OPT_ABSTRACT,
    OPT_BIBLIO,
    OPT_CACHE_INODES,
    OPT_NO_CACHE_INODES,
    OPT_CHECK_OLDNAMES,
    OPT_CHECK_SESSION,
    OPT_COPYRIGHT,
    OPT_DEBUG,
    OPT_ELTORITO_ALT_BOOT,
    OPT_SUNX86_BOOT,
    OPT_SPARC_LABEL,
    OPT_SUNX86_LABEL,
    OPT_DIR_MODE,
    OPT_FILE_MODE,
    OPT_GID,
    OPT_GRAFT_POINTS,
    OPT_ROOT,
    OPT_OLD_ROOT,
    OPT_HELP,
    OPT_HIDE,
    OPT_HIDE_LIST,
    OPT_HIDDEN,
    OPT_HIDDEN_LIST,
    OPT_HIDE_JOLIET,
    OPT_HIDE_JOLIET_LIST,
    OPT_HIDE_JOLIET_TRANS_TBL,
    OPT_HIDE_RR_MOVED,
    OPT_GUI,
    OPT_INPUT_CHARSET,
    OPT_OUTPUT_CHARSET,
    OPT_ISO_LEVEL,
    OPT_JOLIET_LONG,
    OPT_JCHARSET,
    OPT_MAX_ISO9660_FILENAMES,
    OPT_ALLOW_LIMITED_SIZE,
    OPT_LOG_FILE,
    OPT_EXCLUDE_LIST,
    OPT_PAD,
    OPT_NO_PAD,
    OPT_NEW_DIR_MODE,
    OPT_FORCE_RR,
    OPT_NO_RR,
    OPT_NO_SPLIT_SYMLINK_COMPONENTS,
    OPT_NO_SPLIT_SYMLINK_FIELDS,
    OPT_PATH_LIST,
    OPT_PRINT_SIZE,
    OPT_QUIET,
    OPT_ALPHA_BOOT,
    OPT_HPPA_CMDLINE,
    OPT_HPPA_KERNEL_32,
    OPT_HPPA_KERNEL_64,
    OPT_HPPA_BOOTLOADER,
    OPT_HPPA_RAMDISK,
    OPT_MIPS_BOOT,
    OPT_MIPSEL_BOOT,
    OPT_JIGDO_JIGDO,
    OPT_JIGDO_TEMPLATE,
    OPT_JIGDO_MIN_FILE_SIZE,
    OPT_JIGDO_FORCE_MD5,
    OPT_JIGDO_EXCLUDE,
    OPT_JIGDO_MAP,
    OPT_MD5_LIST,
    OPT_JIGDO_TEMPLATE_COMPRESS,
    OPT_SORT,
    OPT_SPLIT_OUTPUT,
    OPT_STREAM_FILE_NAME,
    OPT_STREAM_MEDIA_SIZE,
    OPT_SYSID,
    OPT_TABLE_NAME,
    OPT_UCS_LEVEL,
    OPT_UDF,
    OPT_DVD_VIDEO,
    OPT_UID,
    OPT_RELAXED_FILENAMES,
    OPT_NO_ISO_TRANSLATE,
    OPT_ALLOW_LOWERCASE,
    OPT_ALLOW_MULTIDOT,
    OPT_USE_FILEVERSION,
    OPT_VERSION,
    OPT_VOLSET,
    OPT_VOLSET_SIZE,
    OPT_VOLSET_SEQNO,
    OPT_HARD_DISK_BOOT,
    OPT_NO_EMUL_BOOT,
    OPT_NO_BOOT,
    OPT_BOOT_LOAD_SEG,
    OPT_BOOT_LOAD_SIZE,
    OPT_BOOT_INFO_TABLE,
    OPT_XA,
    OPT_XA_RATIONALIZED,
    OPT_HFS_TYPE,
    OPT_HFS_CREATOR,
    OPT_MAGIC,
    OPT_PROBE,
    OPT_MAC_NAME,
    OPT_NO_MAC_FILES,
    OPT_BOOT_HFS_FILE,
    OPT_PART,
    OPT_CLUSTER_SIZE,
    OPT_AUTO,
    OPT_NO_DESKTOP,
    OPT_HIDE_HFS,
    OPT_HIDE_HFS_LIST,
    OPT_HFS_VOLID,
    OPT_ICON_POSITION,
    OPT_ROOT_INFO,
    OPT_INPUT_HFS_CHARSET,
    OPT_OUTPUT_HFS_CHARSET,
    OPT_HFS_UNLOCK,
    OPT_HFS_BLESS,
    OPT_HFS_PARMS,
    OPT_PREP_BOOT,
    OPT_CHRP_BOOT,
    OPT_CAP,
    OPT_NETATALK,
    OPT_DOUBLE,
    OPT_ETHERSHARE,
    OPT_EXCHANGE,
    OPT_SGI,
    OPT_MACBIN,
    OPT_SINGLE,
    OPT_USHARE,
    OPT_XINET,
    OPT_DAVE,
    OPT_SFM,
    OPT_OSX_DOUBLE,
    OPT_OSX_HFS,
    // The options after the first 165 records.
    OPT_ELTORITO_PLATFORM,
    OPT_ISOHYBRID_MBR,
    OPT_ISOHYBRID_GPT_BASDAT,
    OPT_APPEND_PARTITION,
    OPT_EFI_BOOT_PART,
};

struct option_record {
    const char* long_name;      // nullptr: the record has only a short letter
    bool takes_value;           // no option takes an optional value
    int code;                   // what the parser returns
    char short_letter;          // 0: none
    const char* argument_name;  // shown in the listing; nullptr: none
    const char* help;           // nullptr: not listed
    bool two_dashes;            // listed as --name instead of -name
};

// The records in listing order: the 165 classic options, then the
// extension options appended after them, in the order they were added.
std::span<const option_record> option_table();
constexpr std::size_t CLASSIC_OPTION_RECORDS = 165;
// Where each set of added options ends (the classic records first): an
// abbreviation that one set made unique stays with it when later sets add
// names of the same prefix.
constexpr std::size_t OPTION_GENERATION_ENDS[] = {CLASSIC_OPTION_RECORDS, CLASSIC_OPTION_RECORDS + 3,
                                                  CLASSIC_OPTION_RECORDS + 6};

// Options added later never take an abbreviation away from an earlier one:
// for an option argument ("-name", "--name", either with "=value") whose
// name is no full name but, among the records of the first generations that
// it matches at all, a prefix of exactly one name, while later records
// match it too, the argument spelled with that name in full; nothing
// otherwise.
std::optional<std::string> keep_classic_abbreviation(const char* argument);

// The values an option takes after its first one (-append_partition N TYPE
// FILE: 2); 0 for every other option.
int further_values(int code);

// "-" followed by every short letter, with ":" after letters taking a value.
std::string short_option_string();
// Every long name of the table (each name once), terminated by an all-zero element.
std::vector<::option> long_option_list();

// The -help listing: the two header lines, one line per record that has a
// help text, and the report-problems line.
std::string help_listing();
// One record's listing line(s), including the final line feed.
std::string help_line(const option_record& record);

// The line telling where to report problems (ends the usage and the listing).
extern const char* const report_problems_line;

}  // namespace talvane
