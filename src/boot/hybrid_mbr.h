// USB-stick hybrids: with -isohybrid-mbr the system area starts with a PC
// master boot record, so that the same image boots from a CD and, written
// raw to a disk, as a disk.
//
// Sector 0 holds a 432-byte MBR boot program (such as the one ISOLINUX
// ships), at byte 432 the 512-byte block address of the BIOS boot file
// (where that program reads it), a disk signature, and a partition table on
// a 64-head, 32-sector geometry (1 MiB cylinders): entry 1 covers the ISO
// 9660 volume and is active; with an EFI boot entry, entry 2 (type 0xEF)
// covers the EFI image's extent, so that UEFI firmware finds its FAT file
// system, and entry 1 gets type 0 (UEFI firmware drops a table whose
// partitions overlap; a type-0 entry is not counted).  The image is padded
// to whole cylinders.
//
// -append_partition N TYPE FILE appends FILE after the ISO 9660 volume
// space, on the next 1 MiB boundary, as partition N (also without
// -isohybrid-mbr: the MBR then holds the appended partitions alone, behind
// a boot program area of zeros).  -efi-boot-part N makes such a partition
// the image of an El Torito EFI entry.
//
// -isohybrid-gpt-basdat adds a GPT (gpt.h) and makes the MBR a hybrid one
// that GPT tools accept: its partitions do not overlap and each matches a
// GPT partition.  GPT partition 1 (basic data) and MBR entry 1 (type 0x17,
// active) cover the ISO 9660 volume from block 64 (its descriptors) to its
// end, or, where an EFI image of the tree lies inside it, the larger of the
// two parts beside that image; partition 2 is the EFI image (type EFI
// system / 0xEF); appended partition N is GPT partition N too; the first
// MBR entry left free protects the GPT (type 0xEE, blocks 1 to 33, not
// active, as UEFI firmware requires).  The backup GPT fills the image's
// last 16 sectors, after the volume and any appended partitions.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "boot/gpt.h"
#include "core/failure.h"
#include "core/settings.h"

