// Catalog and fork operations: files, folders and their threads, paths,
// attributes, the current folder, fork accounting and the fork extents.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/encoding.h"
#include "hfs/apple_time.h"
#include "hfs/hfs_internal.h"
#include "hfs/hfs_order.h"

namespace talvane {

namespace {

// Only this bit of the flags byte follows HFS_ENTRY_LOCKED. set_file_attributes sets or clears it
// alone, so FILE_RECORD_USED, set once when the record is made, survives each change of
// attributes.
constexpr uint8_t FILE_LOCKED = 0x01;
constexpr uint8_t FILE_RECORD_USED = 0x80;

// File record fields.
constexpr std::size_t F_FLAGS = 2, F_FINFO = 4, F_ID = 20, F_DATA_LOGICAL = 26, F_DATA_PHYSICAL = 30,
                      F_RSRC_LOGICAL = 36, F_RSRC_PHYSICAL = 40, F_CREATED = 44, F_MODIFIED = 48, F_BACKUP = 52,
                      F_DATA_EXTENTS = 74, F_RSRC_EXTENTS = 86;
// Folder record fields.
constexpr std::size_t D_VALENCE = 4, D_ID = 6, D_CREATED = 10, D_MODIFIED = 14, D_BACKUP = 18, D_DINFO = 22,
                      D_DXINFO = 38;

int check_volume(hfs_volume& vol) {
    return vol.mounted ? 0 : hfs_fail(vol.ctl, EINVAL, "no volume is current");
}

// Accepts 1 to HFS_NAME_MAX bytes. It does not look for ':'; check_new_name adds that test for
// names about to be stored.
int check_name(hfs_volume& vol, const std::string& name) {
    if (name.empty()) return hfs_fail(vol.ctl, EINVAL, "empty path");
    if (name.size() > HFS_NAME_MAX) return hfs_fail(vol.ctl, ENAMETOOLONG, "invalid pathname");
    return 0;
}

// A catalog record found by its key: the bytes of its data.
struct found_record {
    uint32_t node = 0;
    int index = 0;
    // Points into the catalog tree's own node, so a write through it changes the record in place.
    // An insert can shift records, so look the record up again after one instead of keeping this
    // pointer.
    uint8_t* data = nullptr;
    std::size_t length = 0;
    uint8_t type() const { return data[0]; }
};

// Nearly every function here reaches its record through this lookup. It tries the few places
// remembered in vol.recent first and searches the tree only when none fits. A remembered place
// counts only while the tree's generation is the one it was stored under; without that test, node
// and index could point at a different record after the tree has changed. Names are compared byte
// by byte here, so another spelling of the same name just takes the slower way through the tree.
// Failed searches are not remembered.
int find_record(hfs_volume& vol, uint32_t parent, const std::string& name, found_record& out) {
    const uint64_t generation = vol.catalog.generation;
    const hfs_volume::found_place* known = nullptr;
    for (const hfs_volume::found_place& f : vol.recent)
        if (f.generation == generation && f.parent == parent && f.name == name) known = &f;
    if (known) {
        out.node = known->node;
        out.index = known->index;
    } else {
        const std::vector<uint8_t> key = catalog_key(parent, name);
        if (vol.catalog.find(key.data(), out.node, out.index) != 0) return -1;
        // The remembered places form a ring: the new one replaces the entry at recent_next, which
        // then moves on by one and wraps to 0 at the end.
        hfs_volume::found_place& f = vol.recent[vol.recent_next];
        vol.recent_next = (vol.recent_next + 1) % vol.recent.size();
        f = hfs_volume::found_place{generation, parent, name, out.node, out.index};
    }
    std::size_t total = 0;
    uint8_t* rec = vol.catalog.record(out.node, out.index, &total);
    if (!rec) return -1;
    const std::size_t k = vol.catalog.stored_key_length(rec);
    // At least one byte must follow the key, because type() reads data[0] on the next lines.
    if (k >= total) return hfs_fail(vol.ctl, EIO, "unexpected catalog record");
    out.data = rec + k;
    out.length = total - k;
    // The smallest length the callers may rely on when they use fixed offsets into the data. A
    // type that is neither folder nor file is measured as a thread, so an unknown type can pass
    // here; callers have to check type() themselves.
    const std::size_t need = out.type() == REC_FOLDER ? FOLDER_RECORD_SIZE
                             : out.type() == REC_FILE ? FILE_RECORD_SIZE
                                                      : THREAD_RECORD_SIZE;
    if (out.length < need) return hfs_fail(vol.ctl, EIO, "unexpected catalog record");
    return 0;
}

// The key of a folder by its id, through its thread.
int folder_key_of(hfs_volume& vol, uint32_t id, uint32_t& parent, std::string& name) {
    // Answers from the folder_keys cache when the id has been seen before. Entries are never
    // dropped in these functions, which works because none of them renames or moves a folder; code
    // that did so would have to update the cache too.
    if (auto known = vol.folder_keys.find(id); known != vol.folder_keys.end()) {
        parent = known->second.first;
        name = known->second.second;
        return 0;
    }
    // A folder's thread is stored under the folder's own id with an empty name, and its data names
    // the parent and the folder, so an id alone is enough to get back to the real key.
    found_record t;
    if (find_record(vol, id, "", t) != 0 || t.type() != REC_FOLDER_THREAD)
        return hfs_fail(vol.ctl, ENOENT, "bad thread record");
    parent = get_32_be(t.data + 10);
    // Byte 14 holds the name's length and the characters start at 15, as catalog_make_folder
    // writes them. The length is capped so that a bad length byte cannot make the copy run on past
    // the name field.
    name.assign(reinterpret_cast<const char*>(t.data + 15), std::min<std::size_t>(t.data[14], HFS_NAME_MAX));
    vol.folder_keys.emplace(id, std::make_pair(parent, name));
    return 0;
}

// Takes two steps: the thread gives the folder's parent and name, and these give the folder record
// itself, which holds the valence and the dates.
int find_folder(hfs_volume& vol, uint32_t id, found_record& out) {
    uint32_t parent = 0;
    std::string name;
    if (folder_key_of(vol, id, parent, name) != 0) return -1;
    if (find_record(vol, parent, name, out) != 0 || out.type() != REC_FOLDER)
        return hfs_fail(vol.ctl, EIO, "bad thread record");
    return 0;
}

// A folder counts its items in 16 bits.
int check_room(hfs_volume& vol, uint32_t parent) {
    found_record d;
    if (find_folder(vol, parent, d) != 0) return -1;
    // Tested before anything is inserted, because add_to_folder would turn a count of 65535 into 0
    // in the 16-bit field.
    if (get_16_be(d.data + D_VALENCE) >= 0xFFFF) return hfs_fail(vol.ctl, EFBIG, "folder holds 65535 items already");
    return 0;
}

// Counts of a folder that gained an item.  Its dates stay as they are:
// a folder's dates are those its attributes give it (the host
// directory's), whatever is made in it before or after.
int add_to_folder(hfs_volume& vol, uint32_t parent, bool folder) {
    // Called after the insert, so the parent is looked up afresh rather than passed in: the insert
    // may have moved its record.
    found_record d;
    if (find_folder(vol, parent, d) != 0) return -1;
    set_16_be(d.data + D_VALENCE, get_16_be(d.data + D_VALENCE) + 1);
    vol.note_write();
    // Besides the parent's valence, the volume keeps totals of all folders and files and separate
    // counts for the items directly in the root.
    if (folder) {
        ++vol.folder_count;
        if (parent == HFS_ROOT_ID) ++vol.folders_in_root;
    } else {
        ++vol.file_count;
        if (parent == HFS_ROOT_ID) ++vol.files_in_root;
    }
    return 0;
}

// Resolves a path to the key of the item it names.
int resolve(hfs_volume& vol, const std::string& path, uint32_t& parent, std::string& name) {
    // Three forms are told apart. A name without ':' lies in the current folder; a path starting
    // with ':' is relative to the current folder; any other path starts with the volume's name and
    // goes down from the root. For "Vol:a:b" the result is the id of folder "a" as parent and "b"
    // as name. The last item itself need not exist, as only the folders on the way are looked up.
    if (path.empty()) return hfs_fail(vol.ctl, EINVAL, "empty path");
    if (path.find(':') == std::string::npos) {
        parent = vol.cwd;
        name = path;
        return check_name(vol, name);
    }
    uint32_t dir = vol.cwd;
    std::size_t pos = 0;
    if (path[0] == ':') {
        pos = 1;
    } else {
        const std::size_t colon = path.find(':');
        // The first component must be this volume's name under the HFS name comparison, not a
        // byte-by-byte one.
        if (hfs_compare_names(path.substr(0, colon), vol.name) != 0)
            return hfs_fail(vol.ctl, ENOENT, "invalid pathname");
        dir = HFS_ROOT_ID;
        pos = colon + 1;
    }
    std::vector<std::string> parts;
    // The test is <= so that a trailing ':' yields an empty last part: ":a:" splits into "a" and
    // "", which means the folder "a" itself, while ":a" gives only "a" and may name a file.
    while (pos <= path.size()) {
        const std::size_t colon = path.find(':', pos);
        const std::size_t end = colon == std::string::npos ? path.size() : colon;
        parts.emplace_back(path.substr(pos, end - pos));
        if (colon == std::string::npos) break;
        pos = colon + 1;
    }
    if (parts.size() == 1 && parts[0].empty()) parts.clear();   // "X:" or ":" name the folder itself
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        // An empty part in the middle steps up one folder, so "::b" means "b" in the parent of the
        // current folder. The root has nothing above it within the volume, hence the failure
        // there.
        if (parts[i].empty()) {
            std::string ignored;
            uint32_t up = 0;
            if (dir == HFS_ROOT_ID || folder_key_of(vol, dir, up, ignored) != 0)
                return hfs_fail(vol.ctl, ENOENT, "can't find parent directory");
            dir = up;
            continue;
        }
        found_record d;
        // Each part before the last must be an existing folder. The length is tested first, since
        // no stored name can be longer than HFS_NAME_MAX.
        if (parts[i].size() > HFS_NAME_MAX || find_record(vol, dir, parts[i], d) != 0 || d.type() != REC_FOLDER)
            return hfs_fail(vol.ctl, ENOENT, "can't find parent directory");
        dir = get_32_be(d.data + D_ID);
    }
    // The path ended on a folder, so its own key is fetched through its thread. "::" splits into
    // two empty parts: the first steps up, and the second selects the folder reached.
    if (parts.empty() || parts.back().empty()) return folder_key_of(vol, dir, parent, name);
    parent = dir;
    name = parts.back();
    return check_name(vol, name);
}

// Writes exactly four bytes: "TXT" becomes those three letters and a zero byte, a longer code is
// cut after four characters, and a null pointer gives four zeros.
void put_code(uint8_t* p, const char* code) {
    std::memset(p, 0, 4);
    if (!code) return;
    for (int i = 0; i < 4 && code[i] != '\0'; ++i) p[i] = static_cast<uint8_t>(code[i]);
}

// Name-independent attributes into a file record.
void set_file_attributes(hfs_volume& vol, uint8_t* r, const hfs_entry_info& e) {
    put_code(r + F_FINFO, e.type);
    put_code(r + F_FINFO + 4, e.creator);
    set_16_be(r + F_FINFO + 8, e.finder_flags);
    set_16_be(r + F_FINFO + 10, static_cast<uint16_t>(e.icon_v));
    set_16_be(r + F_FINFO + 12, static_cast<uint16_t>(e.icon_h));
    set_16_be(r + F_FINFO + 14, e.folder);
    if (e.flags & HFS_ENTRY_LOCKED)
        r[F_FLAGS] |= FILE_LOCKED;
    else
        r[F_FLAGS] &= static_cast<uint8_t>(~FILE_LOCKED);
    const long zone = vol.ctl.zone_offset;
    set_32_be(r + F_CREATED, unix_to_mac_time(e.created, zone));
    set_32_be(r + F_MODIFIED, unix_to_mac_time(e.modified, zone));
    // Zero stands for "never backed up" and is stored as it is; converting it would turn it into a
    // real date. unix_date keeps the zero on the way back.
    set_32_be(r + F_BACKUP, e.backed_up ? unix_to_mac_time(e.backed_up, zone) : 0);
}

// Fills only the Finder fields and the dates. The id and the valence in the same record belong to
// catalog_make_folder and add_to_folder and must not be touched here. The casts to 16 bits keep
// negative coordinates intact: -1 is stored as 0xFFFF and stat_record casts it back to -1.
void set_folder_attributes(hfs_volume& vol, uint8_t* r, const hfs_entry_info& e) {
    for (int i = 0; i < 4; ++i) set_16_be(r + D_DINFO + 2 * i, static_cast<uint16_t>(e.window_rect[i]));
    set_16_be(r + D_DINFO + 8, e.finder_flags);
    set_16_be(r + D_DINFO + 10, static_cast<uint16_t>(e.icon_v));
    set_16_be(r + D_DINFO + 12, static_cast<uint16_t>(e.icon_h));
    set_16_be(r + D_DINFO + 14, e.view);
    set_16_be(r + D_DXINFO, static_cast<uint16_t>(e.scroll_v));
    set_16_be(r + D_DXINFO + 2, static_cast<uint16_t>(e.scroll_h));
    const long zone = vol.ctl.zone_offset;
    set_32_be(r + D_CREATED, unix_to_mac_time(e.created, zone));
    set_32_be(r + D_MODIFIED, unix_to_mac_time(e.modified, zone));
    set_32_be(r + D_BACKUP, e.backed_up ? unix_to_mac_time(e.backed_up, zone) : 0);
}

std::time_t unix_date(hfs_volume& vol, const uint8_t* p) {
    const uint32_t t = get_32_be(p);
    return t ? mac_to_unix_time(t, vol.ctl.zone_offset) : 0;
}

// The reverse of the two attribute setters, plus id, sizes and valence. A record that is not a
// folder is read as a file, so the caller must have ruled out threads.
void stat_record(hfs_volume& vol, uint32_t parent, const std::string& name, const uint8_t* r, hfs_entry_info& out) {
    // Clearing first matters: the copies below fill only part of the name field, the locked bit is
    // or-ed into flags, and fields of the other kind of item are left untouched.
    out = hfs_entry_info{};
    std::memcpy(out.name, name.data(), std::min<std::size_t>(name.size(), HFS_NAME_MAX));
    out.parent_id = parent;
    if (r[0] == REC_FOLDER) {
        out.flags = HFS_ENTRY_DIRECTORY;
        out.cnid = get_32_be(r + D_ID);
        out.valence = static_cast<uint16_t>(get_16_be(r + D_VALENCE));
        out.created = unix_date(vol, r + D_CREATED);
        out.modified = unix_date(vol, r + D_MODIFIED);
        out.backed_up = unix_date(vol, r + D_BACKUP);
        for (int i = 0; i < 4; ++i) out.window_rect[i] = static_cast<int16_t>(get_16_be(r + D_DINFO + 2 * i));
        out.finder_flags = static_cast<uint16_t>(get_16_be(r + D_DINFO + 8));
        out.icon_v = static_cast<int16_t>(get_16_be(r + D_DINFO + 10));
        out.icon_h = static_cast<int16_t>(get_16_be(r + D_DINFO + 12));
        out.view = static_cast<uint16_t>(get_16_be(r + D_DINFO + 14));
        out.scroll_v = static_cast<int16_t>(get_16_be(r + D_DXINFO));
        out.scroll_h = static_cast<int16_t>(get_16_be(r + D_DXINFO + 2));
        return;
    }
    if (r[F_FLAGS] & FILE_LOCKED) out.flags |= HFS_ENTRY_LOCKED;
    out.cnid = get_32_be(r + F_ID);
    std::memcpy(out.type, r + F_FINFO, 4);
    std::memcpy(out.creator, r + F_FINFO + 4, 4);
    out.finder_flags = static_cast<uint16_t>(get_16_be(r + F_FINFO + 8));
    out.icon_v = static_cast<int16_t>(get_16_be(r + F_FINFO + 10));
    out.icon_h = static_cast<int16_t>(get_16_be(r + F_FINFO + 12));
    out.folder = static_cast<uint16_t>(get_16_be(r + F_FINFO + 14));
    out.data_size = get_32_be(r + F_DATA_LOGICAL);
    out.resource_size = get_32_be(r + F_RSRC_LOGICAL);
    out.created = unix_date(vol, r + F_CREATED);
    out.modified = unix_date(vol, r + F_MODIFIED);
    out.backed_up = unix_date(vol, r + F_BACKUP);
}

// Finds the handle of an open file, whose private copy of the record takes precedence over the
// catalog's until the file is closed.
hfs_file* open_file_with_id(hfs_volume& vol, uint32_t id) {
    for (const auto& f : vol.open_files)
        if (f->id == id) return f.get();
    return nullptr;
}

// The fork byte of an extents overflow key: 0x00 for the data fork, 0xFF for the resource fork.
// load_fork and store_fork must agree on it to find each other's records.
uint8_t fork_type(int fork) { return fork == 0 ? 0x00 : 0xFF; }

// The extents of a fork from its record and the extents overflow tree.
int load_fork(hfs_volume& vol, hfs_file& f, int fork) {
    hfs_fork& k = f.forks[fork];
    const uint8_t* r = f.record;
    k.logical = get_32_be(r + (fork == 0 ? F_DATA_LOGICAL : F_RSRC_LOGICAL));
    const uint32_t physical = get_32_be(r + (fork == 0 ? F_DATA_PHYSICAL : F_RSRC_PHYSICAL));
    // From here on the fork is counted in allocation blocks; store_fork multiplies back to bytes.
    k.blocks = physical / vol.alloc_size;
    k.extents.clear();
    uint32_t have = 0;
    // Adds the used extents of one record of three and counts their blocks. Entries with a count
    // of 0 are empty slots, and nothing more is taken once the fork's physical length is covered.
    auto take = [&](const hfs_extent_record& rec) {
        for (const hfs_extent& e : rec)
            if (e.count != 0 && have < k.blocks) {
                k.extents.push_back(e);
                have += e.count;
            }
    };
    take(get_extents(r + (fork == 0 ? F_DATA_EXTENTS : F_RSRC_EXTENTS)));
    while (have < k.blocks) {
        // An overflow record is keyed by the number of fork blocks that come before it. With 14
        // blocks in all and first extents of 5, 3 and 2 blocks, the next record is looked up under
        // 10.
        const std::vector<uint8_t> key = extents_key(fork_type(fork), f.id, static_cast<uint16_t>(have));
        uint32_t node = 0;
        int index = 0;
        if (vol.extents.find(key.data(), node, index) != 0)
            return hfs_fail(vol.ctl, EIO, "file extents exceed file physical length");
        std::size_t length = 0;
        const uint8_t* rec = vol.extents.record(node, index, &length);
        // The record is an 8-byte key followed by 12 bytes, three extents of two 16-bit numbers
        // each.
        if (!rec || length < 8 + 12) return hfs_fail(vol.ctl, EIO, "empty file extent");
        const uint32_t before = have;
        take(get_extents(rec + 8));
        // A record that adds no blocks would leave the key unchanged and the loop would never end.
        if (have == before) return hfs_fail(vol.ctl, EIO, "empty file extent");
    }
    k.position = 0;
    return 0;
}

// Gives up the allocation blocks a fork holds beyond its length.
void release_unused(hfs_volume& vol, hfs_fork& k) {
    // Rounds the length up to whole blocks, in 64 bits so that a length near 4 GiB does not
    // overflow. With blocks of 4096 bytes, 10000 bytes keep 3 blocks and an empty fork keeps none.
    const uint32_t keep = static_cast<uint32_t>((static_cast<uint64_t>(k.logical) + vol.alloc_size - 1) / vol.alloc_size);
    // Works backwards from the fork's end. With extents of 4 and 3 blocks and 2 to keep, the
    // second extent is freed whole and removed, then the first loses its last 2 blocks. The
    // volume's block map, its free count and the fork's own count change together in each round.
    while (k.blocks > keep && !k.extents.empty()) {
        hfs_extent& last = k.extents.back();
        const uint32_t drop = std::min<uint32_t>(last.count, k.blocks - keep);
        vol.mark_blocks(last.start + last.count - drop, drop, false);
        vol.free_blocks = static_cast<uint16_t>(vol.free_blocks + drop);
        last.count = static_cast<uint16_t>(last.count - drop);
        k.blocks -= drop;
        if (last.count == 0) k.extents.pop_back();
    }
}

// Writes a fork's lengths and extents: the first three into the file record,
// the others into the extents overflow tree.
int store_fork(hfs_volume& vol, hfs_file& f, int fork) {
    const hfs_fork& k = f.forks[fork];
    uint8_t* r = f.record;
    // Lengths and the first extents go only into the handle's copy of the record; hfs_store_file
    // copies that into the catalog afterwards.
    set_32_be(r + (fork == 0 ? F_DATA_LOGICAL : F_RSRC_LOGICAL), k.logical);
    set_32_be(r + (fork == 0 ? F_DATA_PHYSICAL : F_RSRC_PHYSICAL), k.blocks * vol.alloc_size);
    hfs_extent_record first{};
    for (std::size_t i = 0; i < 3 && i < k.extents.size(); ++i) first[i] = k.extents[i];
    put_extents(r + (fork == 0 ? F_DATA_EXTENTS : F_RSRC_EXTENTS), first);
    // The blocks held by the first three extents give the key of the first overflow record, and
    // each record's own blocks are then added for the next. Extents of 4, 2, 3, 6 and 1 blocks put
    // the last two into a record keyed 9. load_fork follows the same sums.
    uint32_t covered = 0;
    for (std::size_t i = 0; i < 3 && i < k.extents.size(); ++i) covered += k.extents[i].count;
    for (std::size_t i = 3; i < k.extents.size(); i += 3) {
        hfs_extent_record more{};
        uint32_t count = 0;
        for (std::size_t j = 0; j < 3 && i + j < k.extents.size(); ++j) {
            more[j] = k.extents[i + j];
            count += more[j].count;
        }
        const std::vector<uint8_t> key = extents_key(fork_type(fork), f.id, static_cast<uint16_t>(covered));
        uint8_t data[12];
        put_extents(data, more);
        uint32_t node = 0;
        int index = 0;
        // A record already stored under this key is overwritten, so storing a fork a second time
        // does not add a duplicate. A tree of depth 0 is not searched but goes straight to the
        // insert.
        if (vol.extents.depth != 0 && vol.extents.find(key.data(), node, index) == 0) {
            uint8_t* rec = vol.extents.record(node, index);
            if (!rec) return -1;
            std::memcpy(rec + 8, data, sizeof data);
        } else if (vol.extents.insert(key.data(), data, sizeof data) != 0) {
            return -1;
        }
        covered += count;
    }
    return 0;
}

}  // namespace

