#include "udf/udf_tree.h"

#include <array>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "charset/charset_state.h"
#include "core/encoding.h"
#include "core/messages.h"
#include "core/output_sink.h"
#include "core/passes.h"
#include "core/run_context.h"
#include "joliet/joliet_names.h"
#include "joliet/joliet_state.h"
#include "rockridge/rockridge_state.h"
#include "udf/udf_encoding.h"
#include "udf/udf_state.h"
#include "writer/directories.h"
#include "joliet/joliet_switch.h"

namespace talvane {

namespace {

constexpr uint32_t PARENT_IDENT_BYTES = 40;

uint32_t sectors_of(uint64_t bytes) { return static_cast<uint32_t>((bytes + UDF_BLOCK - 1) / UDF_BLOCK); }

bool is_dot_entry(const file_node& e) {
    return e.name.size() <= 2 && e.is_dir() && (e.name == "." || e.name == "..");
}

// Listed in its directory: visible in Joliet and not a dot entry.
bool listed(const file_node& e) { return !(e.flags & HIDE_JOLIET) && !is_dot_entry(e); }

// Gets a file entry of its own: neither a directory nor the placeholder of
// a relocated one.
bool has_own_file_entry(const file_node& e) { return !(e.flags & RELOCATED_STUB) && !e.is_dir(); }

// The directories of the UDF tree, depth-first from the root: a directory
// hidden from Joliet is left out with its subtree, the relocation directory
// is left out but the directories in it are visited.
template <class Fn>
void walk_udf_directories(run_context& ctx, Fn&& fn) {
    dir_node* reloc = ctx.tree.relocation_dir;
    walk_directories(ctx.tree.image_root, [&](dir_node& d) {
        if (&d == reloc) return true;
        if (d.flags & DIR_HIDE_JOLIET) return false;
        fn(d);
        return true;
    });
}

// The name UDF gives an entry: its host name, or with -mac-name the name of
// its Apple information (kept in `scratch`).
const std::string& udf_source_name(const run_context& ctx, const file_node& e, std::string& scratch) {
    if (ctx.opts.mac_name && e.hfs_entry() && e.apple_file_kind() != 0) {
        const apple_data_source* apple = ctx.state<rockridge_state>().apple.get();
        scratch.clear();
        if (apple && apple->mac_name(e, scratch) && !scratch.empty()) return scratch;
    }
    return e.name;
}

// The parent of a UDF directory: where a relocated directory was before the
// move, else its parent (the root is its own parent).
dir_node* udf_parent(const run_context& ctx, dir_node& d) {
    dir_node* reloc = ctx.tree.relocation_dir;
    if (reloc && d.parent == reloc && d.self && d.self->stub_entry() && d.self->stub_entry()->owner_dir)
        return d.self->stub_entry()->owner_dir;
    return d.parent ? d.parent : &d;
}

// The entry that a listed entry names: for a placeholder, the relocated
// directory's entry (nullptr when there is none).
const file_node* udf_target(const run_context& ctx, const file_node& e) {
    if (!(e.flags & RELOCATED_STUB)) return &e;
    const auto& relocated = ctx.state<joliet_state>().relocated_of_stub;
    auto it = relocated.find(&e);
    if (it == relocated.end()) return nullptr;
    return it->second;
}

uint32_t relative(const run_context& ctx, uint32_t sector) {
    return sector - ctx.state<udf_state>().partition_start;
}

// Whole sectors of identifier descriptors, written as they fill.
class ident_stream {
public:
    ident_stream(run_context& ctx, output_sink& sink) : ctx_(ctx), sink_(sink) {}
    uint8_t* reserve() { return buf_.data() + fill_; }
    void commit(uint32_t n) {
        fill_ += n;
        total_ += n;
        if (fill_ >= UDF_BLOCK) {
            write_image_sectors(ctx_, sink_, buf_.data(), 1);
            std::memmove(buf_.data(), buf_.data() + UDF_BLOCK, fill_ - UDF_BLOCK);
            fill_ -= UDF_BLOCK;
            std::memset(buf_.data() + fill_, 0, buf_.size() - fill_);
        }
    }
    void finish() {
        if (fill_ > 0) {
            write_image_sectors(ctx_, sink_, buf_.data(), 1);
            std::memset(buf_.data(), 0, buf_.size());
            fill_ = 0;
        }
    }
    uint32_t total() const { return total_; }

private:
    run_context& ctx_;
    output_sink& sink_;
    std::array<uint8_t, 2 * UDF_BLOCK> buf_{};
    uint32_t fill_ = 0;
    uint32_t total_ = 0;
};

uint32_t entry_uid(const run_context& ctx) { return ctx.opts.uid_given ? ctx.opts.uid_value : 0xFFFFFFFF; }
uint32_t entry_gid(const run_context& ctx) { return ctx.opts.gid_given ? ctx.opts.gid_value : 0xFFFFFFFF; }

// Longest length of data a file entry can describe.
constexpr uint64_t UDF_MAX_FILE = uint64_t(UDF_MAX_SHORT_ADS) * UDF_MAX_EXTENT;

// The byte conversion of the run's input character set.
const udf_char_map& char_map(const run_context& ctx) {
    const udf_state& u = ctx.state<udf_state>();
    if (!u.char_map) u.char_map = make_udf_char_map(ctx.state<charset_state>().input);
    return *u.char_map;
}

// UTF-8 names (input or HFS input table): UDF takes the characters of the
// Joliet name, so that both name an entry alike, unique names included.
bool utf8_names(const run_context& ctx) {
    const charset_state& cs = ctx.state<charset_state>();
    return is_utf8(cs.input) || is_utf8(cs.hfs_input);
}

// Whether the Joliet name an entry was given holds the characters UDF names
// it with: always but for a Macintosh name under an 8-bit input table, which
// UDF converts with the input table and Joliet with the HFS one.
bool names_from_joliet(const run_context& ctx) { return utf8_names(ctx) || !ctx.opts.mac_name; }

std::size_t compress_name(const run_context& ctx, const file_node& entry, uint8_t (&out)[512]) {
    if (!entry.joliet_name().empty() && names_from_joliet(ctx)) return osta_compress_units(out, sizeof out, entry.joliet_name());
    const std::size_t limit = static_cast<std::size_t>(joliet_name_limit(ctx));
    if (utf8_names(ctx)) return osta_compress_units(out, sizeof out, joliet_name_units(ctx, entry, limit));
    std::string scratch;
    return osta_compress(out, sizeof out, udf_source_name(ctx, entry, scratch), limit, char_map(ctx));
}

}  // namespace

std::size_t udf_identifier(const run_context& ctx, const file_node& entry, uint8_t (&out)[512]) {
    std::size_t len = compress_name(ctx, entry, out);
    if (len <= UDF_MAX_IDENTIFIER) return len;
    if (out[0] == 8) return UDF_MAX_IDENTIFIER;   // the first 254 characters
    // Sixteen bits per character keep 127 of them; when at least that many
    // leading characters are below 256, eight bits keep more.
    std::size_t chars = (len - 1) / 2;
    std::size_t narrow = 0;
    while (narrow < chars && out[1 + 2 * narrow] == 0) ++narrow;
    if (narrow >= (UDF_MAX_IDENTIFIER - 1) / 2) {
        std::size_t n = narrow < UDF_MAX_IDENTIFIER - 1 ? narrow : UDF_MAX_IDENTIFIER - 1;
        out[0] = 8;
        for (std::size_t i = 0; i < n; ++i) out[1 + i] = out[2 + 2 * i];
        return n + 1;
    }
    // 127 units; the first half of a surrogate pair would be cut from its
    // second half.
    const uint16_t last = static_cast<uint16_t>(out[UDF_MAX_IDENTIFIER - 2] << 8 | out[UDF_MAX_IDENTIFIER - 1]);
    if (last >= 0xD800 && last <= 0xDBFF) return UDF_MAX_IDENTIFIER - 2;
    return UDF_MAX_IDENTIFIER;
}

bool udf_name_is_cut(const run_context& ctx, const file_node& entry) {
    std::string scratch;
    const std::string& name = udf_source_name(ctx, entry, scratch);
    // Names of at most 127 characters always fit.
    if (name.size() < (UDF_MAX_IDENTIFIER + 1) / 2) return false;
    uint8_t out[512];
    return compress_name(ctx, entry, out) > UDF_MAX_IDENTIFIER;
}

int check_udf_names(run_context& ctx) {
    // Within the Joliet limit of 64 or 103 characters every name fits.
    if (joliet_name_limit(ctx) < static_cast<int>((UDF_MAX_IDENTIFIER + 1) / 2)) return 0;
    int clashes = 0;
    walk_udf_directories(ctx, [&](dir_node& d) {
        bool cut = false;
        for (const file_node* e = d.joliet_entries; e; e = e->joliet_next) {
            if (!listed(*e) || !udf_name_is_cut(ctx, *e)) continue;
            uint8_t id[512];
            std::size_t n = udf_identifier(ctx, *e, id);
            std::size_t chars = id[0] == 8 ? n - 1 : (n - 1) / 2;
            if (ctx.opts.verbose >= 1)
                message("Warning: the UDF name of %s is cut to its first %d characters.\n",
                        e->whole_name().empty() ? e->name.c_str() : e->whole_name().c_str(), static_cast<int>(chars));
            cut = true;
        }
        if (!cut) return;
        std::unordered_map<std::string, const file_node*> seen;
        for (const file_node* e = d.joliet_entries; e; e = e->joliet_next) {
            if (!listed(*e)) continue;
            uint8_t id[512];
            std::size_t n = udf_identifier(ctx, *e, id);
            auto [it, fresh] = seen.emplace(std::string(reinterpret_cast<const char*>(id), n), e);
            if (!fresh) {
                message("Error: %s and %s have the same UDF name\n", it->second->whole_name().c_str(),
                        e->whole_name().c_str());
                ++clashes;
            }
        }
    });
    return clashes;
}

namespace {

// The length of an entry's UDF identifier.  A Joliet name of fewer than 127
// characters is never cut: one byte per character when all are below 256,
// else two.
std::size_t identifier_length(const run_context& ctx, bool from_joliet, const file_node& e) {
    const std::u16string_view units = e.joliet_name();
    if (from_joliet && !units.empty() && units.size() < (UDF_MAX_IDENTIFIER + 1) / 2) {
        char16_t all = 0;
        for (char16_t u : units) all |= u;
        return 1 + (all > 0xff ? 2 : 1) * units.size();
    }
    uint8_t id[512];
    return udf_identifier(ctx, e, id);
}

// How far ahead of the entry at hand the passes over a run of entries ask
// for the entries they are about to read (and for their names, half as far
// ahead, once the entries are there): the entries of a directory lie in
// the order they were found, which is not the Joliet order.
constexpr std::size_t AHEAD = 8;

// Inlined where they are used: a call of a function that does nothing but
// prefetch would count as one without effect and be dropped.
[[gnu::always_inline]] inline void prefetch_entry(const file_node* e) {
    __builtin_prefetch(&e->isorec);
    __builtin_prefetch(&e->name);
    __builtin_prefetch(&e->flags);
    __builtin_prefetch(&e->real_size);
}

[[gnu::always_inline]] inline void prefetch_ahead(const std::vector<file_node*>& entries, std::size_t k,
                                                std::size_t end, bool names) {
    if (k + 2 * AHEAD < end) prefetch_entry(entries[k + 2 * AHEAD]);
    if (names && k + AHEAD < end) __builtin_prefetch(entries[k + AHEAD]->joliet_units);
}

// The listed ones of a directory's entries in Joliet order are added to
// `entries`; returns the directory's identifier bytes and links (its own
// identifier, the parent entries of its subdirectories and of the relocated
// directories whose placeholders it holds), and counts the listed entries
// that get file entries of their own.
udf_directory_facts add_listed(const run_context& ctx, const dir_node& dir, file_node* const* in_order,
                               std::size_t count, std::vector<file_node*>& entries) {
    udf_directory_facts facts;
    facts.bytes = PARENT_IDENT_BYTES;
    facts.links = 1;
    facts.first = static_cast<uint32_t>(entries.size());
    const bool from_joliet = names_from_joliet(ctx);
    for (std::size_t k = 0; k < count; ++k) {
        if (k + 2 * AHEAD < count) prefetch_entry(in_order[k + 2 * AHEAD]);
        if (k + AHEAD < count) __builtin_prefetch(in_order[k + AHEAD]->joliet_units);
        file_node* e = in_order[k];
        if (!listed(*e)) continue;
        entries.push_back(e);
        facts.bytes += udf_ident_length(identifier_length(ctx, from_joliet, *e));
        if (e->flags & RELOCATED_STUB) {
            ++facts.links;
        } else if (!e->is_dir()) {
            ++facts.files;
            if (e->real_size > UDF_MAX_FILE && !facts.too_large) facts.too_large = e;
        }
    }
    facts.listed = static_cast<uint32_t>(entries.size() - facts.first);
    for (const dir_node* c = dir.first_child; c; c = c->next)
        if (!(c->flags & DIR_HIDE_JOLIET)) ++facts.links;
    return facts;
}

// The Joliet list of a directory, when it was not noted as it was made.
udf_directory_facts add_listed_now(const run_context& ctx, const dir_node& dir, std::vector<file_node*>& entries) {
    std::vector<file_node*> in_order;
    for (file_node* e = dir.joliet_entries; e; e = e->joliet_next) in_order.push_back(e);
    return add_listed(ctx, dir, in_order.data(), in_order.size(), entries);
}

failure too_large_for_udf(const file_node& e) {
    return plain_failure(1, "File %s is too large for a UDF file entry (%llu bytes, at most %llu).\n",
                         e.whole_name().c_str(), static_cast<unsigned long long>(e.real_size),
                         static_cast<unsigned long long>(UDF_MAX_FILE));
}

}  // namespace

void note_udf_directory(run_context& ctx, dir_node& dir, const std::vector<file_node*>& in_order) {
    // The relocation directory is not listed in UDF.
    if (&dir == ctx.tree.relocation_dir) return;
    udf_state& u = ctx.state<udf_state>();
    // One pointer for each entry of the tree at most, so the vector does not
    // grow.
    if (u.entries.empty()) u.entries.reserve(ctx.tree.file_arena.size());
    u.entries.resize(u.noted_entries);
    u.noted[&dir] = add_listed(ctx, dir, in_order.data(), in_order.size(), u.entries);
    u.noted_entries = u.entries.size();
}

result<> allocate_udf_directories(run_context& ctx) {
    udf_state& u = ctx.state<udf_state>();
    const auto& with_hidden = ctx.state<joliet_state>().with_hidden_entries;
    u.directory_count = 0;
    u.file_count = 0;
    u.directories.clear();
    u.entries.resize(u.noted_entries);
    // The entries that get file entries, the listed ones in Joliet order,
    // then the hidden ones of the directory, are counted here: the "UDF file
    // entries" size step places them after the directories in that order.
    result<> placed;
    walk_udf_directories(ctx, [&](dir_node& d) {
        if (!placed) return;
        auto noted = u.noted.find(&d);
        udf_directory_facts facts = noted != u.noted.end() ? noted->second : add_listed_now(ctx, d, u.entries);
        if (facts.too_large) {
            placed = too_large_for_udf(*facts.too_large);
            return;
        }
        u.file_count += facts.files;
        facts.first_hidden = static_cast<uint32_t>(u.entries.size());
        if (with_hidden.count(&d)) {
            for (file_node* e = d.entries; e; e = e->next) {
                if ((e->flags & HIDE_JOLIET) && has_own_file_entry(*e)) {
                    if (e->real_size > UDF_MAX_FILE) {
                        placed = too_large_for_udf(*e);
                        return;
                    }
                    ++u.file_count;
                    u.entries.push_back(e);
                    ++facts.hidden;
                }
            }
        }
        u.directories.push_back(facts);
        d.self->udf_entry_sector = static_cast<int32_t>(ctx.next_free_sector);
        placed = advance_next_free_sector(ctx, 1 + uint64_t(sectors_of(facts.bytes)));
        ++u.directory_count;
    });
    return placed;
}

result<> allocate_udf_file_entries(run_context& ctx) {
    udf_state& u = ctx.state<udf_state>();
    u.first_file_entry = ctx.next_free_sector;
    TALVANE_TRY(advance_next_free_sector(ctx, u.file_count));
    u.last_file_entry = ctx.next_free_sector - 1;
    return {};
}

result<> write_udf_directories(run_context& ctx, output_sink& sink) {
    udf_state& u = ctx.state<udf_state>();
    dir_node* root = ctx.tree.image_root;
    std::size_t index = 0;
    // The number of the next file entry.
    uint32_t file_number = 0;
    const std::vector<file_node*>& entries = u.entries;
    std::array<uint8_t, UDF_BLOCK> entry{};
    ident_stream idents(ctx, sink);
    result<> status;
    walk_udf_directories(ctx, [&](dir_node& d) {
        if (!status) return;
        const uint32_t sector = static_cast<uint32_t>(d.self->udf_entry_sector);
        if (index >= u.directories.size() || ctx.write_extent != sector) {
            status = error_failure(-1, "Implementation botch: UDF directory %s should start at %u but starts at %u.\n",
                                   d.whole_name.c_str(), sector, ctx.write_extent);
            return;
        }
        const udf_directory_facts facts = u.directories[index];
        const uint32_t bytes = facts.bytes;
        const uint32_t links = facts.links;
        ++index;
        if (std::size_t(facts.first) + facts.listed > entries.size() ||
            std::size_t(facts.first_hidden) + facts.hidden > entries.size()) {
            status = error_failure(-1, "Implementation botch: UDF directory %s has more entries than were counted.\n",
                                   d.whole_name.c_str());
            return;
        }
        const uint32_t p = relative(ctx, ctx.write_extent);

        udf_file_entry_fields f;
        f.tag_location = p;
        f.data_location = p + 1;
        f.length = bytes;
        f.iso_date = d.self->isorec.date;
        f.directory = true;
        f.link_count = static_cast<uint16_t>(links > 0xFFFF ? 0xFFFF : links);
        f.unique_id = &d == root ? 0 : sector;
        f.uid = entry_uid(ctx);
        f.gid = entry_gid(ctx);
        entry.fill(0);
        make_udf_file_entry(entry.data(), f);
        write_image_sectors(ctx, sink, entry.data(), 1);

        const dir_node* parent = udf_parent(ctx, d);
        const uint32_t parent_sector = static_cast<uint32_t>(parent->self->udf_entry_sector);
        uint32_t written = 0;
        written += make_udf_file_ident(idents.reserve(), p + 1, nullptr, 0, true, true, relative(ctx, parent_sector),
                                       parent == root ? 0 : parent_sector);
        idents.commit(PARENT_IDENT_BYTES);

        uint8_t id[512];
        const std::size_t end = std::size_t(facts.first) + facts.listed;
        for (std::size_t k = facts.first; k < end; ++k) {
            prefetch_ahead(entries, k, end, true);
            const file_node& e = *entries[k];
            const file_node* found = udf_target(ctx, e);
            if (found == nullptr) {
                status = plain_failure(1, "Unable to locate relocated directory\n");
                return;
            }
            const file_node& target = *found;
            // A directory's entry sector is placed; files are numbered in
            // the order of their file entries.
            uint32_t target_sector = 0;
            if ((target.is_dir() && target.udf_entry_sector <= 0) || (!target.is_dir() && !has_own_file_entry(e))) {
                status = error_failure(-1, "Implementation botch: %s has no UDF file entry.\n",
                                       target.whole_name().c_str());
                return;
            }
            if (target.is_dir())
                target_sector = static_cast<uint32_t>(target.udf_entry_sector);
            else
                target_sector = u.first_file_entry + file_number++;
            std::size_t n = udf_identifier(ctx, e, id);
            uint32_t len = make_udf_file_ident(idents.reserve(), p + 1 + written / UDF_BLOCK, id, n, target.is_dir(),
                                               false, relative(ctx, target_sector), target_sector);
            idents.commit(len);
            written += len;
        }
        file_number += facts.hidden;
        idents.finish();
        if (written != bytes)
            status = error_failure(-1, "Implementation botch: UDF directory %s has %u identifier bytes, expected %u.\n",
                                   d.whole_name.c_str(), written, bytes);
    });
    TALVANE_TRY(std::move(status));
    if (file_number != u.file_count)
        return error_failure(-1, "Implementation botch: the UDF directories list %u file entries, %u were counted.\n",
                             file_number, u.file_count);
    return {};
}

result<> write_udf_file_entries(run_context& ctx, output_sink& sink) {
    udf_state& u = ctx.state<udf_state>();
    // File entries go out in batches of 1 MiB, which the sink hands to the
    // output without copying them.
    constexpr uint32_t BATCH = 512;
    std::vector<uint8_t> batch(std::size_t(BATCH) * UDF_BLOCK, 0);
    std::vector<uint32_t> lengths(BATCH, 0);
    uint32_t filled = 0;
    udf_file_entry_fields f;
    f.uid = entry_uid(ctx);
    f.gid = entry_gid(ctx);
    f.directory = false;
    f.link_count = 1;
    const udf_file_entry_maker maker(f);
    if (ctx.write_extent != u.first_file_entry)
        return error_failure(-1, "Implementation botch: UDF file entries should start at %u but start at %u.\n",
                             u.first_file_entry, ctx.write_extent);
    // The listed entries of each directory and then its hidden ones with
    // file entries: those with file entries of their own are in the order
    // the size step counted them.
    const std::vector<file_node*>& entries = u.entries;
    uint32_t written = 0;
    auto write_entries = [&](std::size_t first, std::size_t count) -> result<> {
        if (first + count > entries.size())
            return error_failure(-1, "Implementation botch: UDF file entries of entries that were not counted.\n");
        const std::size_t end = first + count;
        for (std::size_t k = first; k < end; ++k) {
            if (k + 2 * AHEAD < end) prefetch_entry(entries[k + 2 * AHEAD]);
            file_node& e = *entries[k];
            if (!has_own_file_entry(e)) continue;
            const uint32_t sector = ctx.write_extent + filled;
            e.udf_entry_sector = static_cast<int32_t>(sector);
            const uint32_t extent = get_32_le(e.isorec.extent);
            const uint64_t length = e.data_length();
            if (length > 0 && extent < u.partition_start)
                return error_failure(-1, "The data of %s lies before the UDF partition.\n", e.whole_name().c_str());
            f.tag_location = relative(ctx, sector);
            f.data_location = length > 0 ? relative(ctx, extent) : 0;
            f.length = length;
            f.iso_date = e.isorec.date;
            f.unique_id = sector;
            lengths[filled] = maker.make(batch.data() + std::size_t(filled) * UDF_BLOCK, f);
            ++written;
            if (++filled == BATCH) {
                write_image_sectors(ctx, sink, batch.data(), filled);
                // Only the descriptors were written into the zeroed sectors.
                for (uint32_t j = 0; j < filled; ++j)
                    std::memset(batch.data() + std::size_t(j) * UDF_BLOCK, 0, lengths[j]);
                filled = 0;
            }
        }
        return {};
    };
    for (const udf_directory_facts& facts : u.directories) {
        TALVANE_TRY(write_entries(facts.first, facts.listed));
        TALVANE_TRY(write_entries(facts.first_hidden, facts.hidden));
    }
    if (filled) write_image_sectors(ctx, sink, batch.data(), filled);
    if (written != u.file_count)
        return error_failure(-1, "Implementation botch: %u UDF file entries written, %u were counted.\n", written,
                             u.file_count);
    // The entries are not needed any more.
    std::vector<file_node*>().swap(u.entries);
    u.noted.clear();
    u.noted_entries = 0;
    return {};
}

}  // namespace talvane
