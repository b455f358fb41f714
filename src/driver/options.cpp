/*
 * Turns the command line into a filled-in settings object. parse_command_line drives
 * getopt_long_only one option at a time and hands the resulting code and value to apply_option,
 * which asks the option groups in turn until one claims the code. An option with further values
 * (-append_partition) goes to apply_append_partition instead. Restricted values are checked as
 * they are read and a bad one ends the run on the spot, so the options after it are not looked at.
 * Options take effect in command-line order: where two assign the same field, the later one
 * decides.
 */
#include "driver/fatal.h"
#include "driver/options.h"

#include <getopt.h>
#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "boot/eltorito.h"
#include "boot/gpt.h"
#include "core/messages.h"
#include "jigdo/jigdo_run.h"
#include "driver/option_table.h"
#include "driver/version.h"
#include "driver/driver_state.h"

namespace talvane {

namespace {

// Each row ties an option code to the settings member it fills, the longest text allowed in bytes
// and the message for a longer one. The limit itself still fits: a volume ID of 32 bytes is kept,
// one of 33 ends the run.
constexpr volume_text_limit volume_text_limits[] = {
    {'A', &settings::application_id, 128, "Application-id string too long\n"},
    {OPT_ABSTRACT, &settings::abstract_file, 37, "Abstract filename string too long\n"},
    {OPT_BIBLIO, &settings::biblio_file, 37, "Bibliographic filename string too long\n"},
    {OPT_COPYRIGHT, &settings::copyright_file, 37, "Copyright filename string too long\n"},
    {'p', &settings::preparer, 128, "Preparer string too long\n"},
    {'P', &settings::publisher, 128, "Publisher string too long\n"},
    {OPT_SYSID, &settings::system_id, 32, "System ID string too long\n"},
    {'V', &settings::volume_id, 32, "Volume ID string too long\n"},
    {OPT_VOLSET, &settings::volume_set_id, 128, "Volume set ID string too long\n"},
};

// Volume identity texts: the value is kept, a longer one is fatal.
void set_limited_text(settings& o, int code, const char* value) {
    // The result is dereferenced without a test, so the code must have a row in
    // volume_text_limits. A case added to the text options of apply_identity_option needs a row
    // there too.
    const volume_text_limit& t = *find_volume_text_limit(code);
    if (std::strlen(value) > t.limit) fatal_plain(1, "%s", t.too_long);
    o.*t.field = value;
}

// Reads a user or group ID with the base taken from its prefix: 0x10 is 16 and 010 is 8. The range
// is checked while the number is still 64 bits wide, so -1 is refused instead of wrapping to
// 4294967295, which is itself the largest value accepted.
uint32_t parse_id(const char* value, const char* message) {
    auto n = parse_whole_number(value, 0);
    if (!n || *n < 0 || *n > 0xffffffffLL) fatal_plain(1, "%s", message);
    return static_cast<uint32_t>(*n);
}

// Modes are read as octal with or without a leading zero: 755 and 0755 both give 493. The digits 8
// and 9 are refused, as is anything above 07777.
uint32_t parse_mode(const char* value, const char* message) {
    auto n = parse_whole_number(value, 8);
    if (!n || *n < 0 || *n > 07777) fatal_plain(1, "%s", message);
    return static_cast<uint32_t>(*n);
}

// Accepts what fits in 16 bits, in decimal, octal or hexadecimal by prefix: 0x7c0 gives 1984,
// while 0x10000 is refused.
uint32_t parse_boot_16(const char* value, const char* message) {
    auto n = parse_whole_number(value, 0);
    if (!n || *n < 0 || *n > 0xffff) fatal_plain(1, "%s", message);
    return static_cast<uint32_t>(*n);
}

// The value as the level messages show it: the number when the text is one
// that fits, else the text as given.
std::string shown_number(const char* text, const decimal_value& v) {
    // A number that fits an int is printed in normal form, so 007 shows as 7. Text such as abc, or
    // a number like 5000000000, appears as typed.
    if (v.is_number && !v.overflow && v.value >= INT_MIN && v.value <= INT_MAX) return std::to_string(v.value);
    return text;
}

// A decimal value that must be a whole number in [low, high]; anything else
// prints "Bad value for -<option>\n" and ends the run.
long long bounded_decimal(const char* text, long long low, long long high, const char* option) {
    // Both bounds are inclusive. Callers pass the limits of the type they cast the result to, or
    // narrower ones, so that their casts lose nothing.
    const decimal_value v = parse_decimal(text);
    if (!v.is_number || v.overflow || v.value < low || v.value > high) fatal_plain(1, "Bad value for -%s\n", option);
    return v.value;
}

void set_iso_level(settings& o, const char* value) {
    const decimal_value v = parse_decimal(value);
    // Text that is no number, or one too large, becomes 0. No level has that number, so it ends in
    // the error branch, which shows the original text.
    const long long level = v.is_number && !v.overflow ? v.value : 0;
    if (level >= 1 && level <= 3) {
        o.iso_level = static_cast<int>(level);
    } else if (level == 4) {
        // Level 4 is a bundle: besides the level it sets the fields that the single options l, N,
        // d, L and D set, along with the lowercase, multidot and relaxed switches. Unlike most of
        // those options it leaves iso_violation alone.
        o.iso_level = 4;
        o.full_iso9660_filenames = true;
        o.omit_version_number = true;
        o.allow_lowercase = true;
        o.allow_multidot = true;
        o.omit_period = true;
        o.allow_leading_dots = true;
        o.relaxed_filenames = true;
        o.iso_name_limit = 207;
        o.relocation_depth = 32767;
    } else {
        fatal_error(-1, "Illegal iso9660 Level %s, use 1..3 or 4.\n", shown_number(value, v).c_str());
    }
}

void check_prep_count(const settings& o) {
    // PReP images and the CHRP entry share four places. CHRP is a flag and counts once however
    // often it is given, so four images alone pass, while four images plus CHRP end the run in
    // whichever order they are named.
    if (o.prep_boot.size() + (o.chrp_boot ? 1 : 0) > 4)
        fatal_plain(1, "Maximum of 4 PRep+CHRP partition entries are allowed\n");
}

}  // namespace

// The pointer refers to the constant table, so it stays valid for the whole run and must not be
// freed. A code without a row gives nullptr.
const volume_text_limit* find_volume_text_limit(int code) {
    for (const volume_text_limit& t : volume_text_limits)
        if (t.code == code) return &t;
    return nullptr;
}

// The whole text must be one number. Base 0 lets the prefix choose among decimal, octal and
// hexadecimal. Null, empty, out-of-range or partly numeric text such as 12k gives nullopt. strtoll
// itself accepts leading white space and a sign, so callers have to refuse those if they mind.
std::optional<long long> parse_whole_number(const char* text, int base) {
    if (!text || !*text) return std::nullopt;
    // strtoll sets errno on a range error but does not clear it on success, so a value left by an
    // earlier call would look like an overflow here.
    errno = 0;
    char* end = nullptr;
    long long n = std::strtoll(text, &end, base);
    if (errno == ERANGE || end == text || *end != '\0') return std::nullopt;
    return n;
}

// Stricter in form than parse_whole_number: an optional sign and decimal digits, nothing else, so
// 010 is 10 and 0x10 is no number. Overflow is reported apart from bad syntax, which lets callers
// choose between the two. Every early return leaves is_number unset.
decimal_value parse_decimal(const char* text) {
    decimal_value v;
    if (!text) return v;
    const char* p = text;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    if (*p < '0' || *p > '9') return v;
    unsigned long long magnitude = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        const unsigned digit = static_cast<unsigned>(*p - '0');
        // Tests before multiplying, so the product cannot pass LLONG_MAX. With 922337203685477580
        // read so far, a 7 still fits and gives LLONG_MAX exactly, but an 8 overflows. From then
        // on the value stays at LLONG_MAX while the remaining digits are only checked for syntax.
        if (magnitude > (static_cast<unsigned long long>(LLONG_MAX) - digit) / 10) {
            v.overflow = true;
            magnitude = static_cast<unsigned long long>(LLONG_MAX);
        } else if (!v.overflow) {
            magnitude = magnitude * 10 + digit;
        }
    }
    if (*p != '\0') return v;
    v.is_number = true;
    // The magnitude is at most LLONG_MAX here, so both the cast and the negation are well defined.
    // The price is that LLONG_MIN itself counts as an overflow.
    v.value = negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
    return v;
}