int hfs_store_file(hfs_file& f) {
    hfs_volume& vol = *f.vol;
    // Both forks must be stored before the copy below, because store_fork is what brings f.record
    // up to date.
    for (int fork = 0; fork < 2; ++fork)
        if (store_fork(vol, f, fork) != 0) return -1;
    found_record rec;
    // The catalog record is found again by key, not through a pointer kept since the file was
    // opened, as inserts in between may have moved it. The id check then makes sure that the
    // record under this name is still this file's.
    if (find_record(vol, f.parent, f.name, rec) != 0) return -1;
    if (rec.type() != REC_FILE || get_32_be(rec.data + F_ID) != f.id)
        return hfs_fail(vol.ctl, EIO, "unexpected catalog record");
    std::memcpy(rec.data, f.record, FILE_RECORD_SIZE);
    vol.note_write();
    return 0;
}

// Starts of 0 tell fork_close to keep the extents the forks were allocated. The handle is
// destroyed on success, so f must not be used afterwards.
int hfs_close_file(hfs_file& f) { return fork_close(f, 0, 0); }

namespace {

// A new item's name: ':' separates path components, no name holds one.
int check_new_name(hfs_volume& vol, const std::string& name) {
    if (check_name(vol, name) != 0) return -1;
    if (name.find(':') != std::string::npos) return hfs_fail(vol.ctl, EINVAL, "invalid pathname");
    return 0;
}

}  // namespace

