// GPT headers and entries (see gpt.h).
#include "boot/gpt.h"

#include <zlib.h>

#include <cstring>

#include "core/encoding.h"

namespace talvane {

namespace {

// Stores the low half first, so 0x0000000100000002 becomes 02 00 00 00 01 00 00 00.
void set_64_le(uint8_t* p, uint64_t v) {
    set_32_le(p, static_cast<uint32_t>(v));
    set_32_le(p + 4, static_cast<uint32_t>(v >> 32));
}

constexpr disk_guid from_text(const char (&t)[37]) {
    // Only used on the constant texts below, which are well formed.
    auto hex = [](char c) -> uint8_t {
        // Setting bit 0x20 folds upper case into lower case, so 'C' and 'c' both give 12.
        return static_cast<uint8_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    };
    uint8_t plain[16]{};
    int n = 0;
    // A pass that meets a digit consumes two: the body steps over the first and the loop header
    // over the second. The dashes of a well-formed text therefore always turn up at the start of a
    // pass.
    for (int i = 0; i < 36 && n < 16; ++i) {
        if (t[i] == '-') continue;
        plain[n] = static_cast<uint8_t>(hex(t[i]) << 4 | hex(t[i + 1]));
        ++n;
        ++i;
    }
    // The first three fields are byte-swapped for the disk and the last eight bytes keep their
    // order: "C12A7328-F81F-11D2" becomes 28 73 2A C1 1F F8 D2 11.
    return {plain[3], plain[2], plain[1], plain[0], plain[5], plain[4], plain[7], plain[6],
            plain[8], plain[9], plain[10], plain[11], plain[12], plain[13], plain[14], plain[15]};
}

}  // namespace

const disk_guid GPT_TYPE_EFI_SYSTEM = from_text("C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
const disk_guid GPT_TYPE_BASIC_DATA = from_text("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
const disk_guid GPT_TYPE_LINUX_DATA = from_text("0FC63DAF-8483-4772-8E79-3D69D8477DE4");
const disk_guid GPT_TYPE_LINUX_SWAP = from_text("0657FD6D-A4AB-43C4-84E5-0933C84B4F4F");

std::optional<disk_guid> parse_guid(const std::string& text) {
    if (text.size() != 36) return std::nullopt;
    uint8_t plain[16]{};
    int n = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
        // Rejects a missing dash as well as a misplaced one. With the length fixed at 36 this
        // leaves exactly 32 digits, which keeps n / 2 inside the 16 bytes.
        if (dash_place != (text[i] == '-')) return std::nullopt;
        if (dash_place) continue;
        const char c = text[i];
        int v;
        if (c >= '0' && c <= '9') {
            v = c - '0';
        } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
            v = (c | 0x20) - 'a' + 10;
        } else {
            return std::nullopt;
        }
        // The first digit of a pair goes into the high nibble and the second is or-ed in below it,
        // so "C1" gives 0xC0, then 0xC1.
        plain[n / 2] = static_cast<uint8_t>(plain[n / 2] | (n % 2 ? v : v << 4));
        ++n;
    }
    return disk_guid{plain[3], plain[2], plain[1], plain[0], plain[5], plain[4], plain[7], plain[6],
                     plain[8], plain[9], plain[10], plain[11], plain[12], plain[13], plain[14], plain[15]};
}

std::string guid_text(const disk_guid& g) {
    // The same swap that parse_guid applies; it is its own inverse, so a parsed text comes back in
    // upper case.
    static const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += digits[g[order[i]] >> 4];
        out += digits[g[order[i]] & 15];
    }
    return out;
}

disk_guid gpt_type_for_mbr_type(uint8_t type) {
    switch (type) {
    case 0xEF: return GPT_TYPE_EFI_SYSTEM;
    case 0x83: return GPT_TYPE_LINUX_DATA;
    case 0x82: return GPT_TYPE_LINUX_SWAP;
    default: return GPT_TYPE_BASIC_DATA;
    }
}

// Not an exact inverse of gpt_type_for_mbr_type: a byte such as 0x0C maps to basic data and comes
// back as 0x07.
uint8_t mbr_type_for_gpt_type(const disk_guid& type) {
    if (type == GPT_TYPE_EFI_SYSTEM) return 0xEF;
    if (type == GPT_TYPE_LINUX_DATA) return 0x83;
    if (type == GPT_TYPE_LINUX_SWAP) return 0x82;
    if (type == GPT_TYPE_BASIC_DATA) return 0x07;
    return 0xDA;
}

