// Sun disk labels: the image as a Sun disk whose partition 0 (SPARC) or
// slice 1 (Solaris x86) is the ISO 9660 file system and whose other
// partitions are boot images appended after it, one whole cylinder each.
//
// -sparc-boot A,B,... puts its images in partitions 1, 2, ...; -sunx86-boot
// U,,,A,... puts U in slice 0 and further images in slices 3, 4, ...  (slice
// 1 is the file system, slice 2 the whole disk).  An empty element leaves
// its slot empty; "..." makes this and every later slot repeat the image
// before it.  The x86 label is a little-endian VTOC inside a PC partition
// that starts at block 1, so that readers find it at byte 1024.
//
// The pieces here are plain functions over a sun_boot_layout, so that the
// label bytes can be checked without a run; the fragments that write them
// are in sun_boot.cpp.
#pragma once

#include "core/failure.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace talvane {

struct run_context;
class output_fragment;

constexpr int SUN_SLOTS = 8;
constexpr uint32_t SUN_CYLINDER_BLOCKS = 640;      // 512-byte blocks per cylinder (1 head)
constexpr uint32_t SUN_CYLINDER_SECTORS = 160;     // 2048-byte image sectors per cylinder
constexpr uint32_t SUN_CYLINDER_BYTES = 327680;
constexpr uint32_t SUN_LABEL_SIZE = 512;
constexpr uint32_t SUNX86_LABEL_OFFSET = 1024;     // byte of image sector 0
constexpr uint32_t PC_TABLE_OFFSET = 446;

constexpr uint16_t SUN_TAG_ROOT = 2;
constexpr uint16_t SUN_TAG_USR = 4;
constexpr uint16_t SUN_TAG_BACKUP = 5;
constexpr uint16_t SUN_FLAG_UNMOUNTABLE = 0x01;
constexpr uint16_t SUN_FLAG_READ_ONLY = 0x10;

enum class sun_label_kind { none, sparc, x86 };

struct sun_slot {
    std::string path;             // host file of a boot image; empty: none
    bool repeat = false;          // "...": repeats the image before it
    uint64_t file_size = 0;       // bytes, when the list was read
    uint32_t first_cylinder = 0;
    uint32_t blocks = 0;          // 512-byte blocks; 0: the slot is unused
    uint16_t tag = 0;
    uint16_t flag = 0;
};

struct sun_boot_layout {
    sun_label_kind kind = sun_label_kind::none;
    std::array<sun_slot, SUN_SLOTS> slots{};
    // Cylinders of the file system and of every image together (the x86
    // PC partition covers them).
    uint32_t total_cylinders = 0;
};

// The slot that holds the ISO 9660 file system, and whether a slot's data is
// a host file that the "Sun Boot" fragment copies.
int sun_file_system_slot(sun_label_kind kind);
bool sun_slot_is_image(sun_label_kind kind, int slot);

// Splits the option text into slots (files are not looked at here).  On a
// reserved_slot fault, bad_slot names the slot.
enum class sun_list_fault { none, too_many, reserved_slot };
sun_list_fault split_sun_boot_list(sun_label_kind kind, const std::string& text, sun_boot_layout& layout,
                                   int& bad_slot);

// Places the file system (next_free_sector: the end of the padded file
// system) and every image on whole cylinders and returns the image sectors
// to add to the layout: the pad to a cylinder boundary plus the images.
uint32_t complete_sun_partition_map(sun_boot_layout& layout, uint32_t next_free_sector);

// The 512-byte SPARC label (big-endian VTOC_8 with the cylinder map).
void build_sparc_label(uint8_t* label, const sun_boot_layout& layout, const std::string& text);
// The 512-byte Solaris x86 VTOC (little-endian VTOC_16; slice starts in
// blocks from the PC partition's first block).
void build_sunx86_vtoc(uint8_t* label, const sun_boot_layout& layout, const std::string& text);
// The PC partition table (four 16-byte entries) and the 0x55 0xAA signature:
// 66 bytes for offset 446 of sector 0.  One active entry of type 0x82 from
// block 1 to the end of the last image.
void build_sunx86_partition_table(uint8_t* table, const sun_boot_layout& layout);
// The three CHS bytes of a block number (255 heads, 63 sectors per track;
// FE FF FF past cylinder 1023).
void put_chs(uint8_t* p, uint32_t block);

// XOR checksum of the 255 16-bit words before byte 510, stored at 510.
void set_sun_label_checksum(uint8_t* label);

extern const char* const DEFAULT_SPARC_LABEL;
extern const char* const DEFAULT_SUNX86_LABEL;

// --- the run --------------------------------------------------------------

// Reads -sparc-boot / -sunx86-boot into the boot state: the slots and the
// size of every named file.  Fails on a fault ("Too many boot
// partitions.\n", "Partition %d may not have a filename.\n", "Cannot
// access '%s'.\n").
result<> read_sun_boot_list(run_context& ctx);

// The "Sun Disk Label" fragment (sector 0), the "Generic Boot" fragment
// (sectors 0 or 1 to 15) and, after the layout, the cylinder pad and the
// boot images: adds their sectors to next_free_sector and registers "Sun
// Boot".
std::unique_ptr<output_fragment> make_sun_label_fragment();
std::unique_ptr<output_fragment> make_generic_boot_fragment();
result<> add_sun_boot_images(run_context& ctx);

// Before the output is opened: the -generic-boot file must be readable
// (fails with "Cannot open" / "Read error" otherwise).
result<> check_generic_boot_file(const run_context& ctx);

}  // namespace talvane
