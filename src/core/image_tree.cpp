/*
 * Stores the names of directory records, moves records to and from raw bytes, and keeps each
 * directory's lists and name indexes in step. take_record() and put_record() pass the name through
 * iso_name_bytes, while set_extent_part() adjusts only the fixed bytes it is given. push_entry()
 * and append_child() update a list and its index together; code that edits a list in another way
 * must call the matching reindex method before the next lookup or append.
 */
#include "core/image_tree.h"

#include <cstring>

#include "core/encoding.h"
#include "core/iso9660_layout.h"

namespace talvane {

// The old buffer is freed only after the copy, since bytes may point into this same name. With
// INLINE at 15, a name of 14 bytes fits in small_ with its zero, and one of 15 takes a buffer of
// 16.
void iso_name_bytes::assign(const uint8_t* bytes, std::size_t n) {
    if (n > capacity - 1) n = capacity - 1;
    uint8_t* old = heap();
    uint8_t* to = small_;
    if (n >= INLINE) {
        // The old buffer is large enough here because length_ never exceeds the length it was
        // allocated for.
        to = (old && n <= length_) ? old : new uint8_t[n + 1];
    }
    if (n) std::memmove(to, bytes, n);
    to[n] = 0;
    if (to == small_) {
        std::memset(small_ + n, 0, INLINE - n);
        set_heap(nullptr);
        delete[] old;
    } else if (to != old) {
        set_heap(to);
        delete[] old;
    }
    length_ = static_cast<uint8_t>(n);
}

iso_name_bytes& iso_name_bytes::operator=(const iso_name_bytes& o) {
    if (this == &o) return *this;
    if (uint8_t* theirs = o.heap()) {
        assign(theirs, o.length_);
    } else {
        // Every inline byte, as a fixed array is copied.
        delete[] heap();
        set_heap(nullptr);
        std::memcpy(small_, o.small_, INLINE);
        length_ = o.length_;
    }
    return *this;
}

void iso_name_bytes::fit(std::size_t n) {
    if (n > capacity - 1) n = capacity - 1;
    // Inline, the bytes past the length are there (zero unless written in
    // place): they are kept, as in a fixed array.
    if (n <= length_ || (!heap() && n < INLINE)) {
        data()[n] = 0;
        length_ = static_cast<uint8_t>(n);
        return;
    }
    // assign() reads n bytes, more than the name holds, so it gets a zero-filled copy.
    uint8_t padded[capacity] = {};
    std::memcpy(padded, data(), length_);
    assign(padded, n);
}

void entry_record::take_record(const uint8_t* record, std::size_t id_len) {
    std::memcpy(fixed(), record, ISO_RECORD_FIXED);
    name.assign(record + ISO_RECORD_FIXED, id_len);
}

// name_len[0], not the stored length, decides how much is written: with 12 there and 10 bytes
// stored, two zeros follow. out needs room for 33 + name_len[0] bytes.
void entry_record::put_record(uint8_t* out) const {
    std::memcpy(out, fixed(), ISO_RECORD_FIXED);
    const std::size_t n = name_len[0];
    const std::size_t have = n < name.length() ? n : name.length();
    std::memcpy(out + ISO_RECORD_FIXED, name.data(), have);
    if (have < n) std::memset(out + ISO_RECORD_FIXED + have, 0, n - have);
}

// For 5 GiB of data, record 0 gets 4294965248 bytes and the flag; record 1 starts 2097151 sectors
// later with the remaining 1073743872 bytes and the flag cleared. The start is read from e.isorec,
// so reusing one buffer for successive k does not add up the offsets.
void set_extent_part(const file_node& e, uint32_t k, uint8_t* fixed) {
    const uint32_t count = extent_records(e);
    if (count <= 1) return;
    const uint64_t before = uint64_t(k) * EXTENT_PART_BYTES;
    const uint64_t length = e.data_length();
    const uint64_t rest = length > before ? length - before : 0;
    set_32_both(fixed + iso_dr::EXTENT, get_32_le(e.isorec.extent) + k * EXTENT_PART_SECTORS);
    set_32_both(fixed + iso_dr::DATA_LENGTH,
                static_cast<uint32_t>(rest < EXTENT_PART_BYTES ? rest : EXTENT_PART_BYTES));
    if (k + 1 < count)
        fixed[iso_dr::FLAGS] |= ISO_FLAG_MULTI_EXTENT;
    else
        fixed[iso_dr::FLAGS] &= static_cast<uint8_t>(~ISO_FLAG_MULTI_EXTENT);
}

uint32_t entry_name_index::hash_of(std::string_view name) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
    return static_cast<uint32_t>(h ^ (h >> 32));
}

