// The GUID partition table of a hybrid image (-isohybrid-gpt-basdat): the
// primary header in block 1 and its 128 entries in blocks 2 to 33, the
// backup entries and header in the image's last 33 blocks (512-byte blocks
// throughout), each with its CRC32; the type GUIDs of the partitions and
// the MBR type bytes they pair with; the disk and partition GUIDs, which
// are derived from the run (never random) so that a run is reproducible.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace talvane {

// A GUID in its on-disk byte order (the first three fields little-endian).
using disk_guid = std::array<uint8_t, 16>;

constexpr uint32_t GPT_ENTRY_COUNT = 128;
constexpr uint32_t GPT_ENTRY_SIZE = 128;
constexpr uint32_t GPT_ENTRIES_BYTES = GPT_ENTRY_COUNT * GPT_ENTRY_SIZE;   // 32 blocks
constexpr uint32_t GPT_ENTRY_BLOCKS = GPT_ENTRIES_BYTES / 512;
constexpr uint64_t GPT_FIRST_USABLE_BLOCK = 2 + GPT_ENTRY_BLOCKS;          // 34
constexpr uint32_t GPT_HEADER_SIZE = 92;
// The 2048-byte sectors at the image's end that hold the backup: zeros,
// the entries, the header in the last block (16 sectors, so that what
// precedes them ends on a 64-block boundary, as disk encryption tools like).
constexpr uint32_t GPT_BACKUP_SECTORS = 16;
// The primary table in 2048-byte sectors from the image's start (MBR, header, entries).
constexpr uint32_t GPT_PRIMARY_SECTORS = 9;

// "EFI system partition", "Basic data" (Microsoft), "Linux filesystem data", "Linux swap".
extern const disk_guid GPT_TYPE_EFI_SYSTEM;
extern const disk_guid GPT_TYPE_BASIC_DATA;
extern const disk_guid GPT_TYPE_LINUX_DATA;
extern const disk_guid GPT_TYPE_LINUX_SWAP;

// "C12A7328-F81F-11D2-BA4B-00A0C93EC93B" (either case); nothing for any other text.
std::optional<disk_guid> parse_guid(const std::string& text);
// The canonical text of a GUID (upper case).
std::string guid_text(const disk_guid& g);
// The GPT type for a partition whose type is given as an MBR byte: the
// EFI system, Linux and swap types for 0xEF, 0x83 and 0x82, basic data for
// any other byte.
disk_guid gpt_type_for_mbr_type(uint8_t type);
// The MBR byte for a GPT type: 0xEF, 0x83, 0x82, 0x07 for basic data, and
// 0xDA (non-file-system data) for any other GUID.
uint8_t mbr_type_for_gpt_type(const disk_guid& type);
// A GUID made from a seed and a salt (RFC 9562 version 8, variant 10): the
// same seed and salt always give the same GUID.
disk_guid derived_guid(uint64_t seed, uint32_t salt);

struct gpt_partition {
    uint32_t index = 0;        // entry number - 1
    disk_guid type{};
    disk_guid unique{};
    uint64_t first_block = 0;
    uint64_t last_block = 0;   // inclusive
    std::string name;          // ASCII, at most 36 characters
};

struct gpt_disk {
    disk_guid disk{};
    uint64_t blocks = 0;       // the image's size in 512-byte blocks
    std::vector<gpt_partition> partitions;

    uint64_t last_usable_block() const { return blocks - GPT_FIRST_USABLE_BLOCK; }
    uint64_t backup_header_block() const { return blocks - 1; }
    uint64_t backup_entries_block() const { return blocks - 1 - GPT_ENTRY_BLOCKS; }
};

// The 16 KiB entry array.
void fill_gpt_entries(uint8_t* out, const gpt_disk& disk);
// One 512-byte header block, the primary (at block 1, entries at block 2)
// or the backup (at the last block, entries just before it), for the CRC32
// of the entry array.
void fill_gpt_header(uint8_t* out, const gpt_disk& disk, bool backup, uint32_t entries_crc);
// CRC32 as zlib computes it.
uint32_t gpt_crc32(const uint8_t* data, std::size_t size);

}  // namespace talvane
