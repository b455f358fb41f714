// USB-stick hybrids: with -isohybrid-mbr the system area starts with a PC
// master boot record, so that the same image boots from a CD and, written
// raw to a disk, as a disk.
//
// Sector 0 holds a 432-byte MBR boot program (such as the one ISOLINUX
// ships), at byte 432 the 512-byte block address of the BIOS boot file
// (where that program reads it), a disk signature, and a partition table on
// a 64-head, 32-sector geometry (1 MiB cylinders): entry 1 covers the whole
// image and is active; with an EFI boot entry, entry 2 (type 0xEF) covers the
// EFI image's extent, so that UEFI firmware finds its FAT file system, and
// entry 1 gets type 0 (UEFI firmware drops a table whose partitions
// overlap; a type-0 entry is not counted).  The image is padded to whole
// cylinders.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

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

// After parsing: refuses the settings that cannot share the system area with
// the MBR (Sun, generic, Alpha, HPPA and MIPS boot areas, the Apple partition
// map of HFS and PReP/CHRP, an appended session) and an MBR without any El
// Torito boot image to start.  Stops the run through fatal_error.
void check_hybrid_mbr_options(const settings& o);

// Before scanning: reads the MBR boot program into the boot state.
void prepare_hybrid_mbr(run_context& ctx);

// What the partition table describes, in 512-byte blocks.
struct hybrid_mbr_layout {
    uint64_t boot_file_block = 0;    // the BIOS boot file
    uint32_t disk_id = 0;
    uint64_t image_blocks = 0;       // the whole (padded) image
    bool efi = false;
    uint32_t efi_block = 0;          // the EFI image
    uint32_t efi_blocks = 0;
};

// Fills the 512-byte master boot record.
void fill_hybrid_mbr(uint8_t* mbr, const std::vector<uint8_t>& program, const hybrid_mbr_layout& layout);
// The three CHS bytes of a block address on the 64 x 32 geometry; addresses
// past cylinder 1023 give the last sector of cylinder 1023.
void hybrid_chs(uint8_t* out, uint64_t block);

// "Hybrid MBR": sector 0 of the system area.
std::unique_ptr<output_fragment> make_hybrid_mbr_fragment();
// "Cylinder Padblock": zero sectors such that the image, with the
// `trailing` sectors that still follow this fragment, ends on a whole
// cylinder (a UDF end anchor has to stay the image's last sector).
std::unique_ptr<output_fragment> make_cylinder_padblock_fragment(uint32_t trailing = 0);

}  // namespace talvane
