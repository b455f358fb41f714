#include "writer/file_extents.h"

#include <algorithm>
#include <unordered_map>

#include "core/messages.h"
#include "core/passes.h"
#include "core/run_context.h"
#include "writer/directories.h"
#include "core/encoding.h"
#include "tree/caches.h"
#include "writer/file_copy.h"
#include "writer/writer_state.h"

namespace talvane {

namespace {

constexpr uint32_t SECTOR = 2048;

uint32_t sectors_for(uint64_t bytes) { return static_cast<uint32_t>((bytes + SECTOR - 1) / SECTOR); }
uint32_t round_sector(uint32_t bytes) { return sectors_for(bytes) * SECTOR; }

void set_record_extent(file_node& e, uint32_t extent) { set_32_both(e.isorec.extent, extent); }
void set_record_size(file_node& e, uint32_t size) { set_32_both(e.isorec.size, size); }

// Finds the child directory of d whose self entry is e; indexes the child
// list once when the directory has many children.
class child_finder {
public:
    explicit child_finder(dir_node& d) : dir_(d) {}
    dir_node* find(const file_node* e) {
        if (!indexed_) {
            std::size_t n = 0;
            for (dir_node* c = dir_.first_child; c != nullptr && n <= 16; c = c->next) ++n;
            if (n > 16) {
                for (dir_node* c = dir_.first_child; c != nullptr; c = c->next) index_.try_emplace(c->self, c);
                use_index_ = true;
            }
            indexed_ = true;
        }
        if (use_index_) {
            auto it = index_.find(e);
            return it == index_.end() ? nullptr : it->second;
        }
        for (dir_node* c = dir_.first_child; c != nullptr; c = c->next)
            if (c->self == e) return c;
        return nullptr;
    }

private:
    dir_node& dir_;
    bool indexed_ = false;
    bool use_index_ = false;
    std::unordered_map<const file_node*, dir_node*> index_;
};

// sector += the sectors of `bytes` and `pad`, within the sectors an image
// can have.
result<> advance_sectors(uint32_t& sector, uint64_t bytes, uint32_t pad) {
    const uint64_t end = uint64_t(sector) + (bytes + SECTOR - 1) / SECTOR + pad;
    if (end > LAST_IMAGE_SECTOR) return image_too_large();
    sector = static_cast<uint32_t>(end);
    return {};
}

result<> assign_entry(run_context& ctx, dir_node& d, file_node& e, child_finder& children,
                  const video_title_layout* video) {
    writer_state& w = ctx.state<writer_state>();
    if (get_32_le(e.isorec.extent) != 0) return {};   // placed earlier (boot catalog, previous session)

    // Only file data is shared between entries of one host object. A
    // directory (and its "." and "..") always points at its own directory
    // node: a host directory met twice (grafted twice, bind mounts) is laid
    // out twice, and sharing one copy would leave the records disagreeing with
    // the path tables and the second copy's ".." pointing at the first one's
    // parent.
    if (const inode_record* s = e.is_dir() ? nullptr : inode_cache_find(ctx, e.device, e.inode)) {
        if (ctx.opts.verbose > 2) message("Cache hit for '%s%s%s'\n", d.whole_name.c_str(), "/", e.name.c_str());
        set_record_extent(e, s->start_sector);
        set_record_size(e, s->size);
        if (ctx.opts.sorting && !e.is_dir()) {
            s->entry->sort_weight = std::max(s->entry->sort_weight, e.sort_weight);
            e.sort_weight = RELINK_WEIGHT;
        }
        return {};
    }
    if (e.name == ".") {
        set_record_extent(e, d.extent);
        e.start_sector = d.extent;
        e.size = round_sector(d.size);
        set_record_size(e, e.size);
        TALVANE_TRY(inode_cache_add(ctx, e));
        return {};
    }
    if (e.name == "..") {
        dir_node* parent = d.parent ? d.parent : &d;
        if (&d == ctx.tree.image_root) ctx.directory_bytes_total += d.size;
        set_record_extent(e, parent->extent);
        e.start_sector = parent->extent;
        e.size = round_sector(parent->size);
        set_record_size(e, e.size);
        TALVANE_TRY(inode_cache_add(ctx, e));
        return {};
    }
    if (e.is_dir()) {
        dir_node* child = children.find(&e);
        if (child == nullptr) fatal_error(-1, "Fatal goof - could not find dir entry for '%s'\n", e.name.c_str());
        set_record_extent(e, child->extent);
        e.start_sector = child->extent;
        e.size = round_sector(child->size);
        set_record_size(e, e.size);
        ctx.directory_bytes_total += e.size;
        TALVANE_TRY(inode_cache_add(ctx, e));
        return {};
    }
    // A file of 4 GiB and more has only the low 32 bits of its size in the
    // records; its sectors are counted from its true size, so that all of its
    // data is in the image and the next file starts after it.
    const uint64_t length = e.data_length();
    if (length == 0) {
        set_record_extent(e, ctx.next_free_sector);
        return {};
    }
    pending_file p;
    p.entry = &e;
    p.pad_sectors = 0;
    if (video) {
        int32_t pad = video->file_pad(e.name);
        if (pad < 0) {
            error_message(-1, "Implementation botch. Video pad for file %s is %d\n", e.name.c_str(), pad);
            fatal_error(-1, "Either the *.IFO file is bad or you found a talvane bug.\n");
        }
        p.pad_sectors = static_cast<uint32_t>(pad);
        if (ctx.opts.verbose > 0 && pad != 0) message("The pad was %d for file %s\n", pad, e.name.c_str());
    }
    p.data_offset = e.hfs_fork_offset();
    p.generated = e.inode == GENERATED_INODE;
    p.size = length;
    p.extent = ctx.next_free_sector;
    set_record_extent(e, ctx.next_free_sector);
    e.start_sector = ctx.next_free_sector;
    TALVANE_TRY(inode_cache_add(ctx, e));
    TALVANE_TRY(advance_next_free_sector(ctx, (length + SECTOR - 1) / SECTOR));
    if (ctx.opts.dvd_video) TALVANE_TRY(advance_next_free_sector(ctx, p.pad_sectors));
    if (ctx.opts.verbose > 2 && !ctx.opts.sorting) {
        if (p.generated)
            message("%8d %8u %s%s%s\n", static_cast<int>(p.extent), ctx.next_free_sector - 1, d.whole_name.c_str(), "/",
                    e.name.c_str());
        else
            message("%8d %8u %s\n", static_cast<int>(p.extent), ctx.next_free_sector - 1, e.whole_name().c_str());
    }
    w.pending_files.push_back(std::move(p));
    return {};
}

// Every file of a DVD-Video title layout must start where the IFO tables
// say, counted from VIDEO_TS.IFO; a sort weight, a file the tables do not
// describe or a shared copy of the data that moves one ends the run.
void check_video_placement(run_context& ctx) {
    for (const auto& [dir, layout] : ctx.state<writer_state>().video_layouts) {
        const file_node* ifo = nullptr;
        for (const file_node* e = dir->entries; e != nullptr && !ifo; e = e->next)
            if (e->name == "VIDEO_TS.IFO" && !e->is_dir()) ifo = e;
        if (!ifo) continue;
        const int64_t base = get_32_le(ifo->isorec.extent);
        for (const file_node* e = dir->entries; e != nullptr; e = e->next) {
            int64_t want = 0;
            if (e->is_dir() || e->data_length() == 0 || !layout->file_offset(e->name, want)) continue;
            const int64_t got = int64_t(get_32_le(e->isorec.extent)) - base;
            if (got != want)
                fatal_error(-1,
                            "Cannot place DVD-Video file %s where the IFO tables say: it starts %lld sectors "
                            "after VIDEO_TS.IFO instead of %lld.\n",
                            e->name.c_str(), static_cast<long long>(got), static_cast<long long>(want));
        }
    }
}

class files_fragment final : public output_fragment {
public:
    const char* name() const override { return "The File(s)"; }
    result<> generate_step(run_context& ctx) override {
        ctx.state<writer_state>().first_file_sector = ctx.next_free_sector;
        inode_cache_flush(ctx);
        result<bool> found = assign_file_extents(ctx, ctx.tree.image_root, false);
        if (!found) return std::move(found).error();
        if (ctx.opts.dvd_video && !*found)
            fatal_error(-1,
                        "Unable to make a DVD-Video image.\nPossible reasons:\n"
                        "  - VIDEO_TS subdirectory was not found on specified location\n"
                        "  - VIDEO_TS has invalid contents\n");
        if (ctx.opts.sorting) TALVANE_TRY(reorder_by_weight(ctx));
        // HFS hybrid (the HFS volume over pending_files) and the PReP/CHRP
        // partition label.
        if (const auto& after = ctx.state<writer_state>().after_file_layout) TALVANE_TRY(after(ctx));
        if (ctx.opts.dvd_video) check_video_placement(ctx);
        return {};
    }
    result<> write_step(run_context& ctx, output_sink& sink) override {
        write_pending_files(ctx, sink);
        return {};
    }
};

}  // namespace

result<bool> assign_file_extents(run_context& ctx, dir_node* first, bool nested) {
    bool found = false;
    // The title layout of a VIDEO_TS directory stays in use for the rest of
    // this sibling list.  The directory is the image's top-level one named
    // VIDEO_TS (the one whose files get the DVD sort weights), whatever host
    // directory or files it was made from.
    const video_title_layout* video = nullptr;
    for (dir_node* d = first; d != nullptr; d = d->next) {
        if (ctx.opts.dvd_video && d->parent == ctx.tree.image_root && d->parent != nullptr &&
            d->leaf_name == "VIDEO_TS") {
            writer_state& w = ctx.state<writer_state>();
            std::unique_ptr<video_title_layout> opened = w.open_video_layout ? w.open_video_layout(ctx, *d) : nullptr;
            if (opened) {
                video = opened.get();
                w.video_layouts.emplace_back(d, std::move(opened));
                found = true;
            } else {
                error_message(-1, "Unable to parse DVD-Video structures.\n");
            }
        }
        child_finder children(*d);
        d->entry_index.prefetch_entries();
        for (file_node* e = d->entries; e != nullptr; e = e->next)
            TALVANE_TRY(assign_entry(ctx, *d, *e, children, video));
        if (d->first_child != nullptr) {
            result<bool> inner = assign_file_extents(ctx, d->first_child, true);
            if (!inner) return std::move(inner).error();
            if (*inner) found = true;
        }
    }
    if (ctx.opts.dvd_video && !found && !nested) error_message(-1, "Could not find correct 'VIDEO_TS' directory.\n");
    return found;
}

result<> reorder_by_weight(run_context& ctx) {
    writer_state& w = ctx.state<writer_state>();
    inode_cache_flush(ctx);
    std::vector<pending_file>& files = w.pending_files;
    if (files.empty()) return {};
    uint32_t sector = files.front().extent;
    std::stable_sort(files.begin(), files.end(), [](const pending_file& a, const pending_file& b) {
        if (a.entry->sort_weight != b.entry->sort_weight) return a.entry->sort_weight > b.entry->sort_weight;
        return a.extent < b.extent;
    });
    for (pending_file& p : files) {
        p.extent = sector;
        p.entry->start_sector = sector;
        set_record_extent(*p.entry, sector);
        TALVANE_TRY(advance_sectors(sector, p.size, ctx.opts.dvd_video ? p.pad_sectors : 0));
        TALVANE_TRY(inode_cache_add(ctx, *p.entry));
    }
    walk_directories(ctx.tree.image_root, [&](dir_node& d) {
        for (file_node* e = d.entries; e != nullptr; e = e->next) {
            if (e->sort_weight == RELINK_WEIGHT) {
                if (const inode_record* s = inode_cache_find(ctx, e->device, e->inode)) {
                    e->start_sector = s->start_sector;
                    set_record_extent(*e, s->start_sector);
                }
            }
            if (ctx.opts.verbose > 2 && e->data_length() != 0) {
                uint32_t last = e->start_sector + sectors_for(e->data_length()) - 1;
                message("%8u %8u ", e->start_sector, last);
                if (e->inode == GENERATED_INODE)
                    message("%s%s%s\n", d.whole_name.c_str(), "/", e->name.c_str());
                else
                    message("%s\n", e->whole_name().c_str());
            }
        }
        return true;
    });
    return {};
}

std::unique_ptr<output_fragment> make_files_fragment() { return std::make_unique<files_fragment>(); }

}  // namespace talvane
