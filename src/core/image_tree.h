// The image tree: one dir_node per directory of the image, one file_node per
// directory entry.  Nodes live in arenas owned by image_tree and stay put for
// the whole run; the links between them are plain non-owning pointers, as the
// writers walk them in several orders (ISO, Joliet, data placement).
//
// Each directory also keeps two indexes beside its lists so that lookups by
// name never scan a large directory: children by leaf name (first child in
// list order wins) and entries by name (first entry in list order wins).
//
// An entry with host data records the device and inode of the file it was
// scanned from (data_identity); whatever reads the data for the image
// checks the opened file against it (is_scanned_data).
//
// An entry is one directory record, except a multi-extent file (see
// extent_records), which the directory writers put out as several.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/huge_pages.h"
#include "core/iso9660_layout.h"
#include "core/node_arena.h"

namespace talvane {

struct hfs_entry_info;   // Apple/HFS catalog data, defined by the hfs module
struct apple_dir_info;   // per-directory Apple scan data, defined by the hfs module

// The ISO 9660 directory record as it is written: 33 fixed bytes, the name,
// and room for the longest name plus a terminating zero.
struct iso_directory_record {
    uint8_t length[1];
    uint8_t ext_attr_length[1];
    uint8_t extent[8];
    uint8_t size[8];
    uint8_t date[7];
    uint8_t flags[1];
    uint8_t file_unit_size[1];
    uint8_t interleave[1];
    uint8_t volume_sequence_number[4];
    uint8_t name_len[1];
    uint8_t name[208];
};
constexpr int ISO_RECORD_FIXED = iso_dr::FIXED;
static_assert(sizeof(iso_directory_record) == ISO_RECORD_FIXED + 208);
static_assert(offsetof(iso_directory_record, extent) == iso_dr::EXTENT &&
              offsetof(iso_directory_record, size) == iso_dr::DATA_LENGTH &&
              offsetof(iso_directory_record, date) == iso_dr::DATE &&
              offsetof(iso_directory_record, flags) == iso_dr::FLAGS &&
              offsetof(iso_directory_record, volume_sequence_number) == iso_dr::VOLUME_SEQUENCE_NUMBER &&
              offsetof(iso_directory_record, name_len) == iso_dr::NAME_LEN &&
              offsetof(iso_directory_record, name) == iso_dr::NAME);

// The ISO 9660 name of an entry: up to 207 bytes, always followed by a zero
// byte.  Names of up to 15 bytes (every 8.3 name with its version) are kept
// inline, longer ones in a buffer of their own size.  It reads as a pointer
// to its bytes; bytes are written with assign() (or in place, below the
// length stored).
class iso_name_bytes {
public:
    static constexpr std::size_t capacity = 208;   // the longest name and its zero

    iso_name_bytes() = default;
    iso_name_bytes(const iso_name_bytes& o) { *this = o; }
    iso_name_bytes& operator=(const iso_name_bytes& o);
    ~iso_name_bytes() { delete[] heap(); }

    uint8_t* data() {
        uint8_t* h = heap();
        return h ? h : small_;
    }
    const uint8_t* data() const {
        const uint8_t* h = heap();
        return h ? h : small_;
    }
    operator uint8_t*() { return data(); }
    operator const uint8_t*() const { return data(); }
    // Bytes stored (zero bytes among them count).
    std::size_t length() const { return length_; }

    // Stores n bytes (at most 207) and the zero after them.
    void assign(const uint8_t* bytes, std::size_t n);
    void assign(std::string_view text) { assign(reinterpret_cast<const uint8_t*>(text.data()), text.size()); }
    void clear() { assign(nullptr, 0); }
    // Makes the name exactly n bytes long (at most 207): cut after n bytes,
    // or made longer by the bytes that follow it (zero unless written in
    // place, which only the inline bytes can be).
    void fit(std::size_t n);

private:
    static constexpr std::size_t INLINE = 15;
    uint8_t small_[INLINE]{};
    uint8_t length_ = 0;
    // The pointer to a longer name's buffer is kept as bytes, so that the
    // name has no alignment of its own and the record's 33 fixed bytes and
    // the name follow each other without a gap.
    uint8_t* heap() const {
        uint8_t* p;
        std::memcpy(&p, heap_bytes_, sizeof p);
        return p;
    }
    void set_heap(uint8_t* p) { std::memcpy(heap_bytes_, &p, sizeof p); }
    uint8_t heap_bytes_[sizeof(uint8_t*)]{};
};

// An entry's directory record: the 33 fixed bytes of the record as written,
// then its name.
struct entry_record {
    uint8_t length[1];
    uint8_t ext_attr_length[1];
    uint8_t extent[8];
    uint8_t size[8];
    uint8_t date[7];
    uint8_t flags[1];
    uint8_t file_unit_size[1];
    uint8_t interleave[1];
    uint8_t volume_sequence_number[4];
    uint8_t name_len[1];
    iso_name_bytes name;