// Makes an empty file in the current folder: both forks have length 0 and no extents, and no
// thread record is written. There is no search for an item of the same name here; if the insert
// fails, next_id and the folder's counts are still unchanged, so the caller can try another name.
int catalog_create_file(hfs_volume& vol, const std::string& name, const char* type, const char* creator) {
    if (check_volume(vol) != 0 || check_new_name(vol, name) != 0 || check_room(vol, vol.cwd) != 0) return -1;
    uint8_t r[FILE_RECORD_SIZE] = {};
    r[0] = REC_FILE;
    r[F_FLAGS] = FILE_RECORD_USED;
    put_code(r + F_FINFO, type);
    put_code(r + F_FINFO + 4, creator);
    set_32_be(r + F_ID, vol.next_id);
    set_32_be(r + F_CREATED, vol.now_mac());
    set_32_be(r + F_MODIFIED, vol.now_mac());
    const std::vector<uint8_t> key = catalog_key(vol.cwd, name);
    if (vol.catalog.insert(key.data(), r, sizeof r) != 0) return -1;
    ++vol.next_id;
    return add_to_folder(vol, vol.cwd, false);
}

// A folder takes two records: its own under the parent's id and name, and a thread under its new
// id. Without the thread, folder_key_of could not find the folder by id, and folder_set_current
// and add_to_folder would fail on it. The current folder stays the same; use folder_enter to go
// into the new one.
int catalog_make_folder(hfs_volume& vol, const std::string& name) {
    if (check_volume(vol) != 0 || check_new_name(vol, name) != 0 || check_room(vol, vol.cwd) != 0) return -1;
    const uint32_t id = vol.next_id;
    uint8_t d[FOLDER_RECORD_SIZE] = {};
    d[0] = REC_FOLDER;
    set_32_be(d + D_ID, id);
    set_32_be(d + D_CREATED, vol.now_mac());
    set_32_be(d + D_MODIFIED, vol.now_mac());
    std::vector<uint8_t> key = catalog_key(vol.cwd, name);
    if (vol.catalog.insert(key.data(), d, sizeof d) != 0) return -1;
    uint8_t t[THREAD_RECORD_SIZE] = {};
    t[0] = REC_FOLDER_THREAD;
    set_32_be(t + 10, vol.cwd);
    t[14] = static_cast<uint8_t>(name.size());
    std::memcpy(t + 15, name.data(), name.size());
    // The thread's key is the new folder's own id with an empty name, the form folder_key_of looks
    // up.
    key = catalog_key(id, "");
    if (vol.catalog.insert(key.data(), t, sizeof t) != 0) return -1;
    ++vol.next_id;
    return add_to_folder(vol, vol.cwd, true);
}

