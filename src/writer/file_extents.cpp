#include "writer/file_extents.h"

#include <algorithm>
#include <functional>
#include <utility>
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
// Directory sizes are recorded in whole sectors: 3000 bytes become 4096.
uint32_t round_sector(uint32_t bytes) { return sectors_for(bytes) * SECTOR; }

void set_record_extent(file_node& e, uint32_t extent) { set_32_both(e.isorec.extent, extent); }
void set_record_size(file_node& e, uint32_t size) { set_32_both(e.isorec.size, size); }

// Finds the child directory of d whose self entry is e; indexes the child
// list once when the directory has many children.
class child_finder {
public:
    explicit child_finder(dir_node& d) : dir_(d) {}
    // The first call decides between a linear scan (up to 16 children) and a hash index, so the
    // child list must not change while the finder is in use. Returns nullptr when no child has e
    // as its self entry.
    dir_node* find(const file_node* e) {
        if (!indexed_) {
            std::size_t n = 0;
            for (dir_node* c = dir_.first_child; c != nullptr && n <= 16; c = c->next) ++n;
            if (n > 16) {
                // try_emplace keeps the first child for a repeated key, the same one the linear
                // scan would return.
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

// The files collected so far, by host file, so that an entry met again
// shares the data of the first one (next_free_sector counts the directory
// order's sectors, where an empty file points).
class plan_collector {
public:
    explicit plan_collector(run_context& ctx) : ctx_(ctx), w_(ctx.state<writer_state>()) {}
    result<> add(dir_node& d, file_node& e, child_finder& children, const video_title_layout* video);

private:
    using host_file = std::pair<uint64_t, uint64_t>;   // device, inode
    struct host_hash {
        std::size_t operator()(const host_file& h) const {
            return std::hash<uint64_t>()(h.first * 0x9E3779B97F4A7C15ull ^ h.second);
        }
    };
    bool shareable(const file_node& e) const {
        return ctx_.opts.cache_inodes && inode_cacheable(e.device, e.inode);
    }
    // The planned file of the entry's host file, or null.
    pending_file* planned(const file_node& e) {
        if (!shareable(e)) return nullptr;
        auto it = by_host_.find({e.device, e.inode});
        return it == by_host_.end() ? nullptr : &w_.pending_files[it->second];
    }

    run_context& ctx_;
    writer_state& w_;
    std::unordered_map<host_file, std::size_t, host_hash> by_host_;
};

result<> plan_collector::add(dir_node& d, file_node& e, child_finder& children, const video_title_layout* video) {
    if (get_32_le(e.isorec.extent) != 0) return {};   // placed earlier (boot catalog, previous session)

    // Only file data is shared between entries of one host object. A
    // directory (and its "." and "..") always points at its own directory
    // node: a host directory met twice (grafted twice, bind mounts) is laid
    // out twice, and sharing one copy would leave the records disagreeing with
    // the path tables and the second copy's ".." pointing at the first one's
    // parent.
    if (!e.is_dir()) {
        if (pending_file* p = planned(e)) {
            if (ctx_.opts.verbose > 2)
                message("Cache hit for '%s%s%s'\n", d.whole_name.c_str(), "/", e.name.c_str());
            set_record_size(e, p->entry->size);
            if (ctx_.opts.sorting) {
                p->entry->sort_weight = std::max(p->entry->sort_weight, e.sort_weight);
                e.sort_weight = RELINK_WEIGHT;
                e.start_sector = UNPLACED_SECTOR;
            }
            w_.shared.push_back({&e, static_cast<std::size_t>(p - w_.pending_files.data())});
            return {};
        }
        if (const inode_record* s = inode_cache_find(ctx_, e.device, e.inode)) {   // a directory's record
            if (ctx_.opts.verbose > 2)
                message("Cache hit for '%s%s%s'\n", d.whole_name.c_str(), "/", e.name.c_str());
            set_record_extent(e, s->start_sector);
            set_record_size(e, s->size);
            if (ctx_.opts.sorting) {
                s->entry->sort_weight = std::max(s->entry->sort_weight, e.sort_weight);
                e.sort_weight = RELINK_WEIGHT;
            }
            return {};
        }
    }
    if (e.name == ".") {
        set_record_extent(e, d.extent);
        e.start_sector = d.extent;
        e.size = round_sector(d.size);
        set_record_size(e, e.size);
        TALVANE_TRY(inode_cache_add(ctx_, e));
        return {};
    }
    if (e.name == "..") {
        dir_node* parent = d.parent ? d.parent : &d;
        if (&d == ctx_.tree.image_root) ctx_.directory_bytes_total += d.size;
        set_record_extent(e, parent->extent);
        e.start_sector = parent->extent;
        e.size = round_sector(parent->size);
        set_record_size(e, e.size);
        TALVANE_TRY(inode_cache_add(ctx_, e));
        return {};
    }
    if (e.is_dir()) {
        dir_node* child = children.find(&e);
        if (child == nullptr) return error_failure(-1, "Fatal goof - could not find dir entry for '%s'\n", e.name.c_str());
        set_record_extent(e, child->extent);
        e.start_sector = child->extent;
        e.size = round_sector(child->size);
        set_record_size(e, e.size);
        ctx_.directory_bytes_total += e.size;
        TALVANE_TRY(inode_cache_add(ctx_, e));
        return {};
    }
    // A file of 4 GiB and more has only the low 32 bits of its size in the
    // records; its sectors are counted from its true size, so that all of its
    // data is in the image and the next file starts after it.
    const uint64_t length = e.data_length();
    if (length == 0) {
        set_record_extent(e, ctx_.next_free_sector);
        return {};
    }
    pending_file p;
    p.entry = &e;
    if (video) {
        int32_t pad = video->file_pad(e.name);
        if (pad < 0) {
            error_message(-1, "Implementation botch. Video pad for file %s is %d\n", e.name.c_str(), pad);
            return error_failure(-1, "Either the *.IFO file is bad or you found a talvane bug.\n");
        }
        p.video_pad = static_cast<uint32_t>(pad);
        if (ctx_.opts.verbose > 0 && pad != 0) message("The pad was %d for file %s\n", pad, e.name.c_str());
    }
    p.data_offset = e.hfs_fork_offset();
    p.generated = e.inode == GENERATED_INODE;
    p.size = length;
    e.start_sector = UNPLACED_SECTOR;
    // The directory order's sector: where the file goes unless the policy
    // or the sort weights move it.
    const uint32_t at = ctx_.next_free_sector;
    TALVANE_TRY(advance_next_free_sector(ctx_, (length + SECTOR - 1) / SECTOR));
    if (ctx_.opts.dvd_video) TALVANE_TRY(advance_next_free_sector(ctx_, p.video_pad));
    if (ctx_.opts.verbose > 2 && !ctx_.opts.sorting) {
        if (p.generated)
            message("%8d %8u %s%s%s\n", static_cast<int>(at), ctx_.next_free_sector - 1, d.whole_name.c_str(), "/",
                    e.name.c_str());
        else
            message("%8d %8u %s\n", static_cast<int>(at), ctx_.next_free_sector - 1, e.whole_name().c_str());
    }
    if (shareable(e)) by_host_.emplace(host_file{e.device, e.inode}, w_.pending_files.size());
    w_.pending_files.push_back(std::move(p));
    return {};
}

result<bool> collect_files(run_context& ctx, plan_collector& plan, dir_node* first, bool nested) {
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
            std::unique_ptr<video_title_layout> opened = w.video_source ? w.video_source->open(ctx, *d) : nullptr;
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
        for (file_node* e = d->entries; e != nullptr; e = e->next) TALVANE_TRY(plan.add(*d, *e, children, video));
        if (d->first_child != nullptr) {
            result<bool> inner = collect_files(ctx, plan, d->first_child, true);
            if (!inner) return std::move(inner).error();
            if (*inner) found = true;
        }
    }
    if (ctx.opts.dvd_video && !found && !nested) error_message(-1, "Could not find correct 'VIDEO_TS' directory.\n");
    return found;
}

// The writer's policies: the files one after the other from the first
// free sector, with or without the DVD-Video pads.
class writer_policy final : public placement_policy {
public:
    explicit writer_policy(bool video) : video_(video) {}
    uint32_t first_sector(uint32_t first_free) const override { return first_free; }
    uint32_t pad_sectors(const pending_file& file) const override { return video_ ? file.video_pad : 0; }

private:
    bool video_;
};

const writer_policy PLAIN_POLICY(false);
const writer_policy VIDEO_POLICY(true);

// The sector of each planned file under the policy; a failure when the
// image would grow too large.
result<std::vector<uint32_t>> planned_sectors(const run_context& ctx, const placement_policy& policy,
                                              uint32_t& end) {
    const writer_state& w = ctx.state<writer_state>();
    std::vector<uint32_t> at;
    at.reserve(w.pending_files.size());
    uint64_t sector = policy.first_sector(w.first_file_sector);
    for (const pending_file& p : w.pending_files) {
        if (sector > LAST_IMAGE_SECTOR) return image_too_large();
        at.push_back(static_cast<uint32_t>(sector));
        sector += sectors_for(p.size) + uint64_t(policy.pad_sectors(p));
    }
    if (sector > LAST_IMAGE_SECTOR) return image_too_large();
    end = static_cast<uint32_t>(sector);
    return at;
}

// Every file with data, where the writer's policy places it (verbose
// listing of a sorted layout).
result<> list_sorted_layout(run_context& ctx) {
    const writer_state& w = ctx.state<writer_state>();
    uint32_t end = 0;
    result<std::vector<uint32_t>> at = planned_sectors(ctx, writer_placement(ctx), end);
    if (!at) return std::move(at).error();
    std::unordered_map<const file_node*, uint32_t> sector_of;
    for (std::size_t i = 0; i < w.pending_files.size(); ++i)
        if (w.pending_files[i].entry) sector_of.emplace(w.pending_files[i].entry, (*at)[i]);
    for (const shared_data& s : w.shared) sector_of.emplace(s.entry, (*at)[s.file]);
    walk_directories(ctx.tree.image_root, [&](dir_node& d) {
        for (file_node* e = d.entries; e != nullptr; e = e->next) {
            if (e->data_length() == 0) continue;
            auto found = sector_of.find(e);
            const uint32_t first = found == sector_of.end() ? e->start_sector : found->second;
            const uint32_t last = first + sectors_for(e->data_length()) - 1;
            message("%8u %8u ", first, last);
            if (e->inode == GENERATED_INODE)
                message("%s%s%s\n", d.whole_name.c_str(), "/", e->name.c_str());
            else
                message("%s\n", e->whole_name().c_str());
        }
        return true;
    });
    return {};
}

// Every file of a DVD-Video title layout must start where the IFO tables
// say, counted from VIDEO_TS.IFO; a sort weight, a file the tables do not
// describe or a shared copy of the data that moves one ends the run.
result<> check_video_placement(run_context& ctx) {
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
                return error_failure(-1,
                                     "Cannot place DVD-Video file %s where the IFO tables say: it starts %lld sectors "
                                     "after VIDEO_TS.IFO instead of %lld.\n",
                                     e->name.c_str(), static_cast<long long>(got), static_cast<long long>(want));
        }
    }
    return {};
}

// Collects and orders the plan; with the verbose listing of a sorted one.
result<> collect_and_order(run_context& ctx) {
    writer_state& w = ctx.state<writer_state>();
    w.first_file_sector = ctx.next_free_sector;
    inode_cache_flush(ctx);
    plan_collector plan(ctx);
    result<bool> found = collect_files(ctx, plan, ctx.tree.image_root, false);
    if (!found) return std::move(found).error();
    if (ctx.opts.dvd_video && !*found)
        return error_failure(-1,
                             "Unable to make a DVD-Video image.\nPossible reasons:\n"
                             "  - VIDEO_TS subdirectory was not found on specified location\n"
                             "  - VIDEO_TS has invalid contents\n");
    inode_cache_flush(ctx);
    if (ctx.opts.sorting) {
        order_by_weight(ctx);
        if (ctx.opts.verbose > 2 && !w.pending_files.empty()) TALVANE_TRY(list_sorted_layout(ctx));
    }
    return {};
}

class files_fragment final : public output_fragment {
public:
    const char* name() const override { return "The File(s)"; }
    result<> generate_step(run_context& ctx) override {
        TALVANE_TRY(collect_and_order(ctx));
        // The HFS hybrid (its own placement, then the HFS volume over the
        // finished plan) and the PReP/CHRP partition label.
        if (file_layout_feature* feature = ctx.state<writer_state>().layout_feature.get())
            TALVANE_TRY(feature->lay_out(ctx, writer_placement(ctx)));
        else
            TALVANE_TRY(place_planned_files(ctx, writer_placement(ctx)));
        if (ctx.opts.dvd_video) TALVANE_TRY(check_video_placement(ctx));
        return {};
    }
    result<> write_step(run_context& ctx, output_sink& sink) override {
        write_pending_files(ctx, sink);
        return {};
    }
};

}  // namespace