    // The 33 fixed bytes as they stand in a record.
    const uint8_t* fixed() const { return length; }
    uint8_t* fixed() { return length; }
    // Copies the fixed bytes and `id_len` name bytes of a raw record.
    void take_record(const uint8_t* record, std::size_t id_len);
    // Writes the fixed bytes and the first name_len name bytes to `out`.
    void put_record(uint8_t* out) const;
};
static_assert(offsetof(entry_record, name_len) == iso_dr::NAME_LEN);
static_assert(offsetof(entry_record, extent) == iso_dr::EXTENT && offsetof(entry_record, size) == iso_dr::DATA_LENGTH &&
              offsetof(entry_record, date) == iso_dr::DATE && offsetof(entry_record, flags) == iso_dr::FLAGS &&
              offsetof(entry_record, volume_sequence_number) == iso_dr::VOLUME_SEQUENCE_NUMBER);
static_assert(alignof(entry_record) == 1 && sizeof(entry_record) == 57);

// Record flag bits (ISO 9660 file flags byte).
constexpr uint8_t ISO_FLAG_HIDDEN = 0x01;
constexpr uint8_t ISO_FLAG_DIRECTORY = 0x02;
constexpr uint8_t ISO_FLAG_ASSOCIATED = 0x04;

// Directory flags.
constexpr uint16_t HAS_DOT = 0x0002;
constexpr uint16_t HAS_DOTDOT = 0x0004;
constexpr uint16_t DIR_HIDE_JOLIET = 0x0008;
constexpr uint16_t DIR_HIDE_ISO = 0x0040;
constexpr uint16_t SCANNED = 0x0200;

// Entry flags.
constexpr uint32_t KEEP_OLD_EXTENT = 0x001;
constexpr uint32_t HIDE_JOLIET = 0x008;
constexpr uint32_t RELOCATED_STUB = 0x020;
constexpr uint32_t HIDE_ISO = 0x040;
constexpr uint32_t ISO_HIDDEN_BIT = 0x100;
constexpr uint32_t OLD_RR_NAMED = 0x200;   // an old session's entry named by its Rock Ridge NM entries
constexpr uint32_t MULTI_EXTENT = 0x400;   // a file written as several records (see extent_records)

constexpr uint32_t NO_HOST_INODE = 0x7fffffff;
constexpr uint32_t GENERATED_INODE = 0x7ffffffe;
constexpr uint32_t NO_HOST_DEVICE = 0x7fffffff;
constexpr uint32_t PREVIOUS_SESSION_DEVICE = 0x7ffffffd;

struct dir_node;

// The host path of an entry: most entries are a name in a scanned host
// directory, whose path they share (the path is that directory's, a "/"
// unless it ends in one, and the entry's name); others have a path of their
// own.  Empty for entries without a host object.
class entry_path {
public:
    entry_path() = default;
    entry_path(const entry_path& o) { copy_from(o); }
    entry_path& operator=(const entry_path& o) {
        if (this != &o) {
            clear();
            copy_from(o);
        }
        return *this;
    }
    entry_path(entry_path&& o) noexcept : bits_(o.bits_) { o.bits_ = 0; }
    entry_path& operator=(entry_path&& o) noexcept {
        if (this != &o) {
            clear();
            bits_ = o.bits_;
            o.bits_ = 0;
        }
        return *this;
    }
    ~entry_path() { clear(); }

