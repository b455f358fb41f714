/*
 * Fills the HFS data of files and directories (name, type, creator, Finder flags, dates, fork
 * ranges) from Apple companion files or from headers inside the files. One table row per format
 * holds its companion names and its readers. apple_init must run first: it turns the options into
 * the state that the searches and readers share. For a file, apple_find_resource tells the format
 * of its resource fork, and apple_file_info starts from the format noted on the entry, goes on to
 * the other selected ones and ends with the type mapping. Directories end with their host name
 * alone.
 */
#include "hfs/apple_formats.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "charset/charset_state.h"
#include "core/encoding.h"
#include "core/messages.h"
#include "core/run_context.h"
#include "hfs/apple_headers.h"
#include "hfs/apple_names.h"
#include "hfs/apple_state.h"
#include "hfs/apple_time.h"
#include "tree/iso_names.h"

namespace talvane {

namespace {

// Format flags.
constexpr int ONE_INFO_FILE = 2;   // one info file per directory
constexpr int APPEND = 4;          // info and resource names follow the file's own path
constexpr int NO_RSRC_CHECK = 8;   // the resource path is not tested
constexpr int NOT_FOR_DIRS = 16;   // never used for directories

// Several formats share a reader; run_file_reader and run_dir_reader turn these values into calls.
enum class reader { mapping, name_only, cap, apple_double, ethershare, exchange, sgi, macbinary, apple_single, sfm };

// Empty names mean that the format lives inside the file, which is then probed by its header. An
// info name that ends in a slash is a subdirectory; the others are a prefix, a suffix or, with
// ONE_INFO_FILE, a complete file name.
struct apple_format {
    int flags;
    const char* info;
    const char* resource;
    reader file_reader;
    reader dir_reader;
    const char* description;
};

// The row number is both the format number and the bit in opts.apple_formats, and apple_exclude
// has the same bits written out, so a row cannot be moved or inserted alone. The searches go
// upwards from row 1, so when a file has companions of two formats the lower row wins.
constexpr apple_format FORMATS[APPLE_FORMAT_COUNT] = {
    {0, "", "", reader::mapping, reader::name_only, "None"},
    {0, ".finderinfo/", ".resource/", reader::cap, reader::cap, "CAP"},
    {0, ".AppleDouble/", ".AppleDouble/", reader::apple_double, reader::apple_double, "Netatalk"},
    {0, "%", "%", reader::apple_double, reader::apple_double, "AppleDouble"},
    {0, ".rsrc/", ".rsrc/", reader::ethershare, reader::ethershare, "EtherShare/UShare"},
    {ONE_INFO_FILE, "FINDER.DAT", "RESOURCE.FRK/", reader::exchange, reader::exchange, "Exchange"},
    {ONE_INFO_FILE, "finder.dat", "resource.frk/", reader::exchange, reader::exchange, "Exchange"},
    {ONE_INFO_FILE, ".HSancillary", ".HSResource/", reader::sgi, reader::sgi, "XINET/SGI"},
    {0, "", "", reader::macbinary, reader::name_only, "MacBinary"},
    {0, "", "", reader::apple_single, reader::name_only, "AppleSingle"},
    {0, "resource.frk/", "resource.frk/", reader::apple_double, reader::apple_double, "DAVE"},
    {APPEND | NO_RSRC_CHECK, ":Afp_AfpInfo", ":Afp_Resource", reader::sfm, reader::name_only, "SFM"},
    {0, "._", "._", reader::apple_double, reader::apple_double, "MacOS X AppleDouble"},
    {APPEND | NOT_FOR_DIRS, "/rsrc", "/rsrc", reader::mapping, reader::name_only, "MacOS X HFS"},
};

// access() tests with the real user id, not the effective one; the answer fits the later opens
// because the run sets its effective id back to the real one before it scans the sources.
bool readable(const std::string& path) { return ::access(path.c_str(), R_OK) == 0; }

// The directory part of a path (with its trailing separator): the path
// without its last name.size() characters.
std::string directory_part(const std::string& path, const std::string& name) {
    // A name longer than the path gives an empty string, as the unsigned subtraction would wrap.
    // For "src/a.txt" and "a.txt" the result is "src/".
    return name.size() <= path.size() ? path.substr(0, path.size() - name.size()) : std::string();
}

// For path "d/a" and name "a", CAP gives "d/.finderinfo/a", SGI (one info file) gives
// "d/.HSancillary" whatever the name, and SFM (APPEND) gives "d/a:Afp_AfpInfo". An empty info name
// gives back the path itself, which is the file that the MacBinary and AppleSingle readers open.
std::string info_path_of(int n, const std::string& path, const std::string& name) {
    const apple_format& f = FORMATS[n];
    if (f.flags & APPEND) return path + f.info;
    std::string p = directory_part(path, name) + f.info;
    if (!(f.flags & ONE_INFO_FILE)) p += name;
    return p;
}

// Takes n from 1 upwards: apple_init sets no skipped value for row 0.
bool active(const apple_state& s, int n) { return s.any_format && !s.skipped[n]; }

// The formats that keep everything inside the file (no companion names)
// are probed on the file's header alone; each is MacBinary or AppleSingle.
constexpr bool inside_formats_probe_by_header() {
    // Row 0 has empty names too, but the searches start at row 1 and never probe it.
    for (int n = 1; n < APPLE_FORMAT_COUNT; ++n) {
        const apple_format& f = FORMATS[n];
        if ((f.info[0] == '\0' || f.resource[0] == '\0') && f.file_reader != reader::macbinary &&
            f.file_reader != reader::apple_single)
            return false;
    }
    return true;
}
// probe_inside takes whatever is not MacBinary for AppleSingle, so the build has to stop when a
// row with an empty name brings another reader.
static_assert(inside_formats_probe_by_header());

// The context of one reader call.
struct read_call {
    run_context& ctx;
    apple_state& s;
    // The file to parse: a companion, the file itself for formats kept inside it, or the file
    // given to apple_root_info. It is held by reference, like the name, so both must outlive the
    // call.
    const std::string& info_path;
    const std::string& name;   // host name
    file_node* node;           // the entry being filled
    // The format being tried. A reader that used its header returns this number, while one that
    // fell back returns TYPE_NONE; callers compare the two to learn whether the header was usable.
    int number;
};

// The readers fill in entries that have their HFS data already: fails for
// one that has none.
result<hfs_entry_info*> info_of(read_call& c) {
    hfs_entry_info* info = c.node ? c.node->hfs_entry() : nullptr;
    if (!info) return plain_failure(1, "No HFS data for %s\n", c.name.c_str());
    return info;
}

// The entry's HFS data as `var`, or the enclosing reader returns the failure.
#define APPLE_INFO(var, call)                                  \
    const result<hfs_entry_info*> var##_found = info_of(call); \
    if (!var##_found) return var##_found.error();              \
    hfs_entry_info& var = **var##_found

// Invalid UTF-8 does not fail the call: it is reported, under the entry's whole name when there is
// one, and the run goes on.
result<> name_from_host(read_call& c) {
    const charset_state& cs = c.ctx.state<charset_state>();
    bool invalid = false;
    APPLE_INFO(e, c);
    hfs_name_from_host(e.name, c.name, HFS_NAME_MAX, cs.input, cs.hfs_output, &invalid);
    if (invalid) {
        const std::string whole = c.node->whole_name();
        report_invalid_utf8(c.ctx, whole.empty() ? c.name : whole);
    }
    return {};
}

// A name from an Apple header when it gives one, else the host name.
result<> name_from_header(read_call& c, const std::string& header_name) {
    // Host names go through the charset tables; a name from a header is copied without them.
    if (header_name.empty()) return name_from_host(c);
    APPLE_INFO(e, c);
    hfs_name_copy(e.name, header_name, HFS_NAME_MAX);
    return {};
}

// Type, creator and flags come from the map entry for the host name; dates and fork sizes stay as
// they are. The number returned is that of the call, so the "MacOS X HFS" row, which names this
// reader as its own, counts as a success and a fallback does not.
result<int> read_mapping(read_call& c) {
    APPLE_INFO(e, c);
    const type_map_entry& m = c.s.map.lookup(c.name);
    std::memcpy(e.type, m.type, sizeof e.type);
    std::memcpy(e.creator, m.creator, sizeof e.creator);
    e.finder_flags = m.finder_flags;
    TALVANE_TRY(name_from_host(c));
    return c.number;
}

result<int> read_name_only(read_call& c) {
    TALVANE_TRY(name_from_host(c));
    return c.number;
}

// A file reader that cannot use its header: the mapping decides.
result<int> fall_back(read_call& c) {
    if (c.ctx.opts.verbose > 2)
        message("warning: %s doesn't appear to be a %s file\n", c.node->whole_name().c_str(),
                FORMATS[c.number].description);
    // The call is repeated under TYPE_NONE, so that the result differs from the format's number
    // and apple_file_info can go on to other formats.
    read_call mapping{c.ctx, c.s, c.info_path, c.name, c.node, TYPE_NONE};
    return read_mapping(mapping);
}

// A directory has no type or creator to map, so it gets its name alone. CAP and the formats with
// one info file per directory pass `warn` as false: a directory they do not describe gets no
// message.
result<int> folder_fall_back(read_call& c, bool warn) {
    if (warn && c.ctx.opts.verbose > 2)
        message("warning: %s doesn't appear to be a %s file\n", c.node->whole_name().c_str(),
                FORMATS[c.number].description);
    read_call plain{c.ctx, c.s, c.info_path, c.name, c.node, TYPE_NONE};
    return read_name_only(plain);
}

// The resource-fork entry a reader may describe: the one found for this
// format (null for a fork of another format, which the reader leaves
// alone).  Fails, with `missing`, when the entry has no fork entry at all.
result<file_node*> fork_of(read_call& c, const char* missing) {
    file_node* fork = c.node->resource_fork_entry();
    if (!fork) return apple_system_failure(missing);
    // A null success is no error: set_resource takes it and does nothing.
    return fork->apple_file_kind() == c.number ? fork : nullptr;
}

// Replaces real_size as well, so a range must be clamped before this runs; clamping a second time
// would measure against the reduced size, not the host file's. The offset tells where in the host
// file the fork's bytes begin.
void set_node_size(file_node& n, uint32_t size, uint32_t offset) {
    n.size = size;
    n.real_size = size;
    n.set_hfs_fork_offset(offset);
    set_32_both(n.isorec.size, size);
}

// The range a header claims is clamped to the size of the host file before it is stored, and the
// entry's resource_size takes the clamped length, not the claimed one.
result<> set_resource(read_call& c, file_node* fork, uint64_t offset, uint64_t length) {
    if (!fork) return {};
    const fork_range r = clamp_fork(offset, length, fork->real_size);
    set_node_size(*fork, r.length, r.offset);
    APPLE_INFO(e, c);
    e.resource_size = r.length;
    return {};
}

// The node itself stands for the data fork, so the size of the file in the image becomes that of
// the fork and no longer that of the host file with its header.
result<> set_data(read_call& c, uint64_t offset, uint64_t length) {
    const fork_range r = clamp_fork(offset, length, c.node->real_size);
    set_node_size(*c.node, r.length, r.offset);
    APPLE_INFO(e, c);
    e.data_size = r.length;
    return {};
}

// The two header versions store dates on different scales, hence two conversions. A date that is
// not in the header, or a header of another version, leaves the entry's date as it was.
result<> set_apple_dates(read_call& c, const apple_fields& f) {
    APPLE_INFO(e, c);
    const long zone = c.s.zone_offset;
    if (f.version == APPLE_VERSION_1) {
        if (f.has_created) e.created = mac_to_unix_time(f.created, zone);
        if (f.has_modified) e.modified = mac_to_unix_time(f.modified, zone);
    } else if (f.version == APPLE_VERSION_2) {
        if (f.has_created) e.created = v2_to_unix_time(f.created, zone);
        if (f.has_modified) e.modified = v2_to_unix_time(f.modified, zone);
    }
    return {};
}

// --- CAP ---
result<int> read_cap(read_call& c, bool folder) {
    uint8_t buf[CAP_INFO_SIZE];
    // The count goes to the parser with the buffer: after a short or failed read the rest of buf
    // is uninitialised and must not be taken for a header.
    const long got = read_file_start(c.info_path, buf, sizeof buf);
    const cap_info info = parse_cap_info(buf, got);
    if (folder) {
        // For a folder, info without a Mac name counts as no info, and its Finder info is dropped
        // too. A file in the same state keeps its Finder info and takes the host name.
        if (!info.valid || !info.has_mac_name) return folder_fall_back(c, false);
        TALVANE_TRY(name_from_header(c, info.mac_name));
        APPLE_INFO(e, c);
        apply_folder_finder_info(e, info.finder_info, c.s.keep_icon_position);
        return c.number;
    }
    if (!info.valid) return fall_back(c);
    TALVANE_TRY(name_from_header(c, info.has_mac_name ? info.mac_name : std::string()));
    APPLE_INFO(e, c);
    apply_file_finder_info(e, info.finder_info, c.s.keep_icon_position);
    if (info.has_created) e.created = mac_to_unix_time(info.created, c.s.zone_offset);
    if (info.has_modified) e.modified = mac_to_unix_time(info.modified, c.s.zone_offset);
    return c.number;
}

// --- AppleDouble family ---
result<int> read_apple_double(read_call& c, bool folder) {
    file_source src(c.info_path);
    // Four rows of FORMATS share this reader, so the parser is told which format and whether a
    // folder is being read.
    const apple_fields f = parse_apple_double(src, c.number, folder);
    if (folder) {
        if (!f.header_valid || !f.has_finder_info || f.finder_info_failed) return folder_fall_back(c, true);
        TALVANE_TRY(name_from_header(c, f.has_name ? apple_real_name(f.real_name) : std::string()));
        APPLE_INFO(e, c);
        apply_folder_finder_info(e, f.finder_info, c.s.keep_icon_position);
        return c.number;
    }
    if (!f.header_valid) return fall_back(c);
    // The fork's range is set before the Finder info is checked. A file that falls back below
    // still has its resource fork cut to the range in the header; otherwise the header's own bytes
    // would count as resource data.
    if (f.has_resource) {
        const result<file_node*> fork = fork_of(c, "TYPE_DBL error - shouldn't happen!");
        if (!fork) return fork.error();
        TALVANE_TRY(set_resource(c, *fork, f.resource_offset, f.resource_length));
    }
    // A date that could not be read weighs as much as missing Finder info. The test comes before
    // the dates and the name are set, so a file that falls back keeps neither from this header.
    if (!f.has_finder_info || f.finder_info_failed || f.dates_failed) return fall_back(c);
    TALVANE_TRY(set_apple_dates(c, f));
    TALVANE_TRY(name_from_header(c, f.has_name ? apple_real_name(f.real_name) : std::string()));
    APPLE_INFO(e, c);
    apply_file_finder_info(e, f.finder_info, c.s.keep_icon_position);
    return c.number;
}

// --- EtherShare / UShare ---
result<int> read_ethershare(read_call& c, bool folder) {
    uint8_t buf[ETHERSHARE_HEADER_SIZE];
    const long got = read_file_start(c.info_path, buf, sizeof buf);
    const ethershare_info info = parse_ethershare(buf, got);
    if (folder) {
        if (info.kind == ethershare_kind::none) return folder_fall_back(c, true);
        TALVANE_TRY(name_from_host(c));
        APPLE_INFO(e, c);
        apply_folder_finder_info(e, info.finder_info, c.s.keep_icon_position);
        return c.number;
    }
    if (info.kind == ethershare_kind::none) return fall_back(c);
    // This reader takes no name from the header, for files or folders.
    TALVANE_TRY(name_from_host(c));
    APPLE_INFO(e, c);
    apply_file_finder_info(e, info.finder_info, c.s.keep_icon_position);
    // These times are stored without the epoch and zone conversion that CAP and MacBinary times go
    // through.
    e.created = static_cast<std::time_t>(info.created);
    if (info.has_modified) e.modified = static_cast<std::time_t>(info.modified);
    // The resource fork follows the 512-byte header.
    const result<file_node*> found = fork_of(c, "TYPE_ESH error - shouldn't happen!");
    if (!found) return found.error();
    if (file_node* fork = *found) {
        // The test keeps the subtraction from going below zero. A file of 1000 bytes has a fork of
        // 488 bytes at offset 512; one of 512 bytes or less has an empty fork.
        if (fork->real_size > ETHERSHARE_HEADER_SIZE)
            TALVANE_TRY(set_resource(c, fork, ETHERSHARE_HEADER_SIZE, fork->real_size - ETHERSHARE_HEADER_SIZE));
        else
            TALVANE_TRY(set_resource(c, fork, 0, 0));
    }
    return c.number;
}

// --- PC Exchange and SGI: one info file per directory ---
std::string lower_ascii(std::string s) {
    // Works on A to Z alone, whatever the locale, so the other bytes of a name must match exactly.
    for (char& ch : s)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return s;
}

// Reads a directory's info file once per format and keeps the records, so its other entries need
// just a lookup. An entry without an owner directory uses the caller's scratch table, which lasts
// for one call.
const dir_info_table* directory_table(read_call& c, dir_info_table& scratch) {
    dir_node* dir = c.node->owner_dir;
    dir_info_table* table = &scratch;
    if (dir) {
        // dir_infos owns the tables and the directory holds a plain pointer to them, so whoever
        // erases the slot must also clear that pointer.
        std::unique_ptr<apple_dir_info>& slot = c.s.dir_infos[dir];
        if (!slot) slot = std::make_unique<apple_dir_info>();
        dir->apple_dir_info_ptr = slot.get();
        // Turns format numbers 5 to 7 into indexes 0 to 2, which needs the two Exchange rows and
        // the SGI row to stay next to each other.
        table = &slot->tables[c.number - TYPE_EXCHANGE_UPPER];
    }
    if (!table->built) {
        // Set before the file is opened, so that one that cannot be opened is not tried again for
        // each entry of the directory.
        table->built = true;
        file_source src(c.info_path);
        table->usable = src.is_open();
        if (table->usable) {
            if (c.number == TYPE_SGI)
                read_sgi_records(src, table->records);
            else
                read_exchange_records(src, c.s.cluster_size, table->records);
            // Of records whose keys differ only in case the first one wins, as try_emplace leaves
            // an existing key alone.
            for (std::size_t i = 0; i < table->records.size(); ++i)
                table->first_by_key.try_emplace(lower_ascii(table->records[i].key), i);
        }
    }
    return table;
}

result<int> read_directory_info(read_call& c, bool folder) {
    dir_info_table scratch;
    const dir_info_table* table = directory_table(c, scratch);
    const dir_info_record* found = nullptr;
    if (table->usable) {
        std::string key = c.name;
        // The SGI lookup uses the name in the form an HFS name field would hold it, within
        // HFS_NAME_MAX; Exchange looks up the host name whole.
        if (c.number == TYPE_SGI) {
            char copy[HFS_NAME_MAX + 1];
            hfs_name_copy(copy, c.name, HFS_NAME_MAX);
            key = copy;
        }
        auto it = table->first_by_key.find(lower_ascii(key));
        if (it != table->first_by_key.end()) found = &table->records[it->second];
    }
    if (!found) return folder ? folder_fall_back(c, false) : fall_back(c);
    APPLE_INFO(e, c);
    // Copies the whole array of the record, so the entry's name field must be at least as large.
    // Dates and fork sizes are not touched here.
    std::memcpy(e.name, found->name, sizeof found->name);
    if (folder)
        apply_folder_finder_info(e, found->finder_info, c.s.keep_icon_position);
    else
        apply_file_finder_info(e, found->finder_info, c.s.keep_icon_position);
    return c.number;
}

// --- SFM ---
result<int> read_sfm(read_call& c) {
    uint8_t buf[SFM_INFO_SIZE];
    const long got = read_file_start(c.info_path, buf, sizeof buf);
    const uint8_t* fi = parse_sfm_info(buf, got);
    if (!fi) return fall_back(c);
    TALVANE_TRY(name_from_host(c));
    APPLE_INFO(e, c);
    apply_file_finder_info(e, fi, c.s.keep_icon_position);
    return c.number;
}

// --- MacBinary and AppleSingle: everything inside the file ---
// The first 512 bytes of the file, read once for every probe and the reader.
bool load_header(apple_state& s, const std::string& path) {
    // One header is kept at a time, under its path. A failed read is remembered too: the count
    // stays at zero or below and the next call for that path fails without reading.
    if (s.header_path == path) return s.header_count > 0;
    s.header_path = path;
    s.header_count = read_file_start(path, s.header, sizeof s.header);
    return s.header_count > 0;
}

// Whether the header read last (see load_header) is a file of format `n`,
// MacBinary or AppleSingle; an AppleSingle header's version is kept.
bool probe_inside(apple_state& s, int n) {
    if (FORMATS[n].file_reader == reader::macbinary) return probe_macbinary(s.header, s.header_count);
    if (!probe_apple_single(s.header, s.header_count, s.single_table)) return false;
    // The version is the big-endian number in bytes 4 to 7, taken only from a header the probe has
    // accepted.
    s.single_version = get_32_be(s.header + 4);
    return true;
}

result<int> read_macbinary(read_call& c) {
    if (!load_header(c.s, c.info_path) || !probe_macbinary(c.s.header, c.s.header_count)) return fall_back(c);
    const macbinary_info m = parse_macbinary(c.s.header);
    APPLE_INFO(e, c);
    std::memcpy(e.type, m.type, sizeof e.type);
    std::memcpy(e.creator, m.creator, sizeof e.creator);
    e.finder_flags = m.finder_flags;
    // Without the icon position the flag that tells the Finder the icon has been placed must go
    // too, or the Finder would not place it itself.
    if (c.s.keep_icon_position) {
        e.icon_v = m.icon_v;
        e.icon_h = m.icon_h;
    } else {
        e.finder_flags &= static_cast<uint16_t>(~FINDER_HAS_BEEN_INITED);
    }
    e.created = mac_to_unix_time(m.created, c.s.zone_offset);
    e.modified = mac_to_unix_time(m.modified, c.s.zone_offset);
    const charset_state& cs = c.ctx.state<charset_state>();
    // Unlike the names in the other headers this one is converted from the input charset, like a
    // host name; invalid input is not reported.
    hfs_name_from_host(e.name, m.name, HFS_NAME_MAX, cs.input, cs.hfs_output);
    const result<file_node*> fork = fork_of(c, "TYPE_MBIN error - shouldn't happen!");
    if (!fork) return fork.error();
    // Both forks lie in the same host file, but each entry has its own real_size, so cutting the
    // data entry first does not lower the limit for the resource fork.
    TALVANE_TRY(set_data(c, m.data_offset, m.data_length));
    TALVANE_TRY(set_resource(c, *fork, m.resource_offset, m.resource_length));
    return c.number;
}

result<int> read_apple_single_file(read_call& c) {
    // Probed again because the state holds the table of the file probed last, which may have been
    // another one; load_header rereads the header in that case.
    if (!load_header(c.s, c.info_path) || !probe_apple_single(c.s.header, c.s.header_count, c.s.single_table))
        return fall_back(c);
    c.s.single_version = get_32_be(c.s.header + 4);
    file_source src(c.info_path);
    const apple_fields f = read_apple_single(src, c.s.single_table, c.s.single_version);
    const result<file_node*> fork = fork_of(c, "TYPE_SGL error - shouldn't happen!");
    if (!fork) return fork.error();
    // A fork the file does not hold is empty.
    TALVANE_TRY(set_data(c, f.has_data ? f.data_offset : 0, f.has_data ? f.data_length : 0));
    TALVANE_TRY(
        set_resource(c, *fork, f.has_resource ? f.resource_offset : 0, f.has_resource ? f.resource_length : 0));
    // Both forks have their ranges by now, so a file without Finder info takes type and creator
    // from the mapping but keeps the data found through the header.
    if (!f.has_finder_info) return fall_back(c);
    TALVANE_TRY(set_apple_dates(c, f));
    TALVANE_TRY(name_from_header(c, f.has_name ? apple_real_name(f.real_name) : std::string()));
    APPLE_INFO(e, c);
    apply_file_finder_info(e, f.finder_info, c.s.keep_icon_position);
    return c.number;
}

#undef APPLE_INFO

result<int> run_file_reader(read_call& c) {
    // There is no default label, so that a compiler can warn when a new reader has no case here.
    switch (FORMATS[c.number].file_reader) {
    case reader::mapping: return read_mapping(c);
    case reader::name_only: return read_name_only(c);
    case reader::cap: return read_cap(c, false);
    case reader::apple_double: return read_apple_double(c, false);
    case reader::ethershare: return read_ethershare(c, false);
    case reader::exchange:
    case reader::sgi: return read_directory_info(c, false);
    case reader::macbinary: return read_macbinary(c);
    case reader::apple_single: return read_apple_single_file(c);
    case reader::sfm: return read_sfm(c);
    }
    return 0;
}

result<int> run_dir_reader(read_call& c) {
    switch (FORMATS[c.number].dir_reader) {
    case reader::cap: return read_cap(c, true);
    case reader::apple_double: return read_apple_double(c, true);
    case reader::ethershare: return read_ethershare(c, true);
    case reader::exchange:
    case reader::sgi: return read_directory_info(c, true);
    // Rows without folder information name reader::name_only, which ends here.
    default: return read_name_only(c);
    }
}

// False for row 0, MacBinary and AppleSingle, which have no companion file to look for.
bool has_info_name(int n) { return FORMATS[n].info[0] != '\0'; }

}  // namespace

const char* apple_format_description(int number) {
    // A number outside the table is answered with "None", so the kind noted on an entry can be
    // passed unchecked.
    return (number >= 0 && number < APPLE_FORMAT_COUNT) ? FORMATS[number].description : "None";
}

// Takes the error number as an argument; apple_system_failure passes errno as it stands at that
// moment.
failure apple_failure(const char* text, int error) {
    return plain_failure(1, "tessel: %s\ntessel: %s\n", text, std::strerror(error));
}

failure apple_system_failure(const char* text) { return apple_failure(text, errno); }

result<> apple_init(run_context& ctx) {
    const settings& o = ctx.opts;
    apple_state& s = ctx.state<apple_state>();
    s.initialised = true;
    s.any_format = o.apple_formats != 0;
    // Bit n selects row n: 0x1002 leaves CAP (1) and MacOS X AppleDouble (12) active and skips the
    // rest.
    for (int n = 1; n < APPLE_FORMAT_COUNT; ++n) s.skipped[n] = (o.apple_formats & (1u << n)) == 0;
    // The readers share this one flag, so giving a root info file keeps the icon positions of all
    // entries, not just the root's.
    s.keep_icon_position = o.icon_position || o.root_info_given;
    s.cluster_size = o.cluster_size;
    s.zone_offset = mac_zone_offset(ctx.clock);
    s.map.clear();
    s.map.set_defaults(o.hfs_type, o.hfs_creator);
    if (!o.hfs_map_file.empty() && !read_map_file(o.hfs_map_file, s.map))
        return apple_failure("unable to open mapping file", errno);
    return {};
}

bool apple_exclude(const run_context& ctx, const std::string& name) {
    if (name == "." || name == "..") return false;
    // The masks below are the row bits of FORMATS, with 0x60 for both Exchange rows; companions of
    // formats that were not selected stay in the image as ordinary files. The options are read
    // directly, so this works without apple_init.
    const uint32_t sel = ctx.opts.apple_formats;
    auto any_of = [&](std::initializer_list<const char*> names) {
        for (const char* n : names)
            if (name == n) return true;
        return false;
    };
    if ((sel & 0x2) && any_of({".finderinfo", ".resource", ".ADeskTop", ".IDeskTop", "Network Trash Folder",
                               ".rootinfo"}))
        return true;
    if ((sel & 0x10) && any_of({".rsrc", ".Desktop", ".DeskServer", ".Label"})) return true;
    if (sel & 0x8) {
        if (name == "%RootInfo") return true;
        unsigned char decoded = 0;
        // A '%' followed by a hexadecimal escape is an encoded character of an ordinary name, so
        // "%2Fa" stays, while "%readme" is taken for the companion of "readme".
        if (!name.empty() && name[0] == '%' && !hex_escape_at(name, 1, decoded)) return true;
    }
    if ((sel & 0x4) && any_of({".AppleDouble", ".AppleDesktop"})) return true;
    if ((sel & 0x60) && any_of({"RESOURCE.FRK", "FINDER.DAT", "DESKTOP", "FILEID.DAT", "resource.frk", "finder.dat",
                                "desktop", "fileid.dat"}))
        return true;
    if ((sel & 0x80) && any_of({".HSResource", ".HSancillary"})) return true;
    if ((sel & 0x400) && any_of({"resource.frk", "DesktopFolderDB"})) return true;
    if (sel & 0x800) {
        // The last colon counts, so a file name that has colons itself is still matched by its
        // ending.
        const std::size_t colon = name.rfind(':');
        if (colon != std::string::npos) {
            const std::string tail = name.substr(colon);
            if (tail == ":Afp_Resource" || tail == ":Comments" || tail == ":Afp_AfpInfo") return true;
        }
    }
    if ((sel & 0x1000) && name.compare(0, 2, "._") == 0) return true;
    return false;
}

// Returns the number of the first selected format that matches, or 0. resource_path may have been
// written by a failed attempt, so it means something only when the result is not 0.
int apple_find_resource(run_context& ctx, const std::string& path, const std::string& name,
                        std::string& resource_path) {
    apple_state& s = ctx.state<apple_state>();
    if (!s.any_format) return 0;
    const std::string dir = directory_part(path, name);
    bool header_read = false;
    for (int n = 1; n < APPLE_FORMAT_COUNT; ++n) {
        if (!active(s, n)) continue;
        const apple_format& f = FORMATS[n];
        if (f.info[0] == '\0' || f.resource[0] == '\0') {
            // One read serves both inside formats, and the header stays in the state, where
            // load_header finds it when the reader runs for the same path.
            if (!header_read) {
                header_read = true;
                s.header_path = path;
                s.header_count = read_file_start(path, s.header, sizeof s.header);
            }
            if (s.header_count <= 0) return 0;
            resource_path = path;
            if (probe_inside(s, n)) return n;
            continue;
        }
        // The info companion has to be readable as well; a resource file alone does not select a
        // format.
        if (!readable(info_path_of(n, path, name))) continue;
        resource_path = (f.flags & APPEND) ? dir + name + f.resource : dir + f.resource + name;
        // With NO_RSRC_CHECK the format is returned although nobody has looked for the resource
        // path, so the caller must expect that it may not exist.
        if (!(f.flags & NO_RSRC_CHECK) && !readable(resource_path)) continue;
        return n;
    }
    return 0;
}

result<int> apple_file_info(run_context& ctx, const std::string& path, const std::string& name, file_node& node) {
    apple_state& s = ctx.state<apple_state>();
    if (!node.hfs_entry()) return 0;
    const int kind = node.apple_file_kind();
    if (kind > 0 && kind < APPLE_FORMAT_COUNT) {
        const std::string info = info_path_of(kind, path, name);
        read_call c{ctx, s, info, name, &node, kind};
        const result<int> used = run_file_reader(c);
        // An error or a used header ends the search. After a fallback the other formats are tried,
        // and what the mapping filled in is overwritten if one of them describes the file.
        if (!used || *used == kind) return used;
    }
    if (s.any_format) {
        for (int n = 1; n < APPLE_FORMAT_COUNT; ++n) {
            // Formats kept inside the file are left out here; they are read only through the kind
            // already noted on the entry.
            if (!active(s, n) || !has_info_name(n) || n == kind) continue;
            const std::string info = info_path_of(n, path, name);
            if (!readable(info)) continue;
            read_call c{ctx, s, info, name, &node, n};
            const result<int> used = run_file_reader(c);
            if (!used) return used;
            // The first readable info file decides: if its reader fell back, the kind becomes
            // TYPE_NONE and no further format is tried.
            node.set_apple_file_kind(*used);
            return node.apple_file_kind();
        }
    }
    read_call c{ctx, s, path, name, &node, TYPE_NONE};
    return read_mapping(c);
}

result<int> apple_folder_info(run_context& ctx, const std::string& path, const std::string& name, file_node& node) {
    apple_state& s = ctx.state<apple_state>();
    if (!node.hfs_entry()) return 0;
    if (s.any_format) {
        for (int n = 1; n < APPLE_FORMAT_COUNT; ++n) {
            if (!active(s, n) || !has_info_name(n) || (FORMATS[n].flags & NOT_FOR_DIRS)) continue;
            // Netatalk keeps a folder's information inside the folder: "d/sub" is described by
            // "d/sub/.AppleDouble/.Parent", not by "d/.AppleDouble/sub".
            const std::string info = n == TYPE_NETATALK ? path + "/.AppleDouble/.Parent" : info_path_of(n, path, name);
            if (!readable(info)) continue;
            read_call c{ctx, s, info, name, &node, n};
            return run_dir_reader(c);
        }
    }
    read_call c{ctx, s, path, name, &node, TYPE_NONE};
    return read_name_only(c);
}

result<> apple_root_info(run_context& ctx, const std::string& file) {
    apple_state& s = ctx.state<apple_state>();
    dir_node* root = ctx.tree.image_root;
    if (!root || !root->self) return {};
    hfs_entry_info* e = s.new_entry();
    // The directory and its own entry share one record, so what a reader writes through the entry
    // is seen through the directory too. Both get it even when no format is selected.
    root->hfs_entry = e;
    root->self->set_hfs_entry(e);
    if (!s.any_format) return {};
    const std::string empty;
    for (int n = 1; n < APPLE_FORMAT_COUNT; ++n) {
        if (s.skipped[n] || FORMATS[n].file_reader == reader::mapping) continue;
        // The same file is offered to the selected formats in turn, with an empty host name. A
        // reader that cannot use it returns TYPE_NONE and the next one gets its chance.
        read_call c{ctx, s, file, empty, root->self, n};
        const result<int> used = run_dir_reader(c);
        if (!used) return used.error();
        if (*used == n) break;
    }
    return {};
}

void apple_print_info(const run_context& ctx, const file_node& node) {
    if (ctx.opts.verbose <= 2 || !node.hfs_entry()) return;
    const hfs_entry_info& e = *node.hfs_entry();
    message("Name: %s\n", node.whole_name().c_str());
    message("\tFile type: %s\n", apple_format_description(node.apple_file_kind()));
    message("\tHFS Name: %s\n", e.name);
    message("\tISO Name: %s\n", iso_name_of(node).c_str());
    // Creator and type are printed as strings, so their arrays must end with a zero byte.
    message("\tCREATOR: %s\n", e.creator);
    message("\tTYPE:\t%s\n", e.type);
}

// Takes an empty resource fork out of the entry list. It has to run after the reader has set the
// fork's size, and it finds the fork only if it comes after the file in the list.
void apple_drop_rsrc(run_context&, file_node& node) {
    file_node* fork = node.resource_fork_entry();
    if (!fork || fork->size != 0) return;
    for (file_node* e = &node; e; e = e->next) {
        if (e->next == fork) {
            e->next = fork->next;
            break;
        }
    }
    // The fork entry is detached and emptied but not freed here.
    fork->next = nullptr;
    fork->name.clear();
    fork->clear_whole_name();
    node.set_resource_fork_entry(nullptr);
}

void apple_free_dir_cache(run_context& ctx, dir_node& dir) {
    // If the directory is looked up again, its info file is read anew.
    ctx.state<apple_state>().dir_infos.erase(&dir);
    dir.apple_dir_info_ptr = nullptr;
}

void apple_release_dir_caches(run_context& ctx) {
    apple_state& s = ctx.state<apple_state>();
    // Writes through the map's keys, so each directory in it must still exist; one that is deleted
    // earlier has to go through apple_free_dir_cache first.
    for (auto& [dir, info] : s.dir_infos) dir->apple_dir_info_ptr = nullptr;
    s.dir_infos.clear();
}

}  // namespace talvane
