/*
 * Turns the bytes of Macintosh companion and container files into Finder information, names, dates
 * and fork positions. Input is either a byte_source read at explicit offsets or a buffer filled
 * beforehand, for which read_file_start supplies zero padding. The probes come before their
 * readers: probe_apple_single builds the table that read_apple_single walks, and probe_macbinary
 * makes the checks that parse_macbinary leaves out. Some buffer parsers return pointers into the
 * caller's buffer, which must then outlive the result. Fork positions are reported as the headers
 * give them; clamp_fork fits a range to the real file size.
 */
#include "hfs/apple_headers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/encoding.h"
#include "hfs/apple_names.h"

namespace talvane {

long memory_source::read_at(uint64_t offset, uint8_t* out, std::size_t length) {
    // This test must precede the subtraction below, which would wrap round for an offset past the
    // end. With 100 bytes held, a request for 20 at offset 90 copies 10, and one at offset 100
    // returns 0.
    if (offset >= size_ || length == 0) return 0;
    const std::size_t n = std::min<uint64_t>(length, size_ - offset);
    std::memcpy(out, data_ + offset, n);
    return static_cast<long>(n);
}

// Only regular files are read: a companion name that is a FIFO, a device or a
// directory would block the scan or never end.
file_source::file_source(const std::string& path) {
    // O_NONBLOCK lets the open of a FIFO without a writer return at once, and O_NOCTTY keeps a
    // terminal from becoming the controlling one. The type check then runs on the open descriptor,
    // so it concerns the very object that will be read.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd_ < 0) return;
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd_);
        // Marks the source as not open, so that read_at returns -1 and the destructor does not
        // close the descriptor a second time.
        fd_ = -1;
    }
}

file_source::~file_source() {
    if (fd_ >= 0) ::close(fd_);
}