std::string short_usage_text() {
    return std::string("Usage: talvane [options] -o file directory ...\n") +
           "\nUse talvane -help\n" + "to get a list of valid options.\n" + report_problems_line;
}

// The text is passed as an argument to %s, so a percent sign in it would be printed and not read
// as a format.
void print_short_usage(int status) { fatal_plain(status, "%s", short_usage_text().c_str()); }

// The notice for the former name is put in front of the real version line and does not replace it,
// so the last line is the same either way.
std::string version_output(bool called_as_former_name) {
    std::string text;
    if (called_as_former_name)
        text = "wendal 2.01 is not what you see here. This line is only a fake for too clever\n"
               "GUIs and other frontend applications. In fact, this program is:\n";
    text += version_text() + " (" + host_description() + ")\n";
    return text;
}

namespace {

// A partition number of -append_partition or -efi-boot-part: 1 to 4.
int partition_number(const char* v, const char* option) {
    // The tests run left to right, so an empty string fails on v[0] before v[1] is read. Exactly
    // one digit is allowed: 04 and 4x are both refused.
    if (v[0] < '1' || v[0] > '4' || v[1] != '\0')
        fatal_plain(1, "Bad partition number '%s' for %s: use 1 to 4.\n", v, option);
    return v[0] - '0';
}

}  // namespace

