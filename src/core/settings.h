// The run settings: one record filled by the defaults file and the option
// parser and completed by the driver's derivation (derive_settings), read by
// every other module through the run context, which shows it const.
// Nothing here changes after the derivation: what a stage learns while it
// runs lives in its subsystem's state.  Switches are flags, however often
// their options are given.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace talvane {

// One El Torito boot entry as the options describe it, in command-line order.
// -eltorito-alt-boot ends the current entry; the next boot option starts a
// new one.
struct boot_entry_options {
    std::string boot_image;          // -b / -eltorito-boot (path inside the image)
    bool not_bootable = false;       // -no-boot
    bool no_emulation = false;       // -no-emul-boot
    bool hard_disk = false;          // -hard-disk-boot
    bool boot_info_table = false;    // -boot-info-table
    uint32_t load_size = 0;          // -boot-load-size (512-byte sectors; 0 = derived)
    uint32_t load_segment = 0;       // -boot-load-seg (0 = BIOS default)
    uint8_t platform_id = 0;         // -eltorito-platform, -efi-boot (0 = 80x86)
    bool efi_boot = false;           // started by -efi-boot (or -efi-boot-part)
    int efi_partition = 0;           // -efi-boot-part: the appended partition (1 to 4) that is the image; 0: none
};

// One -append_partition: a host file appended after the ISO 9660 volume as
// partition `number` of the MBR (and of the GPT when there is one).
struct appended_partition_options {
    int number = 0;                  // 1 to 4
    uint8_t mbr_type = 0;            // the MBR type byte (from the GUID when one is given)
    bool gpt_type_given = false;     // TYPE was a GPT type GUID
    std::array<uint8_t, 16> gpt_type{};   // that GUID, in its on-disk byte order
    std::string path;                // host path of the data
};

struct settings {
    // --- volume identity (texts written into the descriptors) ---
    std::string application_id;   // -A / -appid
    std::string abstract_file;    // -abstract
    std::string biblio_file;      // -biblio
    std::string copyright_file;   // -copyright
    std::string preparer;         // -p / -preparer
    std::string publisher;        // -P / -publisher
    std::string system_id = "DOS";     // -sysid
    std::string volume_id = "CDROM";   // -V / -volid
    std::string volume_set_id;    // -volset
    int volume_set_size = 1;      // -volset-size
    int volume_sequence_number = 1;  // -volset-seqno

    // --- ISO 9660 names ---
    int iso_level = 1;                 // -iso-level
    bool full_iso9660_filenames = false; // -l
    bool max_iso9660_filenames = false;  // -max-iso9660-filenames
    bool omit_period = false;            // -d
    bool omit_version_number = false;    // -N
    bool allow_leading_dots = false;     // -L / -ldots / -allow-leading-dots
    bool allow_lowercase = false;        // -allow-lowercase
    bool allow_multidot = false;         // -allow-multidot
    bool relaxed_filenames = false;      // -relaxed-filenames
    bool no_iso_translate = false;       // -no-iso-translate
    bool untranslated_filenames = false; // -U
    bool use_fileversion = false;        // -use-fileversion
    int iso_name_limit = 31;           // 31, 37, 207; lowered to 193 with Rock Ridge
    bool iso_violation = false;          // options that break ISO 9660 naming were given
    int relocation_depth = 6;          // -D sets 32767
    bool check_oldnames = false;         // -check-oldnames

    // --- Rock Ridge and attributes ---
    bool rock_ridge = false;             // -R, -r, -uid, -gid, -file-mode, -dir-mode
    bool rationalize = false;            // -r, -xa request rationalization
    bool xa = false;                     // -XA, -xa
    bool transparent_compression = false; // -z
    int split_symlink_components = 1;  // cleared by -no-split-symlink-components
    int split_symlink_fields = 1;      // cleared by -no-split-symlink-fields
    bool hide_rr_moved = false;          // -hide-rr-moved
    bool rationalize_uid = false;
    bool rationalize_gid = false;
    bool rationalize_file_mode = false;
    bool rationalize_dir_mode = false;
    uint32_t uid_value = 0;            // -uid
    uint32_t gid_value = 0;            // -gid
    bool uid_given = false;
    bool gid_given = false;
    uint32_t file_mode = 0;            // -file-mode (octal)
    uint32_t dir_mode = 0;             // -dir-mode (octal)
    bool file_mode_given = false;
    bool dir_mode_given = false;
    uint32_t new_dir_mode = 0555;      // -new-dir-mode

