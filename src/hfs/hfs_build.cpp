#include "hfs/hfs_build.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "charset/charset.h"
#include "charset/charset_state.h"
#include "core/encoding.h"
#include "core/fragment.h"
#include "core/messages.h"
#include "core/output_sink.h"
#include "core/passes.h"
#include "core/run_context.h"
#include "hfs/apple_formats.h"
#include "hfs/apple_label.h"
#include "hfs/hfs_layout.h"
#include "hfs/hfs_state.h"
#include "writer/directories.h"
#include "writer/file_copy.h"
#include "writer/file_extents.h"
#include "writer/writer_state.h"

namespace talvane {

namespace {

constexpr int32_t SECTOR = 2048;
constexpr int32_t MIN_VOLUME_BLOCKS = 1600;
constexpr int32_t LABEL_MAP_BLOCKS = 16;
constexpr uint32_t SYSTEM_AREA_SECTORS = 16;
constexpr int32_t MAX_HEADER_BLOCKS = 64;   // what fits in the system area
constexpr const char* ICON_FILE = "Icon\r";

int64_t round_up(int64_t value, int64_t unit) { return (value + unit - 1) / unit * unit; }

// The HFS step's reading of -hfs-parms.
struct hfs_parameters {
    int32_t catalog_factor = 2;
    int32_t max_extents_clump = 4194304;
    int retries = 4;
};

hfs_parameters read_parameters(const std::string& given) {
    std::string text = given;
    for (char& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    hfs_parameters p;
    auto clamp = [](long v) { return static_cast<int32_t>(std::min<long>(v, INT32_MAX)); };
    if (long v = hfs_parameter(text, "CTC")) p.catalog_factor = clamp(v);
    if (long v = hfs_parameter(text, "MAX_XTCSIZE")) p.max_extents_clump = clamp(v);
    if (long v = hfs_parameter(text, "CTC_LOOP")) p.retries = clamp(v);
    return p;
}

// Names already tried in one folder: for a name that clashed, the last step
// of hfs_clash_name taken, so that the next item of that name starts after
// it (names are only ever added, so every earlier step is still taken).
using clash_steps = std::unordered_map<std::string, uint64_t>;

// What the HFS volume shows of the image tree: which entries of a
// directory are HFS files, and which stand for HFS folders (the child
// directory, found through the relocation of deep directories).
class hfs_tree_view {
public:
    explicit hfs_tree_view(run_context& ctx) : ctx_(ctx) {
        walk_directories(ctx.tree.image_root, [&](dir_node& d) {
            if (d.self) dirs_by_self_.emplace(d.self, &d);
            for (const file_node* e = d.entries; e; e = e->next)
                if ((e->flags & MULTI_EXTENT) && e->hfs_entry() && !e->is_dir() && ctx.opts.verbose >= 1)
                    message("Warning: leaving %s out of the HFS volume: an HFS fork ends at 2 GiB.\n",
                            e->whole_name().c_str());
            return true;
        });
        if (dir_node* moved = ctx.tree.relocation_dir)
            for (file_node* e = moved->entries; e; e = e->next)
                if (e->stub_entry()) relocated_by_stub_.try_emplace(e->stub_entry(), e);
    }

    bool is_file(const file_node& e) const {
        // The placeholder of a relocated directory is a folder too.
        if (e.is_dir() || (e.flags & RELOCATED_STUB) || (e.isorec.flags[0] & ISO_FLAG_ASSOCIATED) || !e.hfs_entry())
            return false;
        // A file of 4 GiB and more (multi-extent in ISO 9660) has no HFS form.
        if (e.flags & MULTI_EXTENT) return false;
        return !from_previous_session(e);
    }

    // The directory entry `e` of `d` stands for, and its directory node
    // (null when it is none: not a directory, a dot entry, hidden from
    // HFS).  -1 with the error text set when the tree has no such node.
    int folder(run_context& ctx, const dir_node& d, file_node* e, file_node*& entry, dir_node*& child) const {
        hfs_control& c = ctx.state<hfs_state>().control;
        entry = e;
        child = nullptr;
        const dir_node* holder = &d;
        if (e->flags & RELOCATED_STUB) {
            auto moved = relocated_by_stub_.find(e);
            if (moved == relocated_by_stub_.end()) {
                set_hfs_error_text(c, "can't locate relocated directory %s", e->whole_name().c_str());
                return -1;
            }
            entry = moved->second;
            holder = ctx.tree.relocation_dir;
        }
        if (!entry->is_dir() || entry->name == "." || entry->name == "..") return 0;
        auto found = dirs_by_self_.find(entry);
        if (found == dirs_by_self_.end() || found->second->parent != holder) {
            set_hfs_error_text(c, "can't find directory location %s", entry->whole_name().c_str());
            return -1;
        }
        if (found->second->hfs_entry) child = found->second;   // else hidden from HFS, with its subtree
        return 0;
    }

private:
    // Files kept from an earlier session have their data before this session.
    bool from_previous_session(const file_node& e) const {
        const uint32_t first = ctx_.session_first_extent;
        if (e.hfs_entry()->data_size != 0 && e.start_sector < first) return true;
        const file_node* fork = e.resource_fork_entry();
        return fork && e.hfs_entry()->resource_size != 0 && fork->start_sector < first;
    }

    run_context& ctx_;
    std::unordered_map<const file_node*, dir_node*> dirs_by_self_;
    std::unordered_map<const file_node*, file_node*> relocated_by_stub_;
};

class volume_builder {
public:
    volume_builder(run_context& ctx, hfs_volume& vol, const hfs_tree_view& view)
        : ctx_(ctx), c_(ctx.state<hfs_state>().control), vol_(vol), view_(view), bless_(ctx.opts.hfs_bless) {}

    int copy_tree(dir_node& d);

private:
    int create(char* name, const std::string& whole_name, bool folder, const hfs_entry_info* file,
               clash_steps& steps);
    int copy_file(file_node& e, clash_steps& steps);
    int mark_folder(dir_node& d, uint32_t here);

    run_context& ctx_;
    hfs_control& c_;
    hfs_volume& vol_;
    const hfs_tree_view& view_;
    std::string bless_;
};

int volume_builder::create(char* name, const std::string& whole_name, bool folder, const hfs_entry_info* file,
                           clash_steps& steps) {
    const std::string start = name;
    auto known = steps.find(start);
    uint64_t k = known == steps.end() ? 0 : known->second + 1;
    for (;; ++k) {
        const std::string candidate = hfs_clash_name(start, k);
        const int rc = folder ? catalog_make_folder(vol_, candidate)
                              : catalog_create_file(vol_, candidate, file->type, file->creator);
        if (rc == 0) {
            if (k == 0) return 0;
            steps[start] = k;
            std::memcpy(name, candidate.data(), candidate.size());
            name[candidate.size()] = '\0';
            if (ctx_.opts.verbose > 0) message("Using HFS name: %s for %s\n", name, whole_name.c_str());
            return 0;
        }
        if (c_.error.kind != EEXIST || candidate.size() > HFS_NAME_MAX) {
            set_hfs_error_text(c_, folder ? "can't HFS create folder %s" : "can't HFS create file %s",
                               whole_name.c_str());
            return -1;
        }
    }
}

int volume_builder::copy_file(file_node& e, clash_steps& steps) {
    hfs_entry_info& info = *e.hfs_entry();
    const std::string whole_name = e.whole_name();
    const char* whole = whole_name.c_str();
    if (create(info.name, whole_name, false, &info, steps) != 0) return -1;
    hfs_file* f = fork_open(vol_, info.name);
    if (!f) {
        set_hfs_error_text(c_, "can't HFS open %s", whole);
        return -1;
    }
    if (info.data_size != 0 && fork_account(*f, info.data_size) != 0) return -1;
    if (info.resource_size != 0 && (fork_select(*f, 1) != 0 || fork_account(*f, info.resource_size) != 0)) return -1;
    if (e.flags & ISO_HIDDEN_BIT) info.finder_flags |= FINDER_INVISIBLE;
    if (file_set_attrs(*f, info) != 0) {
        set_hfs_error_text(c_, "can't HFS set attributes %s", whole);
        return -1;
    }
    const int64_t first = ctx_.session_first_extent;
    const int64_t data = info.data_size != 0 ? (e.start_sector - first) * 4 : 0;
    const file_node* fork = e.resource_fork_entry();
    const int64_t resource = fork && info.resource_size != 0 ? (fork->start_sector - first) * 4 : 0;
    if (fork_close(*f, data, resource) != 0) {
        set_hfs_error_text(c_, "can't HFS close file %s", whole);
        return -1;
    }
    return 0;
}

// The folder's own Finder flags: a custom icon ("Icon\r", made invisible)
// and the ISO 9660 hidden bit.
int volume_builder::mark_folder(dir_node& d, uint32_t here) {
    uint16_t flags = 0;
    hfs_entry_info icon;
    if (catalog_stat_of(vol_, here, ICON_FILE, icon) == 0 && !(icon.flags & HFS_ENTRY_DIRECTORY)) {
        icon.finder_flags |= FINDER_INVISIBLE;
        if (catalog_set_attrs_of(vol_, here, ICON_FILE, icon) != 0) return -1;
        flags |= FINDER_HAS_CUSTOM_ICON;
    }
    if (d.self && (d.self->flags & ISO_HIDDEN_BIT)) flags |= FINDER_INVISIBLE;
    if (d.hfs_entry) {
        d.hfs_entry->finder_flags |= flags;
        return catalog_set_attrs(vol_, ":", *d.hfs_entry);
    }
    hfs_entry_info own;
    if (catalog_stat(vol_, ":", own) != 0) return -1;
    own.finder_flags |= flags;
    return catalog_set_attrs(vol_, ":", own);
}

int volume_builder::copy_tree(dir_node& d) {
    const uint32_t here = folder_current(vol_);
    if (ctx_.opts.verbose > 1) message("HFS scanning %s\n", d.whole_name.c_str());
    clash_steps steps;
    for (file_node* e = d.entries; e != nullptr; e = e->next)
        if (view_.is_file(*e) && copy_file(*e, steps) != 0) return -1;
    if (mark_folder(d, here) != 0) return -1;
    for (file_node* e = d.entries; e != nullptr; e = e->next) {
        file_node* entry = nullptr;
        dir_node* child = nullptr;
        if (view_.folder(ctx_, d, e, entry, child) != 0) return -1;
        if (!child) continue;
        hfs_entry_info& info = *child->hfs_entry;
        const std::string whole_name = entry->whole_name();
        if (create(info.name, whole_name, true, nullptr, steps) != 0) return -1;
        if (!bless_.empty() && bless_ == whole_name) {
            hfs_entry_info made;
            if (catalog_stat_of(vol_, here, info.name, made) != 0 || volume_set_blessed(vol_, made.cnid) != 0)
                return -1;
            if (ctx_.opts.verbose > 0) message("Blessing %s (%s)\n", info.name, entry->whole_name().c_str());
            bless_.clear();
        }
        if (folder_enter(vol_, info.name) != 0 || copy_tree(*child) != 0 || folder_set_current(vol_, here) != 0)
            return -1;
    }
    return 0;
}

// The fewest catalog nodes the volume can take, whatever the order its
// records are made in: every record of the tree (with the names as they
// are before clashes lengthen some) packed into leaves as densely as
// their sizes allow, the index levels above them and the header node.  A
// catalog of fewer nodes is certain to overflow.
class catalog_floor {
public:
    catalog_floor(run_context& ctx, const hfs_tree_view& view, const std::string& volume_name) : view_(view) {
        add(volume_name.size(), FOLDER_RECORD);   // the root and its thread
        add(0, THREAD_RECORD);
        walk(ctx, *ctx.tree.image_root);
    }
    // Catalog nodes needed at least.
    int64_t nodes() const {
        // A leaf holds no k + 1 records that are each larger than its room
        // divided by k + 1; nor more bytes than its room.
        int64_t leaves = (bytes_ + LEAF_ROOM - 1) / LEAF_ROOM;
        for (int64_t k = 1; k < LEAF_ROOM; ++k) {
            int64_t larger = 0;
            for (std::size_t size = 0; size < sizes_.size(); ++size)
                if (int64_t(size) * (k + 1) > LEAF_ROOM) larger += sizes_[size];
            leaves = std::max(leaves, (larger + k - 1) / k);
            if (larger == records_) break;   // larger k only weakens the bound
        }
        int64_t total = 1 + leaves;
        for (int64_t level = leaves; level > 1; total += level) level = (level + INDEX_PER_NODE - 1) / INDEX_PER_NODE;
        return total;
    }

private:
    static constexpr int64_t LEAF_ROOM = 512 - 14 - 2;   // records and their offsets in a leaf
    static constexpr int64_t INDEX_PER_NODE = 11;        // 42-byte index records
    static constexpr std::size_t FOLDER_RECORD = 70, FILE_RECORD = 102, THREAD_RECORD = 46;

    void add(std::size_t name_length, std::size_t data) {
        const std::size_t size = ((8 + name_length) & ~std::size_t{1}) + data + 2;
        if (sizes_.size() <= size) sizes_.resize(size + 1, 0);
        ++sizes_[size];
        bytes_ += static_cast<int64_t>(size);
        ++records_;
    }
    void walk(run_context& ctx, const dir_node& d) {
        for (file_node* e = d.entries; e != nullptr; e = e->next)
            if (view_.is_file(*e)) add(std::strlen(e->hfs_entry()->name), FILE_RECORD);
        for (file_node* e = d.entries; e != nullptr; e = e->next) {
            file_node* entry = nullptr;
            dir_node* child = nullptr;
            if (view_.folder(ctx, d, e, entry, child) != 0 || !child) continue;
            add(std::strlen(child->hfs_entry->name), FOLDER_RECORD);
            add(0, THREAD_RECORD);
            walk(ctx, *child);
        }
    }

    const hfs_tree_view& view_;
    std::vector<int64_t> sizes_;
    int64_t bytes_ = 0;
    int64_t records_ = 0;
};

// The Finder's desktop database: "Desktop DB" holds an empty B*-tree in
// the clump after the catalog, "Desktop DF" is empty; both invisible.
int make_desktop_files(run_context& ctx, hfs_volume& vol, int64_t end_block) {
    hfs_control& c = ctx.state<hfs_state>().control;
    const std::size_t clump = static_cast<std::size_t>(c.clump_blocks) * HFS_BLOCK;
    uint8_t* node = c.tail_buffer.data() + static_cast<std::size_t>(c.tail_blocks) * HFS_BLOCK;
    std::memset(node, 0, clump);

    hfs_entry_info a;
    std::memcpy(a.type, "BTFL", 4);
    std::memcpy(a.creator, "DMGR", 4);
    a.finder_flags = FINDER_INVISIBLE;
    a.created = a.modified = ctx.clock.now;
    if (catalog_create_file(vol, "Desktop DB", a.type, a.creator) != 0) {
        if (c.error.code == HFS_CATALOG_OVERFLOW || catalog_set_attrs(vol, "Desktop DB", a) != 0) return -1;
    } else {
        node[8] = 1;   // header node, height 0
        set_16_be(node + 10, 3);
        set_16_be(node + 32, 512);
        set_16_be(node + 34, 37);
        set_32_be(node + 36, static_cast<uint32_t>(c.clump_blocks));
        set_32_be(node + 40, static_cast<uint32_t>(c.clump_blocks - 1));
        set_32_be(node + 46, static_cast<uint32_t>(clump));
        node[50] = 0x00;
        node[51] = 0xFF;
        node[120] = 0x02;
        node[121] = 0x0A;
        node[122] = 0x01;
        node[123] = 0x00;
        node[248] = 0x80;
        set_16_be(node + 504, 504);
        set_16_be(node + 506, 248);
        set_16_be(node + 508, 120);
        set_16_be(node + 510, 14);
        a.data_size = static_cast<uint32_t>(clump);
        hfs_file* f = fork_open(vol, "Desktop DB");
        if (!f || fork_account(*f, clump) != 0 || file_set_attrs(*f, a) != 0 ||
            fork_close(*f, end_block + c.tail_blocks, 0) != 0)
            return -1;
    }
    std::memcpy(a.type, "DTFL", 4);
    a.data_size = 0;
    if (catalog_create_file(vol, "Desktop DF", a.type, a.creator) != 0 && c.error.code == HFS_CATALOG_OVERFLOW)
        return -1;
    return catalog_set_attrs(vol, "Desktop DF", a);
}

// The volume's name: -hfs-volid, else the ISO 9660 volume identifier, its
// first 27 characters.  UTF-8 text is converted as names are, through the
// HFS output table, and no character is cut.
std::string volume_name(const run_context& ctx) {
    const settings& o = ctx.opts;
    const std::string& text = o.hfs_volume_id.empty() ? o.volume_id : o.hfs_volume_id;
    const charset_state& cs = ctx.state<charset_state>();
    if (!is_utf8(cs.input) || !cs.hfs_output) return text.substr(0, 27);
    std::string name = convert_name(text, cs.input, cs.hfs_output);
    std::size_t keep = std::min<std::size_t>(name.size(), 27);
    if (is_utf8(cs.hfs_output))
        while (keep > 0 && keep < name.size() && (static_cast<uint8_t>(name[keep]) & 0xC0) == 0x80) --keep;
    return name.substr(0, keep);
}

// 512-byte blocks of the image before the HFS volume is built, with the
// padding that brings a small image up to the smallest volume.
int64_t image_blocks(const run_context& ctx) {
    const int64_t blocks = static_cast<int64_t>(ctx.next_free_sector - ctx.session_first_extent) * 4;
    return std::max<int64_t>(blocks, MIN_VOLUME_BLOCKS);   // both whole sectors
}

struct volume_geometry {
    int32_t block_size = SECTOR;
    int64_t clump = 0;   // the extents clump in bytes
    int64_t total = 0;   // 512-byte blocks of the session up to the end of the HFS tail
};

// The allocation block size and the tail for the image as laid out with
// it; a larger block size places the files again, which makes the image
// larger, until the size stays.  The volume then ends with the tail.
// false with more pending files than an HFS volume can hold.
bool size_volume(const run_context& ctx, int64_t blocks, uint32_t first_data_sector, int32_t catalog_factor,
                 volume_geometry& g) {
    const hfs_control& c = ctx.state<hfs_state>().control;
    const int64_t ahead = static_cast<int64_t>(first_data_sector - ctx.session_first_extent) * 4;
    g = volume_geometry{};
    while (true) {
        g.clump = round_up(hfs_extents_clump(blocks, c.max_extents_clump), g.block_size);
        g.total = blocks + (5 * static_cast<int64_t>(g.block_size) + (int64_t(catalog_factor) + 1) * g.clump) / 512;
        const int32_t size = hfs_block_size(g.total);
        if (size <= g.block_size) return true;
        g.block_size = size;
        const int64_t files = pending_blocks_for_hfs(ctx, g.block_size);
        if (files < 0) return false;
        blocks = files + round_up(ahead, g.block_size / 512);
    }
}

// One attempt: the allocation block size in bytes, or -1 with the error
// set; a failure when the image would grow too large.
result<int32_t> build_hfs_volume(run_context& ctx, uint32_t first_data_sector, const hfs_tree_view& view,
                                 const placement_policy& writer_policy) {
    hfs_state& h = ctx.state<hfs_state>();
    hfs_control& c = h.control;
    const settings& o = ctx.opts;
    h.volume.reset();   // an earlier attempt's volume; its buffers are formatted again below
    if (o.verbose > 1) message("Creating HFS Volume info\n");
    const std::string name = volume_name(ctx);

    const int64_t blocks = static_cast<int64_t>(ctx.next_free_sector - ctx.session_first_extent) * 4;
    if (blocks < MIN_VOLUME_BLOCKS) {
        result<int64_t> padded = append_padding_file(ctx, MIN_VOLUME_BLOCKS - blocks);
        if (!padded) return std::move(padded).error();
    }
    volume_geometry g;
    if (!size_volume(ctx, image_blocks(ctx), first_data_sector, c.catalog_factor, g)) {
        c.error = hfs_error{std::string(), EFBIG, 0};
        set_hfs_error_text(c, "too many files for HFS volume");
        return -1;
    }
    if (g.total - c.map_blocks > INT32_MAX || g.clump > INT32_MAX) {
        c.error = hfs_error{std::string(), EFBIG, 0};
        set_hfs_error_text(c, "can't HFS format %s", name.c_str());
        return -1;
    }

    c.allocation_block_size = g.block_size;
    c.volume_blocks = static_cast<int32_t>(g.total - c.map_blocks);
    c.extents_clump = static_cast<int32_t>(g.clump);
    if (volume_format(c, 0, name) != 0) {
        set_hfs_error_text(c, "can't HFS format %s", name.c_str());
        return -1;
    }
    // The plan placed for this volume: on its allocation blocks when they
    // are larger than a sector, else as the writer places it.
    if (g.block_size != SECTOR)
        TALVANE_TRY(place_planned_files(
            ctx, hfs_placement(ctx.session_first_extent, g.block_size, c.map_blocks + c.header_blocks)));
    else
        TALVANE_TRY(place_planned_files(ctx, writer_policy));

    h.volume = volume_mount(c);
    if (!h.volume) {
        set_hfs_error_text(c, "can't HFS mount %s", name.c_str());
        return -1;
    }
    hfs_volume& vol = *h.volume;
    if (volume_builder(ctx, vol, view).copy_tree(*ctx.tree.image_root) != 0) return -1;
    const int64_t end = static_cast<int64_t>(ctx.next_free_sector - ctx.session_first_extent) * 4;
    if (!o.no_desktop && make_desktop_files(ctx, vol, end) != 0) return -1;
    if (volume_flush(vol) != 0 || volume_unmount(vol, end, !o.hfs_unlock) != 0) return -1;
    return g.block_size;
}

// True when a catalog of this factor has fewer nodes than the volume's
// records need, however they fill the nodes.
bool catalog_too_small(run_context& ctx, uint32_t first_data_sector, int32_t catalog_factor, int64_t floor) {
    volume_geometry g;
    if (!size_volume(ctx, image_blocks(ctx), first_data_sector, catalog_factor, g)) return false;
    const int64_t nodes = int64_t(catalog_factor) * g.clump / 512;
    // Map nodes for the nodes beyond the header's map record.
    const int64_t maps = nodes > 2048 ? (nodes - 2048 + 3935) / 3936 : 0;
    return floor + maps > nodes;
}

// The report of a failed build: the builder's text (printed here), then
// the engine's (or, when the engine has none, the builder's again) with the
// system's text for its kind, as the failure.
failure report_failure(const hfs_control& c) {
    if (!c.error_text.empty()) message("%s\n", c.error_text.c_str());
    return apple_failure(c.error.text.empty() ? c.error_text.c_str() : c.error.text.c_str(), c.error.kind);
}

}  // namespace

std::string hfs_clash_name(const std::string& start, uint64_t k) {
    const std::size_t pad = start.size() < HFS_NAME_MAX ? HFS_NAME_MAX - start.size() : 0;
    if (k <= pad) return start + std::string(static_cast<std::size_t>(k), '_');
    const std::string base = start + std::string(pad, '_');
    const std::string digits = std::to_string(k - pad);
    const std::size_t at = HFS_NAME_MAX - 1 - digits.size();
    return base.substr(0, at) + "_" + digits;
}

long hfs_parameter(const std::string& text, const char* name) {
    const std::size_t length = std::strlen(name);
    auto part_of_name = [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_'; };
    // The whole name: "CTC" is not the start of "CTC_LOOP".
    for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
        const std::size_t end = at + length;
        if ((at > 0 && part_of_name(text[at - 1])) || (end < text.size() && part_of_name(text[end]))) continue;
        long value = 0;
        for (std::size_t i = end + 1; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i)
            value = std::min<long>(value * 10 + (text[i] - '0'), INT_MAX);
        return value;
    }
    return 0;
}

bool write_autostart(uint8_t* boot_block, const std::string& name) {
    if (name.size() > 11) return false;
    static const uint8_t mark[4] = {0x00, 0x6A, 0x70, 0x68};
    std::memcpy(boot_block + 106, mark, sizeof mark);
    boot_block[110] = static_cast<uint8_t>(name.size());
    std::memcpy(boot_block + 111, name.data(), name.size());
    return true;
}

result<> build_hfs_hybrid(run_context& ctx, const placement_policy& writer_policy) {
    const settings& o = ctx.opts;
    hfs_control& c = prepare_hfs_control(ctx);
    writer_state& w = ctx.state<writer_state>();
    const uint32_t first = w.first_file_sector;
    c.map_blocks = (o.hfs_part || !o.prep_boot.empty() || o.chrp_boot) ? LABEL_MAP_BLOCKS : 0;
    const hfs_parameters p = read_parameters(o.hfs_parms);
    c.catalog_factor = p.catalog_factor;
    c.max_extents_clump = p.max_extents_clump;
    int retries = p.retries;

    // Every attempt starts from the plan as the writer collected it (the
    // padding file of an earlier attempt dropped) and places it for its own
    // volume.  An attempt whose catalog is certain to overflow counts as
    // made, unless it is the last one.
    const uint32_t start = ctx.next_free_sector;
    const std::size_t files = w.pending_files.size();
    const hfs_tree_view view(ctx);
    const int64_t floor = catalog_floor(ctx, view, volume_name(ctx)).nodes();
    int32_t block_size = -1;
    while (true) {
        c.error_text.clear();
        if (retries > 0 && c.catalog_factor <= INT32_MAX / 2 && catalog_too_small(ctx, first, c.catalog_factor, floor)) {
            c.catalog_factor *= 2;
            --retries;
            continue;
        }
        result<int32_t> built = build_hfs_volume(ctx, first, view, writer_policy);
        if (!built) return std::move(built).error();
        block_size = *built;
        if (block_size >= 0) break;
        if (c.error.code != HFS_CATALOG_OVERFLOW) return report_failure(c);
        if (retries <= 0 || c.catalog_factor > INT32_MAX / 2) {
            c.error.code = 0;
            return report_failure(c);
        }
        c.catalog_factor *= 2;
        ctx.next_free_sector = start;
        w.pending_files.resize(files);
        --retries;
    }

    const uint32_t tail = static_cast<uint32_t>((static_cast<int64_t>(c.tail_total) * 512 + SECTOR - 1) / SECTOR);
    TALVANE_TRY(advance_next_free_sector(ctx, tail));
    w.hfs_extra_sectors = tail;
    if (o.hfs_part && make_apple_label(ctx) != 0) return report_failure(c);
    if (o.auto_given && !write_autostart(c.header(), o.auto_file))
        return apple_failure("Autostart filename must less than 12 characters", errno);
    // Zero sectors before the first file, so that it starts on an
    // allocation block.
    const int64_t header = c.header_blocks + c.map_blocks;
    const int64_t ahead = static_cast<int64_t>(first - ctx.session_first_extent);
    const int64_t padded = round_up((header + 4 * ahead) * 512, block_size);
    w.hfs_pad_sectors = static_cast<uint32_t>(padded / SECTOR - (header / 4 + ahead));
    // Without a partition map the volume is the whole device, and readers
    // look for the alternate MDB 1024 bytes before the device's end: the
    // image's end, after the padding or anything else that follows the
    // tail (which holds the same copy 1024 bytes before its own end).
    // Behind a partition map the partition ends with the tail.
    if (c.map_blocks == 0) {
        const uint8_t* mdb = c.header() + 2 * HFS_BLOCK;
        ctx.last_sector_patch.assign(mdb, mdb + HFS_BLOCK);
        ctx.last_sector_patch_at = 2 * HFS_BLOCK;
    }
    return {};
}

void prepare_label_header(run_context& ctx) {
    hfs_control& c = prepare_hfs_control(ctx);
    c.map_blocks = LABEL_MAP_BLOCKS;
    c.header_blocks = 0;
    c.header_buffer.assign(static_cast<std::size_t>(LABEL_MAP_BLOCKS) * HFS_BLOCK, 0);
}

uint8_t* session_block0(run_context& ctx) { return ctx.state<hfs_state>().control.header_buffer.data(); }

namespace {

// The whole system area of the session (no other fragment shares it with
// the HFS header or a PReP/CHRP label), so that its size is known before
// the HFS volume is: the header's blocks, then zeros.
class hfs_header_fragment final : public fixed_size_fragment {
public:
    hfs_header_fragment() : fixed_size_fragment(SYSTEM_AREA_SECTORS) {}
    const char* name() const override { return "HFS volume header"; }
    result<> write_step(run_context& ctx, output_sink& sink) override {
        const hfs_control& c = ctx.state<hfs_state>().control;
        const int32_t blocks = std::min(c.header_blocks + c.map_blocks, MAX_HEADER_BLOCKS);
        const uint32_t sectors = SYSTEM_AREA_SECTORS;
        std::vector<uint8_t> out(static_cast<std::size_t>(sectors) * SECTOR, 0);
        std::memcpy(out.data(), c.header_buffer.data(),
                    std::min(c.header_buffer.size(), static_cast<std::size_t>(blocks) * HFS_BLOCK));
        write_image_sectors(ctx, sink, out.data(), sectors);
        return {};
    }
};

}  // namespace

std::unique_ptr<output_fragment> make_hfs_header_fragment() { return std::make_unique<hfs_header_fragment>(); }

void write_hfs_tail(run_context& ctx, output_sink& sink) {
    if (!ctx.opts.hfs) return;
    hfs_state& h = ctx.state<hfs_state>();
    hfs_control& c = h.control;
    const std::size_t bytes = static_cast<std::size_t>(c.tail_total) * HFS_BLOCK;
    const uint32_t sectors = static_cast<uint32_t>((bytes + SECTOR - 1) / SECTOR);
    c.tail_buffer.resize(static_cast<std::size_t>(sectors) * SECTOR, 0);
    write_image_sectors(ctx, sink, c.tail_buffer.data(), sectors);
    std::vector<uint8_t>().swap(c.tail_buffer);
    if (h.boot.present) copy_file_data(ctx, h.boot.path, h.boot.size, sink, h.boot.offset);
}

}  // namespace talvane