    std::string of(const std::string& name) const {
        if (const std::string* own = own_path()) return *own;
        const std::string* dir = dir_path();
        if (!dir) return std::string();
        std::string path;
        path.reserve(dir->size() + 1 + name.size());
        path = *dir;
        if (path.empty() || path.back() != '/') path.push_back('/');
        path += name;
        return path;
    }
    bool empty() const {
        const std::string* own = own_path();
        return own ? own->empty() : dir_path() == nullptr;
    }
    void set(std::string path) {
        clear();
        if (!path.empty()) bits_ = reinterpret_cast<std::uintptr_t>(new std::string(std::move(path))) | OWN;
    }
    void set_in(const std::string* directory) {
        clear();
        bits_ = reinterpret_cast<std::uintptr_t>(directory);
    }
    void clear() {
        delete own_path();
        bits_ = 0;
    }

private:
    // One word: a directory's path shared with the tree, or (low bit set) a
    // path of the entry's own.
    static constexpr std::uintptr_t OWN = 1;
    static_assert(alignof(std::string) > 1);
    std::string* own_path() const {
        return (bits_ & OWN) ? reinterpret_cast<std::string*>(bits_ & ~OWN) : nullptr;
    }
    const std::string* dir_path() const {
        return (bits_ & OWN) ? nullptr : reinterpret_cast<const std::string*>(bits_);
    }
    void copy_from(const entry_path& o) {
        if (const std::string* own = o.own_path())
            bits_ = reinterpret_cast<std::uintptr_t>(new std::string(*own)) | OWN;
        else
            bits_ = o.bits_;
    }

    std::uintptr_t bits_ = 0;
};

// Values that live as long as the tree, in blocks that never move, handed
// out front to back (a request larger than a block gets a block of its own).
template <class T, std::size_t BLOCK>
class block_store {
public:
    // Room for n values (n > 0), for the caller to fill.
    T* take(std::size_t n) {
        if (blocks_.empty() || used_ + n > block_size_) {
            const std::size_t size = n > BLOCK ? n : BLOCK;
            blocks_.push_back(std::make_unique_for_overwrite<T[]>(size));
            block_size_ = size;
            used_ = 0;
        }
        T* at = blocks_.back().get() + used_;
        used_ += n;
        return at;
    }

private:
    std::vector<std::unique_ptr<T[]>> blocks_;
    std::size_t block_size_ = 0;
    std::size_t used_ = 0;
};

// Bytes that live as long as the tree; they are written in place after they
// are stored.
class byte_store {
public:
    uint8_t* store(const uint8_t* bytes, std::size_t n) {
        uint8_t* at = blocks_.take(n);
        std::memcpy(at, bytes, n);
        return at;
    }

private:
    block_store<uint8_t, 65536> blocks_;
};

// An entry's System Use (SUSP) bytes: a pointer and a length.  The bytes
// are in the tree's byte store, or (for entries read from a previous
// session, which are recycled one directory at a time) in a block of the
// area's own, freed with it.  The bytes are written in place (link counts,
// continuation locations); a new assign() takes fresh bytes.  A copy of
// store bytes shares them; image_tree::copy_file gives a copied entry bytes
// of its own, so that no two entries of the tree share an area.
class susp_area {
public:
    susp_area() = default;
    susp_area(const susp_area& o) { copy_from(o); }
    susp_area& operator=(const susp_area& o) {
        if (this != &o) {
            clear();
            copy_from(o);
        }
        return *this;
    }
    susp_area(susp_area&& o) noexcept : data_(o.data_), size_(o.size_), own_(o.own_) { o.forget(); }
    susp_area& operator=(susp_area&& o) noexcept {
        if (this != &o) {
            clear();
            data_ = o.data_;
            size_ = o.size_;
            own_ = o.own_;
            o.forget();
        }
        return *this;
    }
    ~susp_area() { clear(); }

    uint8_t* data() { return data_; }
    const uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    uint8_t& operator[](std::size_t i) { return data_[i]; }
    const uint8_t& operator[](std::size_t i) const { return data_[i]; }

