// Small previous-session images made record by record, for the unit tests
// of the session reader: descriptors, directory records with their System
// Use bytes, and the NM and CE entries that go into them.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/encoding.h"
#include "core/image_tree.h"

namespace talvane::test {

// Fills a zeroed in-memory ISO 9660 image by writing descriptors and directory records straight
// into its sectors. A test adds a directory's entries through dots and record, which share a
// position the caller holds, and names the root sectors when writing the descriptors. The free
// functions build System Use bytes to pass to those calls.
constexpr uint32_t S = 2048;

// A small image made record by record.
struct old_image {
    // Sectors 0 to 39. Bytes never written stay zero, and a zero length byte ends the records in a
    // directory sector.
    std::vector<uint8_t> bytes = std::vector<uint8_t>(40 * S, 0);

    uint8_t* at(uint32_t sector) { return bytes.data() + std::size_t(sector) * S; }

    // 34 bytes are 33 fixed ones plus a one-byte identifier, whose value 0 is left as the buffer
    // has it.
    static void root_record(uint8_t* r, uint32_t extent, uint32_t size) {
        r[0] = 34;
        set_32_both(r + 2, extent);
        set_32_both(r + 10, size);
        r[25] = ISO_FLAG_DIRECTORY;
        r[32] = 1;
    }

    // The primary descriptor at 16; with a Joliet root, the Joliet
    // descriptor at 17; then the terminator.
    void descriptors(uint32_t root, uint32_t joliet_root = 0, uint32_t joliet_size = S) {
        uint8_t* d = at(16);
        d[0] = 1;
        std::memcpy(d + 1, "CD001", 5);
        set_16_both(d + 120, 1);
        set_16_both(d + 128, S);
        root_record(d + 156, root, S);
        // The terminator follows the last descriptor: sector 18 with a Joliet root, 17 when
        // joliet_root is 0.
        uint32_t next = 17;
        if (joliet_root) {
            uint8_t* j = at(next++);
            j[0] = 2;
            std::memcpy(j + 1, "CD001", 5);
            // The escape sequence that marks a supplementary descriptor as Joliet, UCS-2 level 3.
            j[88] = 0x25;
            j[89] = 0x2F;
            j[90] = 0x45;
            set_16_both(j + 120, 1);
            set_16_both(j + 128, S);
            root_record(j + 156, joliet_root, joliet_size);
        }
        at(next)[0] = 255;
        std::memcpy(at(next) + 1, "CD001", 5);
    }

    // Unlike descriptors(), takes the root directory's size and sets the version byte.
    void primary(uint32_t root_extent, uint32_t root_size) {
        uint8_t* d = at(16);
        d[0] = 1;
        std::memcpy(d + 1, "CD001", 5);
        d[6] = 1;
        set_16_both(d + 120, 1);
        set_16_both(d + 128, S);
        uint8_t* r = d + 156;
        r[0] = 34;
        set_32_both(r + 2, root_extent);
        set_32_both(r + 10, root_size);
        r[25] = ISO_FLAG_DIRECTORY;
        r[32] = 1;
        at(17)[0] = 255;
        std::memcpy(at(17) + 1, "CD001", 5);
    }

    // Appends a record at `pos` of the directory at `sector`.
    void record(uint32_t sector, uint32_t& pos, const std::string& id, uint32_t extent, uint32_t size, uint8_t flags,
                const std::vector<uint8_t>& susp = {}) {
        // System Use bytes must start at an even offset: a 10-byte identifier ends at 43, so one
        // pad byte moves them to 44.
        const uint32_t pad = (id.size() % 2 == 0) ? 1 : 0;
        uint32_t len = 33 + static_cast<uint32_t>(id.size()) + pad + static_cast<uint32_t>(susp.size());
        // Record lengths are even: 34 + 7 System Use bytes = 41 becomes 42. The result must fit
        // the single length byte, so 254 at most.
        len += len & 1;
        uint8_t* r = at(sector) + pos;
        r[0] = static_cast<uint8_t>(len);
        set_32_both(r + 2, extent);
        set_32_both(r + 10, size);
        r[25] = flags;
        set_16_both(r + 28, 1);
        r[32] = static_cast<uint8_t>(id.size());
        std::memcpy(r + 33, id.data(), id.size());
        if (!susp.empty()) std::memcpy(r + 33 + id.size() + pad, susp.data(), susp.size());
        pos += len;
    }

    // Call first, with pos at 0. Only the "." record gets susp; without it, the next record starts
    // at 68.
    void dots(uint32_t sector, uint32_t& pos, uint32_t parent, const std::vector<uint8_t>& susp = {}) {
        record(sector, pos, std::string(1, '\0'), sector, S, ISO_FLAG_DIRECTORY, susp);
        record(sector, pos, std::string(1, '\1'), parent, S, ISO_FLAG_DIRECTORY);
    }
};

// The flags byte at 4 stays 0, so the name does not continue in another entry.
inline std::vector<uint8_t> nm(const std::string& name) {
    std::vector<uint8_t> e(5 + name.size(), 0);
    e[0] = 'N';
    e[1] = 'M';
    e[2] = static_cast<uint8_t>(5 + name.size());
    e[3] = 1;
    std::memcpy(e.data() + 5, name.data(), name.size());
    return e;
}

// 4 header bytes and three 8-byte both-endian fields make 28.
inline std::vector<uint8_t> ce(uint32_t sector, uint32_t offset, uint32_t length) {
    std::vector<uint8_t> e(28, 0);
    e[0] = 'C';
    e[1] = 'E';
    e[2] = 28;
    e[3] = 1;
    set_32_both(e.data() + 4, sector);
    set_32_both(e.data() + 12, offset);
    set_32_both(e.data() + 20, length);
    return e;
}

inline std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace talvane::test