// Takes the three values of one -append_partition. The type is tried as a GUID first and as a
// number second. A GUID also gets a matching MBR type byte, whereas a number sets the MBR byte
// alone and leaves gpt_type_given untouched. The record joins the list only after all three values
// have passed.
void apply_append_partition(settings& o, const char* number, const char* type, const char* file) {
    appended_partition_options a;
    a.number = partition_number(number, "-append_partition");
    if (std::optional<disk_guid> g = parse_guid(type)) {
        a.gpt_type_given = true;
        a.gpt_type = *g;
        a.mbr_type = mbr_type_for_gpt_type(*g);
    } else {
        std::optional<long long> byte = parse_whole_number(type, 0);
        // The test on the first character refuses forms that strtoll would take, such as +5 or a
        // leading blank. 0xef passes as 239; 0 and 256 do not.
        if (!byte || *byte < 1 || *byte > 255 || type[0] < '0' || type[0] > '9')
            fatal_plain(1, "Bad partition type '%s' for -append_partition: use a number 1 to 255 (such as 0xef) "
                           "or a GPT type GUID.\n", type);
        a.mbr_type = static_cast<uint8_t>(*byte);
    }
    if (!*file) fatal_plain(1, "Required appended partition pathname missing\n");
    a.path = file;
    o.appended_partitions.push_back(std::move(a));
}