    // Takes n bytes of the store.
    void assign(byte_store& store, const uint8_t* bytes, std::size_t n) {
        uint8_t* to = n ? store.store(bytes, n) : nullptr;
        clear();
        data_ = to;
        size_ = static_cast<uint32_t>(n);
    }
    // Takes n bytes in a block of the area's own.
    void assign_own(const uint8_t* bytes, std::size_t n) {
        uint8_t* to = nullptr;
        if (n) {
            to = new uint8_t[n];
            std::copy(bytes, bytes + n, to);
        }
        clear();
        data_ = to;
        size_ = static_cast<uint32_t>(n);
        own_ = n != 0;
    }
    void clear() {
        if (own_) delete[] data_;
        forget();
    }

private:
    void forget() {
        data_ = nullptr;
        size_ = 0;
        own_ = 0;
    }
    void copy_from(const susp_area& o) {
        if (o.own_)
            assign_own(o.data_, o.size_);
        else {
            data_ = o.data_;
            size_ = o.size_;
        }
    }

    uint8_t* data_ = nullptr;
    uint32_t size_ = 0;
    uint32_t own_ = 0;   // a whole word: the area has no padding
};

struct file_node;

// What few entries carry: a translation-table line, generated contents, the
// Apple/HFS data, the placeholder of a relocated directory.  Kept apart,
// made on first use, so that the common entry stays small.
struct file_extras {
    std::string table_line;
    std::vector<uint8_t> generated_contents;
    file_node* stub_entry = nullptr;
    file_node* resource_fork_entry = nullptr;
    // The record of the file's next extent, written right after this one
    // (a multi-extent file of a previous session); not in any entry list.
    file_node* next_extent = nullptr;
    hfs_entry_info* hfs_entry = nullptr;
    uint32_t hfs_fork_offset = 0;
    int32_t apple_file_kind = 0;
    bool has_table_line = false;
    // The host file the data is read from, for entries whose inode and
    // device do not name it (resource forks, files with HFS data).
    bool has_data_identity = false;
    uint64_t data_device = 0;
    uint64_t data_inode = 0;

    bool empty() const {
        return !has_table_line && table_line.empty() && generated_contents.empty() && !stub_entry &&
               !resource_fork_entry && !next_extent && !hfs_entry && hfs_fork_offset == 0 &&
               apple_file_kind == 0 && !has_data_identity;
    }
};

// An entry's extras, copied with the entry.
class extras_block {
public:
    extras_block() = default;
    extras_block(const extras_block& o) : p_(o.p_ ? std::make_unique<file_extras>(*o.p_) : nullptr) {}
    extras_block& operator=(const extras_block& o) {
        if (this != &o) p_ = o.p_ ? std::make_unique<file_extras>(*o.p_) : nullptr;
        return *this;
    }
    extras_block(extras_block&&) = default;
    extras_block& operator=(extras_block&&) = default;

    const file_extras* get() const { return p_.get(); }
    file_extras& make() {
        if (!p_) p_ = std::make_unique<file_extras>();
        return *p_;
    }
    void drop_if_empty() {
        if (p_ && p_->empty()) p_.reset();
    }

private:
    std::unique_ptr<file_extras> p_;
};

struct file_node {
    // (Fields are ordered so that the entry has no padding: millions of
    // them make up most of a run's memory.)
    file_node* next = nullptr;
    file_node* joliet_next = nullptr;
    entry_record isorec{};   // 57 bytes, no alignment of its own
    uint8_t joliet_record_length = 0;
    uint16_t priority = 0;
    int32_t sort_weight = 0;
    std::string name;
    entry_path host_path;        // host path (whole_name()); empty for none
    dir_node* owner_dir = nullptr;
    // Host inode and device numbers, kept at full width: hard links and
    // directory loops are recognised by them, and a cut value could make
    // two different files look like one.
    uint64_t inode = 0;
    uint64_t device = 0;
    susp_area rr_area;
    uint64_t real_size = 0;
    uint32_t start_sector = 0;
    uint32_t size = 0;
    uint32_t flags = 0;
    uint32_t rr_area_length = 0;
    uint32_t rr_total_length = 0;
    int32_t udf_entry_sector = 0;

    // Translation-table line, generated contents, Apple/HFS data and the
    // placeholder of a relocated directory (see file_extras).
    extras_block extras;
    // The Joliet name (UCS-2 values), filled by the Joliet module: its
    // count of units, then the units, in the tree's text store (null for no
    // name).
    const char16_t* joliet_units = nullptr;

    std::u16string_view joliet_name() const {
        return joliet_units ? std::u16string_view(joliet_units + 1, joliet_units[0]) : std::u16string_view();
    }

    bool is_dir() const { return (isorec.flags[0] & ISO_FLAG_DIRECTORY) != 0; }

