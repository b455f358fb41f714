// Boot blocks of machines that read the first sectors of the disc: DEC
// Alpha (aboot), HP PA-RISC (the PALO header), SGI MIPS (the volume header)
// and little-endian DECstations (the DEC boot block).  Each block only
// points at files that are already in the image, by their first sector and
// size; the files themselves are written with the other file data.
//
// The named files are looked up (and the DEC loader's ELF header read)
// before anything is written, by prepare_boot_blocks; the write steps then
// fill one 2048-byte sector each from the final extents.  Alpha and HPPA
// share one sector.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "boot/mipsel_elf.h"
#include "core/failure.h"

namespace talvane {

struct run_context;
struct file_node;
class output_fragment;

constexpr std::size_t MAX_MIPS_BOOT_FILES = 15;
constexpr std::size_t HPPA_COMMAND_LINE_MAX = 126;

// The HPPA files in header order.
enum hppa_file { HPPA_KERNEL_32, HPPA_RAMDISK, HPPA_KERNEL_64, HPPA_BOOTLOADER, HPPA_FILE_COUNT };

// A boot file's place in the image: byte offset = extent * 2048.
struct boot_file_place {
    uint32_t extent = 0;   // first 2048-byte sector
    uint32_t size = 0;     // bytes
};

// Run-wide state of the boot blocks (inside the boot module's state).
struct boot_block_state {
    // The sector Alpha and HPPA fill together; zeroed on first use.
    std::array<uint8_t, 2048> shared_sector{};
    bool shared_sector_used = false;

    const file_node* alpha = nullptr;
    std::array<const file_node*, HPPA_FILE_COUNT> hppa{};
    std::vector<const file_node*> mips;
    const file_node* mipsel = nullptr;
    mipsel_loader loader;
    std::string loader_path;   // the DEC loader's host file
    bool prepared = false;
};

// --- the bytes -------------------------------------------------------------

// -hppa-cmdline: every "," becomes a blank.
std::string hppa_command_line(const std::string& option_text);

// Alpha: the aboot text, the block count (size / 512, rounded down) at 480
// and the first block (extent * 4) at 488, both 64-bit little-endian.
void fill_alpha_fields(uint8_t* sector, const boot_file_place& file);
// HPPA: the PALO magic, every file's byte offset and size (32-bit
// big-endian) and the command line (at most 126 characters, zero-filled
// field from byte 24 to 150).
void fill_hppa_header(uint8_t* sector, const std::array<boot_file_place, HPPA_FILE_COUNT>& files,
                      const std::string& command_line);
// Sum of the first 63 little-endian 64-bit words, stored at 504.
void set_alpha_hppa_checksum(uint8_t* sector);

// One file of the SGI volume directory.
struct sgi_directory_file {
    std::string name;        // the part after the last "/"; 8 bytes are kept
    uint32_t first_block = 0;
    uint32_t bytes = 0;      // rounded up to a multiple of 2048
};
// The SGI volume header (big-endian) for an image of `image_sectors`
// sectors; the 128 words of the first 512 bytes sum to 0.
void build_sgi_volume_header(uint8_t* sector, uint64_t image_sectors, const std::vector<sgi_directory_file>& files);

// The DEC boot block: magic, one contiguous area, load and start addresses,
// the block count and the first block of the loader's code on the disc.
void build_dec_boot_block(uint8_t* sector, const mipsel_loader& loader, uint32_t loader_extent);

// --- the run ---------------------------------------------------------------

// After the tree is finished and before the output is opened: finds every
// named boot file in the tree and reads the DEC loader's ELF header.  Fails
// (status 1; 255 for a loader that changed) with the message of the first
// fault.
result<> prepare_boot_blocks(run_context& ctx);

bool alpha_boot_requested(const run_context& ctx);
bool hppa_boot_requested(const run_context& ctx);

std::unique_ptr<output_fragment> make_alpha_boot_fragment();       // "alpha boot block"
std::unique_ptr<output_fragment> make_hppa_boot_fragment();        // "hppa boot block"
std::unique_ptr<output_fragment> make_alpha_hppa_boot_fragment();  // "alpha/hppa boot block"
std::unique_ptr<output_fragment> make_mips_boot_fragment();        // "MIPS boot block"
std::unique_ptr<output_fragment> make_mipsel_boot_fragment();      // "mipsel boot block"

}  // namespace talvane
