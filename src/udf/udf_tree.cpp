#include "udf/udf_tree.h"

#include <array>
#include <cstring>
#include <string>
#include <unordered_map>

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

// The entries of a directory that get a file entry: the listed ones in
// Joliet order, then (when `hidden` is set) those hidden from Joliet in list
// order.  Returns whether there were hidden ones.
template <class Fn>
bool for_each_file_entry(dir_node& d, bool hidden, Fn&& fn) {
    for (file_node* e = d.joliet_entries; e; e = e->joliet_next)
        if (!(e->flags & HIDE_JOLIET) && has_own_file_entry(*e)) fn(*e);
    bool found = false;
    if (hidden) {
        for (file_node* e = d.entries; e; e = e->next) {
            if ((e->flags & HIDE_JOLIET) && has_own_file_entry(*e)) {
                fn(*e);
                found = true;
            }
        }
    }
    return found;
}

// The name UDF gives an entry: its host name, or with -mac-name the name of
// its Apple information (kept in `scratch`).
const std::string& udf_source_name(const run_context& ctx, const file_node& e, std::string& scratch) {
    if (ctx.opts.mac_name && e.hfs_entry && e.apple_file_kind != 0) {
        const auto& hook = ctx.state<rockridge_state>().apple_mac_name;
        scratch.clear();
        if (hook && hook(e, scratch) && !scratch.empty()) return scratch;
    }
    return e.name;
}

// The parent of a UDF directory: where a relocated directory was before the
// move, else its parent (the root is its own parent).
dir_node* udf_parent(const run_context& ctx, dir_node& d) {
    dir_node* reloc = ctx.tree.relocation_dir;
    if (reloc && d.parent == reloc && d.self && d.self->stub_entry && d.self->stub_entry->owner_dir)
        return d.self->stub_entry->owner_dir;
    return d.parent ? d.parent : &d;
}