namespace talvane {

struct run_context;
class output_fragment;

constexpr std::size_t HYBRID_PROGRAM_SIZE = 432;
constexpr std::size_t HYBRID_PROGRAM_MAX_FILE = 512;   // a whole MBR: its first 432 bytes are used
constexpr uint32_t HYBRID_HEADS = 64;
constexpr uint32_t HYBRID_SECTORS_PER_TRACK = 32;
constexpr uint32_t HYBRID_CYLINDER_BLOCKS = HYBRID_HEADS * HYBRID_SECTORS_PER_TRACK;   // 512-byte blocks
constexpr uint32_t HYBRID_CYLINDER_SECTORS = HYBRID_CYLINDER_BLOCKS / 4;               // 2048-byte sectors
constexpr uint8_t HYBRID_ISO_TYPE = 0x17;          // entry 1 without an EFI partition
constexpr uint8_t HYBRID_ISO_TYPE_WITH_EFI = 0x00;
constexpr uint8_t EFI_SYSTEM_PARTITION_TYPE = 0xEF;
constexpr uint8_t GPT_PROTECTIVE_TYPE = 0xEE;
// Appended partitions start on whole MiB (a cylinder of the geometry) and
// take whole 32 KiB units (64 blocks), their data followed by zeros.
constexpr uint32_t APPENDED_PARTITION_ALIGNMENT = HYBRID_CYLINDER_SECTORS;
constexpr uint32_t APPENDED_PARTITION_UNIT = 16;
// GPT partition 1 and MBR entry 1 of a GPT hybrid start with the volume descriptors.
constexpr uint64_t GPT_ISO_FIRST_BLOCK = 64;

// After parsing: refuses the settings that cannot share the system area with
// the MBR (Sun, generic, Alpha, HPPA and MIPS boot areas, the Apple partition
// map of HFS and PReP/CHRP, an appended session), an MBR without any El
// Torito boot image to start, a GPT without -isohybrid-mbr or without an MBR
// entry left for its protective partition, a partition number taken twice
// and -efi-boot-part naming no appended partition.  Fails with the
// program-prefixed message of the first fault (status 255).
result<> check_hybrid_mbr_options(const settings& o);

// Before scanning: reads the MBR boot program into the boot state.  Fails
// (status 1) when it cannot be opened or read, is not a regular file or
// is not 432 to 512 bytes long.
result<> prepare_hybrid_mbr(run_context& ctx);
// Before scanning: every appended partition's file must be a regular file
// that is not empty; its size is recorded for the layout (fails with
// status 1 otherwise).
result<> prepare_appended_partitions(run_context& ctx);

// Whether the system area gets a master boot record (-isohybrid-mbr or -append_partition).
bool writes_mbr(const settings& o);
// The number of an MBR entry that the hybrid itself fills with the EFI image
// of the tree (2), when an EFI entry names one; 0 otherwise.
int tree_efi_slot(const settings& o);

// One MBR entry, in 512-byte blocks; no blocks: an unused entry.
struct mbr_partition {
    uint8_t boot = 0;
    uint8_t type = 0;
    uint64_t start = 0;
    uint64_t blocks = 0;
};
// The 512 bytes of an MBR: program (432 bytes at most), the boot file
// address at byte 432, the disk signature, the used entries, 55 AA.
void fill_mbr(uint8_t* mbr, const std::vector<uint8_t>& program, uint64_t boot_file_block, uint32_t disk_id,
              const std::array<mbr_partition, 4>& entries);

// Where an appended partition lies (2048-byte sectors) and what it is.
struct appended_partition_facts {
    int number = 0;
    uint8_t mbr_type = 0;
    disk_guid gpt_type{};
    uint32_t start = 0;
    uint32_t sectors = 0;
};

// What the partition tables are made from.
struct disk_facts {
    bool hybrid = false;            // -isohybrid-mbr
    bool gpt = false;               // -isohybrid-gpt-basdat
    uint64_t boot_file_block = 0;
    uint32_t disk_id = 0;
    uint64_t seed = 0;              // for the GPT's GUIDs
    uint32_t volume_sectors = 0;    // the ISO 9660 volume space
    uint32_t image_sectors = 0;     // the whole image
    bool efi = false;               // an EFI image of the tree
    uint32_t efi_block = 0;
    uint32_t efi_blocks = 0;
    std::vector<appended_partition_facts> appended;   // in partition-number order
};

// Both tables as the image carries them.
struct disk_plan {
    uint64_t boot_file_block = 0;
    uint32_t disk_id = 0;
    std::array<mbr_partition, 4> mbr{};
    bool gpt = false;
    gpt_disk table;
};
disk_plan plan_disk(const disk_facts& facts);

// The primary GPT: sectors 0 to 8 of the image (the MBR's 512 bytes are
// left zero for fill_mbr), 9 x 2048 bytes.
void fill_primary_gpt(uint8_t* sectors, const gpt_disk& disk);
// The backup GPT: the image's last 16 sectors.
void fill_backup_gpt(uint8_t* sectors, const gpt_disk& disk);
// The three CHS bytes of a block address on the 64 x 32 geometry; addresses
// past cylinder 1023 give the last sector of cylinder 1023.
void hybrid_chs(uint8_t* out, uint64_t block);

// "Hybrid MBR" (or, for appended partitions alone, "Partition table"):
// sector 0 of the system area, and with a GPT sectors 1 to 8 too.
std::unique_ptr<output_fragment> make_hybrid_mbr_fragment(const settings& o);
// "Cylinder Padblock": zero sectors such that the image, with the
// `trailing` sectors that still follow this fragment, ends on a whole
// cylinder (a UDF end anchor has to stay the image's last sector).
std::unique_ptr<output_fragment> make_cylinder_padblock_fragment(uint32_t trailing = 0);
// "Appended partition N", one per -append_partition in partition-number
// order: zeros to the next 1 MiB boundary, then the file's data, then zeros
// to a whole 32 KiB.
result<> register_appended_partitions(run_context& ctx);
// "Backup GPT": the last 16 sectors.
std::unique_ptr<output_fragment> make_backup_gpt_fragment();

}  // namespace talvane