namespace {

// The options by group, one function each: it applies the option when the
// code is one of its group's and says whether it was.  The groups' codes
// are disjoint, so the order in which apply_option asks them is free.

// Volume identity.
bool apply_identity_option(run_context&, settings& o, int code, const char* v) {
    switch (code) {
    case 'A':
    case OPT_ABSTRACT:
    case OPT_BIBLIO:
    case OPT_COPYRIGHT:
    case 'p':
    case 'P':
    case OPT_SYSID:
    case 'V':
    case OPT_VOLSET: set_limited_text(o, code, v); break;
    case OPT_VOLSET_SIZE: {
        const decimal_value n = parse_decimal(v);
        // Overflow needs no test of its own: parse_decimal holds such a number at LLONG_MAX, which
        // the next check refuses. In effect 1 is the one size that gets through.
        if (!n.is_number || n.value <= 0) fatal_plain(1, "Illegal Volume Set Size %s\n", v);
        if (n.value > 1) fatal_plain(1, "Volume Set Size > 1 not yet supported\n");
        o.volume_set_size = static_cast<int>(n.value);
        break;
    }
    case OPT_VOLSET_SEQNO: {
        const decimal_value n = parse_decimal(v);
        if (!n.is_number || n.value <= 0) fatal_plain(1, "Illegal Volume Set Sequence Number %s\n", v);
        // Compared with the set size as it stands at this point of the command line, so a size
        // option given later has no say. The check also keeps the cast to int in range.
        if (n.value > o.volume_set_size) fatal_plain(1, "Volume set sequence number too big\n");
        o.volume_sequence_number = static_cast<int>(n.value);
        break;
    }
    default: return false;
    }
    return true;
}

// ISO 9660 names.
bool apply_name_option(run_context&, settings& o, int code, const char* v) {
    // Options that set iso_violation mark the names as leaving the standard. l, D, the file
    // version switch and the level option do not set it.
    switch (code) {
    case 'l': o.full_iso9660_filenames = true; break;
    case OPT_MAX_ISO9660_FILENAMES:
        o.max_iso9660_filenames = true;
        o.full_iso9660_filenames = true;
        o.omit_version_number = true;
        // iso_name_limit is also written by level 4, with 207, so the later of the two options
        // decides the length.
        o.iso_name_limit = 37;
        o.iso_violation = true;
        break;
    case 'd': o.omit_period = true; o.iso_violation = true; break;
    case 'N': o.omit_version_number = true; o.iso_violation = true; break;
    case 'L': o.allow_leading_dots = true; o.iso_violation = true; break;
    case OPT_ALLOW_LOWERCASE: o.allow_lowercase = true; o.iso_violation = true; break;
    case OPT_ALLOW_MULTIDOT: o.allow_multidot = true; o.iso_violation = true; break;
    case OPT_RELAXED_FILENAMES: o.relaxed_filenames = true; o.iso_violation = true; break;
    case OPT_NO_ISO_TRANSLATE: o.no_iso_translate = true; o.iso_violation = true; break;
    case 'U':
        // U switches on the separate name relaxations together, so code that tests any one of them
        // need not know about U. It does not change iso_name_limit.
        o.untranslated_filenames = true;
        o.full_iso9660_filenames = true;
        o.omit_period = true;
        o.omit_version_number = true;
        o.allow_leading_dots = true;
        o.relaxed_filenames = true;
        o.allow_lowercase = true;
        o.allow_multidot = true;
        o.iso_violation = true;
        break;
    case OPT_USE_FILEVERSION: o.use_fileversion = true; break;
    case OPT_ISO_LEVEL: set_iso_level(o, v); break;
    case 'D': o.relocation_depth = 32767; break;
    default: return false;
    }
    return true;
}

// Rock Ridge and attributes.
bool apply_rock_ridge_option(run_context&, settings& o, int code, const char* v) {
    switch (code) {
    case 'R': o.rock_ridge = true; break;
    // r is R plus rationalize, which covers the attributes as a whole; the uid, gid and mode
    // options below rationalize just the one attribute they set.
    case 'r': o.rock_ridge = true; o.rationalize = true; break;
    case OPT_XA: o.xa = true; break;
    case OPT_XA_RATIONALIZED: o.xa = true; o.rationalize = true; break;
    case 'z': o.transparent_compression = true; break;
    case OPT_NO_SPLIT_SYMLINK_COMPONENTS: o.split_symlink_components = 0; break;
    case OPT_NO_SPLIT_SYMLINK_FIELDS: o.split_symlink_fields = 0; break;
    case OPT_HIDE_RR_MOVED: o.hide_rr_moved = true; break;
    case OPT_UID:
        // Giving an explicit owner turns Rock Ridge on by itself, as the gid, file mode and
        // directory mode options also do, so R need not be given with them.
        o.uid_value = parse_id(v, "Bad value for -uid\n");
        o.uid_given = true;
        o.rock_ridge = true;
        o.rationalize_uid = true;
        break;
    case OPT_GID:
        o.gid_value = parse_id(v, "Bad value for -gid\n");
        o.gid_given = true;
        o.rock_ridge = true;
        o.rationalize_gid = true;
        break;
    case OPT_FILE_MODE:
        o.file_mode = parse_mode(v, "Bad mode for -file-mode\n");
        o.file_mode_given = true;
        o.rock_ridge = true;
        o.rationalize_file_mode = true;
        break;
    case OPT_DIR_MODE:
        o.dir_mode = parse_mode(v, "Bad mode for -dir-mode\n");
        o.dir_mode_given = true;
        o.rock_ridge = true;
        o.rationalize_dir_mode = true;
        break;
    // Unlike the file and directory modes above, this stores the value alone and does not turn
    // Rock Ridge on.
    case OPT_NEW_DIR_MODE: o.new_dir_mode = parse_mode(v, "Bad mode for -new-dir-mode\n"); break;
    default: return false;
    }
    return true;
}

// Scanning and rules.
bool apply_scan_option(run_context&, settings& o, int code, const char* v) {
    switch (code) {
    case 'f': o.follow_links = true; break;
    case OPT_NOBAK: o.no_backup_files = true; break;
    case OPT_CACHE_INODES: o.cache_inodes = 1; break;
    case OPT_NO_CACHE_INODES: o.cache_inodes = 0; break;
    // m and x are two spellings of one option and add to the same list. The pattern options here
    // accumulate, so repeating one adds to the earlier patterns.
    case 'm':
    case 'x': o.exclude_patterns.emplace_back(v); break;
    case OPT_EXCLUDE_LIST: o.exclude_list_files.emplace_back(v); break;
    case OPT_HIDE: o.hide_patterns.emplace_back(v); break;
    case OPT_HIDE_LIST: o.hide_list_files.emplace_back(v); break;
    case OPT_HIDDEN: o.hidden_patterns.emplace_back(v); break;
    case OPT_HIDDEN_LIST: o.hidden_list_files.emplace_back(v); break;
    case OPT_HIDE_JOLIET: o.hide_joliet_patterns.emplace_back(v); break;
    case OPT_HIDE_JOLIET_LIST: o.hide_joliet_list_files.emplace_back(v); break;
    case OPT_HIDE_HFS: o.hide_hfs_patterns.emplace_back(v); break;
    case OPT_HIDE_HFS_LIST: o.hide_hfs_list_files.emplace_back(v); break;
    // Turns UDF on as well, so the two settings cannot be had apart through this option.
    case OPT_ALLOW_LIMITED_SIZE: o.allow_limited_size = true; o.udf = true; break;
    // The sorting flag is shared with the El Torito options b and e, which set it without a sort
    // file. Sorting being on therefore does not mean that sort_file is filled.
    case OPT_SORT: o.sorting = true; o.sort_file = v; break;
    default: return false;
    }
    return true;
}

// Translation tables.
bool apply_table_option(run_context&, settings& o, int code, const char* v) {
    switch (code) {
    case 'T': o.translation_table = true; break;
    // Naming the table implies T, so a name alone is enough to get translation tables.
    case OPT_TABLE_NAME: o.table_name = v; o.translation_table = true; break;
    case OPT_HIDE_JOLIET_TRANS_TBL: o.hide_joliet_trans_tbl = true; break;
    default: return false;
    }
    return true;
}

// Joliet and character sets.
bool apply_joliet_option(run_context&, settings& o, int code, const char* v) {
    switch (code) {
    case 'J': o.joliet = true; break;
    case OPT_JOLIET_LONG: o.joliet = true; o.joliet_long = true; o.joliet_name_limit = 103; break;
    // Writes the same field as the input character set option, and turns Joliet on in addition.
    // With both given, the later character set is used.
    case OPT_JCHARSET: o.joliet = true; o.input_charset = v; break;
    case OPT_INPUT_CHARSET: o.input_charset = v; break;
    case OPT_OUTPUT_CHARSET: o.output_charset = v; break;
    case OPT_UCS_LEVEL: {
        const decimal_value n = parse_decimal(v);
        if (!n.is_number || n.overflow || n.value < 1 || n.value > 3)
            fatal_error(-1, "Illegal UCS Level %s, use 1..3.\n", shown_number(v, n).c_str());
        o.ucs_level = static_cast<int>(n.value);
        break;
    }
    default: return false;
    }
    return true;
}

// UDF.
bool apply_udf_option(run_context&, settings& o, int code, const char*) {
    switch (code) {
    case OPT_UDF: o.udf = true; break;
    case OPT_DVD_VIDEO: o.udf = true; o.dvd_video = true; break;
    default: return false;
    }
    return true;
}

// Multi-session.
bool apply_session_option(run_context&, settings& o, int code, const char* v) {
    switch (code) {
    case 'M': o.previous_session = v; o.previous_session_given = true; break;
    case 'C': o.session_params = v; o.session_params_given = true; break;
    case OPT_CHECK_OLDNAMES: o.check_oldnames = true; break;
    case OPT_CHECK_SESSION:
        // A bundle: the M option and the old-names check, with the output sent to /dev/null. Since
        // output is an ordinary field, an o option placed later replaces that path.
        o.previous_session = v;
        o.previous_session_given = true;
        o.check_oldnames = true;
        o.check_session = true;
        o.output = "/dev/null";
        o.output_given = true;
        break;
    case OPT_FORCE_RR: o.force_rr = true; break;
    case OPT_NO_RR: o.no_rr = true; break;
    case OPT_ROOT: o.root_dir = v; o.root_given = true; break;
    case OPT_OLD_ROOT: o.old_root_dir = v; o.old_root_given = true; break;
    default: return false;
    }
    return true;
}

// El Torito.
bool apply_eltorito_option(run_context&, settings& o, int code, const char* v) {
    switch (code) {
    case 'b': {
        if (!*v) fatal_plain(1, "Required Eltorito boot image pathname missing\n");
        o.eltorito = true;
        o.sorting = true;
        // The image goes through boot_image_entry, while the switches below go through
        // current_boot_entry. Those switches belong to one boot entry, not to the whole image, so
        // their position among the boot options matters.
        boot_image_entry(o).boot_image = v;
        break;
    }
    case 'c':
        if (!*v) fatal_plain(1, "Required boot catalog pathname missing\n");
        o.eltorito = true;
        o.boot_catalog = v;
        o.boot_catalog_given = true;
        break;
    case OPT_ELTORITO_ALT_BOOT: o.eltorito = true; start_alternate_boot_entry(o); break;
    case OPT_NO_EMUL_BOOT: o.eltorito = true; current_boot_entry(o).no_emulation = true; break;
    case OPT_HARD_DISK_BOOT: o.eltorito = true; current_boot_entry(o).hard_disk = true; break;
    case OPT_NO_BOOT: o.eltorito = true; current_boot_entry(o).not_bootable = true; break;
    case OPT_BOOT_INFO_TABLE: o.eltorito = true; current_boot_entry(o).boot_info_table = true; break;
    case OPT_BOOT_LOAD_SEG: {
        uint32_t n = parse_boot_16(v, "Boot image load address invalid.\n");
        o.eltorito = true;
        current_boot_entry(o).load_segment = n;
        break;
    }
    case OPT_BOOT_LOAD_SIZE: {
        uint32_t n = parse_boot_16(v, "Boot image load size invalid.\n");
        o.eltorito = true;
        current_boot_entry(o).load_size = n;
        break;
    }

    case OPT_ELTORITO_PLATFORM: {
        std::optional<uint8_t> id = parse_platform_id(v);
        if (!id) fatal_plain(1, "Unknown El Torito platform '%s': use x86, efi, ppc, mac or a number 0 to 255.\n", v);
        o.eltorito = true;
        // eltorito_sections is set by the three options that deal with platforms or EFI entries;
        // the other boot options leave it as it is.
        o.eltorito_sections = true;
        current_boot_entry(o).platform_id = *id;
        break;
    }
    case 'e':
        if (!*v) fatal_plain(1, "Required EFI boot image pathname missing\n");
        o.eltorito = true;
        o.sorting = true;
        o.eltorito_sections = true;
        start_efi_boot_entry(o, v);
        break;
    case OPT_ISOHYBRID_MBR:
        if (!*v) fatal_plain(1, "Required MBR boot program pathname missing\n");
        o.isohybrid_mbr = v;
        o.isohybrid_mbr_given = true;
        break;
    case OPT_ISOHYBRID_GPT_BASDAT: o.isohybrid_gpt_basdat = true; break;
    case OPT_EFI_BOOT_PART: {
        const int n = partition_number(v, "-efi-boot-part");
        o.eltorito = true;
        o.eltorito_sections = true;
        // This entry has no image path of its own and is tied to a partition number instead. The
        // next line relies on start_efi_boot_entry having left the new entry last in boot_entries.
        start_efi_boot_entry(o, std::string());
        o.boot_entries.back().efi_partition = n;
        break;
    }
    default: return false;
    }
    return true;
}

// Other boot blocks.
bool apply_boot_block_option(run_context&, settings& o, int code, const char* v) {
    switch (code) {
    case 'B':
        // Each of the two options tests the field of the other, so the clash is found in either
        // order. An empty value counts as not given.
        if (!o.sunx86_boot.empty()) fatal_error(-1, "-sparc-boot and -sunx86-boot are mutual exclusive.\n");
        o.sparc_boot = v;
        break;
    case OPT_SUNX86_BOOT:
        if (!o.sparc_boot.empty()) fatal_error(-1, "-sparc-boot and -sunx86-boot are mutual exclusive.\n");
        o.sunx86_boot = v;
        break;
    case OPT_SPARC_LABEL: o.sparc_label = v; break;
    case OPT_SUNX86_LABEL: o.sunx86_label = v; break;
    case 'G':
        if (!*v) fatal_plain(1, "Required generic boot image pathname missing\n");
        o.generic_boot = v;
        break;
    case OPT_ALPHA_BOOT: o.alpha_boot.emplace_back(v); break;
    case OPT_HPPA_CMDLINE: o.hppa_cmdline = v; break;
    case OPT_HPPA_KERNEL_32: o.hppa_kernel_32 = v; break;
    case OPT_HPPA_KERNEL_64: o.hppa_kernel_64 = v; break;
    case OPT_HPPA_BOOTLOADER: o.hppa_bootloader = v; break;
    case OPT_HPPA_RAMDISK: o.hppa_ramdisk = v; break;
    case OPT_MIPS_BOOT:
        // Tested before the insertion, so fifteen files are accepted and the sixteenth ends the
        // run.
        if (o.mips_boot.size() >= 15) fatal_plain(1, "Too many MIPS boot files!\n");
        o.mips_boot.emplace_back(v);
        break;
    case OPT_MIPSEL_BOOT: o.mipsel_boot = v; break;
    case OPT_PREP_BOOT:
        if (!*v) fatal_plain(1, "Required PReP boot image pathname missing\n");
        // Added first and counted afterwards, so the check sees the new image: the fifth one is
        // refused.
        o.prep_boot.emplace_back(v);
        check_prep_count(o);
        break;
    case OPT_CHRP_BOOT: o.chrp_boot = true; check_prep_count(o); break;
    default: return false;
    }
    return true;
}

// Apple / HFS.
bool apply_apple_option(run_context&, settings& o, int code, const char* v) {
    switch (code) {
    case 'g': o.apple = true; break;
    case 'h': o.hfs = true; break;
    case 'H': o.hfs_map_file = v; o.hfs_map_given = true; break;
    // The notice does not stop the settings from being filled: the file name and its flag are
    // still recorded.
    case OPT_MAGIC:
        message("This program has been compiled without magic library support.\n"
                "Ignoring the -magic option.\n");
        o.magic_file = v;
        o.magic_given = true;
        break;
    case OPT_PROBE: o.probe = true; break;
    case OPT_MAC_NAME: o.mac_name = true; break;
    case OPT_NO_MAC_FILES: message("Warning: -no-mac-files no longer used ... ignoring\n"); break;
    case OPT_BOOT_HFS_FILE: o.boot_hfs_file = v; o.boot_hfs_file_given = true; o.hfs_part = true; break;
    case OPT_PART: o.hfs_part = true; break;
    case OPT_CLUSTER_SIZE:
        // The range of 0 to INT_MAX makes the cast exact. Giving a cluster size also selects the
        // Exchange format below.
        o.cluster_size = static_cast<int>(bounded_decimal(v, 0, INT_MAX, "cluster-size"));
        o.cluster_size_given = true;
        o.apple_formats |= APPLE_SELECT_EXCHANGE;
        break;
    case OPT_AUTO: o.auto_file = v; o.auto_given = true; break;
    case OPT_NO_DESKTOP: o.no_desktop = true; break;
    case OPT_HFS_VOLID: o.hfs_volume_id = v; break;
    case OPT_ICON_POSITION: o.icon_position = true; break;
    case OPT_ROOT_INFO: o.root_info_file = v; o.root_info_given = true; o.icon_position = true; break;
    // Also turns mac_name on, which the output character set option does not do.
    case OPT_INPUT_HFS_CHARSET: o.input_hfs_charset = v; o.mac_name = true; break;
    case OPT_OUTPUT_HFS_CHARSET: o.output_hfs_charset = v; break;
    case OPT_HFS_UNLOCK: o.hfs_unlock = true; break;
    case OPT_HFS_BLESS: o.hfs_bless = v; break;
    case OPT_HFS_PARMS: o.hfs_parms = v; break;
    case OPT_HFS_TYPE:
        // Exactly four bytes are required; strlen counts bytes, so a multibyte character uses up
        // more than one of them.
        if (std::strlen(v) != 4) fatal_plain(1, "HFS default TYPE string has illegal length.\n");
        o.hfs_type = v;
        o.hfs_type_given = true;
        break;
    case OPT_HFS_CREATOR:
        if (std::strlen(v) != 4) fatal_plain(1, "HFS default CREATOR string has illegal length.\n");
        o.hfs_creator = v;
        o.hfs_creator_given = true;
        break;
    // The format options each add a bit to apple_formats, so several can be combined and repeating
    // one changes nothing. Two pairs share a bit: EtherShare with UShare, and SGI with XINET.
    case OPT_CAP: o.apple_formats |= APPLE_SELECT_CAP; break;
    case OPT_NETATALK: o.apple_formats |= APPLE_SELECT_NETATALK; break;
    case OPT_DOUBLE: o.apple_formats |= APPLE_SELECT_DOUBLE; break;
    case OPT_ETHERSHARE:
    case OPT_USHARE: o.apple_formats |= APPLE_SELECT_ETHERSHARE; break;
    case OPT_EXCHANGE: o.apple_formats |= APPLE_SELECT_EXCHANGE; break;
    case OPT_SGI:
    case OPT_XINET: o.apple_formats |= APPLE_SELECT_SGI; break;
    case OPT_MACBIN: o.apple_formats |= APPLE_SELECT_MACBIN; break;
    case OPT_SINGLE: o.apple_formats |= APPLE_SELECT_SINGLE; break;
    case OPT_DAVE: o.apple_formats |= APPLE_SELECT_DAVE; break;
    case OPT_SFM: o.apple_formats |= APPLE_SELECT_SFM; break;
    case OPT_OSX_DOUBLE: o.apple_formats |= APPLE_SELECT_OSX_DOUBLE; break;
    case OPT_OSX_HFS: message("Warning: --osx-hfs only works on MacOS X ... ignoring\n"); break;
    default: return false;
    }
    return true;
}

// Jigdo.
bool apply_jigdo_option(run_context& ctx, settings& o, int code, const char* v) {
    switch (code) {
    case OPT_JIGDO_JIGDO: o.jigdo_jigdo = v; break;
    case OPT_JIGDO_TEMPLATE: o.jigdo_template = v; break;
    case OPT_MD5_LIST: o.md5_list = v; break;
    case OPT_JIGDO_MIN_FILE_SIZE: {
        int n = static_cast<int>(bounded_decimal(v, INT_MIN, INT_MAX, "jigdo-min-file-size"));
        // Any int is accepted as a number, and small or negative ones are raised with a notice:
        // 500 becomes 1024, while text that is no number has already ended the run.
        if (n < 1024) {
            message("Jigdo min size %d too small; using default %d instead\n", n, 1024);
            n = 1024;
        }
        o.jigdo_min_file_size = n;
        break;
    }
    case OPT_JIGDO_FORCE_MD5:
        o.jigdo_force_md5.emplace_back(v);
        // The pattern is kept in the settings and also handed to the jigdo state in the run
        // context at once. A pattern refused there therefore ends the run during parsing. The
        // exclude and map options work the same way.
        if (result<> added = add_jigdo_force(ctx, v); !added) end_run(added.error());
        break;
    case OPT_JIGDO_EXCLUDE:
        o.jigdo_exclude.emplace_back(v);
        if (result<> added = add_jigdo_exclude(ctx, v); !added) end_run(added.error());
        break;
    case OPT_JIGDO_MAP:
        o.jigdo_map.emplace_back(v);
        if (result<> added = add_jigdo_mapping(ctx, v); !added) end_run(added.error());
        break;
    case OPT_JIGDO_TEMPLATE_COMPRESS:
        // The name is matched without regard to case but stored in lower case, so later
        // comparisons can be exact.
        if (strcasecmp(v, "gzip") == 0)
            o.jigdo_compress = "gzip";
        else if (strcasecmp(v, "bzip2") == 0)
            o.jigdo_compress = "bzip2";
        else
            fatal_plain(1, "Compression algorithm %s unknown\n", v);
        break;
    default: return false;
    }
    return true;
}

// Output and run control.
bool apply_run_option(run_context& ctx, settings& o, int code, const char* v) {
    switch (code) {
    case 'o': o.output = v; o.output_given = true; break;
    case OPT_PATH_LIST: o.path_list = v; o.path_list_given = true; break;
    case OPT_GRAFT_POINTS: o.graft_points = true; break;
    case OPT_LOG_FILE: o.log_file = v; o.log_file_given = true; break;
    case OPT_PRINT_SIZE: o.print_size = true; break;
    case OPT_SPLIT_OUTPUT: o.split_output = true; break;
    case OPT_PAD: o.pad = 1; break;
    case OPT_NO_PAD: o.pad = 0; break;
    case OPT_STREAM_MEDIA_SIZE:
        o.stream_media_size = static_cast<uint32_t>(bounded_decimal(v, 0, UINT32_MAX, "stream-media-size"));
        o.stream_mode = true;
        break;
    case OPT_STREAM_FILE_NAME: o.stream_file_name = v; o.stream_file_name_given = true; break;
    // Sets the counter that v increments, so order matters: v followed by quiet leaves 0, quiet
    // followed by v leaves 1.
    case OPT_QUIET: o.verbose = 0; break;
    case 'v': o.verbose++; break;
    case OPT_DEBUG: o.debug++; break;
    case OPT_GUI: o.gui = true; break;
    case 's':
        o.sector_type = v;
        if (std::strcmp(v, "data") == 0) {
            o.output_sector_size = 2048;
        } else if (std::strcmp(v, "xa1") == 0) {
            o.output_sector_size = 2056;
        } else if (std::strcmp(v, "raw") == 0) {
            o.output_sector_size = 2352;
            fatal_error(-1, "Unsupported sector type '%s'.\n", v);
        }
        break;
    // The call ends the run, so control does not fall into the help case and no break is needed.
    // The same holds for exit_run in the next two cases.
    case 'i': fatal_plain(1, "-i option no longer supported.\n");
    case OPT_HELP:
        // Reached for the single-dash spelling; parse_command_line answers the double-dash one
        // before it calls apply_option.
        message("%s", help_listing().c_str());
        exit_run(0);
    case OPT_VERSION: {
        std::string text = version_output(ctx.state<driver_state>().called_as_former_name);
        std::fputs(text.c_str(), stdout);
        exit_run(0);
    }
    default: return false;
    }
    return true;
}

using option_group = bool (*)(run_context&, settings&, int code, const char* v);

// A new group function takes effect only once it is listed here. -append_partition is in no group,
// since its three values do not fit this signature.
constexpr option_group option_groups[] = {
    apply_identity_option, apply_name_option, apply_rock_ridge_option,
    apply_scan_option, apply_table_option, apply_joliet_option,
    apply_udf_option, apply_session_option, apply_eltorito_option,
    apply_boot_block_option, apply_apple_option, apply_jigdo_option,
    apply_run_option,
};

}  // namespace