file_node* entry_name_index::find(std::string_view name) const {
    if (count_ == 0) return nullptr;
    const std::size_t mask = entries_.size() - 1;
    const uint32_t h = hash_of(name);
    const uint8_t tag = tag_of(h);
    // The table size is a power of two, so the mask wraps the probe; put() leaves at least a
    // quarter of the slots null, which ends the loop.
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
        file_node* e = entries_[i];
        if (e == nullptr) return nullptr;
        if (tags_[i] == tag && e->name == name) return e;
    }
}

bool entry_name_index::put(file_node* e, bool replace) {
    // Sixteen slots hold 12 names; the 13th put doubles the table first, even if its name proves a
    // repeat.
    if (4 * (count_ + 1) > 3 * entries_.size()) grow(entries_.empty() ? 16 : 2 * entries_.size());
    const std::size_t mask = entries_.size() - 1;
    const uint32_t h = hash_of(e->name);
    const uint8_t tag = tag_of(h);
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
        file_node*& slot = entries_[i];
        if (slot == nullptr) {
            slot = e;
            tags_[i] = tag;
            ++count_;
            return false;
        }
        if (tags_[i] == tag && slot->name == e->name) {
            if (replace) slot = e;
            return true;
        }
    }
}

void entry_name_index::prefetch_entries() const {
    // About a megabyte of entries at most.
    constexpr std::size_t MOST = 4096;
    if (count_ == 0 || count_ > MOST) return;
    for (const file_node* e : entries_) {
        if (!e) continue;
        const char* p = reinterpret_cast<const char*>(e);
        for (std::size_t at = 0; at < sizeof(file_node); at += 64) __builtin_prefetch(p + at);
    }
}

// Applies the same limit as put(), so an empty table then takes count names without growing: 12
// need 16 slots, 13 need 32.
void entry_name_index::reserve(std::size_t count) {
    std::size_t slots = 16;
    while (3 * slots < 4 * count) slots *= 2;
    if (slots > entries_.size()) grow(slots);
}

void entry_name_index::clear() {
    huge_vector<file_node*>().swap(entries_);
    huge_vector<uint8_t>().swap(tags_);
    count_ = 0;
}

// slots must be a power of two greater than count_. The names held are already distinct, so
// reinserting needs no comparison.
void entry_name_index::grow(std::size_t slots) {
    huge_vector<file_node*> old_entries(slots, nullptr);
    huge_vector<uint8_t> old_tags(slots, 0);
    old_entries.swap(entries_);
    old_tags.swap(tags_);
    const std::size_t mask = slots - 1;
    // Only a byte of each hash is kept: the slots are found again from the
    // names.
    for (std::size_t k = 0; k < old_entries.size(); ++k) {
        if (old_entries[k] == nullptr) continue;
        std::size_t i = hash_of(old_entries[k]->name) & mask;
        while (entries_[i] != nullptr) i = (i + 1) & mask;
        entries_[i] = old_entries[k];
        tags_[i] = old_tags[k];
    }
}

void dir_node::push_entry(file_node* e) {
    e->next = entries;
    entries = e;
    if (entry_index.put(e, true)) ++repeated_names;   // head of the list is the first match
}

void dir_node::append_child(dir_node* d) {
    d->next = nullptr;
    if (last_child)
        last_child->next = d;
    else
        first_child = d;
    last_child = d;
    child_index.try_emplace(d->leaf_name, d);   // an earlier child keeps the match
}

void dir_node::reindex_entries() {
    entry_index.clear();
    repeated_names = 0;
    std::size_t count = 0;
    for (const file_node* e = entries; e; e = e->next) ++count;
    if (count) entry_index.reserve(count);
    // Walking from the head, the first of equal names must stay, whereas push_entry() replaces
    // because it adds at the head. Names a, b, a give repeated_names 1.
    for (file_node* e = entries; e; e = e->next)
        if (entry_index.put(e, false)) ++repeated_names;
}

void dir_node::reindex_children() {
    child_index.clear();
    // If the list is empty this must stay null, so that append_child() sets first_child.
    last_child = nullptr;
    for (dir_node* d = first_child; d; d = d->next) {
        child_index.try_emplace(d->leaf_name, d);
        last_child = d;
    }
}

dir_node* dir_node::find_child(const std::string& leaf) const {
    auto it = child_index.find(leaf);
    return it == child_index.end() ? nullptr : it->second;
}

file_node* dir_node::find_entry(const std::string& name) const { return entry_index.find(name); }

}  // namespace talvane
