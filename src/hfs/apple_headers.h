// The headers of the Apple file conventions, parsed from bytes.  Every
// header comes from an untrusted host file: each parser reads only what its
// buffer or byte source holds, never trusts a length or offset it was given,
// and reports a header it cannot use by its result (the caller then falls
// back to the extension mapping).  Nothing here touches the image tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "hfs/hfs_entry.h"

namespace talvane {

// Random-access reads of a host file or of bytes in memory.
class byte_source {
public:
    virtual ~byte_source() = default;
    // Reads up to `length` bytes at `offset` into `out`; returns the number
    // read (less at the end of the data), or -1 on a read error.
    virtual long read_at(uint64_t offset, uint8_t* out, std::size_t length) = 0;
    // Reads exactly `length` bytes; false when fewer are there.
    bool read_exact(uint64_t offset, uint8_t* out, std::size_t length) {
        return read_at(offset, out, length) == static_cast<long>(length);
    }
};

class memory_source final : public byte_source {
public:
    memory_source(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    long read_at(uint64_t offset, uint8_t* out, std::size_t length) override;

private:
    const uint8_t* data_;
    std::size_t size_;
};

// A host file opened for reading (closed when the source goes).
class file_source final : public byte_source {
public:
    explicit file_source(const std::string& path);
    ~file_source() override;
    file_source(const file_source&) = delete;
    file_source& operator=(const file_source&) = delete;
    bool is_open() const { return fd_ >= 0; }
    long read_at(uint64_t offset, uint8_t* out, std::size_t length) override;

private:
    int fd_ = -1;
};

// Reads up to `length` bytes from the start of a host file into `out`
// (zero-filled first); returns the count read, -1 when it cannot be opened
// or read.
long read_file_start(const std::string& path, uint8_t* out, std::size_t length);

// --- Finder info (32 bytes: FInfo/DInfo, then FXInfo/DXInfo) ---

// Type, creator, Finder flags and, when icon positions are kept, the icon
// location; otherwise the has-been-inited flag is cleared.
void apply_file_finder_info(hfs_entry_info& e, const uint8_t* finder_info, bool keep_icon_position);
// Window rectangle and Finder flags; with icon positions kept also the icon
// location, view and scroll position; otherwise has-been-inited is cleared.
void apply_folder_finder_info(hfs_entry_info& e, const uint8_t* finder_info, bool keep_icon_position);

// --- CAP (.finderinfo/NAME, 299 bytes) ---
constexpr std::size_t CAP_INFO_SIZE = 299;
struct cap_info {
    bool valid = false;
    bool has_mac_name = false;
    std::string mac_name;     // raw, at most 31 bytes
    const uint8_t* finder_info = nullptr;   // 32 bytes inside the parsed buffer
    bool has_created = false, has_modified = false;
    uint32_t created = 0, modified = 0;    // Macintosh dates
};
// `buffer` holds CAP_INFO_SIZE bytes (zero beyond the `got` bytes read).
cap_info parse_cap_info(const uint8_t* buffer, long got);

// --- AppleDouble (Netatalk, AppleDouble, DAVE, MacOS X ._ files) ---
constexpr uint32_t APPLE_DOUBLE_MAGIC = 0x00051607;
constexpr uint32_t APPLE_SINGLE_MAGIC = 0x00051600;
constexpr uint32_t APPLE_VERSION_1 = 0x00010000;
constexpr uint32_t APPLE_VERSION_2 = 0x00020000;
constexpr std::size_t APPLE_HEADER_SIZE = 26;
constexpr std::size_t APPLE_ENTRY_SIZE = 12;
constexpr std::size_t APPLE_NAME_READ_MAX = 64;   // real-name bytes read at most

struct apple_entry {
    uint32_t id = 0;
    uint32_t offset = 0;
    uint32_t length = 0;
};

// What the entries of an AppleDouble or AppleSingle header said.
struct apple_fields {
    bool header_valid = false;      // magic, version and entry table usable
    uint32_t version = 0;
    bool has_name = false;
    std::string real_name;          // raw bytes of the real-name entry (at most 64)
    bool has_finder_info = false;   // a Finder-info entry was read
    bool finder_info_failed = false;// a Finder-info entry could not be read
    uint8_t finder_info[32] = {};
    bool has_data = false;
    uint32_t data_offset = 0, data_length = 0;
    bool has_resource = false;
    uint32_t resource_offset = 0, resource_length = 0;
    bool dates_failed = false;
    bool has_created = false, has_modified = false;
    uint32_t created = 0, modified = 0;   // raw, converted by version
};

// AppleDouble header of `format` (2 = Netatalk: magic and version are not
// checked, and an entry 7 of version 1 counts as version 2); `folder` reads
// only the real-name and Finder-info entries.
apple_fields parse_apple_double(byte_source& src, int format, bool folder);

// AppleSingle: the probe looks at the first bytes only (`got` of them in
// `buffer`) and returns the entry table, or false.
bool probe_apple_single(const uint8_t* buffer, long got, std::vector<apple_entry>& table);
// Reads the entries of a probed AppleSingle file.
apple_fields read_apple_single(byte_source& src, const std::vector<apple_entry>& table, uint32_t version);

// The HFS name an AppleDouble/AppleSingle real-name entry gives (a 32-byte
// entry whose first byte is at most 31 is a length-prefixed name); empty when
// it gives none.
std::string apple_real_name(const std::string& raw);

// --- EtherShare / UShare (.rsrc/NAME, 512-byte header) ---
constexpr std::size_t ETHERSHARE_HEADER_SIZE = 512;
enum class ethershare_kind { none, ethershare, ushare };
struct ethershare_info {
    ethershare_kind kind = ethershare_kind::none;
    const uint8_t* finder_info = nullptr;
    bool has_modified = false;
    uint32_t created = 0, modified = 0;   // stored as they are
};
ethershare_info parse_ethershare(const uint8_t* buffer, long got);

// --- SFM (NAME:Afp_AfpInfo, 60 bytes) ---
constexpr std::size_t SFM_INFO_SIZE = 60;
// The Finder info inside the buffer, or null when it is no AfpInfo stream.
const uint8_t* parse_sfm_info(const uint8_t* buffer, long got);

// --- MacBinary (128-byte header) ---
constexpr std::size_t MACBINARY_HEADER_SIZE = 128;
bool probe_macbinary(const uint8_t* buffer, long got);
struct macbinary_info {
    char type[5] = {}, creator[5] = {};
    uint16_t finder_flags = 0;
    int16_t icon_v = 0, icon_h = 0;
    uint32_t created = 0, modified = 0;   // Macintosh dates
    std::string name;                     // raw, at most 31 bytes
    uint32_t data_length = 0, resource_length = 0;
    uint32_t data_offset = 0, resource_offset = 0;
};
// `buffer` holds at least MACBINARY_HEADER_SIZE bytes of a probed file.
macbinary_info parse_macbinary(const uint8_t* buffer);

// --- directory-wide info files ---
// PC Exchange FINDER.DAT: 92-byte records, (cluster / 92) of them per
// cluster, the rest of each cluster skipped.
void read_exchange_records(byte_source& src, int cluster_size, std::vector<dir_info_record>& out);
// SGI .HSancillary: 300-byte records.
void read_sgi_records(byte_source& src, std::vector<dir_info_record>& out);

// The byte range of a fork that a header names, cut to what the host file
// (of `file_size` bytes) really holds: {offset, length}.
struct fork_range {
    uint32_t offset = 0;
    uint32_t length = 0;
};
fork_range clamp_fork(uint64_t offset, uint64_t length, uint64_t file_size);

}  // namespace talvane