disk_guid derived_guid(uint64_t seed, uint32_t salt) {
    // Two 64-bit FNV-1a hashes over the seed and the salt, with a
    // different start for each half.
    disk_guid g{};
    for (int half = 0; half < 2; ++half) {
        uint64_t h = 14695981039346656037ull ^ (0x9E3779B97F4A7C15ull * uint64_t(half + 1));
        auto mix = [&h](uint64_t v, int bytes) {
            for (int i = 0; i < bytes; ++i) h = (h ^ ((v >> (8 * i)) & 0xff)) * 1099511628211ull;
        };
        mix(seed, 8);
        mix(salt, 4);
        // The lambda takes its value by copy, so the hash is fed the state it had before this
        // call, not one that changes under it.
        mix(h, 8);   // spread the last bytes over the whole value
        for (int i = 0; i < 8; ++i) g[half * 8 + i] = static_cast<uint8_t>(h >> (8 * i));
    }
    // The third field is stored little-endian, so the version nibble, the first digit of that
    // field in the text, sits in byte 7 and not in byte 6.
    g[7] = static_cast<uint8_t>((g[7] & 0x0F) | 0x80);   // version 8 (custom)
    g[8] = static_cast<uint8_t>((g[8] & 0x3F) | 0x80);   // variant 10
    return g;
}

uint32_t gpt_crc32(const uint8_t* data, std::size_t size) {
    uLong crc = crc32(0L, Z_NULL, 0);
    while (size > 0) {
        // zlib takes the length as a uInt, which can be narrower than size_t, so larger data goes
        // in pieces of 1 GiB with the running CRC carried along.
        const uInt piece = size > 0x40000000u ? 0x40000000u : static_cast<uInt>(size);
        crc = crc32(crc, data, piece);
        data += piece;
        size -= piece;
    }
    return static_cast<uint32_t>(crc);
}

void fill_gpt_entries(uint8_t* out, const gpt_disk& disk) {
    std::memset(out, 0, GPT_ENTRIES_BYTES);
    for (const gpt_partition& p : disk.partitions) {
        // The index alone decides where an entry lands, so the list may be in any order and gaps
        // stay zero, which marks them unused. An index past the array is dropped rather than
        // written beyond the buffer.
        if (p.index >= GPT_ENTRY_COUNT) continue;
        uint8_t* e = out + p.index * GPT_ENTRY_SIZE;
        std::memcpy(e, p.type.data(), 16);
        std::memcpy(e + 16, p.unique.data(), 16);
        set_64_le(e + 32, p.first_block);
        set_64_le(e + 40, p.last_block);
        set_64_le(e + 48, 0);   // attributes
        // The name in UTF-16LE, at most 36 characters.
        for (std::size_t i = 0; i < p.name.size() && i < 36; ++i) {
            // Each char becomes one UTF-16 unit with a zero high byte, which is correct for ASCII
            // names only.
            e[56 + 2 * i] = static_cast<uint8_t>(p.name[i]);
            e[57 + 2 * i] = 0;
        }
    }
}

void fill_gpt_header(uint8_t* out, const gpt_disk& disk, bool backup, uint32_t entries_crc) {
    std::memset(out, 0, 512);
    std::memcpy(out, "EFI PART", 8);
    set_32_le(out + 8, 0x00010000);   // revision 1.0
    set_32_le(out + 12, GPT_HEADER_SIZE);
    // Each header names its own block first and the other copy's block second. On a disk of 1000
    // blocks the backup header is in block 999, its entries start at 967 and the last usable block
    // is 966.
    set_64_le(out + 24, backup ? disk.backup_header_block() : 1);
    set_64_le(out + 32, backup ? 1 : disk.backup_header_block());
    set_64_le(out + 40, GPT_FIRST_USABLE_BLOCK);
    set_64_le(out + 48, disk.last_usable_block());
    std::memcpy(out + 56, disk.disk.data(), 16);
    set_64_le(out + 72, backup ? disk.backup_entries_block() : 2);
    set_32_le(out + 80, GPT_ENTRY_COUNT);
    set_32_le(out + 84, GPT_ENTRY_SIZE);
    set_32_le(out + 88, entries_crc);
    // Must come last: the CRC covers all the fields above, and its own field has to be zero while
    // it is computed.
    set_32_le(out + 16, gpt_crc32(out, GPT_HEADER_SIZE));
}

}  // namespace talvane