    // The entry's line for the translation table, if it has one.
    bool has_table_line() const { return extras.get() && extras.get()->has_table_line; }
    const std::string& table_line() const {
        static const std::string none;
        return extras.get() ? extras.get()->table_line : none;
    }
    void set_table_line(std::string line) {
        file_extras& x = extras.make();
        x.table_line = std::move(line);
        x.has_table_line = true;
    }
    void clear_table_line() {
        if (!extras.get()) return;
        file_extras& x = extras.make();
        std::string().swap(x.table_line);
        x.has_table_line = false;
        extras.drop_if_empty();
    }
    // Contents of a generated file (translation table, boot catalog); the
    // writer copies them instead of a host file.
    std::vector<uint8_t>& generated_contents() { return extras.make().generated_contents; }
    const std::vector<uint8_t>& generated_contents() const {
        static const std::vector<uint8_t> none;
        return extras.get() ? extras.get()->generated_contents : none;
    }
    // In the relocation directory: the placeholder left where the
    // directory was.
    file_node* stub_entry() const { return extras.get() ? extras.get()->stub_entry : nullptr; }
    file_node* next_extent() const { return extras.get() ? extras.get()->next_extent : nullptr; }
    void set_next_extent(file_node* e) { set_extra(&file_extras::next_extent, e); }
    void set_stub_entry(file_node* e) { set_extra(&file_extras::stub_entry, e); }
    // The entry of the file's resource fork (Apple files).
    file_node* resource_fork_entry() const { return extras.get() ? extras.get()->resource_fork_entry : nullptr; }
    void set_resource_fork_entry(file_node* e) { set_extra(&file_extras::resource_fork_entry, e); }
    // HFS catalog data (Apple runs).
    hfs_entry_info* hfs_entry() const { return extras.get() ? extras.get()->hfs_entry : nullptr; }
    void set_hfs_entry(hfs_entry_info* h) { set_extra(&file_extras::hfs_entry, h); }
    // Where a fork's data starts in its host file.
    uint32_t hfs_fork_offset() const { return extras.get() ? extras.get()->hfs_fork_offset : 0; }
    void set_hfs_fork_offset(uint32_t offset) { set_extra(&file_extras::hfs_fork_offset, offset); }
    // The Apple file format found for the entry (0: none).
    int32_t apple_file_kind() const { return extras.get() ? extras.get()->apple_file_kind : 0; }
    void set_apple_file_kind(int32_t kind) { set_extra(&file_extras::apple_file_kind, kind); }
    // The device and inode of the host file the entry's data is read from,
    // as the scan found it; false when none is recorded (generated data, no
    // host file).  Every open of the data is checked against it.
    bool data_identity(uint64_t& data_device, uint64_t& data_inode) const {
        if (const file_extras* x = extras.get(); x && x->has_data_identity) {
            data_device = x->data_device;
            data_inode = x->data_inode;
            return true;
        }
        if (device == NO_HOST_DEVICE || inode == NO_HOST_INODE || inode == GENERATED_INODE) return false;
        data_device = device;
        data_inode = inode;
        return true;
    }
    // Records where the data comes from, for an entry whose inode and
    // device are (or become) NO_HOST_*.
    void set_data_identity(uint64_t data_device, uint64_t data_inode) {
        file_extras& x = extras.make();
        x.has_data_identity = true;
        x.data_device = data_device;
        x.data_inode = data_inode;
    }
    // Bytes of data the image holds for the entry: its true size, which
    // exceeds the 32-bit `size` of the records for files of 4 GiB and more.
    uint64_t data_length() const { return real_size > size ? real_size : size; }
    // The host path from which data and attributes are read ("" for none).
    std::string whole_name() const { return host_path.of(name); }
    void set_whole_name(std::string path) { host_path.set(std::move(path)); }
    // The path is the directory's path and the entry's name.
    void set_whole_name_in(const std::string* directory) { host_path.set_in(directory); }
    void clear_whole_name() { host_path.clear(); }

private:
    // Stores a value of the extras; a zero value makes no block.
    template <class T>
    void set_extra(T file_extras::*field, T value) {
        if (value == T{} && !extras.get()) return;
        extras.make().*field = value;
        extras.drop_if_empty();
    }
};

// Whether a host file opened for an entry's data (its device and inode) is
// the one the scan recorded; true when the entry records none.
inline bool is_scanned_data(const file_node& e, uint64_t device, uint64_t inode) {
    uint64_t recorded_device = 0, recorded_inode = 0;
    return !e.data_identity(recorded_device, recorded_inode) || (device == recorded_device && inode == recorded_inode);
}

// A file of 4 GiB and more at ISO level 3 or 4 (entry flag MULTI_EXTENT) is
// written as consecutive directory records of one name, each for at most
// EXTENT_PART_BYTES of its data, which stays contiguous: record k starts
// k * EXTENT_PART_SECTORS sectors after the first, and every record but the
// last carries the multi-extent flag.  Every other entry has one record.
constexpr uint8_t ISO_FLAG_MULTI_EXTENT = 0x80;
constexpr uint64_t EXTENT_PART_BYTES = 0xFFFFF800;   // 4 GiB - 2048
constexpr uint32_t EXTENT_PART_SECTORS = static_cast<uint32_t>(EXTENT_PART_BYTES / 2048);

// The number of directory records the entry is written as.
inline uint32_t extent_records(const file_node& e) {
    if (!(e.flags & MULTI_EXTENT)) return 1;
    const uint64_t n = (e.data_length() + EXTENT_PART_BYTES - 1) / EXTENT_PART_BYTES;
    return n > 1 ? static_cast<uint32_t>(n) : 1;
}

// Record k of the entry: the 33 fixed bytes of `fixed` (the entry's record
// as it stands) with the extent, data length and flags of part k.  A file
// of one record is left as it is.
void set_extent_part(const file_node& e, uint32_t k, uint8_t* fixed);

// "." or "..": a directory's own entries, by name.
inline bool is_dot_name(std::string_view name) { return name == "." || name == ".."; }

// A directory's entries taken out of its list, for passes that walk them
// more than once or want to look ahead.
inline std::vector<file_node*> listed_entries(file_node* first) {
    std::vector<file_node*> out;
    for (file_node* e = first; e; e = e->next) out.push_back(e);
    return out;
}

// Calls visit(e) for each entry in turn, asking for the entry ENTRY_AHEAD
// places on early: in a large directory the entries lie far apart in
// memory, where a walk of the list waits for each one in turn.
constexpr std::size_t ENTRY_AHEAD = 8;
template <class Visit>
void visit_ahead(const std::vector<file_node*>& entries, Visit&& visit) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i + ENTRY_AHEAD < entries.size()) __builtin_prefetch(entries[i + ENTRY_AHEAD], 1);
        visit(entries[i]);
    }
}

