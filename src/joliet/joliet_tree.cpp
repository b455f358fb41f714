#include "joliet/joliet_tree.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/messages.h"
#include "core/passes.h"
#include "core/run_context.h"
#include "core/sector_window.h"
#include "joliet/joliet_names.h"
#include "writer/directories.h"
#include "core/encoding.h"
#include "core/iso9660_layout.h"
#include "core/output_sink.h"
#include "writer/path_tables.h"
#include "joliet/joliet_state.h"

namespace talvane {

namespace {

constexpr uint32_t SECTOR = 2048;

uint32_t round_up(uint32_t bytes) { return (bytes + SECTOR - 1) / SECTOR * SECTOR; }
uint32_t sectors_of(uint32_t bytes) { return (bytes + SECTOR - 1) / SECTOR; }

bool is_dot_entry(const file_node& e) { return e.name == "." || e.name == ".."; }

bool dir_hidden(const dir_node& d) { return (d.flags & DIR_HIDE_JOLIET) != 0; }

// Indexes of the whole tree: directory of each entry, relocated entry of
// each placeholder, and the parent before relocation.
void build_indexes(run_context& ctx) {
    joliet_state& js = ctx.state<joliet_state>();
    js.dir_of_entry.clear();
    js.relocated_of_stub.clear();
    js.original_parent.clear();
    dir_node* root = ctx.tree.image_root;
    walk_directories(root, [&](dir_node& d) {
        if (&d != root && d.self) js.dir_of_entry.emplace(d.self, &d);
        return true;
    });
    dir_node* reloc = ctx.tree.relocation_dir;
    if (!reloc) return;
    for (file_node* e = reloc->entries; e; e = e->next) {
        if (!e->stub_entry() || is_dot_entry(*e)) continue;
        js.relocated_of_stub.emplace(e->stub_entry(), e);
        auto it = js.dir_of_entry.find(e);
        if (it != js.dir_of_entry.end() && e->stub_entry()->owner_dir)
            js.original_parent.emplace(it->second, e->stub_entry()->owner_dir);
    }
}

// The directory's parent in the Joliet tree.
dir_node* joliet_parent(const joliet_state& js, dir_node* d) {
    auto it = js.original_parent.find(d);
    return it != js.original_parent.end() ? it->second : d->parent;
}

// Makes the hide marks agree: a directory is in the Joliet tree only when
// neither it nor its entry (nor, for a relocated directory, its placeholder)
// is hidden and its Joliet parent is in the tree; a directory that is not
// gets the mark on itself, its entry and its placeholder, so that no record
// or path table entry can point at a directory without a Joliet extent.
void settle_visibility(run_context& ctx) {
    joliet_state& js = ctx.state<joliet_state>();
    dir_node* root = ctx.tree.image_root;
    dir_node* reloc = ctx.tree.relocation_dir;
    std::unordered_map<dir_node*, file_node*> stub_of;
    for (file_node* e = reloc ? reloc->entries : nullptr; e; e = e->next) {
        if (!e->stub_entry() || is_dot_entry(*e)) continue;
        auto it = js.dir_of_entry.find(e);
        if (it != js.dir_of_entry.end()) stub_of.emplace(it->second, e->stub_entry());
    }
    auto own_hidden = [&](dir_node* d) {
        if (d == root) return false;
        if (d == reloc) return true;
        if (dir_hidden(*d) || !d->self || (d->self->flags & HIDE_JOLIET)) return true;
        if (d->parent == reloc) {
            auto it = stub_of.find(d);
            // A directory in the relocation directory without a placeholder
            // has no place in the Joliet tree.
            if (it == stub_of.end() || (it->second->flags & HIDE_JOLIET)) return true;
        }
        return false;
    };
    // 1 visible, 2 hidden, 3 being resolved.
    std::unordered_map<dir_node*, int> state;
    state[root] = 1;
    std::vector<dir_node*> chain;
    auto resolve = [&](dir_node* d) {
        chain.clear();
        int result = 0;
        while (true) {
            auto it = state.find(d);
            if (it != state.end()) {
                result = it->second == 3 ? 2 : it->second;   // a loop is not a place
                break;
            }
            if (own_hidden(d)) {
                state[d] = 2;
                result = 2;
                break;
            }
            state[d] = 3;
            chain.push_back(d);
            d = joliet_parent(js, d);
            if (!d) {
                result = 2;
                break;
            }
        }
        for (dir_node* c : chain) state[c] = result;
    };
    std::vector<dir_node*> all;
    walk_directories(root, [&](dir_node& d) {
        all.push_back(&d);
        return true;
    });
    for (dir_node* d : all) resolve(d);
    for (dir_node* d : all) {
        if (d == root || d == reloc || state[d] == 1) continue;
        d->flags |= DIR_HIDE_JOLIET;
        if (d->self) d->self->flags |= HIDE_JOLIET;
        auto it = stub_of.find(d);
        if (it != stub_of.end()) it->second->flags |= HIDE_JOLIET;
    }
}

// The sort key of a Joliet record: its rank ("." 0, ".." 1, with -dvd-video
// VIDEO_TS.IFO 2, any other 3) and its Joliet characters up to the first
// place where its host name has a ";", which becomes a 0 that ends the key
// (no Joliet character is 0, so the plain order of the keys is the order of
// compare_joliet_records).  The first eight characters decide most
// comparisons, numbered names among them.
// The key's characters are the entry's Joliet name itself (in the tree's
// text store): up to the character that stands for the first ";" when the
// key was cut there, and then a 0 in its place.
struct joliet_key {
    uint64_t head = 0;    // characters 0 to 3
    uint64_t head2 = 0;   // characters 4 to 7
    const char16_t* units = nullptr;
    uint16_t length = 0;
    uint8_t rank = 3;
    bool cut = false;   // ended at a ";"
    uint32_t index = 0;   // of the entry in the order given

