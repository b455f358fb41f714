#include "driver/fatal.h"
#include "driver/derived_settings.h"

#include "core/failure.h"
#include "core/messages.h"
#include "driver/option_table.h"
#include "driver/options.h"
#include "hfs/apple_scan.h"
#include "joliet/joliet_switch.h"

namespace talvane {

namespace {

// Values from the defaults file are checked here, after every option has
// been parsed (command-line values were checked when they were parsed),
// against the limit of the option with that code.
void check_text_length(const settings& o, int code) {
    const volume_text_limit& t = *find_volume_text_limit(code);
    if ((o.*t.field).size() > t.limit) fatal_error(-1, "%s", t.too_long);
}

}  // namespace

namespace {

// Apple/HFS: -hfs implied by any HFS option, the formats -probe selects, the
// PC Exchange cluster size; whether associated-file entries are resource
// forks (the forks of a previous session are kept as forks: reading it
// changes no setting, Apple processing stays as the options ask).  The
// checks and warnings of these options come later (check_apple_settings).
void derive_apple_settings(settings& o) {
    if (!o.hfs && !o.apple) {
        bool implied = o.hfs_map_given || o.probe || o.mac_name || o.apple_formats != 0 ||
                       o.boot_hfs_file_given || o.magic_given || !o.hide_hfs_patterns.empty() ||
                       !o.hide_hfs_list_files.empty() || o.hfs_part || o.auto_given ||
                       o.cluster_size_given || o.hfs_type_given || o.hfs_creator_given ||
                       o.icon_position || o.root_info_given || !o.input_hfs_charset.empty() ||
                       !o.output_hfs_charset.empty();
        if (implied) o.hfs = 1;
    }
    o.apple_processing = o.hfs || o.apple;
    o.resource_fork_entries = o.apple_processing || o.previous_session_given;
    if (o.probe) o.apple_formats = APPLE_SELECT_ALL;
    if (o.apple_processing && !o.cluster_size_given && (o.apple_formats & APPLE_SELECT_EXCHANGE))
        o.cluster_size = 512;
}

}  // namespace

void derive_settings(settings& o) {
    if (o.dvd_video && o.joliet) {
        message("Warning: Disabling Joliet support for DVD-Video.\n");
        o.joliet = 0;
    }
    if (o.udf && !o.joliet) o.joliet_name_limit = 255;
    // The DVD files get their disc-order weights while they are scanned:
    // the weight ordering is on from the start, so that every entry, the
    // ones scanned before the first DVD file too, takes its -sort weight.
    if (o.dvd_video && !o.sorting) o.sorting = 1;
    // The files kept from a previous session lie before the new session's
    // UDF partition, where no UDF file entry can point: rather than leave
    // them out of the UDF tree, the combination is refused before the old
    // image is opened.
    if (o.previous_session_given && o.udf)
        fatal_plain(1, "Cannot use -udf, -dvd-video or -allow-limited-size with a previous session (-M): "
                       "its files lie outside the new UDF partition.\n");

    check_text_length(o, 'p');
    check_text_length(o, 'P');

    if (o.stream_file_name_given) {
        if (o.stream_file_name.size() > 207)
            fatal_error(-1, "stream-file-name too long (%d), max is %d.\n",
                        static_cast<int>(o.stream_file_name.size()), 207);
        if (o.stream_file_name.find('/') != std::string::npos)
            fatal_error(-1, "Illegal character '/' in stream-file-name.\n");
        o.iso_level = 4;
    } else {
        o.stream_file_name = "STREAM.IMG;1";
    }

    check_text_length(o, OPT_SYSID);
    // The other descriptor texts the defaults file can set: the same limits
    // as their options, so that no field is cut short in the descriptors.
    check_text_length(o, 'A');
    check_text_length(o, OPT_COPYRIGHT);
    check_text_length(o, OPT_BIBLIO);
    check_text_length(o, OPT_ABSTRACT);
    check_text_length(o, OPT_VOLSET);
    check_text_length(o, 'V');

    // A record holds at most 254 bytes: with Rock Ridge the identifier must
    // leave room for a continuation entry (33 + 193 + 28), and the 14-byte XA
    // record that comes before it takes its share too.
    if (o.rock_ridge && o.iso_name_limit > 193) o.iso_name_limit = 193;
    if (o.rock_ridge && o.xa && o.iso_name_limit > 179) o.iso_name_limit = 179;

    if (o.iso_violation)
        message("Warning: creating filesystem that does not conform to ISO-9660.\n");

    if (o.verbose >= 1) {
        if (o.iso_level > 3) message("Warning: Creating ISO-9660:1999 (version 2) filesystem.\n");
        if (o.iso_name_limit > 31)
            message("Warning: ISO-9660 filenames longer than %d may cause buffer overflows in the OS.\n", 31);
        if (o.joliet && !o.rock_ridge)
            message("Warning: creating filesystem with Joliet extensions but without Rock Ridge\n"
                    "         extensions. It is highly recommended to add Rock Ridge.\n");
    }
    if (o.transparent_compression && o.verbose >= 1) {
        message("Warning: using transparent compression. This is a nonstandard Rock Ridge\n"
                "         extension. The resulting filesystem can only be transparently\n"
                "         read on Linux. On other operating systems you need to call\n"
                "         mkzftree by hand to decompress the files.\n");
        if (!o.rock_ridge)
            message("Warning: transparent decompression is a Linux Rock Ridge extension, but\n"
                    "         creating filesystem without Rock Ridge attributes; files\n"
                    "         will not be transparently decompressed.\n");
    }
    if (o.follow_links && o.verbose >= 1)
        message("Warning: -follow-links does not always work correctly; be careful.\n");

    // Joliet hide patterns alone ask for a Joliet tree, with the Joliet
    // name limit (the UDF-only limit of 255 characters was chosen while
    // Joliet was off; a Joliet record holds at most 103).  Patterns from
    // -hide-joliet-list files are known once the lists are read: the Joliet
    // module keeps that (joliet_tree_on).
    if (!o.joliet && !o.hide_joliet_patterns.empty()) {
        o.joliet = 1;
        o.joliet_name_limit = o.joliet_long ? 103 : 64;
    }
    derive_apple_settings(o);
    // -r / -xa: rationalize owners and modes.
    if (o.rationalize) {
        o.rationalize_uid = true;
        o.rationalize_gid = true;
        o.rationalize_file_mode = true;
        o.rationalize_dir_mode = true;
    }
}

namespace {

// The HFS header and the PReP/CHRP table take the session's first sector,
// where the Sun label, the generic boot area and the Alpha, HPPA and MIPS
// boot blocks go too.
void check_label_rivals(const settings& o) {
    const char* label = o.hfs ? "-hfs" : !o.prep_boot.empty() ? "-prep-boot" : o.chrp_boot ? "-chrp-boot" : nullptr;
    if (!label) return;
    const char* rival = !o.sparc_boot.empty()        ? "-sparc-boot"
                        : !o.sunx86_boot.empty()     ? "-sunx86-boot"
                        : !o.generic_boot.empty()    ? "-generic-boot"
                        : !o.alpha_boot.empty()      ? "-alpha-boot"
                        : !o.hppa_cmdline.empty()    ? "-hppa-cmdline"
                        : !o.hppa_kernel_32.empty()  ? "-hppa-kernel-32"
                        : !o.hppa_kernel_64.empty()  ? "-hppa-kernel-64"
                        : !o.hppa_bootloader.empty() ? "-hppa-bootloader"
                        : !o.hppa_ramdisk.empty()    ? "-hppa-ramdisk"
                        : !o.mips_boot.empty()       ? "-mips-boot"
                        : !o.mipsel_boot.empty()     ? "-mipsel-boot"
                                                     : nullptr;
    if (rival) fatal_plain(1, "Can't have %s with %s\n", label, rival);
}

}  // namespace

result<> check_apple_settings(run_context& ctx) {
    const settings& o = ctx.opts;
    if (o.apple && o.hfs) fatal_plain(1, "Can't have both -apple and -hfs options");
    if (o.hfs && (!o.sparc_boot.empty() || !o.sunx86_boot.empty()))
        fatal_plain(1, "Can't have -hfs with -sparc-boot/-sunx86-boot\n");
    if (o.hfs && !o.generic_boot.empty()) fatal_plain(1, "Can't have -hfs with -generic-boot\n");
    check_label_rivals(o);
    if (o.apple) {
        if (!o.prep_boot.empty()) fatal_plain(1, "Can't have -prep-boot with -apple\n");
        if (o.boot_hfs_file_given) fatal_plain(1, "Can't have -hfs-boot-file with -apple\n");
        if (o.auto_given) fatal_plain(1, "Can't have -auto with -apple\n");
    }
    if (o.apple_processing) {
        if (o.verbose >= 1 && o.apple_formats == 0 && !o.hfs_map_given && !o.magic_given)
            message("Warning: no Apple/Unix files will be decoded/mapped\n");
        if (!o.cluster_size_given && (o.apple_formats & APPLE_SELECT_EXCHANGE) && o.verbose >= 1)
            message("Warning: assuming PC Exchange cluster size of 512 bytes\n");
        TALVANE_TRY(start_apple_processing(ctx));
    }
    if (o.apple && !o.xa && !o.rock_ridge)
        fatal_error(-1, "Need either -XA/-xa or -R/-r for -apple to become active.\n");
    return {};
}

void check_multisession_options(run_context& ctx) {
    const settings& o = ctx.opts;
    if (o.previous_session_given && !o.session_params_given && !o.check_session)
        fatal_plain(1, "Multisession usage bug: Must specify -C if -M is used.\n");
    // The Sun label and the MIPS volume headers go to the session's first
    // sectors, where firmware never looks on a disc with earlier sessions.
    if (o.previous_session_given || o.session_params_given) {
        const char* at_start = !o.sparc_boot.empty()    ? "-sparc-boot"
                               : !o.sunx86_boot.empty() ? "-sunx86-boot"
                               : !o.mips_boot.empty()   ? "-mips-boot"
                               : !o.mipsel_boot.empty() ? "-mipsel-boot"
                                                        : nullptr;
        if (at_start) fatal_error(-1, "%s cannot be used for an appended session (-M, -C).\n", at_start);
    }
    if (o.session_params_given && !o.previous_session_given)
        message("Warning: -C specified without -M: old session data will not be merged.\n");
    if (o.previous_session_given && o.hfs)
        message("Warning: files from previous sessions will not be included in the HFS volume.\n");
}

void check_stream_options(run_context& ctx) {
    const settings& o = ctx.opts;
    if (!o.stream_mode) return;
    if (o.xa || o.rock_ridge || o.udf || joliet_tree_on(ctx))
        fatal_error(-1, "Cannot use XA, Rock Ridge, UDF or Joliet with -stream-media-size\n");
    if (o.previous_session_given) fatal_error(-1, "Cannot use multi session with -stream-media-size\n");
    if (o.eltorito || !o.sparc_boot.empty() || !o.sunx86_boot.empty() || !o.generic_boot.empty() ||
        !o.prep_boot.empty() || o.chrp_boot || o.boot_hfs_file_given)
        fatal_error(-1, "Cannot use boot options with -stream-media-size\n");
    if (o.hfs) fatal_error(-1, "Cannot use Apple hybrid options with -stream-media-size\n");
}

}  // namespace talvane
