// The run settings: one record filled by the defaults file and the option
// parser, read by every other module.  Nothing here changes after the
// derived settings of the run driver have been computed.
#pragma once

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
    bool efi_boot = false;           // started by -efi-boot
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
    int full_iso9660_filenames = 0;    // -l
    int max_iso9660_filenames = 0;     // -max-iso9660-filenames
    int omit_period = 0;               // -d
    int omit_version_number = 0;       // -N
    int allow_leading_dots = 0;        // -L / -ldots / -allow-leading-dots
    int allow_lowercase = 0;           // -allow-lowercase
    int allow_multidot = 0;            // -allow-multidot
    int relaxed_filenames = 0;         // -relaxed-filenames
    int no_iso_translate = 0;          // -no-iso-translate
    int untranslated_filenames = 0;    // -U
    int use_fileversion = 0;           // -use-fileversion
    int iso_name_limit = 31;           // 31, 37, 207; lowered to 193 with Rock Ridge
    int iso_violation_count = 0;       // options that break ISO 9660 naming
    int relocation_depth = 6;          // -D sets 32767
    int check_oldnames = 0;            // -check-oldnames

    // --- Rock Ridge and attributes ---
    int rock_ridge = 0;                // -R, -r, -uid, -gid, -file-mode, -dir-mode
    int rationalize = 0;               // -r, -xa request rationalization
    int xa = 0;                        // -XA, -xa
    int transparent_compression = 0;   // -z
    int split_symlink_components = 1;  // cleared by -no-split-symlink-components
    int split_symlink_fields = 1;      // cleared by -no-split-symlink-fields
    int hide_rr_moved = 0;             // -hide-rr-moved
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
    int follow_links = 0;              // -f
    int no_backup_files = 0;           // -no-bak / -nobak
    int cache_inodes = 1;              // -cache-inodes (default) / -no-cache-inodes
    int allow_limited_size = 0;        // -allow-limited-size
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
    int sorting = 0;                   // -sort, -b, or DVD-Video weights
    std::string sort_file;             // -sort

    // --- translation tables ---
    int translation_table = 0;         // -T
    std::string table_name = "TRANS.TBL";   // -table-name
    int hide_joliet_trans_tbl = 0;     // -hide-joliet-trans-tbl

    // --- Joliet and character sets ---
    int joliet = 0;                    // -J, -joliet-long, -jcharset
    int joliet_long = 0;               // -joliet-long
    int joliet_name_limit = 64;        // 103 with -joliet-long, 255 with UDF and no Joliet
    int ucs_level = 3;                 // -ucs-level
    std::string input_charset;         // -input-charset / -jcharset (empty: not given)
    std::string output_charset;        // -output-charset
    std::string input_hfs_charset;     // -input-hfs-charset
    std::string output_hfs_charset;    // -output-hfs-charset

    // --- UDF ---
    int udf = 0;                       // -udf
    int dvd_video = 0;                 // -dvd-video

    // --- multi-session ---
    std::string previous_session;      // -M / -prev-session / -dev
    std::string session_params;        // -C
    bool session_params_given = false;
    int check_session = 0;             // -check-session
    int force_rr = 0;                  // -force-rr
    int no_rr = 0;                     // -no-rr
    std::string root_dir;              // -root
    bool root_given = false;
    std::string old_root_dir;          // -old-root
    bool old_root_given = false;

    // --- El Torito (the per-entry values live in the boot module) ---
    int eltorito = 0;                  // any El Torito option
    std::string boot_catalog = "boot.catalog";   // -c
    bool boot_catalog_given = false;
    std::vector<boot_entry_options> boot_entries;   // in command-line order
    bool boot_entry_open = false;      // the last element takes further boot options
    bool eltorito_sections = false;    // -eltorito-platform or -efi-boot: sectioned catalog
    std::string isohybrid_mbr;         // -isohybrid-mbr (host path of the MBR boot program)
    bool isohybrid_mbr_given = false;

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
    int chrp_boot = 0;                 // -chrp-boot

    // --- Apple / HFS ---
    int apple = 0;                     // -g / -apple
    int hfs = 0;                       // -h / -hfs
    std::string hfs_map_file;          // -map / -H
    std::string magic_file;            // -magic
    int probe = 0;                     // -probe
    int mac_name = 0;                  // -mac-name
    std::string boot_hfs_file;         // -boot-hfs-file
    int hfs_part = 0;                  // -part
    int cluster_size = 0;              // -cluster-size
    std::string auto_file;             // -auto
    int no_desktop = 0;                // -no-desktop
    std::string hfs_volume_id;         // -hfs-volid
    int icon_position = 0;             // -icon-position
    std::string root_info_file;        // -root-info
    int hfs_unlock = 0;                // -hfs-unlock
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
    int graft_points = 0;              // -graft-points
    std::string log_file;              // -log-file
    int print_size = 0;                // -print-size
    int split_output = 0;              // -split-output
    int pad = 1;                       // -pad (default) / -no-pad
    uint32_t stream_media_size = 0;    // -stream-media-size
    std::string stream_file_name;      // -stream-file-name
    bool stream_file_name_given = false;
    int verbose = 1;                   // -quiet 0, each -v + 1
    int debug = 0;                     // -debug
    int gui = 0;                       // -gui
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
