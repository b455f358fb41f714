// Sun disk label bytes: the partition list, the cylinder map, the SPARC
// label, the Solaris x86 VTOC and its PC partition entry.
#include "boot/sun_label.h"

#include <cstring>

#include "core/encoding.h"

namespace talvane {

const char* const DEFAULT_SPARC_LABEL = "CD-ROM Disc with Sun sparc boot created by talvane";
const char* const DEFAULT_SUNX86_LABEL = "CD-ROM Disc with Sun x86 boot created by talvane";

namespace {

constexpr uint32_t VTOC_SANITY = 0x600DDEEE;
constexpr uint32_t VTOC_VERSION = 1;
constexpr uint32_t SUN_LABEL_MAGIC = 0xDABE;
constexpr uint32_t SUN_RPM = 350;
constexpr uint32_t SUN_CYLINDERS = 2048;
constexpr uint32_t SUN_HEADS = 1;
constexpr uint32_t SUN_INTERLEAVE = 1;
constexpr uint32_t SPARC_PARTITIONS = 8;
constexpr uint32_t SUNX86_PARTITIONS = 16;
constexpr uint32_t SUNX86_WHOLE_DISK_SLOT = 2;
constexpr uint32_t LABEL_TEXT_BYTES = 128;
// The x86 PC partition starts at block 1, so its second block (the VTOC)
// is byte 1024 of the image.
constexpr uint32_t SUNX86_PARTITION_START = 1;

// Cuts the text at 128 bytes and writes no terminator. A shorter text ends in zeros only because
// the callers clear the label first.
void put_label_text(uint8_t* field, const std::string& text, const char* fallback) {
    const std::string& t = text.empty() ? std::string(fallback) : text;
    std::memcpy(field, t.data(), t.size() < LABEL_TEXT_BYTES ? t.size() : LABEL_TEXT_BYTES);
}

// The slots that hold images, in disc order (the file system comes first).
int visit_order(sun_label_kind kind, int (&order)[SUN_SLOTS]) {
    // For x86 this gives 0, 3, 4, 5, 6, 7 and returns 6; for SPARC it gives 1 to 7 and returns 7.
    // Both run upwards, which matters because the "Sun Boot" fragment copies images in slot order
    // and must meet them in the order of their cylinders.
    int n = 0;
    if (kind == sun_label_kind::x86) {
        order[n++] = 0;
        for (int s = 3; s < SUN_SLOTS; ++s) order[n++] = s;
    } else {
        for (int s = 1; s < SUN_SLOTS; ++s) order[n++] = s;
    }
    return n;
}

}  // namespace

int sun_file_system_slot(sun_label_kind kind) { return kind == sun_label_kind::x86 ? 1 : 0; }

// Must accept the same slots as visit_order: a slot placed by one and skipped by the other would
// shift every image after it.
bool sun_slot_is_image(sun_label_kind kind, int slot) {
    if (slot < 0 || slot >= SUN_SLOTS) return false;
    if (kind == sun_label_kind::x86) return slot != 1 && slot != 2;
    return slot != 0;
}

sun_list_fault split_sun_boot_list(sun_label_kind kind, const std::string& text, sun_boot_layout& layout,
                                   int& bad_slot) {
    layout = sun_boot_layout{};
    layout.kind = kind;
    int slot = kind == sun_label_kind::x86 ? 0 : 1;
    bool repeating = false;
    std::size_t pos = 0;
    for (;;) {
        // Elements are cut at each comma and empty ones still use up a slot. For SPARC, "a,,b"
        // puts a in slot 1 and b in slot 3. A trailing comma adds one more empty element, which
        // counts towards the limit.
        const std::size_t comma = text.find(',', pos);
        const std::string element = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        // After "..." every slot is taken.
        if (slot >= SUN_SLOTS || repeating) return sun_list_fault::too_many;
        // Empty elements are let through so that a list can step over the reserved slots: "U,,,A"
        // gives slot 0 to U and slot 3 to A. A "..." here is refused like a file name.
        if (kind == sun_label_kind::x86 && (slot == 1 || slot == 2) && !element.empty()) {
            bad_slot = slot;
            return sun_list_fault::reserved_slot;
        }
        if (element == "...")
            layout.slots[slot].repeat = repeating = true;
        else
            layout.slots[slot].path = element;
        ++slot;
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    return sun_list_fault::none;
}

uint32_t complete_sun_partition_map(sun_boot_layout& layout, uint32_t next_free_sector) {
    // Rounds up to whole cylinders: 1000 sectors need 7, which makes 4480 blocks.
    const uint32_t fs_cylinders = (next_free_sector + SUN_CYLINDER_SECTORS - 1) / SUN_CYLINDER_SECTORS;
    sun_slot& fs = layout.slots[sun_file_system_slot(layout.kind)];
    fs.first_cylinder = 0;
    fs.blocks = fs_cylinders * SUN_CYLINDER_BLOCKS;
    fs.tag = SUN_TAG_USR;
    fs.flag = SUN_FLAG_READ_ONLY;

    uint32_t running = fs_cylinders;
    uint64_t image_blocks = 0;
    // Starts at the file system, so a "..." with no image before it repeats the file system's
    // cylinders.
    const sun_slot* last_data = &fs;
    int order[SUN_SLOTS];
    const int n = visit_order(layout.kind, order);
    for (int i = 0; i < n; ++i) {
        sun_slot& s = layout.slots[order[i]];
        if (s.repeat) {
            // This and every later slot describe the image before it.
            const sun_slot source = *last_data;
            // Neither running nor image_blocks grows here, since the repeated slots add no data to
            // the disc.
            for (int j = i; j < n; ++j) {
                sun_slot& r = layout.slots[order[j]];
                r.first_cylinder = source.first_cylinder;
                r.blocks = source.blocks;
                r.tag = SUN_TAG_ROOT;
                r.flag = SUN_FLAG_READ_ONLY;
            }
            break;
        }
        if (s.path.empty()) continue;
        // Rounds the file up to whole cylinders: 400000 bytes take 2, or 1280 blocks.
        const uint64_t cylinders = (s.file_size + SUN_CYLINDER_BYTES - 1) / SUN_CYLINDER_BYTES;
        s.blocks = static_cast<uint32_t>(cylinders * SUN_CYLINDER_BLOCKS);
        // An empty file takes no cylinder and leaves last_data alone, so a following "..." repeats
        // the image before it.
        if (s.blocks == 0) continue;
        s.first_cylinder = running;
        s.tag = SUN_TAG_ROOT;
        s.flag = SUN_FLAG_READ_ONLY;
        running += static_cast<uint32_t>(cylinders);
        image_blocks += s.blocks;
        last_data = &s;
    }
    layout.total_cylinders = running;
    if (layout.kind == sun_label_kind::x86) {
        sun_slot& whole = layout.slots[SUNX86_WHOLE_DISK_SLOT];
        whole.first_cylinder = 0;
        whole.blocks = running * SUN_CYLINDER_BLOCKS;
        whole.tag = SUN_TAG_BACKUP;
        whole.flag = SUN_FLAG_UNMOUNTABLE;
    }
    // The pad is 0 when the file system already ends on a boundary. For 1000 sectors, 1159 % 160
    // is 39 and the pad is 120; for 1120, 1279 % 160 is 159 and the pad is 0. Images of 1280
    // blocks add 320 sectors.
    const uint32_t pad = 159 - (next_free_sector + 159) % SUN_CYLINDER_SECTORS;
    return pad + static_cast<uint32_t>(image_blocks / 4);
}

// Folding the even and odd bytes separately gives the same bytes for either byte order, so both
// label kinds share this. It must run after every other field is set, because a later change would
// make the sum wrong.
void set_sun_label_checksum(uint8_t* label) {
    uint8_t even = 0, odd = 0;
    for (int i = 0; i < 510; i += 2) {
        even ^= label[i];
        odd ^= label[i + 1];
    }
    label[510] = even;
    label[511] = odd;
}

void build_sparc_label(uint8_t* l, const sun_boot_layout& layout, const std::string& text) {
    std::memset(l, 0, SUN_LABEL_SIZE);
    put_label_text(l, text, DEFAULT_SPARC_LABEL);
    set_32_be(l + 128, VTOC_VERSION);
    set_16_be(l + 140, SPARC_PARTITIONS);
    for (int i = 0; i < SUN_SLOTS; ++i) {
        const sun_slot& s = layout.slots[i];
        // An unused slot stays all zero from the memset.
        if (s.blocks == 0) continue;
        set_16_be(l + 142 + 4 * i, s.tag);
        set_16_be(l + 144 + 4 * i, s.flag);
        // Each slot is described in two places: tag and flag in a 4-byte entry, start and length
        // in an 8-byte one. Slot 3 uses bytes 154 and 468. The entry of slot 7 ends at byte 507,
        // just before the magic number.
        set_32_be(l + 444 + 8 * i, s.first_cylinder);
        set_32_be(l + 448 + 8 * i, s.blocks);
    }
    set_32_be(l + 188, VTOC_SANITY);
    set_16_be(l + 420, SUN_RPM);
    set_16_be(l + 422, SUN_CYLINDERS);
    set_16_be(l + 430, SUN_INTERLEAVE);
    set_16_be(l + 432, SUN_CYLINDERS);
    set_16_be(l + 436, SUN_HEADS);
    set_16_be(l + 438, SUN_CYLINDER_BLOCKS);
    set_16_be(l + 508, SUN_LABEL_MAGIC);
    set_sun_label_checksum(l);
}

void build_sunx86_vtoc(uint8_t* l, const sun_boot_layout& layout, const std::string& text) {
    std::memset(l, 0, SUN_LABEL_SIZE);
    set_32_le(l + 12, VTOC_SANITY);
    set_32_le(l + 16, VTOC_VERSION);
    set_16_le(l + 28, 512);
    set_16_le(l + 30, SUNX86_PARTITIONS);
    for (int i = 0; i < SUN_SLOTS; ++i) {
        const sun_slot& s = layout.slots[i];
        if (s.blocks == 0) continue;
        // Slice starts count from the PC partition's first block; a slice
        // that begins at the start of the disc (the file system, the whole
        // disk) starts with the partition and is one block shorter.
        const uint32_t absolute = s.first_cylinder * SUN_CYLINDER_BLOCKS;
        // A slice at cylinder 7 has absolute block 4480 and starts at 4479 with its size
        // unchanged. A slice at cylinder 0 cannot start at -1, so it starts at 0 and loses the
        // block that lies before the partition.
        const uint32_t start = absolute >= SUNX86_PARTITION_START ? absolute - SUNX86_PARTITION_START : 0;
        const uint32_t size = absolute >= SUNX86_PARTITION_START ? s.blocks : s.blocks - SUNX86_PARTITION_START;
        // The label announces 16 slices but only 8 are filled; the other entries remain zero.
        uint8_t* p = l + 72 + 12 * i;
        set_16_le(p, s.tag);
        set_16_le(p + 2, s.flag);
        set_32_le(p + 4, start);
        set_32_le(p + 8, size);
    }
    put_label_text(l + 328, text, DEFAULT_SUNX86_LABEL);
    set_32_le(l + 456, SUN_CYLINDERS);
    set_32_le(l + 460, SUN_CYLINDERS);
    set_32_le(l + 468, SUN_HEADS);
    set_32_le(l + 472, SUN_CYLINDER_BLOCKS);
    set_16_le(l + 476, SUN_INTERLEAVE);
    set_16_le(l + 482, SUN_RPM);
    set_16_le(l + 508, SUN_LABEL_MAGIC);
    set_sun_label_checksum(l);
}

void put_chs(uint8_t* p, uint32_t block) {
    constexpr uint32_t heads = 255, sectors = 63;
    const uint32_t cylinder = block / (heads * sectors);
    // The cylinder has ten bits in this format. With 16065 blocks per cylinder, block 16450560 is
    // the first that does not fit.
    if (cylinder > 1023) {
        p[0] = 0xFE;
        p[1] = 0xFF;
        p[2] = 0xFF;
        return;
    }
    const uint32_t head = (block / sectors) % heads;
    const uint32_t sector = block % sectors + 1;
    p[0] = static_cast<uint8_t>(head);
    // The top two bits of the cylinder share a byte with the sector, which counts from 1. Cylinder
    // 300 (0x12C) puts 0x40 here and 0x2C in the last byte; block 1 becomes 00 02 00.
    p[1] = static_cast<uint8_t>((sector & 0x3F) | ((cylinder >> 2) & 0xC0));
    p[2] = static_cast<uint8_t>(cylinder & 0xFF);
}

void build_sunx86_partition_table(uint8_t* t, const sun_boot_layout& layout) {
    std::memset(t, 0, 66);
    // total_cylinders must already be set by complete_sun_partition_map, since 0 would wrap
    // around. Nine cylinders give 5760 - 1 = 5759 blocks, and the last one is block 5759 of the
    // disc.
    const uint32_t blocks = layout.total_cylinders * SUN_CYLINDER_BLOCKS - SUNX86_PARTITION_START;
    t[0] = 0x80;
    put_chs(t + 1, SUNX86_PARTITION_START);
    t[4] = 0x82;
    put_chs(t + 5, SUNX86_PARTITION_START + blocks - 1);
    set_32_le(t + 8, SUNX86_PARTITION_START);
    set_32_le(t + 12, blocks);
    t[64] = 0x55;
    t[65] = 0xAA;
}

}  // namespace talvane