// Loops until the request is met or the file ends, since pread may deliver less than asked. A
// short count therefore means end of file or an error after some bytes had arrived; -1 means the
// source is not open or the first read failed.
long file_source::read_at(uint64_t offset, uint8_t* out, std::size_t length) {
    if (fd_ < 0) return -1;
    std::size_t got = 0;
    while (got < length) {
        const ssize_t n = ::pread(fd_, out + got, length - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return got ? static_cast<long>(got) : -1;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<long>(got);
}

// The buffer is cleared before the file is opened, so bytes beyond the returned count are zero
// even when the open fails. Parsers that test fixed offsets depend on this for short files.
long read_file_start(const std::string& path, uint8_t* out, std::size_t length) {
    std::memset(out, 0, length);
    file_source src(path);
    if (!src.is_open()) return -1;
    return src.read_at(0, out, length);
}

// The first eight bytes are type and creator, then come the flags and the icon position. Without
// keep_icon_position the stored position in the entry is left as it was and the "has been inited"
// flag is cleared.
void apply_file_finder_info(hfs_entry_info& e, const uint8_t* fi, bool keep_icon_position) {
    set_finder_code(e.type, std::string_view(reinterpret_cast<const char*>(fi), 4));
    set_finder_code(e.creator, std::string_view(reinterpret_cast<const char*>(fi + 4), 4));
    e.finder_flags = static_cast<uint16_t>(get_16_be(fi + 8));
    if (keep_icon_position) {
        e.icon_v = static_cast<int16_t>(get_16_be(fi + 10));
        e.icon_h = static_cast<int16_t>(get_16_be(fi + 12));
    } else {
        e.finder_flags &= static_cast<uint16_t>(~FINDER_HAS_BEEN_INITED);
    }
}

// Same layout as for files from the flags onward, but the first eight bytes hold four signed
// window coordinates instead of type and creator. View and scroll position are taken over only
// together with the icon position.
void apply_folder_finder_info(hfs_entry_info& e, const uint8_t* fi, bool keep_icon_position) {
    for (int i = 0; i < 4; ++i) e.window_rect[i] = static_cast<int16_t>(get_16_be(fi + 2 * i));
    e.finder_flags = static_cast<uint16_t>(get_16_be(fi + 8));
    if (keep_icon_position) {
        e.icon_v = static_cast<int16_t>(get_16_be(fi + 10));
        e.icon_h = static_cast<int16_t>(get_16_be(fi + 12));
        e.view = static_cast<uint16_t>(get_16_be(fi + 14));
        e.scroll_v = static_cast<int16_t>(get_16_be(fi + 16));
        e.scroll_h = static_cast<int16_t>(get_16_be(fi + 18));
    } else {
        e.finder_flags &= static_cast<uint16_t>(~FINDER_HAS_BEEN_INITED);
    }
}

namespace {

// A NUL-ended text inside a fixed field: at most `max` bytes.
std::string field_text(const uint8_t* p, std::size_t max) {
    std::size_t n = 0;
    while (n < max && p[n] != 0) ++n;
    return std::string(reinterpret_cast<const char*>(p), n);
}

}  // namespace

// The buffer must reach at least through offset 294 and be zeroed beyond the bytes read: only got
// < 1 is tested, and a short file is turned away because its marker bytes at 34 and 36 read as
// zero. The result's finder_info points into the buffer.
cap_info parse_cap_info(const uint8_t* b, long got) {
    cap_info r;
    if (got < 1 || b[34] != 0xFF || b[36] != 0xDA) return r;
    r.valid = true;
    r.finder_info = b;
    // Bit masks tell which optional fields are filled in: 0x02 here for the name, and at offset
    // 285 0x02 for the creation date and 0x01 for the modification date.
    if (b[37] & 0x02) {
        r.has_mac_name = true;
        r.mac_name = field_text(b + 51, HFS_NAME_MAX);
    }
    if (b[285] & 0x02) {
        r.has_created = true;
        r.created = get_32_be(b + 287);
    }
    if (b[285] & 0x01) {
        r.has_modified = true;
        r.modified = get_32_be(b + 291);
    }
    return r;
}

namespace {

// Reads min(length, max) bytes of an entry into `out`; false when the host
// file does not hold them.
bool read_entry(byte_source& src, const apple_entry& e, std::size_t max, uint8_t* out, std::size_t& n) {
    n = std::min<std::size_t>(e.length, max);
    return src.read_exact(e.offset, out, n);
}

// Keeps the raw bytes, which may be a counted or a NUL-ended string; apple_real_name sorts that
// out. An empty or unreadable entry leaves the fields unchanged.
void read_name_entry(byte_source& src, const apple_entry& e, apple_fields& r) {
    uint8_t name[APPLE_NAME_READ_MAX];
    std::size_t n = 0;
    if (read_entry(src, e, sizeof name, name, n) && n > 0) {
        r.has_name = true;
        r.real_name.assign(reinterpret_cast<const char*>(name), n);
    }
}

// Cleared first because an entry shorter than the field fills only its start; the rest must read
// as zero.
void read_finder_entry(byte_source& src, const apple_entry& e, apple_fields& r) {
    std::memset(r.finder_info, 0, sizeof r.finder_info);
    std::size_t n = 0;
    if (read_entry(src, e, sizeof r.finder_info, r.finder_info, n)) {
        r.has_finder_info = true;
        r.finder_info_failed = false;
    } else {
        r.finder_info_failed = true;
    }
}

void read_dates_entry(byte_source& src, const apple_entry& e, apple_fields& r) {
    uint8_t dates[16] = {};
    std::size_t n = 0;
    if (!read_entry(src, e, sizeof dates, dates, n)) {
        r.dates_failed = true;
        return;
    }
    // A short entry still yields what it holds: four bytes give only the creation date, eight give
    // both dates.
    if (n >= 4) {
        r.has_created = true;
        r.created = get_32_be(dates);
    }
    if (n >= 8) {
        r.has_modified = true;
        r.modified = get_32_be(dates + 4);
    }
}

}  // namespace

// A failed header or table read, or a wrong magic or version, returns with header_valid false.
// Once the table is in, a bad entry affects only its own fields and the loop goes on.
apple_fields parse_apple_double(byte_source& src, int format, bool folder) {
    apple_fields r;
    uint8_t head[APPLE_HEADER_SIZE];
    if (!src.read_exact(0, head, sizeof head)) return r;
    const uint32_t magic = get_32_be(head);
    r.version = get_32_be(head + 4);
    // Format 2 (Netatalk) is accepted whatever its magic and version; the other formats must match
    // both.
    if (format != 2 && (magic != APPLE_DOUBLE_MAGIC || (r.version != APPLE_VERSION_1 && r.version != APPLE_VERSION_2)))
        return r;
    // The count is read as a signed 16-bit number, so 0x8000 and above become negative and are
    // treated as an empty table.
    const int count = std::max(0, static_cast<int>(static_cast<int16_t>(get_16_be(head + 24))));
    std::vector<uint8_t> table(static_cast<std::size_t>(count) * APPLE_ENTRY_SIZE);
    if (!table.empty() && !src.read_exact(APPLE_HEADER_SIZE, table.data(), table.size())) return r;
    r.header_valid = true;
    for (int i = 0; i < count; ++i) {
        const uint8_t* t = table.data() + static_cast<std::size_t>(i) * APPLE_ENTRY_SIZE;
        apple_entry e{get_32_be(t), get_32_be(t + 4), get_32_be(t + 8)};
        switch (e.id) {
        case 3: read_name_entry(src, e, r); break;
        case 9: read_finder_entry(src, e, r); break;
        case 2:
            if (!folder) {
                r.has_resource = true;
                r.resource_offset = e.offset;
                r.resource_length = e.length;
            }
            break;
        case 7:
        case 8:
            if (folder) break;
            // In a Netatalk file an entry with id 7 raises a version 1 header to version 2 in the
            // result, so callers see the adjusted version and not the one on disk.
            if (e.id == 7 && format == 2 && r.version == APPLE_VERSION_1) r.version = APPLE_VERSION_2;
            read_dates_entry(src, e, r);
            break;
        default: break;
        }
    }
    return r;
}

// The whole entry table must lie within the bytes already read, or the probe fails. With a 26-byte
// header and 12-byte entries, three entries need 62 bytes. The table is emptied first, so a
// failure leaves no old entries behind.
bool probe_apple_single(const uint8_t* b, long got, std::vector<apple_entry>& table) {
    table.clear();
    if (got <= 25) return false;
    if (get_32_be(b) != APPLE_SINGLE_MAGIC) return false;
    const uint32_t version = get_32_be(b + 4);
    if (version != APPLE_VERSION_1 && version != APPLE_VERSION_2) return false;
    const std::size_t count = get_16_be(b + 24);
    if (APPLE_HEADER_SIZE + APPLE_ENTRY_SIZE * count > static_cast<std::size_t>(got)) return false;
    for (std::size_t i = 0; i < count; ++i) {
        const uint8_t* t = b + APPLE_HEADER_SIZE + i * APPLE_ENTRY_SIZE;
        table.push_back({get_32_be(t), get_32_be(t + 4), get_32_be(t + 8)});
    }
    return true;
}

// Does no checking of its own: table and version come from a header already accepted by
// probe_apple_single. Unlike in parse_apple_double, the data fork is an entry here too, and dates
// are taken from id 8 only.
apple_fields read_apple_single(byte_source& src, const std::vector<apple_entry>& table, uint32_t version) {
    apple_fields r;
    r.header_valid = true;
    r.version = version;
    for (const apple_entry& e : table) {
        switch (e.id) {
        case 1:
            r.has_data = true;
            r.data_offset = e.offset;
            r.data_length = e.length;
            break;
        case 2:
            r.has_resource = true;
            r.resource_offset = e.offset;
            r.resource_length = e.length;
            break;
        case 3: read_name_entry(src, e, r); break;
        case 8: read_dates_entry(src, e, r); break;
        case 9: read_finder_entry(src, e, r); break;
        default: break;
        }
    }
    return r;
}

std::string apple_real_name(const std::string& raw) {
    // Exactly 32 bytes with a plausible first byte are taken as a counted string: a first byte of
    // 5 selects the five bytes after it. Anything else is text from the first byte on. Both forms
    // stop at a NUL.
    if (raw.size() == 32 && static_cast<uint8_t>(raw[0]) <= HFS_NAME_MAX)
        return field_text(reinterpret_cast<const uint8_t*>(raw.data()) + 1, static_cast<uint8_t>(raw[0]));
    return field_text(reinterpret_cast<const uint8_t*>(raw.data()), std::min<std::size_t>(raw.size(), HFS_NAME_MAX));
}

// The signature is tested first, since the second layout has none and is chosen by length alone.
// Only that layout supplies a modification date. The finder_info pointer refers to the caller's
// buffer.
ethershare_info parse_ethershare(const uint8_t* b, long got) {
    ethershare_info r;
    if (got >= 64 && get_32_be(b) == 0x03681093 && get_16_be(b + 8) == 0x0102) {
        r.kind = ethershare_kind::ethershare;
        r.finder_info = b + 32;
        r.created = get_32_be(b + 24);
    } else if (got >= static_cast<long>(ETHERSHARE_HEADER_SIZE)) {
        r.kind = ethershare_kind::ushare;
        r.finder_info = b;
        r.created = get_32_be(b + 40);
        r.modified = get_32_be(b + 52);
        r.has_modified = true;
    }
    return r;
}

const uint8_t* parse_sfm_info(const uint8_t* b, long got) {
    static const uint8_t signature[8] = {'A', 'F', 'P', 0, 0, 0, 1, 0};
    // The count must equal the record size exactly, so a caller has to ask for more than that size
    // to notice a longer file.
    if (got != static_cast<long>(SFM_INFO_SIZE) || std::memcmp(b, signature, sizeof signature) != 0) return nullptr;
    return b + 16;
}

// MacBinary has no magic number in the fields used here, so several weak signs are combined: three
// zero bytes, a name length of 1 to 63, and no NUL within the name or within type and creator.
bool probe_macbinary(const uint8_t* b, long got) {
    if (got < static_cast<long>(MACBINARY_HEADER_SIZE)) return false;
    if (b[0] != 0 || b[74] != 0 || b[82] != 0) return false;
    const int length = b[1];
    if (length < 1 || length > 63) return false;
    for (int i = 2; i <= 1 + length; ++i)
        if (b[i] == 0) return false;
    for (int i = 65; i <= 72; ++i)
        if (b[i] == 0) return false;
    return true;
}

macbinary_info parse_macbinary(const uint8_t* b) {
    macbinary_info r;
    set_finder_code(r.type, std::string_view(reinterpret_cast<const char*>(b + 65), 4));
    set_finder_code(r.creator, std::string_view(reinterpret_cast<const char*>(b + 69), 4));
    // The flags are split in the header: the high byte is at 73, the low byte at 101.
    r.finder_flags = static_cast<uint16_t>((b[73] << 8) | b[101]);
    r.icon_v = static_cast<int16_t>(get_16_be(b + 75));
    r.icon_h = static_cast<int16_t>(get_16_be(b + 77));
    r.created = get_32_be(b + 91);
    r.modified = get_32_be(b + 95);
    const std::size_t length = std::min<std::size_t>(b[1], HFS_NAME_MAX);
    r.name.assign(reinterpret_cast<const char*>(b + 2), std::min<std::size_t>(length, 63));
    r.data_length = get_32_be(b + 83);
    r.resource_length = get_32_be(b + 87);
    r.data_offset = MACBINARY_HEADER_SIZE;
    // The data fork is padded to a multiple of 128, and the resource fork follows. A data length
    // of 300 rounds up to 384, so the resource fork starts at 128 + 384 = 512. The 64-bit sum
    // cannot overflow and is capped before narrowing.
    const uint64_t rounded = (static_cast<uint64_t>(r.data_length) + 127) / 128 * 128;
    r.resource_offset = static_cast<uint32_t>(std::min<uint64_t>(MACBINARY_HEADER_SIZE + rounded, UINT32_MAX));
    return r;
}

namespace {

// A space-padded field up to its first space (or NUL).
std::string padded_field(const uint8_t* p, std::size_t width) {
    std::size_t n = 0;
    while (n < width && p[n] != ' ' && p[n] != 0) ++n;
    return std::string(reinterpret_cast<const char*>(p), n);
}

}  // namespace

// Records are 92 bytes and do not cross a cluster boundary, so the leftover of each cluster is
// stepped over. With 512-byte clusters, five records take 460 bytes and 52 are skipped. Reading
// ends at the first record that cannot be read whole.
void read_exchange_records(byte_source& src, int cluster_size, std::vector<dir_info_record>& out) {
    constexpr std::size_t RECORD = 92;
    if (cluster_size <= 0) return;
    const std::size_t per_cluster = static_cast<std::size_t>(cluster_size) / RECORD;
    const std::size_t skip = static_cast<std::size_t>(cluster_size) % RECORD;
    if (per_cluster == 0) return;   // no record fits a cluster
    uint64_t pos = 0;
    uint8_t r[RECORD];
    while (true) {
        for (std::size_t i = 0; i < per_cluster; ++i) {
            if (!src.read_exact(pos, r, RECORD)) return;
            pos += RECORD;
            const std::size_t length = r[0];
            // A zero name length marks an unused slot. The position has already moved on, so the
            // scan continues with the next record.
            if (length == 0) continue;
            dir_info_record rec;
            hfs_name_copy(rec.name, std::string_view(reinterpret_cast<const char*>(r + 1), 31),
                          std::min<std::size_t>(length, HFS_NAME_MAX));
            std::memcpy(rec.finder_info, r + 32, sizeof rec.finder_info);
            // The key is rebuilt from the padded 8+3 fields: "README  " and "TXT" give
            // "README.TXT". A blank extension adds no dot.
            rec.key = padded_field(r + 80, 8);
            if (std::memcmp(r + 88, "   ", 3) != 0) rec.key += "." + padded_field(r + 88, 3);
            out.push_back(std::move(rec));
        }
        pos += skip;
    }
}

// Records of 300 bytes follow each other without gaps, and a partial one at the end is dropped.
// The lookup key is the name as hfs_name_copy stored it, not the raw field.
void read_sgi_records(byte_source& src, std::vector<dir_info_record>& out) {
    constexpr std::size_t RECORD = 300;
    uint8_t r[RECORD];
    for (uint64_t pos = 0; src.read_exact(pos, r, RECORD); pos += RECORD) {
        dir_info_record rec;
        std::memcpy(rec.finder_info, r + 8, sizeof rec.finder_info);
        hfs_name_copy(rec.name, std::string_view(reinterpret_cast<const char*>(r + 254), RECORD - 254),
                      HFS_NAME_MAX);
        rec.key = rec.name;
        out.push_back(std::move(rec));
    }
}

// Limits a fork taken from a header to the bytes the file has: offset 128 and length 1000 in a
// 600-byte file give length 472. A fork starting at or past the end becomes empty. Comparing
// before subtracting keeps the unsigned difference from wrapping.
fork_range clamp_fork(uint64_t offset, uint64_t length, uint64_t file_size) {
    fork_range f;
    if (offset >= file_size) {
        f.offset = static_cast<uint32_t>(std::min<uint64_t>(offset, UINT32_MAX));
        f.length = 0;
        return f;
    }
    f.offset = static_cast<uint32_t>(offset);
    f.length = static_cast<uint32_t>(std::min<uint64_t>({length, file_size - offset, UINT32_MAX}));
    return f;
}

}  // namespace talvane