// Opens a file of the current folder by plain name, without path handling. The handle works on its
// own copy of the catalog record and of both forks' extents, and changes reach the catalog when it
// is closed. vol.open_files owns it; the returned pointer holds until fork_close removes it.
hfs_file* fork_open(hfs_volume& vol, const std::string& name) {
    if (check_volume(vol) != 0 || check_name(vol, name) != 0) return nullptr;
    found_record rec;
    if (find_record(vol, vol.cwd, name, rec) != 0) return nullptr;
    if (rec.type() != REC_FILE) {
        hfs_fail(vol.ctl, EISDIR, "unexpected catalog record");
        return nullptr;
    }
    auto f = std::make_unique<hfs_file>();
    f->vol = &vol;
    f->id = get_32_be(rec.data + F_ID);
    f->parent = vol.cwd;
    f->name = name;
    std::memcpy(f->record, rec.data, FILE_RECORD_SIZE);
    if (load_fork(vol, *f, 0) != 0 || load_fork(vol, *f, 1) != 0) return nullptr;
    vol.open_files.push_back(std::move(f));
    return vol.open_files.back().get();
}

int fork_select(hfs_file& f, int fork) {
    if (check_volume(*f.vol) != 0) return -1;
    if (fork != 0 && fork != 1) return hfs_fail(f.vol->ctl, EINVAL, "should not happen!");
    f.selected = fork;
    // The next fork_account counts from the fork's start again. The length does not shrink through
    // this, as fork_account only ever raises it.
    f.forks[fork].position = 0;
    return 0;
}