    char16_t at(std::size_t i) const { return cut && i + 1 == length ? char16_t(0) : units[i]; }
};

// Characters `from` to `from` + 3 of a key in one number, the first highest;
// those past the key's end count as 0.
uint64_t packed_units(const joliet_key& k, std::size_t from) {
    uint64_t v = 0;
    for (std::size_t i = from; i < from + 4; ++i) v = (v << 16) | (i < k.length ? k.at(i) : 0);
    return v;
}

// How far ahead the walks over a directory's sorted entries ask for them.
constexpr std::size_t PREFETCH_AHEAD = 8;

// Asks for the whole of an entry (a few cache lines).
void prefetch_entry(const file_node* e) {
    const char* p = reinterpret_cast<const char*>(e);
    for (std::size_t at = 0; at < sizeof(file_node); at += 64) __builtin_prefetch(p + at);
}

// Sorts `visible` into the Joliet order; true when a key was cut at a ";".
bool sort_joliet_keys(const run_context& ctx, std::vector<file_node*>& visible, bool dvd) {
    std::vector<joliet_key> keys;
    keys.reserve(visible.size());
    bool any_cut = false;
    // Where no name holds a ";", none is looked for.
    const bool semicolons = semicolons_matter(ctx, visible);
    for (std::size_t at = 0; at < visible.size(); ++at) {
        file_node* e = visible[at];
        // In a large directory the entries lie far apart: the ones a few
        // steps ahead are asked for early.
        if (at + PREFETCH_AHEAD < visible.size()) prefetch_entry(visible[at + PREFETCH_AHEAD]);
        joliet_key k;
        k.index = static_cast<uint32_t>(at);
        if (e->name == ".") {
            k.rank = 0;
        } else if (e->name == "..") {
            k.rank = 1;
        } else if (dvd && e->name == "VIDEO_TS.IFO") {
            k.rank = 2;
        } else {
            // The key ends at the character that stands for the host
            // name's first ";" (a ";" in both names at one place ends the
            // comparison, one in one name alone sorts it first).
            const std::size_t semicolon = semicolons ? first_semicolon_unit(ctx, *e) : std::string::npos;
            const std::u16string_view u = e->joliet_name();
            k.units = u.data();
            k.cut = semicolon < u.size();
            any_cut = any_cut || k.cut;
            k.length = static_cast<uint16_t>(k.cut ? semicolon + 1 : u.size());
            k.head = packed_units(k, 0);
            k.head2 = packed_units(k, 4);
        }
        keys.push_back(k);
    }
    // Keys that compare equal keep their order (the index decides between
    // them), so the sort needs no buffer of its own.
    std::sort(keys.begin(), keys.end(), [](const joliet_key& a, const joliet_key& b) {
        if (a.rank != b.rank) return a.rank < b.rank;
        if (a.head != b.head) return a.head < b.head;
        if (a.head2 != b.head2) return a.head2 < b.head2;
        const std::size_t n = std::min(a.length, b.length);
        for (std::size_t i = 8; i < n; ++i)
            if (a.at(i) != b.at(i)) return a.at(i) < b.at(i);
        if (a.length != b.length) return a.length < b.length;
        return a.index < b.index;
    });
    put_in_key_order(visible, keys);
    return any_cut;
}

// The Joliet records of an entry: one, or one per part of a multi-extent
// file of this session, or one per extent of a previous session's.
uint32_t joliet_records(const file_node& e) {
    uint32_t n = extent_records(e);
    for (const file_node* more = e.next_extent(); more; more = more->next_extent()) ++n;
    return n;
}

// One directory: names, Joliet order, size, path table bytes; returns the
// clashes found.
int finish_directory(run_context& ctx, dir_node& d, bool check_clashes, joliet_listed_fn on_listed) {
    // The list is walked once for its order alone; the entries are then
    // taken from the vector, which can ask for them ahead.
    std::vector<file_node*> listed;
    d.entry_index.prefetch_entries();
    for (file_node* e = d.entries; e; e = e->next) listed.push_back(e);
    std::vector<file_node*> visible;
    visible.reserve(listed.size());
    for (std::size_t at = 0; at < listed.size(); ++at) {
        if (at + PREFETCH_AHEAD < listed.size()) prefetch_entry(listed[at + PREFETCH_AHEAD]);
        file_node* e = listed[at];
        if ((e->flags & HIDE_JOLIET) && !is_dot_entry(*e)) {
            ctx.state<joliet_state>().with_hidden_entries.insert(&d);
            continue;
        }
        make_joliet_name(ctx, *e);
        if (e->is_dir() && !is_dot_entry(*e))
            ctx.state<joliet_state>().path_table_bytes +=
                iso_pt::FIXED + 2 * static_cast<uint32_t>(e->joliet_name().size());
        visible.push_back(e);
    }
    std::vector<file_node*>().swap(listed);
    if (check_clashes) make_replaced_names_unique(ctx, visible);
    bool dvd = ctx.opts.dvd_video != 0;
    const bool cut = sort_joliet_keys(ctx, visible, dvd);
    int clashes = 0;
    if (check_clashes) {
        // Equal identifiers would name two records alike, whether the host
        // names agree in their first characters or the conversion made them
        // equal.  Where every key is the whole Joliet name (no ";" cut one
        // short) and the order is by names alone (no VIDEO_TS.IFO rule),
        // equal names lie next to each other.
        auto report = [&](const file_node* first, const file_node* e) {
            message("Error: %s and %s have the same Joliet name\n", first->whole_name().c_str(), e->whole_name().c_str());
            ++clashes;
        };
        if (cut || dvd) {
            std::unordered_map<std::u16string, const file_node*> seen;
            seen.reserve(visible.size());
            for (const file_node* e : visible) {
                if (is_dot_entry(*e)) continue;
                auto [it, fresh] = seen.emplace(e->joliet_name(), e);
                if (!fresh) report(it->second, e);
            }
        } else {
            const file_node* first = nullptr;
            for (const file_node* e : visible) {
                if (is_dot_entry(*e)) continue;
                if (first && first->joliet_name() == e->joliet_name())
                    report(first, e);
                else
                    first = e;
            }
        }
    }
    d.joliet_entries = visible.empty() ? nullptr : visible.front();
    // The list and its size in one pass over the sorted entries (a record
    // that would reach or pass the end of a sector starts the next one),
    // taken from the vector, which can look ahead where the list cannot.
    uint32_t size = 0;
    for (std::size_t i = 0; i < visible.size(); ++i) {
        if (i + PREFETCH_AHEAD < visible.size()) {
            __builtin_prefetch(&visible[i + PREFETCH_AHEAD]->joliet_next, 1);
            __builtin_prefetch(&visible[i + PREFETCH_AHEAD]->joliet_record_length);
        }
        file_node* e = visible[i];
        e->joliet_next = i + 1 < visible.size() ? visible[i + 1] : nullptr;
        const uint32_t len = e->joliet_record_length;
        for (uint32_t k = joliet_records(*e); k > 0; --k) {
            if (size % SECTOR + len >= SECTOR) size = round_up(size);
            size += len;
        }
    }
    d.joliet_size = size;
    if (on_listed) on_listed(ctx, d, visible);
    return clashes;
}

// UCS-2 big-endian bytes of a Joliet name.
void put_ucs2(uint8_t* p, std::u16string_view name) {
    for (std::size_t i = 0; i < name.size(); ++i) {
        p[2 * i] = static_cast<uint8_t>(name[i] >> 8);
        p[2 * i + 1] = static_cast<uint8_t>(name[i] & 0xff);
    }
}

// The directory an entry of `d` stands for (a placeholder stands for its
// relocated directory), or nullptr.
dir_node* target_directory(const joliet_state& js, const file_node* e) {
    if (e->flags & RELOCATED_STUB) {
        auto r = js.relocated_of_stub.find(e);
        if (r == js.relocated_of_stub.end()) return nullptr;
        e = r->second;
    }
    if (!e->is_dir()) return nullptr;
    auto it = js.dir_of_entry.find(e);
    return it == js.dir_of_entry.end() ? nullptr : it->second;
}

bool path_name_less(const dir_node* a, const dir_node* b) {
    return a->self->joliet_name() < b->self->joliet_name();   // UCS-2 values, prefix first
}

}  // namespace

int finish_joliet_tree(run_context& ctx, joliet_listed_fn on_listed) {
    dir_node* root = ctx.tree.image_root;
    if (!root) return 0;
    dir_node* reloc = ctx.tree.relocation_dir;
    build_indexes(ctx);
    settle_visibility(ctx);
    ctx.state<joliet_state>().with_hidden_entries.clear();
    ctx.state<joliet_state>().path_table_bytes = 10;   // the root's record
    int clashes = 0;
    walk_directories(root, [&](dir_node& d) {
        if (dir_hidden(d) && &d != reloc) return false;
        // The relocation directory is never listed in Joliet; its entries
        // come from different places and may share names.
        clashes += finish_directory(ctx, d, &d != reloc, on_listed);
        return true;
    });
    ctx.state<joliet_state>().path_tables.sectors = path_table_sector_count(ctx.state<joliet_state>().path_table_bytes);
    return clashes;
}

result<> assign_joliet_extents(run_context& ctx) {
    joliet_state& js = ctx.state<joliet_state>();
    js.numbered.clear();
    dir_node* reloc = ctx.tree.relocation_dir;
    result<> placed;
    walk_directories(ctx.tree.image_root, [&](dir_node& d) {
        if (!placed) return false;
        if (dir_hidden(d)) return &d == reloc;
        js.numbered.push_back(&d);
        d.joliet_path_table_index = static_cast<uint32_t>(js.numbered.size());
        if (d.joliet_extent == 0) {
            d.joliet_extent = ctx.next_free_sector;
            placed = advance_next_free_sector(ctx, sectors_of(d.joliet_size));
        }
        return placed.ok();
    });
    return placed;
}

result<> build_joliet_path_tables(run_context& ctx) {
    joliet_state& js = ctx.state<joliet_state>();
    dir_node* root = ctx.tree.image_root;
    path_table_pair& tables = js.path_tables;
    allocate_path_tables(tables);
    std::size_t table_bytes = tables.l.size();

    // Path table order: breadth first from the root, the directories of one
    // Joliet parent together in the parent's order, sorted by name.  This is
    // the fixed point of sorting by (parent number, name) and renumbering.
    std::vector<dir_node*> order{root};
    std::vector<dir_node*> group;
    for (std::size_t k = 0; k < order.size(); ++k) {
        dir_node* d = order[k];
        group.clear();
        d->entry_index.prefetch_entries();
        for (file_node* e = d->joliet_entries; e; e = e->joliet_next) {
            if (is_dot_entry(*e)) continue;
            if (!e->is_dir() && !(e->flags & RELOCATED_STUB)) continue;
            dir_node* child = target_directory(js, e);
            if (!child || dir_hidden(*child)) continue;
            if (!child->self) return plain_failure(1, "Fatal Joliet goof - directory has amnesia\n");
            group.push_back(child);
        }
        std::stable_sort(group.begin(), group.end(), path_name_less);
        order.insert(order.end(), group.begin(), group.end());
    }
    if (order.size() < js.numbered.size()) {
        std::vector<char> placed(js.numbered.size() + 1, 0);
        for (dir_node* d : order)
            if (d->joliet_path_table_index <= js.numbered.size()) placed[d->joliet_path_table_index] = 1;
        for (std::size_t n = 1; n <= js.numbered.size(); ++n)
            if (!placed[n]) return plain_failure(1, "Entry %d not in path tables\n", static_cast<int>(n));
    }
    for (std::size_t k = 0; k < order.size(); ++k)
        order[k]->joliet_path_table_index = static_cast<uint32_t>(k + 1);

    std::size_t pos = 0;
    std::vector<uint8_t> identifier;
    for (dir_node* d : order) {
        uint32_t parent_number = 1;
        std::size_t id_len = 1;
        if (d != root) {
            parent_number = joliet_parent(js, d)->joliet_path_table_index;
            id_len = 2 * d->self->joliet_name().size();
        }
        if (parent_number > 65535)
            return plain_failure(1, "Unable to generate sane path tables - too many directories (%d)\n",
                                 static_cast<int>(parent_number));
        std::size_t rec = 8 + id_len + (id_len % 2);
        if (pos + rec > table_bytes) {
            // Sized by finish_joliet_tree with the same rule; keep counting
            // for the message below but never write past the tables.
            pos += rec;
            continue;
        }
        // The root's identifier is the single byte 0.
        identifier.assign(id_len, 0);
        if (d != root) put_ucs2(identifier.data(), d->self->joliet_name());
        put_path_table_record(tables.l.data() + pos, tables.m.data() + pos, identifier.data(), id_len,
                              d->joliet_extent, parent_number);
        pos += rec;
    }
    if (pos != js.path_table_bytes)
        message("Joliet path table lengths do not match %d expected: %d\n", static_cast<int>(pos),
                static_cast<int>(js.path_table_bytes));
    if (pos > table_bytes)
        return error_failure(-1, "Joliet path tables need %d bytes but have room for %d.\n", static_cast<int>(pos),
                             static_cast<int>(table_bytes));
    return {};
}

namespace {

// The directory's records into `out` (its size: the Joliet size rounded to
// whole sectors).  Fails where a record has no place or no directory.
result<> put_joliet_directory(run_context& ctx, const dir_node& d, sector_window& out) {
    const joliet_state& js = ctx.state<joliet_state>();
    uint32_t total = round_up(d.joliet_size);
    dir_node* parent = joliet_parent(js, const_cast<dir_node*>(&d));
    if (!parent) parent = const_cast<dir_node*>(&d);
    uint32_t pos = 0;
    d.entry_index.prefetch_entries();
    for (const file_node* e = d.joliet_entries; e; e = e->joliet_next) {
        // A multi-extent file: a record per part (a file of this session) or
        // per extent (a previous session's), as in its ISO 9660 directory.
        for (const file_node* own = e; own; own = own->next_extent()) {
            const file_node* shown = own;   // whose record is written
            if (e->flags & RELOCATED_STUB) {
                auto r = js.relocated_of_stub.find(e);
                if (r == js.relocated_of_stub.end()) return plain_failure(1, "Unable to locate relocated directory\n");
                shown = r->second;
            }
            const uint32_t parts = own == e ? extent_records(*shown) : 1;
            for (uint32_t part = 0; part < parts; ++part) {
                uint32_t len = e->joliet_record_length;
                if (pos % SECTOR + len >= SECTOR) pos = round_up(pos);
                if (pos + len > total)
                    return error_failure(-1, "Joliet directory '%s' is larger than its %u bytes.\n",
                                         d.leaf_name.c_str(), total);
                uint8_t* rec = out.room(pos, pos + len);
                std::memcpy(rec, shown->isorec.fixed(), ISO_RECORD_FIXED);
                if (own == e) set_extent_part(*shown, part, rec);
                rec[iso_dr::LENGTH] = static_cast<uint8_t>(len);
                if (shown->is_dir()) {
                    const dir_node* loc = nullptr;
                    if (e->name == ".")
                        loc = &d;
                    else if (e->name == "..")
                        loc = parent;
                    else
                        loc = target_directory(js, e);
                    if (!loc) return plain_failure(1, "Fatal goof - unable to find directory location\n");
                    set_32_both(rec + iso_dr::EXTENT, loc->joliet_extent);
                    set_32_both(rec + iso_dr::DATA_LENGTH, round_up(loc->joliet_size));
                }
                uint32_t id_pos = pos + ISO_RECORD_FIXED;
                if (e->name == "." || e->name == "..") {
                    rec[iso_dr::NAME_LEN] = 1;
                    rec[iso_dr::NAME] = e->name == "." ? 0 : 1;
                    pos = id_pos + 1;
                } else {
                    rec[iso_dr::NAME_LEN] = static_cast<uint8_t>(2 * e->joliet_name().size());
                    put_ucs2(rec + iso_dr::NAME, e->joliet_name());
                    pos = id_pos + static_cast<uint32_t>(2 * e->joliet_name().size());
                }
                if (pos % 2) ++pos;
            }
        }
    }
    if (pos != d.joliet_size)
        message("Unexpected joliet directory length %d expected: %d '%s'\n", static_cast<int>(d.joliet_size),
                static_cast<int>(pos), d.leaf_name.c_str());
    return {};
}

}  // namespace

result<std::vector<uint8_t>> build_joliet_directory(run_context& ctx, const dir_node& d) {
    sector_window out(round_up(d.joliet_size));
    TALVANE_TRY(put_joliet_directory(ctx, d, out));
    return out.take();
}

result<> write_joliet_directories(run_context& ctx, output_sink& sink) {
    dir_node* reloc = ctx.tree.relocation_dir;
    result<> status;
    walk_directories(ctx.tree.image_root, [&](dir_node& d) {
        if (!status) return false;
        if (dir_hidden(d)) return &d == reloc;
        if (d.joliet_extent > ctx.session_first_extent) {
            // Written as the sectors fill, never held whole.
            sector_window out(round_up(d.joliet_size), [&](const uint8_t* data, std::size_t sectors) {
                write_image_sectors(ctx, sink, data, static_cast<uint32_t>(sectors));
            });
            status = put_joliet_directory(ctx, d, out);
            if (!status) return false;
            out.finish();
        }
        return true;
    });
    return status;
}

}  // namespace talvane
