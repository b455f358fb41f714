// ISO 9660 record order and the directory sort.
#include "tree/dir_sort.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/messages.h"
#include "core/run_context.h"
#include "tree/iso_names.h"

namespace talvane {

namespace {

// 0 for ".", 1 for "..", 2 for any other record.
int dot_rank(const file_node& e) {
    if (e.isorec.name_len[0] == 1 && e.isorec.name[0] <= 1) return e.isorec.name[0];
    return 2;
}

// Identifier comparison: ";" ends the comparable part; ";" sorts before
// ".", "." before every other byte, a name that ends first sorts first.
int compare_identifiers(const uint8_t* a, size_t alen, const uint8_t* b, size_t blen) {
    const size_t n = std::min(alen, blen);
    for (size_t i = 0; i < n; ++i) {
        const uint8_t ca = a[i], cb = b[i];
        if (ca == ';' && cb == ';') return 0;
        if (ca == ';') return -1;
        if (cb == ';') return 1;
        if (ca == '.' && cb != '.') return -1;
        if (cb == '.' && ca != '.') return 1;
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    if (alen == blen) return 0;
    return alen < blen ? -1 : 1;
}

int name_order(const file_node& a, const file_node& b) {
    const int ra = dot_rank(a), rb = dot_rank(b);
    if (ra != 2 || rb != 2) return ra - rb;
    return compare_identifiers(a.isorec.name, a.isorec.name_len[0], b.isorec.name, b.isorec.name_len[0]);
}

// The sort key of an identifier: each byte mapped so that plain byte order
// is the record order (";" lowest and ending the key, then ".", then every
// other byte in its own order), kept in one buffer per directory.  The
// first eight key bytes, high byte first, decide most comparisons.
struct iso_key {
    uint64_t head = 0;
    uint32_t offset = 0;   // of the key bytes in the buffer
    uint16_t length = 0;
    uint8_t rank = 0;      // dot_rank
    uint32_t index = 0;    // of the entry in the order given
};

constexpr uint8_t map_key_byte(uint8_t c) {
    if (c == ';') return 0;
    if (c == '.') return 1;
    if (c < '.') return static_cast<uint8_t>(c + 2);
    if (c < ';') return static_cast<uint8_t>(c + 1);
    return c;
}

struct key_byte_table {
    uint8_t value[256];
    constexpr key_byte_table() : value() {
        for (int c = 0; c < 256; ++c) value[c] = map_key_byte(static_cast<uint8_t>(c));
    }
};
constexpr key_byte_table KEY_BYTES;

// Sorts the visible records by their keys: the order of name_order, found
// with compact keys instead of the records.
void sort_by_keys(std::vector<file_node*>& visible, std::vector<iso_key>& keys, std::vector<uint8_t>& bytes) {
    keys.clear();
    bytes.clear();
    keys.reserve(visible.size());
    bytes.reserve(visible.size() * 16);
    for (file_node* e : visible) {
        iso_key k;
        k.index = static_cast<uint32_t>(keys.size());
        k.rank = static_cast<uint8_t>(dot_rank(*e));
        k.offset = static_cast<uint32_t>(bytes.size());
        if (k.rank == 2) {
            const uint8_t* name = e->isorec.name;
            const std::size_t n = e->isorec.name_len[0];
            for (std::size_t i = 0; i < n; ++i) {
                const uint8_t m = KEY_BYTES.value[name[i]];
                bytes.push_back(m);
                if (m == 0) break;   // ";": the rest is not compared
            }
            k.length = static_cast<uint16_t>(bytes.size() - k.offset);
            for (std::size_t i = 0; i < 8; ++i)
                k.head = (k.head << 8) | (i < k.length ? bytes[k.offset + i] : 0);
        }
        keys.push_back(k);
    }
    const uint8_t* base = bytes.data();
    // Keys that compare equal keep their order (the index decides between
    // them), so the sort needs no buffer of its own.
    std::sort(keys.begin(), keys.end(), [base](const iso_key& a, const iso_key& b) {
        if (a.rank != b.rank) return a.rank < b.rank;
        if (a.head != b.head) return a.head < b.head;
        const std::size_t n = std::min(a.length, b.length);
        if (n > 8) {
            const int c = std::memcmp(base + a.offset + 8, base + b.offset + 8, n - 8);
            if (c != 0) return c < 0;
        }
        if (a.length != b.length) return a.length < b.length;
        return a.index < b.index;
    });
    put_in_key_order(visible, keys);
}

// The key without its ";" (two records whose identifiers agree in the part
// that tells them apart have the same one; see iso_name_part).
std::string_view key_base(const iso_key& k, const uint8_t* bytes) {
    std::size_t n = k.length;
    if (n > 0 && bytes[k.offset + n - 1] == 0) --n;
    return std::string_view(reinterpret_cast<const char*>(bytes + k.offset), n);
}

}  // namespace

int compare_iso_records(const file_node& a, const file_node& b) {
    if (a.resource_fork_entry() == &b) return 1;
    if (b.resource_fork_entry() == &a) return -1;
    return name_order(a, b);
}

int sort_directory_records(const run_context& ctx, file_node*& entries, bool check_rr_names, bool names_may_repeat,
                           std::vector<file_node*>* sorted, const std::vector<file_node*>* listed) {
    std::vector<file_node*> own;
    if (!listed) {
        own = listed_entries(entries);
        listed = &own;
    }
    std::vector<file_node*> visible;
    std::vector<file_node*> hidden;
    visible.reserve(listed->size());
    visit_ahead(*listed, [&](file_node* e) {
        if (e->flags & HIDE_ISO) {
            hidden.push_back(e);   // not finished: no name length to cut at
        } else {
            e->isorec.name.fit(e->isorec.name_len[0]);
            visible.push_back(e);
        }
    });
    if (visible.size() < 2) {
        message("Directory size too small (. or .. missing ??%s)\n", "?");
        return 1;
    }

    // The record order depends on the names alone unless a file has its
    // resource fork beside it: then the order itself is consulted.
    bool forks = false;
    for (const file_node* e : visible) forks = forks || e->resource_fork_entry() != nullptr;
    std::vector<iso_key> keys;
    std::vector<uint8_t> key_bytes;
    if (forks)
        std::stable_sort(visible.begin(), visible.end(),
                         [](const file_node* a, const file_node* b) { return compare_iso_records(*a, *b) < 0; });
    else
        sort_by_keys(visible, keys, key_bytes);

    // Two records clash when they agree in the part of the identifier that
    // tells them apart (iso_name_part: byte for byte where no versions are
    // written); a file and its own resource fork share the name by design.
    // The unique-name step has renamed every such pair it could.  Records
    // that agree in that part have the same key base, and records of one key
    // base lie next to each other in the sorted order: only runs of more
    // than one record need a look.
    int clashes = 0;
    {
        const bool versions = !iso_rules_from(ctx.opts).omit_version;
        std::unordered_map<std::string_view, const file_node*> seen;
        auto check_run = [&](std::size_t from, std::size_t to) {
            seen.clear();
            for (std::size_t i = from; i < to; ++i) {
                const file_node* e = visible[i];
                if (dot_rank(*e) != 2) continue;
                const std::string_view id(reinterpret_cast<const char*>(e->isorec.name.data()), e->isorec.name_len[0]);
                auto [it, fresh] = seen.try_emplace(iso_name_part(id, versions), e);
                if (fresh) continue;
                const file_node* first = it->second;
                if (first->resource_fork_entry() == e || e->resource_fork_entry() == first) continue;
                message("Error: '%s' and '%s' have the same ISO9660 name '%s'.\n", first->whole_name().c_str(),
                        e->whole_name().c_str(), reinterpret_cast<const char*>(first->isorec.name.data()));
                ++clashes;
            }
        };
        if (forks) {
            seen.reserve(visible.size());
            check_run(0, visible.size());
        } else {
            const uint8_t* bytes = key_bytes.data();
            std::size_t from = 0;
            while (from < keys.size()) {
                std::size_t to = from + 1;
                if (keys[from].rank == 2) {
                    const std::string_view b = key_base(keys[from], bytes);
                    while (to < keys.size() && keys[to].rank == 2 && key_base(keys[to], bytes) == b) ++to;
                    if (to - from > 1) check_run(from, to);
                }
                from = to;
            }
        }
    }
    // Equal host names are possible only in a directory where a name was
    // entered twice.
    if (ctx.opts.rock_ridge && check_rr_names && names_may_repeat) {
        std::unordered_map<std::string_view, const file_node*> seen;
        seen.reserve(visible.size());
        for (const file_node* e : visible) {
            if (dot_rank(*e) != 2) continue;
            auto [it, fresh] = seen.try_emplace(e->name, e);
            if (fresh) continue;
            const file_node* first = it->second;
            if (first->resource_fork_entry() == e || e->resource_fork_entry() == first) continue;
            message("Error: '%s' and '%s' have the same Rock Ridge name '%s'.\n", first->whole_name().c_str(),
                    e->whole_name().c_str(), first->name.c_str());
            ++clashes;
        }
    }

    // Relink: sorted visible records, then the hidden ones reversed.
    file_node* head = nullptr;
    for (file_node* e : hidden) {
        e->next = head;
        head = e;
    }
    // The records are far apart in a large directory: ask for them ahead.
    for (std::size_t i = visible.size(); i-- > 0;) {
        if (i >= ENTRY_AHEAD) __builtin_prefetch(&visible[i - ENTRY_AHEAD]->next, 1);
        visible[i]->next = head;
        head = visible[i];
    }
    entries = head;
    if (sorted) *sorted = std::move(visible);
    return clashes;
}

}  // namespace talvane
