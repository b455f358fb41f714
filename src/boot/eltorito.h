// El Torito: bootable images.
//
// The options collect boot entries (settings::boot_entries, one per
// -eltorito-boot group in command-line order).  Before scanning,
// prepare_boot_catalog gives the boot images a sort weight, keeps a host file
// named like the catalog out of the scan and decides whether the catalog is
// hidden; after scanning, insert_boot_catalog adds the 2048-byte catalog file
// to the tree.  The "Eltorito Volume Descriptor" fragment writes the boot
// record volume descriptor and, in the same step, fills the catalog's
// contents (validation entry, one 32-byte entry per boot entry) and patches
// boot info tables into the host boot images; the catalog's data is written
// later with the other files.
//
// An entry of -efi-boot-part has no image in the tree: its image is an
// appended partition (hybrid_mbr.h), whose sectors the entry points at.
//
// When a platform is named (-eltorito-platform, -efi-boot, -efi-boot-part)
// the catalog takes its sectioned form: the default entry, then a section header before each
// run of further entries that share a platform, so that firmware of each
// platform finds its own entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/failure.h"
#include "core/settings.h"

namespace talvane {

struct run_context;
struct file_node;
class output_fragment;

constexpr uint32_t BOOT_CATALOG_SIZE = 2048;
constexpr int MAX_BOOT_ENTRIES = 63;   // validation entry + 63 entries (and section headers) fill the catalog
constexpr uint32_t BOOT_INFO_TABLE_OFFSET = 8;
constexpr uint32_t BOOT_INFO_TABLE_SIZE = 56;
constexpr uint32_t BOOT_INFO_CHECKSUM_START = 64;

// Media types of a boot entry.
constexpr uint8_t MEDIA_NO_EMULATION = 0;
constexpr uint8_t MEDIA_FLOPPY_1200 = 1;
constexpr uint8_t MEDIA_FLOPPY_1440 = 2;
constexpr uint8_t MEDIA_FLOPPY_2880 = 3;
constexpr uint8_t MEDIA_HARD_DISK = 4;

// Platform ids of the validation entry and the section headers.
constexpr uint8_t PLATFORM_X86 = 0;
constexpr uint8_t PLATFORM_PPC = 1;
constexpr uint8_t PLATFORM_MAC = 2;
constexpr uint8_t PLATFORM_EFI = 0xEF;

// Section header indicators: more headers follow / this is the last one.
constexpr uint8_t SECTION_HEADER_MORE = 0x90;
constexpr uint8_t SECTION_HEADER_LAST = 0x91;

// --- option side -----------------------------------------------------------

// The entry the boot options change; a zeroed entry is appended when none is
// open.  Every boot option handler calls this.
boot_entry_options& current_boot_entry(settings& opts);
// -eltorito-alt-boot: the next boot option starts a new entry.
void start_alternate_boot_entry(settings& opts);
// The entry that -eltorito-boot names its image in: the current one, or a
// new one when the current entry was started by -efi-boot (which already
// named its image).
boot_entry_options& boot_image_entry(settings& opts);
// -efi-boot: a new entry for the EFI platform, without emulation, with this
// image (a path inside the image tree).  -efi-boot-part starts the same
// entry with no path and names the appended partition that is its image.
void start_efi_boot_entry(settings& opts, const std::string& image);
// -eltorito-platform: "x86", "efi", "ppc", "mac" or a number from 0 to 255
// in the usual base notation; nothing for any other text.
std::optional<uint8_t> parse_platform_id(const std::string& text);

// --- tree side -------------------------------------------------------------

// Before scanning, with the first source path (the directory whose contents
// become the root).  Fails when an entry names no boot image (status 255)
// or the entries do not fit the catalog (status 1).
result<> prepare_boot_catalog(run_context& ctx, const std::string& source_root);
// After scanning: adds the catalog entry to its directory.  Fails (status
// 1) when that directory is not in the image, or when the entry's SUSP area
// cannot be built.
result<> insert_boot_catalog(run_context& ctx);

// --- image side ------------------------------------------------------------

// The "Eltorito Volume Descriptor" fragment (one sector).
std::unique_ptr<output_fragment> make_eltorito_descriptor_fragment();

// Boot record volume descriptor: 2048 bytes, pointing at the catalog.
void fill_boot_record_descriptor(uint8_t* sector, uint32_t catalog_sector);
// Validation entry (32 bytes) with the platform of the default entry, the
// identification text and the checksum.
void fill_validation_entry(uint8_t* entry, const std::string& id_text, uint8_t platform = PLATFORM_X86);

// One 32-byte slot of the catalog after the validation entry: a boot entry
// (index into the entry list) or a section header (platform, entry count).
struct catalog_slot {
    bool header = false;
    std::size_t entry = 0;      // boot entries: index in the entry list
    uint8_t platform = 0;       // section headers
    uint16_t count = 0;         // section headers: entries that follow it
    bool last_header = false;   // section headers: no header follows
};
// The slots in catalog order: every entry in command-line order; in the
// sectioned form, a header before each run of entries after the first
// (the default entry) that share a platform.
std::vector<catalog_slot> plan_catalog(const std::vector<boot_entry_options>& entries, bool sectioned);
// The 32-byte section header of a slot.
void fill_section_header(uint8_t* out, const catalog_slot& slot);

// What the catalog needs to know about one boot image of the tree.
struct boot_image_facts {
    std::string host_path;   // where the data is read from (and patched)
    uint32_t size = 0;       // bytes, as recorded in the tree
    uint32_t extent = 0;     // first sector in the image
    // The tree entry: what is read and patched must be the file it
    // scanned (none: not checked).
    const file_node* scanned = nullptr;
};

// What the master boot record of a hard-disk boot image says (the parsing
// core of hard-disk emulation; the caller prints the messages).  n is the
// entry's size in 512-byte sectors.
struct mbr_check {
    enum outcome { too_short, no_partition, multiple_partitions, one_partition } result = too_short;
    bool boot_signature = false;      // 0x55 0xAA at bytes 510 and 511
    bool not_active = false;          // the partition's boot flag is not 0x80 (and -no-boot not given)
    bool bad_start = false;           // it does not start at 0/1/1
    bool geometry_mismatch = false;   // the end CHS geometry differs from n
    uint32_t geometry = 0;
    uint8_t system_type = 0;          // the partition's type
};
mbr_check check_hard_disk_mbr(const uint8_t* mbr, std::size_t size, bool not_bootable, uint32_t n);

// Computes the 32-byte catalog entry for one boot entry, printing the
// progress lines and the hard-disk warnings; fails (status 1) on an
// unusable image.
result<> make_boot_catalog_entry(const run_context& ctx, const boot_entry_options& entry,
                                 const boot_image_facts& image, uint8_t* out);

// Boot info table: checksum of a host file from byte 64 to its end (zero
// padded to whole 2048-byte blocks), then the 56-byte table patched in at
// byte 8.  Fails (status 1) when the file cannot be read or written, is
// not the file `scanned` recorded (when given), has changed size, or is
// too short to hold the table.
result<> patch_boot_info_table(const std::string& host_path, uint32_t pvd_sector, uint32_t image_sector,
                               uint32_t recorded_size, const file_node* scanned = nullptr);

// The boot image of an -efi-boot-part entry: appended partition `number`
// as the layout placed it.  Fails (status 255) when no such partition is
// appended.
result<boot_image_facts> appended_partition_image(const run_context& ctx, int number);

// Finds a boot image by its path inside the image tree.
using boot_image_finder = std::function<const file_node*(const std::string&)>;

// Before any output: every boot image found in the tree must be a regular
// host file (a FIFO or device would hang or mislead the run); anything else
// fails with status 1.
result<> check_boot_image_files(run_context& ctx);

// Fills the whole catalog (BOOT_CATALOG_SIZE bytes) for ctx.opts.boot_entries
// and patches the boot info tables.  Fails on the first fault, before any
// host file is changed whenever the fault can be known in advance.
result<> build_boot_catalog(run_context& ctx, uint8_t* catalog, const boot_image_finder& find);

}  // namespace talvane
