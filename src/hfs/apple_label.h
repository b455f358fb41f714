// The Apple partition map of an HFS hybrid (-part, -boot-hfs-file): a
// driver descriptor map in block 0 of the session and map entries after it
// that show the HFS volume as an "Apple_HFS" partition starting at 512-byte
// block 16, with an "Apple_Driver" partition from an HFS boot file before
// it.  With a driver the map is written twice: in 2048-byte blocks (for the
// Macintosh) and in 512-byte blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace talvane {

struct run_context;

constexpr std::size_t HFS_BOOT_HEAD = 2048;        // descriptor map and the driver's map entry
constexpr std::size_t HFS_BOOT_BLOCKS = 1024;      // the boot file's end: HFS boot blocks 0 and 1
constexpr std::size_t HFS_LABEL_BYTES = 16 * 512;  // the partition-map area before the HFS volume

// What an HFS boot file must hold: its map entry for an "Apple_Driver"
// partition at bytes 512.., boot blocks that start with "LK", and room for
// both.
enum class hfs_boot_file_fault { none, not_a_boot_file, no_boot_block };
hfs_boot_file_fault check_hfs_boot_file(const uint8_t* head, std::size_t head_size, const uint8_t* boot_blocks,
                                        std::size_t boot_size, uint64_t file_size);

// The numbers of the map, relative to the session start.
struct apple_label_values {
    uint32_t device_sectors = 0;    // 2048-byte sectors of the session so far
    uint32_t hfs_blocks = 0;        // 512-byte blocks of the Apple_HFS partition
    std::string volume_name;        // the partition's name (32 bytes kept)
    const uint8_t* boot_head = nullptr;   // HFS_BOOT_HEAD bytes of the boot file, or none
    uint32_t driver_sector = 0;     // where the driver lies, with a boot file
};
// Writes the map into `label` (HFS_LABEL_BYTES bytes, zero beforehand).
void write_apple_label(uint8_t* label, const apple_label_values& values);

// After the HFS volume is built (with -part): reads the HFS boot file, if
// any (its boot blocks go into the volume, its driver after the HFS tail),
// and writes the map into the header buffer.  0, or -1 with the error text
// of the control block set.
int make_apple_label(run_context& ctx);

}  // namespace talvane