// Accounts for count bytes at the selected fork's position without receiving any data: it
// allocates blocks, advances the position and raises the length. With allocation blocks of 2048
// bytes, 5000 bytes from position 0 need 3 blocks and count as 10 writes of 512 bytes.
int fork_account(hfs_file& f, uint64_t count) {
    hfs_volume& vol = *f.vol;
    if (check_volume(vol) != 0) return -1;
    hfs_fork& k = f.forks[f.selected];
    const uint64_t end = k.position + count;
    if (end > UINT32_MAX) return hfs_fail(vol.ctl, EFBIG, "file size exceeds physical length");
    // Remembered before allocating, because the new pointer below is worked out from where this
    // call began.
    const uint32_t pointer = vol.alloc_ptr;
    const uint32_t need = static_cast<uint32_t>((end + vol.alloc_size - 1) / vol.alloc_size);
    // One call to allocate may yield fewer blocks than asked for, so it is repeated until the fork
    // reaches its size.
    while (k.blocks < need) {
        hfs_extent got;
        if (vol.allocate(need - k.blocks, got) != 0) return -1;
        // A piece that starts right where the last extent ends is merged into it, which keeps the
        // fork within few extents. An extent's count has 16 bits, so a merge that would pass 65535
        // starts a new extent instead.
        if (!k.extents.empty() && k.extents.back().start + k.extents.back().count == got.start &&
            k.extents.back().count + got.count <= 65535)
            k.extents.back().count = static_cast<uint16_t>(k.extents.back().count + got.count);
        else
            k.extents.push_back(got);
        k.blocks += got.count;
    }
    // The bytes go through the discarding block writer in 512-byte pieces.
    if (count > 0) vol.note_write(static_cast<uint32_t>((count + HFS_BLOCK - 1) / HFS_BLOCK));
    k.position = end;
    k.logical = std::max<uint32_t>(k.logical, static_cast<uint32_t>(end));
    // The pointer moves on by this call's bytes rounded up to whole blocks, even when they fitted
    // into blocks the fork already had, and returns to 0 at the volume's end.
    const uint64_t next = pointer + (count + vol.alloc_size - 1) / vol.alloc_size;
    vol.alloc_ptr = static_cast<uint16_t>(next < vol.alloc_blocks ? next : 0);
    return 0;
}