    // --- scanning, rules ---
    bool follow_links = false;           // -f
    bool no_backup_files = false;        // -no-bak / -nobak
    int cache_inodes = 1;              // -cache-inodes (default) / -no-cache-inodes
    bool allow_limited_size = false;     // -allow-limited-size
    std::vector<std::string> exclude_patterns;       // -m / -exclude / -x / -old-exclude
    std::vector<std::string> exclude_list_files;     // -exclude-list
    std::vector<std::string> hide_patterns;          // -hide
    std::vector<std::string> hide_list_files;        // -hide-list
    std::vector<std::string> hidden_patterns;        // -hidden
    std::vector<std::string> hidden_list_files;      // -hidden-list
    std::vector<std::string> hide_joliet_patterns;   // -hide-joliet
    std::vector<std::string> hide_joliet_list_files; // -hide-joliet-list
    std::vector<std::string> hide_hfs_patterns;      // -hide-hfs
    std::vector<std::string> hide_hfs_list_files;    // -hide-hfs-list
    bool sorting = false;                // -sort, -b, or DVD-Video weights
    std::string sort_file;             // -sort

    // --- translation tables ---
    bool translation_table = false;      // -T
    std::string table_name = "TRANS.TBL";   // -table-name
    bool hide_joliet_trans_tbl = false;  // -hide-joliet-trans-tbl

    // --- Joliet and character sets ---
    bool joliet = false;                 // -J, -joliet-long, -jcharset
    bool joliet_long = false;            // -joliet-long
    int joliet_name_limit = 64;        // 103 with -joliet-long, 255 with UDF and no Joliet
    int ucs_level = 3;                 // -ucs-level
    std::string input_charset;         // -input-charset / -jcharset (empty: not given)
    std::string output_charset;        // -output-charset
    std::string input_hfs_charset;     // -input-hfs-charset
    std::string output_hfs_charset;    // -output-hfs-charset

    // --- UDF ---
    bool udf = false;                    // -udf
    bool dvd_video = false;              // -dvd-video

    // --- multi-session ---
    std::string previous_session;      // -M / -prev-session / -dev
    std::string session_params;        // -C
    bool session_params_given = false;
    bool check_session = false;          // -check-session
    bool force_rr = false;               // -force-rr
    bool no_rr = false;                  // -no-rr
    std::string root_dir;              // -root
    bool root_given = false;
    std::string old_root_dir;          // -old-root
    bool old_root_given = false;

    // --- El Torito (the per-entry values live in the boot module) ---
    bool eltorito = false;               // any El Torito option
    std::string boot_catalog = "boot.catalog";   // -c
    bool boot_catalog_given = false;
    std::vector<boot_entry_options> boot_entries;   // in command-line order
    bool boot_entry_open = false;      // the last element takes further boot options
    bool eltorito_sections = false;    // -eltorito-platform or -efi-boot: sectioned catalog
    std::string isohybrid_mbr;         // -isohybrid-mbr (host path of the MBR boot program)
    bool isohybrid_mbr_given = false;
    bool isohybrid_gpt_basdat = false;   // -isohybrid-gpt-basdat: a GPT beside the hybrid MBR
    std::vector<appended_partition_options> appended_partitions;   // -append_partition, in command-line order

    // --- other boot blocks ---
    std::string sparc_boot;            // -B / -sparc-boot
    std::string sunx86_boot;           // -sunx86-boot
    std::string sparc_label;           // -sparc-label
    std::string sunx86_label;          // -sunx86-label
    std::string generic_boot;          // -G / -generic-boot
    std::vector<std::string> alpha_boot;    // -alpha-boot (last one counts)
    std::string hppa_cmdline;
    std::string hppa_kernel_32;
    std::string hppa_kernel_64;
    std::string hppa_bootloader;
    std::string hppa_ramdisk;
    std::vector<std::string> mips_boot;     // -mips-boot (several allowed)
    std::string mipsel_boot;
    std::vector<std::string> prep_boot;     // -prep-boot, up to 4
    bool chrp_boot = false;              // -chrp-boot

