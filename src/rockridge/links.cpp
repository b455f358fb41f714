/*
 * Edits finished Rock Ridge areas in place: one walk finds a SUSP entry by signature, and small
 * setters overwrite its numbers without changing any length. Link counts are set outright from the
 * tree, whereas the relocation pass adds one to what the root's entries already hold, so
 * set_link_counts has to run before patch_relocation_links or the added link is overwritten.
 */
#include "rockridge/links.h"

#include <unordered_map>

#include "core/messages.h"
#include "core/run_context.h"
#include "rockridge/susp.h"
#include "core/encoding.h"
#include "core/iso9660_layout.h"
#include "rockridge/rockridge_state.h"

namespace talvane {

uint8_t* find_susp_entry(file_node& entry, char sig0, char sig1) {
    susp_area& area = entry.rr_area;
    size_t end = std::min<size_t>(entry.rr_total_length, area.size());
    size_t pos = 0;
    // A leading CD-XA record carries no SUSP header.
    if (end > 13 && is_cd_xa_record(area.data())) pos = SUSP_XA_SIZE;
    while (pos + susp::HEADER <= end) {
        uint8_t* p = area.data() + pos;
        uint8_t length = p[susp::LENGTH];
        if (susp_signature_is(p, 'S', 'T')) break;
        if (p[susp::VERSION] != 1 && p[susp::VERSION] != 2)
            message("**BAD RRVERSION (%d) for %c%c\n", p[susp::VERSION], p[0], p[1]);
        if (length < susp::HEADER) break;   // a malformed entry ends the walk
        // An entry that runs past the area (an old session's) is not handed out.
        if (susp_signature_is(p, sig0, sig1)) return pos + length <= end ? p : nullptr;
        // CE entries are stepped over like the rest: the builder puts each continuation area right
        // behind its CE, so this linear walk reaches entries there too.
        pos += length;
    }
    return nullptr;
}

namespace {

void set_px_links(file_node* entry, uint32_t links) {
    if (!entry) return;
    uint8_t* px = find_susp_entry(*entry, 'P', 'X');
    // The number is stored in both byte orders and takes 8 bytes; a PX too short to hold it is
    // left unchanged.
    if (px && px[susp::LENGTH] >= rr_px::LINKS + 8) set_32_both(px + rr_px::LINKS, links);
}

void add_px_links(file_node* entry, uint32_t more) {
    if (!entry) return;
    uint8_t* px = find_susp_entry(*entry, 'P', 'X');
    if (px && px[susp::LENGTH] >= rr_px::LINKS + 8)
        set_32_both(px + rr_px::LINKS, get_32_both(px + rr_px::LINKS) + more);
}

void set_location(file_node* entry, char s0, char s1, uint32_t extent) {
    if (!entry) return;
    uint8_t* p = find_susp_entry(*entry, s0, s1);
    if (p && p[susp::LENGTH] >= rr_link::LOCATION + 8) set_32_both(p + rr_link::LOCATION, extent);
}

// The "." and ".." entries lead a finished directory's list.
file_node* dot_entry(dir_node* d, const char* which) {
    int seen = 0;
    for (file_node* e = d->entries; e && seen < 2; e = e->next, ++seen)
        if (e->name == which) return e;
    for (file_node* e = d->entries; e; e = e->next)
        if (e->name == which) return e;
    return nullptr;
}

}  // namespace

void set_link_counts(run_context& ctx, dir_node* first) {
    for (dir_node* d = first; d; d = d->next) {
        // This also passes over everything below a hidden directory, since the recursion comes
        // last in the loop body.
        if (d->flags & DIR_HIDE_ISO) continue;
        // With three visible child directories and one visible placeholder the count becomes 2 + 3
        // + 1 = 6.
        uint32_t links = 2;
        for (dir_node* c = d->first_child; c; c = c->next)
            if (!(c->flags & DIR_HIDE_ISO)) ++links;
        d->entry_index.prefetch_entries();
        for (file_node* e = d->entries; e; e = e->next)
            if ((e->flags & RELOCATED_STUB) && !(e->flags & HIDE_ISO)) ++links;

        set_px_links(d->self, links);
        file_node* dot = dot_entry(d, ".");
        if (dot != d->self) set_px_links(dot, links);
        for (dir_node* c = d->first_child; c; c = c->next) set_px_links(dot_entry(c, ".."), links);

        set_link_counts(ctx, d->first_child);
    }
}

result<> patch_relocation_links(run_context& ctx) {
    dir_node* moved = ctx.tree.relocation_dir;
    if (!moved || (moved->flags & DIR_HIDE_ISO)) return {};

    // Keyed by each moved directory's own entry, so the entry loop below can get from a record to
    // its directory.
    std::unordered_map<const file_node*, dir_node*> child_of;
    for (dir_node* c = moved->first_child; c; c = c->next) child_of.try_emplace(c->self, c);

    for (file_node* e = moved->entries; e; e = e->next) {
        if (e->name == "." || e->name == "..") continue;
        if (e->flags & HIDE_ISO) continue;
        auto found = child_of.find(e);
        if (found == child_of.end()) return plain_failure(1, "Unable to locate directory parent\n");
        dir_node* child = found->second;
        // PL in the child's ".." gets the original parent's extent, and CL in the placeholder gets
        // the child's new one. owner_dir still names the original parent here, so it may change
        // only after PL is written.
        if (e->owner_dir && e->stub_entry()) {
            set_location(dot_entry(child, ".."), 'P', 'L', e->owner_dir->extent);
            set_location(e->stub_entry(), 'C', 'L', child->extent);
            e->owner_dir = moved;
        }
    }

    dir_node* root = ctx.tree.image_root;
    if (root) {
        add_px_links(root->self, 1);
        if (root->self) add_px_links(root->self->next, 1);
        // The ".." of each child describes the root as well, so it must rise with the root's own
        // count.
        for (dir_node* c = root->first_child; c; c = c->next) add_px_links(dot_entry(c, ".."), 1);
    }

    // Reached only when a visible relocation directory exists, because the check at the top
    // returns before this.
    if (relocation_repair* old = ctx.state<rockridge_state>().old_relocations.get()) return old->repair(ctx);
    return {};
}

}  // namespace talvane