// Changes only the handle's copy of the record; the catalog sees it when the file is closed.
int file_set_attrs(hfs_file& f, const hfs_entry_info& e) {
    if (check_volume(*f.vol) != 0) return -1;
    set_file_attributes(*f.vol, f.record, e);
    return 0;
}

// Frees surplus blocks, points each fork with a nonzero start at its place in the image, stores
// the file and destroys the handle. On failure the file stays in open_files; on success f is gone
// and must not be used.
int fork_close(hfs_file& f, int64_t data_start, int64_t resource_start) {
    hfs_volume& vol = *f.vol;
    if (check_volume(vol) != 0) return -1;
    const int64_t starts[2] = {data_start, resource_start};
    for (int fork = 0; fork < 2; ++fork) {
        hfs_fork& k = f.forks[fork];
        release_unused(vol, k);
        if (starts[fork] == 0) continue;
        // The fork's bytes lie at that place of the image, in one piece.
        const int64_t base = static_cast<int64_t>(vol.first_alloc) + vol.ctl.map_blocks;
        const uint32_t per = vol.blocks_per_alloc();
        // The start must fall on an allocation block boundary at or after the first one. With base
        // 40 and 4 blocks per allocation block, a start of 60 becomes allocation block 5, while 62
        // is refused.
        if (starts[fork] < base || (starts[fork] - base) % per != 0)
            return hfs_fail(vol.ctl, EINVAL, "should not happen!");
        const int64_t at = (starts[fork] - base) / per;
        // The run must end within the volume, and its length must fit the 16-bit count of a single
        // extent.
        if (at + k.blocks > vol.alloc_blocks || k.blocks > 65535)
            return hfs_fail(vol.ctl, EINVAL, "file extents exceed physical size");
        // The extents from fork_account are replaced by one run of the same number of blocks, so
        // the fork needs no overflow records. An empty fork ends up with no extent at all.
        k.extents.clear();
        if (k.blocks > 0) k.extents.push_back({static_cast<uint16_t>(at), static_cast<uint16_t>(k.blocks)});
    }
    if (hfs_store_file(f) != 0) return -1;
    auto& files = vol.open_files;
    // Comes last because the list owns f: erasing the entry frees the object that f refers to.
    files.erase(std::remove_if(files.begin(), files.end(), [&](const auto& p) { return p.get() == &f; }), files.end());
    return 0;
}