    // --- Apple / HFS ---
    bool apple = false;                  // -g / -apple
    bool hfs = false;                    // -h / -hfs
    std::string hfs_map_file;          // -map / -H
    std::string magic_file;            // -magic
    bool probe = false;                  // -probe
    bool mac_name = false;               // -mac-name
    std::string boot_hfs_file;         // -boot-hfs-file
    bool hfs_part = false;               // -part
    int cluster_size = 0;              // -cluster-size
    std::string auto_file;             // -auto
    bool no_desktop = false;             // -no-desktop
    std::string hfs_volume_id;         // -hfs-volid
    bool icon_position = false;          // -icon-position
    std::string root_info_file;        // -root-info
    bool hfs_unlock = false;             // -hfs-unlock
    std::string hfs_bless;             // -hfs-bless
    std::string hfs_parms;             // -hfs-parms
    std::string hfs_type = "TEXT";     // -hfs-type
    std::string hfs_creator = "unix";  // -hfs-creator
    bool hfs_type_given = false;
    bool hfs_creator_given = false;
    uint32_t apple_formats = 0;        // bit set of --cap ... --osx-double

    // --- jigdo ---
    std::string jigdo_jigdo;           // -jigdo-jigdo
    std::string jigdo_template;        // -jigdo-template
    std::string md5_list;              // -md5-list
    int jigdo_min_file_size = 1024;    // -jigdo-min-file-size
    std::vector<std::string> jigdo_force_md5;   // -jigdo-force-md5
    std::vector<std::string> jigdo_exclude;     // -jigdo-exclude
    std::vector<std::string> jigdo_map;         // -jigdo-map
    std::string jigdo_compress = "gzip";        // -jigdo-template-compress

    // --- output and run control ---
    std::string output;                // -o
    bool output_given = false;
    std::string path_list;             // -path-list
    bool graft_points = false;           // -graft-points
    std::string log_file;              // -log-file
    bool print_size = false;             // -print-size
    bool split_output = false;           // -split-output
    int pad = 1;                       // -pad (default) / -no-pad
    uint32_t stream_media_size = 0;    // -stream-media-size
    std::string stream_file_name;      // -stream-file-name
    bool stream_file_name_given = false;
    int verbose = 1;                   // -quiet 0, each -v + 1
    int debug = 0;                     // -debug
    bool gui = false;                    // -gui
    std::string sector_type;           // -s / -sectype: "", "data", "xa1"
    uint32_t output_sector_size = 2048;

    // --- presence of options whose value may legitimately be empty ---
    bool previous_session_given = false;   // -M / -prev-session / -dev / -check-session
    bool path_list_given = false;          // -path-list
    bool log_file_given = false;           // -log-file
    bool stream_mode = false;              // -stream-media-size given
    bool hfs_map_given = false;            // -map / -H
    bool magic_given = false;              // -magic
    bool auto_given = false;               // -auto
    bool root_info_given = false;          // -root-info
    bool cluster_size_given = false;       // -cluster-size
    bool boot_hfs_file_given = false;      // -boot-hfs-file

    // --- derived by the run driver after parsing ---
    bool apple_processing = false;         // -hfs or -apple
    // Associated-file entries are resource forks that share their file's
    // name and get no translation-table line: with Apple processing, and
    // when a previous session (which may hold such forks) is merged.  Decided
    // with the Apple settings, before anything is scanned or read.
    bool resource_fork_entries = false;
    // Index of the first operand in the saved argument vector (the version
    // block echoes the options before it).
    int first_operand = 0;
};

// Bits of settings::apple_formats: bit (1 << n) selects Apple file format n.
enum : uint32_t {
    APPLE_SELECT_CAP = 0x2,          // --cap
    APPLE_SELECT_NETATALK = 0x4,     // --netatalk
    APPLE_SELECT_DOUBLE = 0x8,       // --double
    APPLE_SELECT_ETHERSHARE = 0x10,  // --ethershare, --ushare
    APPLE_SELECT_EXCHANGE = 0x60,    // --exchange, -cluster-size (both variants)
    APPLE_SELECT_SGI = 0x80,         // --sgi, --xinet
    APPLE_SELECT_MACBIN = 0x100,     // --macbin
    APPLE_SELECT_SINGLE = 0x200,     // --single
    APPLE_SELECT_DAVE = 0x400,       // --dave
    APPLE_SELECT_SFM = 0x800,        // --sfm
    APPLE_SELECT_OSX_DOUBLE = 0x1000,  // --osx-double
    APPLE_SELECT_ALL = 0xffffffff,   // -probe
};

}  // namespace talvane