result<bool> assign_file_extents(run_context& ctx, dir_node* first, bool nested) {
    plan_collector plan(ctx);
    return collect_files(ctx, plan, first, nested);
}

void order_by_weight(run_context& ctx) {
    writer_state& w = ctx.state<writer_state>();
    std::vector<pending_file>& files = w.pending_files;
    std::vector<std::size_t> order(files.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return files[a].entry->sort_weight > files[b].entry->sort_weight;
    });
    std::vector<std::size_t> moved_to(files.size());
    std::vector<pending_file> sorted;
    sorted.reserve(files.size());
    for (std::size_t k = 0; k < order.size(); ++k) {
        moved_to[order[k]] = k;
        sorted.push_back(std::move(files[order[k]]));
    }
    files.swap(sorted);
    for (shared_data& s : w.shared) s.file = moved_to[s.file];
}

const placement_policy& writer_placement(const run_context& ctx) {
    if (ctx.opts.dvd_video) return VIDEO_POLICY;
    return PLAIN_POLICY;
}

result<> place_planned_files(run_context& ctx, const placement_policy& policy) {
    writer_state& w = ctx.state<writer_state>();
    uint32_t end = 0;
    result<std::vector<uint32_t>> at = planned_sectors(ctx, policy, end);
    if (!at) return std::move(at).error();
    for (std::size_t i = 0; i < w.pending_files.size(); ++i) {
        pending_file& p = w.pending_files[i];
        p.extent = (*at)[i];
        p.pad_sectors = policy.pad_sectors(p);
        if (file_node* e = p.entry) {
            e->start_sector = p.extent;
            set_record_extent(*e, p.extent);
        }
    }
    // An entry that shares a file's data points at it.  Without sorting an
    // HFS file keeps its own start_sector (none): the HFS volume leaves such
    // a second name of the data out.
    for (const shared_data& s : w.shared) {
        const uint32_t sector = w.pending_files[s.file].extent;
        set_record_extent(*s.entry, sector);
        if (ctx.opts.sorting || !s.entry->hfs_entry()) s.entry->start_sector = sector;
    }
    return set_next_free_sector(ctx, end);
}

result<> lay_out_files(run_context& ctx) {
    TALVANE_TRY(collect_and_order(ctx));
    return place_planned_files(ctx, writer_placement(ctx));
}

std::unique_ptr<output_fragment> make_files_fragment() { return std::make_unique<files_fragment>(); }

}  // namespace talvane