int catalog_set_attrs_of(hfs_volume& vol, uint32_t parent, const std::string& name, const hfs_entry_info& e) {
    if (check_volume(vol) != 0) return -1;
    found_record rec;
    if (find_record(vol, parent, name, rec) != 0) return -1;
    if (rec.type() == REC_FOLDER) {
        set_folder_attributes(vol, rec.data, e);
    } else if (rec.type() == REC_FILE) {
        set_file_attributes(vol, rec.data, e);
        // An open file has its own copy of the record, which fork_close writes over the catalog's.
        // Without this second update, closing the file would bring back the old attributes.
        if (hfs_file* open = open_file_with_id(vol, get_32_be(rec.data + F_ID)))
            set_file_attributes(vol, open->record, e);
    } else {
        return hfs_fail(vol.ctl, EIO, "unexpected catalog record");
    }
    vol.note_write();
    return 0;
}

// For an open file the handle's record is read, so attributes set through file_set_attrs show up
// before the close. Sizes do not: fork_account raises only the fork's own numbers, and these enter
// the record when the file is stored.
int catalog_stat_of(hfs_volume& vol, uint32_t parent, const std::string& name, hfs_entry_info& out) {
    if (check_volume(vol) != 0) return -1;
    found_record rec;
    if (find_record(vol, parent, name, rec) != 0) return -1;
    if (rec.type() != REC_FOLDER && rec.type() != REC_FILE) return hfs_fail(vol.ctl, EIO, "unexpected catalog record");
    const uint8_t* r = rec.data;
    if (rec.type() == REC_FILE)
        if (const hfs_file* open = open_file_with_id(vol, get_32_be(r + F_ID))) r = open->record;
    stat_record(vol, parent, name, r, out);
    return 0;
}