// After a sort of keys that each hold the position (`index`) of their
// entry in `entries`: the entries in the keys' order.
template <class Key>
void put_in_key_order(std::vector<file_node*>& entries, const std::vector<Key>& keys) {
    std::vector<file_node*> given;
    given.swap(entries);
    entries.resize(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) entries[i] = given[keys[i].index];
}

// Entries of one directory by name: an open table of entry pointers, the
// name read from the entry itself (an entry's name does not change once it
// is in a directory's list), with a byte of each name's hash beside it so
// that a probe seldom reads another entry.
class entry_name_index {
public:
    // The entry stored under the name, or nullptr.
    file_node* find(std::string_view name) const;
    // Stores e under its name; true when the name was there already (it is
    // then replaced by e when `replace` is set, else kept).
    bool put(file_node* e, bool replace);
    // Asks for the memory a put or find of the name will look at first.
    void prefetch(std::string_view name) const {
        if (entries_.empty()) return;
        const std::size_t i = hash_of(name) & (entries_.size() - 1);
        __builtin_prefetch(&entries_[i], 1);
        __builtin_prefetch(&tags_[i], 1);
    }
    // Asks for the memory of every entry in the table, where they fit in
    // the cache together: a walk of the directory's list then finds them
    // there instead of waiting for each in turn (the list's order is the
    // sorted one, unrelated to where the entries were made).
    void prefetch_entries() const;
    void reserve(std::size_t count);
    void clear();
    std::size_t size() const { return count_; }

private:
    static uint32_t hash_of(std::string_view name);
    // The hash's top byte (the slot comes from its low bits).
    static uint8_t tag_of(uint32_t hash) { return static_cast<uint8_t>(hash >> 24); }
    void grow(std::size_t slots);