void apply_option(run_context& ctx, settings& o, int code, const char* value) {
    // getopt leaves optarg null for an option without a value. The empty string stands in for it,
    // so the groups can read v[0] or call strlen without a null test.
    const char* v = value ? value : "";
    for (option_group apply : option_groups)
        if (apply(ctx, o, code, v)) return;
    // Reached when no group claimed the code, as happens with an option that is in the table but
    // has no case here.
    print_short_usage(1);
}

// Returns the index in argv of the first operand, or argc if there is none. Errors do not return:
// they end in the short usage with status 1.
int parse_command_line(run_context& ctx, settings& o, int argc, char** argv) {
    const std::string short_options = short_option_string();
    const std::vector<::option> long_options = long_option_list();
    // getopt keeps its position in static variables, so without this a second parse in one process
    // would resume where the last one stopped.
    optind = 0;  // full reinitialisation of the parser
    // Makes getopt print its own error messages, which the short usage printed below counts on.
    opterr = 1;
    // Spelled-out arguments stay alive for the whole parse: the parser keeps
    // pointers into the argument it read last.
    std::deque<std::string> spelled_arguments;
    bool inside_group = false;   // the parser is amid a group of short options
    for (;;) {
        // An abbreviation of a classic option is spelled out before the
        // parser sees it, so that the appended names leave it unambiguous.
        const int next = optind == 0 ? 1 : optind;
        // With optind at 0 the parser has not started and will begin at argument 1, which is why
        // next is 1 then. At the end of the arguments there is nothing to look at and original is
        // null.
        char* const original = next < argc ? argv[next] : nullptr;
        std::optional<std::string> spelled;
        // Amid a group such as -vf the argument has been partly read, and exchanging it would
        // leave the parser's pointer in the wrong string.
        if (!inside_group && original) spelled = keep_classic_abbreviation(original);
        // A deque leaves its elements in place when it grows at the end. A vector could move the
        // strings and leave optarg pointing at freed memory when the value came from a spelled-out
        // -name=value.
        if (spelled) argv[next] = spelled_arguments.emplace_back(std::move(*spelled)).data();
        int code = getopt_long_only(argc, argv, short_options.c_str(), long_options.data(), nullptr);
        // The caller's argv is put back as it was. optarg may still point into the spelled-out
        // copy, which lives on in the deque.
        if (spelled) argv[next] = original;
        // optind moves on only when an argument is used up. For -vf as argument 1, the first call
        // returns v with optind still 1, so the group goes on; the second returns f with optind 2.
        // At the end of the arguments optind stands still as well, hence the test for -1.
        inside_group = optind == next && code != -1;
        if (code == -1) return optind;             // end of arguments, or "--"
        // The leading dash in the short option string makes getopt return operands as code 1, in
        // order, with optind already past them. For "talvane -o x.iso dir" the operand brings
        // optind to 4, and 3 is returned.
        if (code == 1) return optind - 1;          // the first operand ends option parsing
        if (code == '?' || code == ':') print_short_usage(1);  // the parser has explained
        // "--help" is the spelling pipes expect: the listing on standard
        // output; the classic "-help" keeps the error stream.
        if (code == OPT_HELP && original && std::strncmp(original, "--", 2) == 0) {
            std::fputs(help_listing().c_str(), stdout);
            // Flushed here so that the listing is written out before exit_run, whichever way that
            // ends the process.
            std::fflush(stdout);
            exit_run(0);
        }
        if (int more = further_values(code)) {
            // The values after the first are the next arguments.
            if (optind + more > argc) {
                // Stays empty if no record with this code has a long name. The message counts the
                // first value too, hence more + 1: three for -append_partition.
                const char* name = "";
                for (const option_record& r : option_table())
                    if (r.code == code && r.long_name) name = r.long_name;
                message("%s: option '-%s' requires %d arguments\n", argv[0], name, more + 1);
                print_short_usage(1);
            }
            // The two fixed indexes fit because -append_partition is the one option with further
            // values, and it has two. Another such option would need its own branch here.
            apply_append_partition(o, optarg, argv[optind], argv[optind + 1]);
            // Steps over the values so that getopt does not take them for options or operands. In
            // "talvane -append_partition 2 0xef efi.img dir" optind goes from 3 to 5, the index of
            // dir.
            optind += more;
            continue;
        }
        apply_option(ctx, o, code, optarg);
    }
}

}  // namespace talvane
