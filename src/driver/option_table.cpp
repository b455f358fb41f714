/*
 * Holds the command-line options as one constant table and derives from it what the option parser
 * and the help output need, so that an option is described in one place. short_option_string and
 * long_option_list turn the records into the two forms getopt takes, and help_line and
 * help_listing turn the same records into text. keep_classic_abbreviation works on an argument
 * before the parser sees it and spells out a shortened name that a later record would make
 * ambiguous. Record order therefore carries meaning, since generations are index ranges of the
 * table. Nothing here keeps state between calls.
 */
#include "driver/option_table.h"

#include <array>
#include <cstring>

namespace talvane {

// Starts with a line feed so that help_listing leaves a blank line between the last option and
// this sentence.
const char* const report_problems_line =
    "\nReport problems with the output of 'talvane -version' to the talvane maintainers.\n";

namespace {

// Short names let the table rows read as columns. V or N decides what getopt does with the next
// argument: with the wrong one it would swallow an operand or leave a value behind as one.
constexpr bool V = true;    // takes a value
constexpr bool N = false;   // switch
constexpr bool D1 = false;  // listed with one dash
constexpr bool D2 = true;   // listed with two dashes

// A short letter, where given, is also the record's code, so -A and -appid both arrive as 'A'.
// Names listed twice, such as publisher, carry the letter in one record only and agree in code and
// in taking a value, which lets long_option_list drop the second. The record for 'i' has no long
// name and no help text: it is parsed but not listed. New records go at the end, with the size
// raised to match: a row inserted further up would shift the index ranges that
// OPTION_GENERATION_ENDS marks.
constexpr std::array<option_record, CLASSIC_OPTION_RECORDS + 6> records{{
    {"nobak", N, OPT_NOBAK, 0, nullptr, "Do not include backup files", D1},
    {"no-bak", N, OPT_NOBAK, 0, nullptr, "Do not include backup files", D1},
    {"abstract", V, OPT_ABSTRACT, 0, "FILE", "Set Abstract filename", D1},
    {"appid", V, 'A', 'A', "ID", "Set Application ID", D1},
    {"biblio", V, OPT_BIBLIO, 0, "FILE", "Set Bibliographic filename", D1},
    {"cache-inodes", N, OPT_CACHE_INODES, 0, nullptr, "Cache inodes to detect hard links (default)", D1},
    {"no-cache-inodes", N, OPT_NO_CACHE_INODES, 0, nullptr, "Do not cache inodes (for file systems without unique inodes)", D1},
    {"check-oldnames", N, OPT_CHECK_OLDNAMES, 0, nullptr, "Check all ISO9660 names taken from the previous session", D1},
    {"check-session", V, OPT_CHECK_SESSION, 0, "FILE", "Check all ISO9660 names of the previous session in FILE", D1},
    {"copyright", V, OPT_COPYRIGHT, 0, "FILE", "Set Copyright filename", D1},
    {"debug", N, OPT_DEBUG, 0, nullptr, "Set debug flag", D1},
    {"eltorito-boot", V, 'b', 'b', "FILE", "Set El Torito boot image name", D1},
    {"eltorito-alt-boot", N, OPT_ELTORITO_ALT_BOOT, 0, nullptr, "Start a new set of El Torito boot parameters", D1},
    {"sparc-boot", V, 'B', 'B', "FILES", "Set sparc boot image names", D1},
    {"sunx86-boot", V, OPT_SUNX86_BOOT, 0, "FILES", "Set sunx86 boot image names", D1},
    {"generic-boot", V, 'G', 'G', "FILE", "Set generic boot image name", D1},
    {"sparc-label", V, OPT_SPARC_LABEL, 0, "LABEL", "Set sparc boot disk label", D1},
    {"sunx86-label", V, OPT_SUNX86_LABEL, 0, "LABEL", "Set sunx86 boot disk label", D1},
    {"eltorito-catalog", V, 'c', 'c', "FILE", "Set El Torito boot catalog name", D1},
    {"scribal-params", V, 'C', 'C', "PARAMS", "Start parameters of the new session (last start,next writable)", D1},
    {"omit-period", N, 'd', 'd', nullptr, "Omit trailing periods from filenames (violates ISO9660)", D1},
    {"dir-mode", V, OPT_DIR_MODE, 0, "mode", "Make the mode of all directories this mode", D1},
    {"disable-deep-relocation", N, 'D', 'D', nullptr, "Disable deep directory relocation (violates ISO9660)", D1},
    {"file-mode", V, OPT_FILE_MODE, 0, "mode", "Make the mode of all plain files this mode", D1},
    {"follow-links", N, 'f', 'f', nullptr, "Follow symbolic links", D1},
    {"gid", V, OPT_GID, 0, "gid", "Make the group owner of all files this gid", D1},
    {"graft-points", N, OPT_GRAFT_POINTS, 0, nullptr, "Allow graft points (image path=host path) as operands", D1},
    {"root", V, OPT_ROOT, 0, "DIR", "Set root directory for all new files and directories", D1},
    {"old-root", V, OPT_OLD_ROOT, 0, "DIR", "Set the directory of the previous session searched for files", D1},
    {"help", N, OPT_HELP, 0, nullptr, "Print option help", D1},
    {"hide", V, OPT_HIDE, 0, "GLOBFILE", "Hide ISO9660/RR file", D1},
    {"hide-list", V, OPT_HIDE_LIST, 0, "FILE", "File with list of ISO9660/RR files to hide", D1},
    {"hidden", V, OPT_HIDDEN, 0, "GLOBFILE", "Set hidden attribute on ISO9660 file", D1},
    {"hidden-list", V, OPT_HIDDEN_LIST, 0, "FILE", "File with list of ISO9660 files with hidden attribute", D1},
    {"hide-joliet", V, OPT_HIDE_JOLIET, 0, "GLOBFILE", "Hide Joliet file", D1},
    {"hide-joliet-list", V, OPT_HIDE_JOLIET_LIST, 0, "FILE", "File with list of Joliet files to hide", D1},
    {"hide-joliet-trans-tbl", N, OPT_HIDE_JOLIET_TRANS_TBL, 0, nullptr, "Hide translation tables from the Joliet tree", D1},
    {"hide-rr-moved", N, OPT_HIDE_RR_MOVED, 0, nullptr, "Rename RR_MOVED to .rr_moved in the Rock Ridge tree", D1},
    {"gui", N, OPT_GUI, 0, nullptr, "Report progress in the form a GUI front end expects", D1},
    {nullptr, N, 'i', 'i', nullptr, nullptr, D2},
    {"input-charset", V, OPT_INPUT_CHARSET, 0, "CHARSET", "Local input charset for file name conversion", D1},
    {"output-charset", V, OPT_OUTPUT_CHARSET, 0, "CHARSET", "Output charset for file name conversion", D1},
    {"iso-level", V, OPT_ISO_LEVEL, 0, "LEVEL", "Set ISO9660 conformance level (1..3) or 4 for ISO9660:1999", D1},
    {"joliet", N, 'J', 'J', nullptr, "Generate Joliet directory information", D1},
    {"joliet-long", N, OPT_JOLIET_LONG, 0, nullptr, "Allow Joliet file names of 103 Unicode characters", D1},
    {"jcharset", V, OPT_JCHARSET, 0, "CHARSET", "Generate Joliet with CHARSET as local input charset", D1},
    {"full-iso9660-filenames", N, 'l', 'l', nullptr, "Allow full 31 character ISO9660 filenames", D1},
    {"max-iso9660-filenames", N, OPT_MAX_ISO9660_FILENAMES, 0, nullptr, "Allow 37 character ISO9660 filenames (violates ISO9660)", D1},
    {"allow-limited-size", N, OPT_ALLOW_LIMITED_SIZE, 0, nullptr, "Allow files of 4 GiB and more (turns UDF on)", D1},
    {"allow-leading-dots", N, 'L', 0, nullptr, "Allow ISO9660 filenames to start with '.' (violates ISO9660)", D1},
    {"ldots", N, 'L', 0, nullptr, "Allow ISO9660 filenames to start with '.' (violates ISO9660)", D1},
    {"allow-leading-dots", N, 'L', 'L', nullptr, "Allow ISO9660 filenames to start with '.' (violates ISO9660)", D1},
    {"log-file", V, OPT_LOG_FILE, 0, "LOG_FILE", "Re-direct messages to LOG_FILE", D1},
    {"exclude", V, 'm', 'm', "GLOBFILE", "Exclude file name", D1},
    {"exclude-list", V, OPT_EXCLUDE_LIST, 0, "FILE", "File with list of file names to exclude", D1},
    {"pad", N, OPT_PAD, 0, nullptr, "Pad output to a multiple of 32k (default)", D1},
    {"no-pad", N, OPT_NO_PAD, 0, nullptr, "Do not pad output to a multiple of 32k", D1},
    {"prev-session", V, 'M', 'M', "FILE", "Set path to previous session to merge", D1},
    {"dev", V, 'M', 0, "FILE", "Set path to previous session to merge", D1},
    {"omit-version-number", N, 'N', 'N', nullptr, "Omit version number from ISO9660 filenames (violates ISO9660)", D1},
    {"new-dir-mode", V, OPT_NEW_DIR_MODE, 0, "mode", "Mode used when creating new directories", D1},
    {"force-rr", N, OPT_FORCE_RR, 0, nullptr, "Inhibit automatic Rock Ridge detection for previous session", D1},
    {"no-rr", N, OPT_NO_RR, 0, nullptr, "Inhibit reading of Rock Ridge attributes from previous session", D1},
    {"no-split-symlink-components", N, OPT_NO_SPLIT_SYMLINK_COMPONENTS, 0, nullptr, "Inhibit splitting symlink components", D1},
    {"no-split-symlink-fields", N, OPT_NO_SPLIT_SYMLINK_FIELDS, 0, nullptr, "Inhibit splitting symlink fields", D1},
    {"output", V, 'o', 'o', "FILE", "Set output file name", D1},
    {"path-list", V, OPT_PATH_LIST, 0, "FILE", "File with list of pathnames to process", D1},
    {"preparer", V, 'p', 'p', "PREP", "Set Volume preparer", D1},
    {"print-size", N, OPT_PRINT_SIZE, 0, nullptr, "Print estimated filesystem size and exit", D1},
    {"publisher", V, 'P', 0, "PUB", "Set Volume publisher", D1},
    {"publisher", V, 'P', 'P', "PUB", "Set Volume publisher", D1},
    {"quiet", N, OPT_QUIET, 0, nullptr, "Run quietly", D1},
    {"rational-rock", N, 'r', 'r', nullptr, "Generate rationalized Rock Ridge directory information", D1},
    {"rock", N, 'R', 'R', nullptr, "Generate Rock Ridge directory information", D1},
    {"sectype", V, 's', 's', "TYPE", "Set output sector type to data or xa1", D1},
    {"alpha-boot", V, OPT_ALPHA_BOOT, 0, "FILE", "Set alpha boot image name (relative to image root)", D1},
    {"hppa-cmdline", V, OPT_HPPA_CMDLINE, 0, "CMDLINE", "Set hppa boot command line (relative to image root)", D1},
    {"hppa-kernel-32", V, OPT_HPPA_KERNEL_32, 0, "FILE", "Set hppa 32-bit image name (relative to image root)", D1},
    {"hppa-kernel-64", V, OPT_HPPA_KERNEL_64, 0, "FILE", "Set hppa 64-bit image name (relative to image root)", D1},
    {"hppa-bootloader", V, OPT_HPPA_BOOTLOADER, 0, "FILE", "Set hppa boot loader file name (relative to image root)", D1},
    {"hppa-ramdisk", V, OPT_HPPA_RAMDISK, 0, "FILE", "Set hppa ramdisk file name (relative to image root)", D1},
    {"mips-boot", V, OPT_MIPS_BOOT, 0, "FILE", "Set mips boot image name (relative to image root)", D1},
    {"mipsel-boot", V, OPT_MIPSEL_BOOT, 0, "FILE", "Set mipsel boot image name (relative to image root)", D1},
    {"jigdo-jigdo", V, OPT_JIGDO_JIGDO, 0, "FILE", "Produce a jigdo .jigdo file as well as the image", D1},
    {"jigdo-template", V, OPT_JIGDO_TEMPLATE, 0, "FILE", "Produce a jigdo .template file as well as the image", D1},
    {"jigdo-min-file-size", V, OPT_JIGDO_MIN_FILE_SIZE, 0, "SIZE", "Minimum size for a file to be listed in the jigdo file", D1},
    {"jigdo-force-md5", V, OPT_JIGDO_FORCE_MD5, 0, "PATTERN", "Files matching PATTERN must be in the MD5 list", D1},
    {"jigdo-exclude", V, OPT_JIGDO_EXCLUDE, 0, "PATTERN", "Files matching PATTERN are not listed in the jigdo file", D1},
    {"jigdo-map", V, OPT_JIGDO_MAP, 0, "PATTERN1=PATTERN2", "Map host paths to jigdo names (e.g. Debian=/mirror/debian)", D1},
    {"md5-list", V, OPT_MD5_LIST, 0, "FILE", "File with the MD5 sums of the files that may be listed", D1},
    {"jigdo-template-compress", V, OPT_JIGDO_TEMPLATE_COMPRESS, 0, "ALGORITHM", "Compress template data with gzip (default) or bzip2", D1},
    {"sort", V, OPT_SORT, 0, "FILE", "Sort file content locations according to rules in FILE", D1},
    {"split-output", N, OPT_SPLIT_OUTPUT, 0, nullptr, "Split output into files of about 1 GB", D1},
    {"stream-file-name", V, OPT_STREAM_FILE_NAME, 0, "FILE_NAME", "Set the stream file ISO9660 name (incl. version)", D1},
    {"stream-media-size", V, OPT_STREAM_MEDIA_SIZE, 0, "#", "Set the size of your CD media in sectors", D1},
    {"sysid", V, OPT_SYSID, 0, "ID", "Set System ID", D1},
    {"translation-table", N, 'T', 'T', nullptr, "Generate translation tables for systems without long filenames", D1},
    {"table-name", V, OPT_TABLE_NAME, 0, "TABLE_NAME", "Translation table file name", D1},
    {"ucs-level", V, OPT_UCS_LEVEL, 0, "LEVEL", "Set Joliet UCS level (1..3)", D1},
    {"udf", N, OPT_UDF, 0, nullptr, "Generate UDF file system", D1},
    {"dvd-video", N, OPT_DVD_VIDEO, 0, nullptr, "Generate DVD-Video compliant UDF file system", D1},
    {"uid", V, OPT_UID, 0, "uid", "Make the owner of all files this uid", D1},
    {"untranslated-filenames", N, 'U', 'U', nullptr, "Allow untranslated filenames (violates ISO9660; implies -l -d -N and more)", D1},
    {"relaxed-filenames", N, OPT_RELAXED_FILENAMES, 0, nullptr, "Allow 7 bit ASCII except lower case characters (violates ISO9660)", D1},
    {"no-iso-translate", N, OPT_NO_ISO_TRANSLATE, 0, nullptr, "Do not translate the characters '~', '-' and '#' (violates ISO9660)", D1},
    {"allow-lowercase", N, OPT_ALLOW_LOWERCASE, 0, nullptr, "Allow lower case characters in ISO9660 filenames (violates ISO9660)", D1},
    {"allow-multidot", N, OPT_ALLOW_MULTIDOT, 0, nullptr, "Allow more than one dot in ISO9660 filenames (violates ISO9660)", D1},
    {"use-fileversion", N, OPT_USE_FILEVERSION, 0, "LEVEL", "Use file version # from filesystem", D1},
    {"verbose", N, 'v', 'v', nullptr, "Verbose", D1},
    {"version", N, OPT_VERSION, 0, nullptr, "Print the current version", D1},
    {"volid", V, 'V', 'V', "ID", "Set Volume ID", D1},
    {"volset", V, OPT_VOLSET, 0, "ID", "Set Volume set ID", D1},
    {"volset-size", V, OPT_VOLSET_SIZE, 0, "#", "Set Volume set size", D1},
    {"volset-seqno", V, OPT_VOLSET_SEQNO, 0, "#", "Set Volume set sequence number", D1},
    {"old-exclude", V, 'x', 'x', "FILE", "Exclude file name (same as -exclude)", D1},
    {"hard-disk-boot", N, OPT_HARD_DISK_BOOT, 0, nullptr, "Boot image is a hard disk image", D1},
    {"no-emul-boot", N, OPT_NO_EMUL_BOOT, 0, nullptr, "Boot image is a 'no emulation' image", D1},
    {"no-boot", N, OPT_NO_BOOT, 0, nullptr, "Boot image is not bootable", D1},
    {"boot-load-seg", V, OPT_BOOT_LOAD_SEG, 0, "#", "Set load segment for boot image", D1},
    {"boot-load-size", V, OPT_BOOT_LOAD_SIZE, 0, "#", "Set number of 512-byte sectors to load", D1},
    {"boot-info-table", N, OPT_BOOT_INFO_TABLE, 0, nullptr, "Patch boot image with info table", D1},
    {"XA", N, OPT_XA, 0, nullptr, "Generate XA directory attributes", D1},
    {"xa", N, OPT_XA_RATIONALIZED, 0, nullptr, "Generate rationalized XA directory attributes", D1},
    {"transparent-compression", N, 'z', 'z', nullptr, "Enable transparent compression of files", D1},
    {"hfs-type", V, OPT_HFS_TYPE, 0, "TYPE", "Set HFS default TYPE", D1},
    {"hfs-creator", V, OPT_HFS_CREATOR, 0, "CREATOR", "Set HFS default CREATOR", D1},
    {"apple", N, 'g', 'g', nullptr, "Add Apple ISO9660 extensions", D1},
    {"hfs", N, 'h', 'h', nullptr, "Create ISO9660/HFS hybrid", D1},
    {"map", V, 'H', 0, "MAPPING_FILE", "Map file extensions to HFS TYPE/CREATOR", D1},
    {"map", V, 'H', 'H', "MAPPING_FILE", "Map file extensions to HFS TYPE/CREATOR", D1},
    {"magic", V, OPT_MAGIC, 0, "FILE", "Magic file for HFS TYPE/CREATOR (not supported)", D1},
    {"probe", N, OPT_PROBE, 0, nullptr, "Probe all files for Apple/Unix file types", D1},
    {"mac-name", N, OPT_MAC_NAME, 0, nullptr, "Use Macintosh name for ISO9660/Joliet/RockRidge file name", D1},
    {"no-mac-files", N, OPT_NO_MAC_FILES, 0, nullptr, "Do not look for Unix/Mac files (no longer used)", D1},
    {"boot-hfs-file", V, OPT_BOOT_HFS_FILE, 0, "FILE", "Set HFS boot image name", D1},
    {"part", N, OPT_PART, 0, nullptr, "Generate HFS partition table", D1},
    {"cluster-size", V, OPT_CLUSTER_SIZE, 0, "SIZE", "Cluster size for PC Exchange Macintosh files", D1},
    {"auto", V, OPT_AUTO, 0, "FILE", "Set HFS AutoStart file name", D1},
    {"no-desktop", N, OPT_NO_DESKTOP, 0, nullptr, "Do not create the HFS (empty) Desktop files", D1},
    {"hide-hfs", V, OPT_HIDE_HFS, 0, "GLOBFILE", "Hide HFS file", D1},
    {"hide-hfs-list", V, OPT_HIDE_HFS_LIST, 0, "FILE", "List of HFS files to hide", D1},
    {"hfs-volid", V, OPT_HFS_VOLID, 0, "HFS_VOLID", "Volume name for the HFS partition", D1},
    {"icon-position", N, OPT_ICON_POSITION, 0, nullptr, "Keep HFS icon position", D1},
    {"root-info", V, OPT_ROOT_INFO, 0, "FILE", "Finder info for the root folder", D1},
    {"input-hfs-charset", V, OPT_INPUT_HFS_CHARSET, 0, "CHARSET", "Local input charset for HFS file name conversion", D1},
    {"output-hfs-charset", V, OPT_OUTPUT_HFS_CHARSET, 0, "CHARSET", "Output charset for HFS file name conversion", D1},
    {"hfs-unlock", N, OPT_HFS_UNLOCK, 0, nullptr, "Leave HFS volume unlocked", D1},
    {"hfs-bless", V, OPT_HFS_BLESS, 0, "FOLDER_NAME", "Name of the folder to be blessed", D1},
    {"hfs-parms", V, OPT_HFS_PARMS, 0, "PARAMETERS", "Comma separated list of HFS parameters", D1},
    {"prep-boot", V, OPT_PREP_BOOT, 0, "FILE", "PReP boot image file -- up to 4 are allowed", D1},
    {"chrp-boot", N, OPT_CHRP_BOOT, 0, nullptr, "Add CHRP boot header", D1},
    {"cap", N, OPT_CAP, 0, nullptr, "Look for AUFS CAP Macintosh files", D2},
    {"netatalk", N, OPT_NETATALK, 0, nullptr, "Look for NETATALK Macintosh files", D2},
    {"double", N, OPT_DOUBLE, 0, nullptr, "Look for AppleDouble Macintosh files", D2},
    {"ethershare", N, OPT_ETHERSHARE, 0, nullptr, "Look for Helios EtherShare Macintosh files", D2},
    {"exchange", N, OPT_EXCHANGE, 0, nullptr, "Look for PC Exchange Macintosh files", D2},
    {"sgi", N, OPT_SGI, 0, nullptr, "Look for SGI Macintosh files", D2},
    {"macbin", N, OPT_MACBIN, 0, nullptr, "Look for MacBinary Macintosh files", D2},
    {"single", N, OPT_SINGLE, 0, nullptr, "Look for AppleSingle Macintosh files", D2},
    {"ushare", N, OPT_USHARE, 0, nullptr, "Look for IPT UShare Macintosh files", D2},
    {"xinet", N, OPT_XINET, 0, nullptr, "Look for XINET Macintosh files", D2},
    {"dave", N, OPT_DAVE, 0, nullptr, "Look for DAVE Macintosh files", D2},
    {"sfm", N, OPT_SFM, 0, nullptr, "Look for SFM Macintosh files", D2},
    {"osx-double", N, OPT_OSX_DOUBLE, 0, nullptr, "Look for MacOS X AppleDouble Macintosh files", D2},
    {"osx-hfs", N, OPT_OSX_HFS, 0, nullptr, "Look for MacOS X HFS Macintosh files (MacOS X only)", D2},
    // Appended options.
    {"eltorito-platform", V, OPT_ELTORITO_PLATFORM, 0, "ID", "Set El Torito platform ID (x86, efi, ppc, mac or 0-255)", D1},
    {"efi-boot", V, 'e', 'e', "FILE", "Start a new El Torito boot entry for the EFI image FILE", D1},
    {"isohybrid-mbr", V, OPT_ISOHYBRID_MBR, 0, "FILE", "Write MBR boot program FILE for booting from a USB disk", D1},
    {"isohybrid-gpt-basdat", N, OPT_ISOHYBRID_GPT_BASDAT, 0, nullptr, "Add a GPT beside the partition table of the hybrid MBR", D1},
    {"append_partition", V, OPT_APPEND_PARTITION, 0, "N TYPE FILE", "Append FILE after the ISO 9660 image as partition N of type TYPE", D1},
    {"efi-boot-part", V, OPT_EFI_BOOT_PART, 0, "N", "Start a new El Torito boot entry for the EFI image in appended partition N", D1},
}};

// Column where the help texts start, counted from 0; an option text shares its line with the help
// up to 29 characters.
constexpr std::size_t help_column = 30;

}  // namespace

// The span points into constant storage and stays valid for the whole run. It shows the raw table,
// so a caller that looks up a name may meet it twice.
std::span<const option_record> option_table() { return records; }

// Walks the table in order, so the string begins "-A:b:B:G:c:C:dD"; a colon marks a letter that
// needs a value. No letter stands in two records, so none is repeated.
std::string short_option_string() {
    // The leading '-' makes GNU getopt hand out operands in place, as option code 1, rather than
    // move them behind the options. An option with code 1 would be taken for an operand.
    std::string s = "-";
    for (const auto& r : records) {
        // Records without a letter hold 0 here; a zero byte in the string would end it early for
        // getopt.
        if (!r.short_letter) continue;
        s += r.short_letter;
        if (r.takes_value) s += ':';
    }
    return s;
}

// The entries borrow their names from the table's string literals, which last for the whole run.
// An entry's position is not its record's index, because records without a long name and repeated
// names are skipped.
std::vector<::option> long_option_list() {
    std::vector<::option> list;
    list.reserve(records.size() + 1);
    for (const auto& r : records) {
        if (!r.long_name) continue;
        // A name listed twice (an alias record with a short letter) is
        // handed to the parser once: in one-dash mode the parser calls every
        // second prefix match ambiguous, even one of the same option.
        bool listed = false;
        // Whole names are compared, so "hide" does not keep "hide-list" out. The first record of a
        // name wins.
        for (const auto& l : list) listed = listed || std::strcmp(l.name, r.long_name) == 0;
        if (listed) continue;
        // With a null flag pointer getopt returns the code itself. two_dashes plays no part here;
        // help_line reads it for the listing.
        list.push_back({r.long_name, r.takes_value ? required_argument : no_argument, nullptr, r.code});
    }
    // getopt finds the end of the list by an entry of zeros; without it the search would run past
    // the vector.
    list.push_back({nullptr, 0, nullptr, 0});
    return list;
}

// Returns the argument with its name spelled out, or nothing when it should go to the parser as
// typed. The first generation with a match decides. Take "-iso=3" where a generation ends between
// iso-level and isohybrid-mbr: the name is "iso", length 3, iso-level is the single match before
// that end, isohybrid-mbr matches after it, and the result is "-iso-level=3". Without this step
// the parser would find several candidates and call the argument ambiguous.
std::optional<std::string> keep_classic_abbreviation(const char* argument) {
    if (!argument || argument[0] != '-') return std::nullopt;
    // The number of dashes is kept so that the result starts the way it was typed: "--iso" becomes
    // "--iso-level".
    std::size_t dashes = argument[1] == '-' ? 2 : 1;
    const char* name = argument + dashes;
    // The name ends at '=', so an attached value takes no part in the comparison.
    std::size_t length = std::strcspn(name, "=");
    // A bare "-" or "--" has no name, and a prefix of length 0 would match each record that has
    // one.
    if (length == 0) return std::nullopt;
    const char* earlier = nullptr;   // the one name matched in the generations so far
    std::size_t from = 0;
    for (std::size_t end : OPTION_GENERATION_ENDS) {
        // The second bound keeps the index inside the table should a generation's end lie beyond
        // it.
        for (std::size_t i = from; i < end && i < records.size(); ++i) {
            const char* candidate = records[i].long_name;
            if (!candidate || std::strncmp(candidate, name, length) != 0) continue;
            // getopt prefers an exact name to longer ones, so "-hide" needs no help although
            // hide-list begins with it. Where longer names come first in the table, as hfs-type
            // and hfs-creator do before hfs, the ambiguity exit below may be taken instead, with
            // the same result.
            if (candidate[length] == '\0') return std::nullopt;   // a full name
            // Names are compared by text, not by record, so the two publisher records count as one
            // and "-pub" stays unique.
            if (!earlier) {
                earlier = candidate;
            } else if (std::strcmp(earlier, candidate) != 0) {
                return std::nullopt;   // ambiguous among these names already
            }
        }
        // The next generation starts where this one ended, which relies on the ends being in
        // ascending order.
        from = end;
        // No match yet: the abbreviation may belong to a later generation and is then protected in
        // the same way against the records after that one.
        if (!earlier) continue;
        // Unique so far: spelled out when a later record matches too.
        for (std::size_t i = end; i < records.size(); ++i) {
            const char* candidate = records[i].long_name;
            if (candidate && std::strncmp(candidate, name, length) == 0) {
                // The typed text is the full name of a later option, which the parser takes
                // exactly; expanding it would turn it into a different option.
                if (candidate[length] == '\0') return std::nullopt;
                // name + length points at the '=' or at the closing zero, so an attached value is
                // carried over unchanged.
                return std::string(argument, dashes) + earlier + (name + length);
            }
        }
        // No later record begins this way, so the parser's own prefix match finds the same option.
        return std::nullopt;
    }
    // Reached when no generation holds a match, as for a letter with its value attached
    // ("-oimage.iso") or an unknown name; the parser deals with it.
    return std::nullopt;
}

// A getopt entry can announce one value at most. -append_partition takes three, "N TYPE FILE": N
// arrives as the option's value, and the caller has to fetch the other two from the arguments that
// follow.
int further_values(int code) { return code == OPT_APPEND_PARTITION ? 2 : 0; }

// Builds the line from left to right and pads it to help_column. For appid this is "  -A ID,
// -appid ID", 18 characters, then 12 blanks and the help text; the value's name follows both
// forms.
std::string help_line(const option_record& r) {
    std::string line = "  ";
    if (r.short_letter) {
        line += '-';
        line += r.short_letter;
        if (r.argument_name) {
            line += ' ';
            line += r.argument_name;
        }
    }
    if (r.long_name) {
        if (r.short_letter) line += ", ";
        line += r.two_dashes ? "--" : "-";
        line += r.long_name;
        if (r.argument_name) {
            line += ' ';
            line += r.argument_name;
        }
    }
    std::size_t width = line.size();
    // At exactly 30 characters, as with -no-split-symlink-components, the help text would touch
    // the name, so it moves to the next line too. Setting the width to 0 gives that line the full
    // indent and keeps the unsigned subtraction below from wrapping around for longer texts.
    if (width >= help_column) {
        line += '\n';
        width = 0;
    }
    line.append(help_column - width, ' ');
    // Appending a null pointer to a std::string is undefined, so a missing help text becomes an
    // empty one.
    line += r.help ? r.help : "";
    line += '\n';
    return line;
}

// Lists the records in table order. Repeated names are not merged, so publisher appears once
// without and once with its letter, while long_option_list holds it once.
std::string help_listing() {
    std::string text = "Usage: talvane [options] file...\nOptions:\n";
    // A record without a help text stays out of the listing, as the one for 'i' does.
    for (const auto& r : records)
        if (r.help) text += help_line(r);
    text += report_problems_line;
    return text;
}

}  // namespace talvane