// The path form of catalog_set_attrs_of. As resolve returns a folder's own key for a path like
// ":", the current folder's attributes can be set this way too.
int catalog_set_attrs(hfs_volume& vol, const std::string& path, const hfs_entry_info& e) {
    if (check_volume(vol) != 0) return -1;
    uint32_t parent = 0;
    std::string name;
    if (resolve(vol, path, parent, name) != 0) return -1;
    return catalog_set_attrs_of(vol, parent, name, e);
}

int catalog_stat(hfs_volume& vol, const std::string& path, hfs_entry_info& out) {
    if (check_volume(vol) != 0) return -1;
    uint32_t parent = 0;
    std::string name;
    if (resolve(vol, path, parent, name) != 0) return -1;
    return catalog_stat_of(vol, parent, name, out);
}

uint32_t folder_current(const hfs_volume& vol) { return vol.cwd; }

// Goes down one level only, by plain name; a path is not taken apart here. The current folder
// changes only once the name has proved to be a folder.
int folder_enter(hfs_volume& vol, const std::string& name) {
    if (check_volume(vol) != 0 || check_name(vol, name) != 0) return -1;
    found_record rec;
    if (find_record(vol, vol.cwd, name, rec) != 0) return -1;
    if (rec.type() != REC_FOLDER) return hfs_fail(vol.ctl, ENOTDIR, "unexpected catalog record");
    vol.cwd = get_32_be(rec.data + D_ID);
    return 0;
}

// The lookup serves as a check: only a folder has a folder thread, so a file's id or an unused one
// fails and the current folder stays as it was.
int folder_set_current(hfs_volume& vol, uint32_t id) {
    if (check_volume(vol) != 0) return -1;
    uint32_t parent = 0;
    std::string name;
    if (folder_key_of(vol, id, parent, name) != 0) return -1;
    vol.cwd = id;
    return 0;
}

int volume_set_blessed(hfs_volume& vol, uint32_t id) {
    if (check_volume(vol) != 0) return -1;
    // The first of the volume's Finder info words holds the id of the blessed folder. The id is
    // stored without checking that such a folder exists, so the caller must pass a valid one.
    vol.finder_info[0] = id;
    return 0;
}

}  // namespace talvane