    huge_vector<file_node*> entries_;
    huge_vector<uint8_t> tags_;
    std::size_t count_ = 0;
};

struct dir_node {
    dir_node* next = nullptr;
    dir_node* first_child = nullptr;
    dir_node* parent = nullptr;
    file_node* entries = nullptr;
    file_node* joliet_entries = nullptr;
    file_node* self = nullptr;
    std::string whole_name;
    std::string leaf_name;
    uint32_t continuation_bytes = 0;
    uint32_t depth = 0;
    uint32_t size = 0;
    uint32_t extent = 0;
    uint32_t joliet_size = 0;
    uint32_t joliet_extent = 0;
    uint32_t path_table_index = 0;
    uint32_t joliet_path_table_index = 0;
    uint16_t flags = 0;
    hfs_entry_info* hfs_entry = nullptr;
    apple_dir_info* apple_dir_info_ptr = nullptr;
    int32_t sort_weight = 0;

    // Tail of the child list, so appending is constant time.
    dir_node* last_child = nullptr;
    // Index: leaf name -> first child with that leaf in list order.
    std::unordered_map<std::string, dir_node*> child_index;
    // Index: entry name -> first entry with that name in list order.
    // Maintained by push_entry(); rebuilt by reindex_entries() after the
    // entry list has been reordered or edited in place.
    entry_name_index entry_index;
    // Entries pushed under a name the index held already (0: every name of
    // the list is different, so any order of the list leaves the index as
    // it is).
    uint32_t repeated_names = 0;

    // Push an entry at the head of the list (it becomes the first match).
    void push_entry(file_node* e);
    // Append a child directory at the end of the child list.
    void append_child(dir_node* d);
    // Rebuild entry_index from the current list order.
    void reindex_entries();
    // Rebuild child_index from the current child list.
    void reindex_children();
    // First child whose leaf_name equals leaf, or nullptr.
    dir_node* find_child(const std::string& leaf) const;
    // First entry whose name equals name, or nullptr.
    file_node* find_entry(const std::string& name) const;
};

// Texts that live as long as the tree, in blocks that never move: entries
// refer to them by views instead of owning a string each.
template <class Char>
class text_store {
public:
    std::basic_string_view<Char> store(const Char* text, std::size_t n) {
        if (n == 0) return {};
        Char* at = blocks_.take(n);
        std::copy(text, text + n, at);
        return std::basic_string_view<Char>(at, n);
    }

    // The count (at most the largest Char) and the text after it; null for
    // an empty text.
    const Char* store_counted(const Char* text, std::size_t n) {
        if (n == 0) return nullptr;
        Char* at = blocks_.take(n + 1);
        at[0] = static_cast<Char>(n);
        std::copy(text, text + n, at + 1);
        return at;
    }

private:
    block_store<Char, 32768> blocks_;
};

// The arenas that own every node of the run, and the tree-wide values.
struct image_tree {
    node_arena<dir_node, 64> dir_arena;
    node_arena<file_node> file_arena;

    dir_node* image_root = nullptr;
    dir_node* relocation_dir = nullptr;
    // The entry that stands for the root directory (the root's self); made
    // by the run driver before the root directory node.
    file_node* root_entry = nullptr;

    struct stat default_stat {};
    bool default_stat_ready = false;

    // The characters of the entries' Joliet names (stored while the tree is
    // only read otherwise, hence mutable).
    mutable text_store<char16_t> joliet_text;
    // The entries' SUSP bytes (see susp_area).
    byte_store susp_bytes;

    dir_node* new_dir() { return &dir_arena.emplace_back(); }
    file_node* new_file() { return &file_arena.emplace_back(); }
    // A host directory path kept for the whole run (entries share it).
    const std::string* keep_path(const std::string& path) { return &kept_paths.emplace_back(path); }
    std::deque<std::string> kept_paths;
    // A copy of an entry, with SUSP bytes of its own.
    file_node* copy_file(const file_node& from) {
        file_node* e = &file_arena.emplace_back(from);
        if (!from.rr_area.empty()) e->rr_area.assign(susp_bytes, from.rr_area.data(), from.rr_area.size());
        return e;
    }
};

}  // namespace talvane