// The entry that a listed entry names: for a placeholder, the relocated
// directory's entry.
const file_node& udf_target(const run_context& ctx, const file_node& e) {
    if (!(e.flags & RELOCATED_STUB)) return e;
    const auto& relocated = ctx.state<joliet_state>().relocated_of_stub;
    auto it = relocated.find(&e);
    if (it == relocated.end()) fatal_plain(1, "Unable to locate relocated directory\n");
    return *it->second;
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

std::size_t compress_name(const run_context& ctx, const file_node& entry, uint8_t (&out)[512]) {
    const std::size_t limit = static_cast<std::size_t>(ctx.opts.joliet_name_limit);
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
    if (ctx.opts.joliet_name_limit < static_cast<int>((UDF_MAX_IDENTIFIER + 1) / 2)) return 0;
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

// One pass over a directory's listed entries: its identifier bytes and its
// links (its own identifier, the parent entries of its subdirectories and
// of the relocated directories whose placeholders it holds); every listed
// entry that gets a file entry of its own is handed to on_file.
template <class Fn>
udf_directory_facts directory_pass(const run_context& ctx, const dir_node& dir, Fn&& on_file) {
    udf_directory_facts facts;
    facts.bytes = PARENT_IDENT_BYTES;
    facts.links = 1;
    uint8_t id[512];
    for (file_node* e = dir.joliet_entries; e; e = e->joliet_next) {
        if (!listed(*e)) continue;
        facts.bytes += udf_ident_length(udf_identifier(ctx, *e, id));
        if (e->flags & RELOCATED_STUB)
            ++facts.links;
        else if (!e->is_dir())
            on_file(*e);
    }
    for (const dir_node* c = dir.first_child; c; c = c->next)
        if (!(c->flags & DIR_HIDE_JOLIET)) ++facts.links;
    return facts;
}

}  // namespace

udf_directory_facts udf_dir_facts(const run_context& ctx, const dir_node& dir) {
    return directory_pass(ctx, dir, [](file_node&) {});
}

uint32_t udf_dir_bytes(const run_context& ctx, const dir_node& dir) { return udf_dir_facts(ctx, dir).bytes; }

void allocate_udf_directories(run_context& ctx) {
    udf_state& u = ctx.state<udf_state>();
    const auto& with_hidden = ctx.state<joliet_state>().with_hidden_entries;
    u.directory_count = 0;
    u.file_count = 0;
    u.directories.clear();
    // The same pass numbers the entries that get file entries (listed ones
    // in Joliet order, then the hidden ones of the directory): until the
    // "UDF file entries" size step places them after the directories, their
    // udf_entry_sector holds that number.
    auto number = [&](file_node& e) {
        if (e.real_size > UDF_MAX_FILE)
            fatal_plain(1, "File %s is too large for a UDF file entry (%llu bytes, at most %llu).\n",
                        e.whole_name().c_str(), static_cast<unsigned long long>(e.real_size),
                        static_cast<unsigned long long>(UDF_MAX_FILE));
        e.udf_entry_sector = static_cast<int32_t>(u.file_count++);
    };
    walk_udf_directories(ctx, [&](dir_node& d) {
        udf_directory_facts facts = directory_pass(ctx, d, number);
        if (with_hidden.count(&d)) {
            for (file_node* e = d.entries; e; e = e->next) {
                if ((e->flags & HIDE_JOLIET) && has_own_file_entry(*e)) {
                    number(*e);
                    facts.hidden_file_entries = true;
                }
            }
        }
        u.directories.push_back(facts);
        d.self->udf_entry_sector = static_cast<int32_t>(ctx.next_free_sector);
        advance_next_free_sector(ctx, 1 + uint64_t(sectors_of(facts.bytes)));
        ++u.directory_count;
    });
}

void allocate_udf_file_entries(run_context& ctx) {
    udf_state& u = ctx.state<udf_state>();
    u.first_file_entry = ctx.next_free_sector;
    advance_next_free_sector(ctx, u.file_count);
    u.last_file_entry = ctx.next_free_sector - 1;
}

void write_udf_directories(run_context& ctx, output_sink& sink) {
    udf_state& u = ctx.state<udf_state>();
    dir_node* root = ctx.tree.image_root;
    std::size_t index = 0;
    std::array<uint8_t, UDF_BLOCK> entry{};
    ident_stream idents(ctx, sink);
    walk_udf_directories(ctx, [&](dir_node& d) {
        const uint32_t sector = static_cast<uint32_t>(d.self->udf_entry_sector);
        if (index >= u.directories.size() || ctx.write_extent != sector)
            fatal_error(-1, "Implementation botch: UDF directory %s should start at %u but starts at %u.\n",
                        d.whole_name.c_str(), sector, ctx.write_extent);
        const uint32_t bytes = u.directories[index].bytes;
        const uint32_t links = u.directories[index].links;
        ++index;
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
        for (const file_node* e = d.joliet_entries; e; e = e->joliet_next) {
            if (!listed(*e)) continue;
            const file_node& target = udf_target(ctx, *e);
            // A directory's entry sector is placed; a file's is still its number.
            uint32_t target_sector = 0;
            if (target.is_dir()) {
                if (target.udf_entry_sector <= 0)
                    fatal_error(-1, "Implementation botch: %s has no UDF file entry.\n", target.whole_name().c_str());
                target_sector = static_cast<uint32_t>(target.udf_entry_sector);
            } else {
                target_sector = u.first_file_entry + static_cast<uint32_t>(target.udf_entry_sector);
            }
            std::size_t n = udf_identifier(ctx, *e, id);
            uint32_t len = make_udf_file_ident(idents.reserve(), p + 1 + written / UDF_BLOCK, id, n, target.is_dir(),
                                               false, relative(ctx, target_sector), target_sector);
            idents.commit(len);
            written += len;
        }
        idents.finish();
        if (written != bytes)
            fatal_error(-1, "Implementation botch: UDF directory %s has %u identifier bytes, expected %u.\n",
                        d.whole_name.c_str(), written, bytes);
    });
}

void write_udf_file_entries(run_context& ctx, output_sink& sink) {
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
    std::size_t index = 0;
    walk_udf_directories(ctx, [&](dir_node& d) {
        const bool hidden = index < u.directories.size() && u.directories[index].hidden_file_entries;
        ++index;
        for_each_file_entry(d, hidden, [&](file_node& e) {
            const uint32_t sector = ctx.write_extent + filled;
            if (u.first_file_entry + static_cast<uint32_t>(e.udf_entry_sector) != sector)
                fatal_error(-1, "Implementation botch: UDF file entry of %s should be at %u but is at %u.\n",
                            e.whole_name().c_str(), u.first_file_entry + static_cast<uint32_t>(e.udf_entry_sector),
                            sector);
            e.udf_entry_sector = static_cast<int32_t>(sector);
            const uint32_t extent = get_32_le(e.isorec.extent);
            const uint64_t length = e.data_length();
            if (length > 0 && extent < u.partition_start)
                fatal_error(-1, "The data of %s lies before the UDF partition.\n", e.whole_name().c_str());
            f.tag_location = relative(ctx, sector);
            f.data_location = length > 0 ? relative(ctx, extent) : 0;
            f.length = length;
            f.iso_date = e.isorec.date;
            f.directory = false;
            f.link_count = 1;
            f.unique_id = sector;
            lengths[filled] = make_udf_file_entry(batch.data() + std::size_t(filled) * UDF_BLOCK, f);
            if (++filled == BATCH) {
                write_image_sectors(ctx, sink, batch.data(), filled);
                // Only the descriptors were written into the zeroed sectors.
                for (uint32_t k = 0; k < filled; ++k) std::memset(batch.data() + std::size_t(k) * UDF_BLOCK, 0, lengths[k]);
                filled = 0;
            }
        });
    });
    if (filled) write_image_sectors(ctx, sink, batch.data(), filled);
}

}  // namespace talvane
