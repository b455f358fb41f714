// Directory creation, dot entries, the relocation directory and path lookup
// in the image tree.
#include "tree/tree_ops.h"

#include <unistd.h>

#include <cstring>
#include <ctime>

#include "core/messages.h"
#include "core/run_context.h"
#include "rockridge/susp.h"
#include "tree/attributes.h"
#include "tree/iso_names.h"
#include "tree/scan_state.h"
#include "core/encoding.h"

namespace talvane {

namespace {

// Makes the directories of the image tree and finds files in it by path. ensure_child_directory
// makes a node, and its directory entry too when the caller has none; the first node made without
// a parent becomes the root, which must exist before ensure_relocation_dir is called. Dot entries
// are copies of the directory's own entry, so the node's self and parent links have to be set
// before add_dot_entries runs. The root, the relocation directory and the default attributes are
// kept in the image tree and reused by later calls.
bool susp_wanted(const run_context& ctx) { return ctx.opts.rock_ridge || ctx.opts.xa; }

void set_volume_sequence(run_context& ctx, file_node& e) {
    set_16_both(e.isorec.volume_sequence_number, static_cast<uint32_t>(ctx.opts.volume_sequence_number));
}

// Attributes of a directory that exists only in the image.
struct stat new_directory_stat(run_context& ctx) {
    struct stat st = default_stat(ctx);
    // Only the permission bits of the option count, so higher bits in it cannot disturb the
    // directory type.
    st.st_mode = S_IFDIR | (ctx.opts.new_dir_mode & 07777);
    st.st_nlink = 2;
    return st;
}

// One "." or ".." entry as a copy of the directory's own entry.
file_node* make_dot_entry(run_context& ctx, dir_node* dir, bool dotdot) {
    file_node* e = ctx.tree.copy_file(*dir->self);
    e->next = nullptr;
    e->joliet_next = nullptr;
    e->name = dotdot ? ".." : ".";
    e->clear_whole_name();
    e->clear_table_line();
    // The copied area describes the directory under its own name; it is emptied so that
    // add_dot_entries can build one for this entry.
    e->rr_area.clear();
    e->rr_area_length = 0;
    e->rr_total_length = 0;
    e->isorec.name_len[0] = 1;
    // ISO 9660 names "." by the single byte 0 and ".." by the single byte 1. The length is passed
    // explicitly because a zero byte would read as an empty C string.
    const uint8_t id = dotdot ? 1 : 0;
    e->isorec.name.assign(&id, 1);
    e->isorec.flags[0] |= ISO_FLAG_DIRECTORY;
    iso_record_date(e->isorec.date, default_stat(ctx).st_mtime, ctx.clock);
    set_volume_sequence(ctx, *e);
    set_32_both(e->isorec.size, 2048);
    set_32_both(e->isorec.extent, 0);
    e->real_size = 2048;
    // The root is its own parent, so its ".." is owned by the root as well.
    e->owner_dir = dotdot ? dir->parent : dir;
    return e;
}

}  // namespace

// Filled on the first call and returned unchanged afterwards, so the clock and the uid and gid
// options must be settled before that call. Mode, size and link count stay zero; the callers here
// that need a mode set it in a copy.
const struct stat& default_stat(run_context& ctx) {
    image_tree& t = ctx.tree;
    if (!t.default_stat_ready) {
        std::memset(&t.default_stat, 0, sizeof t.default_stat);
        const std::time_t now = ctx.clock.now;
        t.default_stat.st_atime = now;
        t.default_stat.st_ctime = now;
        t.default_stat.st_mtime = now;
        t.default_stat.st_uid = ctx.opts.uid_given ? ctx.opts.uid_value : getuid();
        t.default_stat.st_gid = ctx.opts.gid_given ? ctx.opts.gid_value : getgid();
        t.default_stat_ready = true;
    }
    return t.default_stat;
}

result<> add_dot_entries(run_context& ctx, dir_node* dir, const struct stat& own,
                         const struct stat& parent_attributes) {
    // push_entry puts an entry at the head of the list, so ".." goes in first and "." ends up
    // before it. The two flags let a repeated call add nothing twice.
    if (!(dir->flags & HAS_DOTDOT)) {
        file_node* e = make_dot_entry(ctx, dir, true);
        if (susp_wanted(ctx)) TALVANE_TRY(build_susp_area(ctx, "", "..", *e, parent_attributes, 0));
        dir->push_entry(e);
        dir->flags |= HAS_DOTDOT;
    }
    if (!(dir->flags & HAS_DOT)) {
        file_node* e = make_dot_entry(ctx, dir, false);
        // Only the root's "." asks for the SP and ER entries, which announce SUSP and the
        // extension in use to a reader. The comparison works because image_root is set before the
        // root gets its dot entries.
        if (susp_wanted(ctx))
            TALVANE_TRY(
                build_susp_area(ctx, "", ".", *e, own, dir == ctx.tree.image_root ? (SUSP_SP | SUSP_ER_CE) : 0));
        dir->push_entry(e);
        dir->flags |= HAS_DOT;
    }
    return {};
}

result<dir_node*> ensure_child_directory(run_context& ctx, dir_node* parent, const char* path, file_node* entry,
                                         bool match_existing, const struct stat* attributes) {
    image_tree& t = ctx.tree;
    std::string whole;
    if (path == nullptr) {
        const char* name = entry ? entry->name.c_str() : "";
        message("Warning: missing whole name for: '%s'\n", name);
        whole = name;
    } else {
        whole = path;
    }
    const std::size_t slash = whole.rfind('/');
    const std::string leaf = slash == std::string::npos ? whole : whole.substr(slash + 1);

    // A directory found here is returned as it is, and the entry and attributes passed in are not
    // used. Without a parent no search is made, whatever match_existing says.
    if (parent && match_existing) {
        if (dir_node* found = parent->find_child(leaf)) return found;
    }

    // Where the node will hang: a missing parent means the root level.
    dir_node* holder = parent ? parent : t.image_root;

    const bool made_entry = entry == nullptr;
    struct stat own {};
    if (made_entry) {
        entry = t.new_file();
        entry->name = leaf;
        entry->set_whole_name(whole);
        entry->owner_dir = holder;
        entry->isorec.flags[0] = ISO_FLAG_DIRECTORY;
        entry->priority = 32768;
        entry->inode = NO_HOST_INODE;
        entry->device = NO_HOST_DEVICE;
        set_volume_sequence(ctx, *entry);
        make_iso_name(ctx, leaf, *entry, true);
        // Without a host directory to copy, the directory gets the mode of
        // directories the program creates (-new-dir-mode), not the bare template.
        own = attributes ? *attributes : new_directory_stat(ctx);
        // Attributes from the caller supply the permissions, but never the type or the link count:
        // a mode of 0100644 becomes 040644.
        own.st_mode = S_IFDIR | (own.st_mode & 07777);
        own.st_nlink = 2;
        if (susp_wanted(ctx)) TALVANE_TRY(build_susp_area(ctx, whole, leaf, *entry, own, 0));
        iso_record_date(entry->isorec.date, default_stat(ctx).st_mtime, ctx.clock);
        // An HFS hybrid gives the folder its Macintosh information.
        if (scan_observer* o = ctx.opts.hfs ? ctx.state<scan_state>().observer : nullptr)
            TALVANE_TRY(o->made_directory(ctx, *entry, whole, leaf, own));
        // holder is null only while the root itself is being made, whose entry therefore stands in
        // no list. An entry supplied by the caller is not pushed here.
        if (holder) holder->push_entry(entry);
    }

    dir_node* d = t.new_dir();
    d->self = entry;
    d->whole_name = whole;
    d->leaf_name = leaf;
    // Read after made_directory, so that HFS information the observer attached to a new entry
    // reaches the node too.
    d->hfs_entry = entry->hfs_entry();

    if (parent == nullptr || parent == t.image_root) {
        if (t.image_root == nullptr) {
            t.image_root = d;
            d->parent = d;
            d->depth = 0;
        } else {
            d->parent = t.image_root;
            d->depth = 1;
            t.image_root->append_child(d);
        }
    } else {
        // The test is on the parent's depth, with the root at 0. With a relocation depth of 8, a
        // parent at depth 8 still gets a child at depth 9, while a parent at depth 9 is refused.
        if (parent->depth > static_cast<uint32_t>(ctx.opts.relocation_depth))
            return plain_failure(1, "Directories too deep for '%s' (%d) max is %d.\n", whole.c_str(),
                                 static_cast<int>(parent->depth), ctx.opts.relocation_depth);
        d->parent = parent;
        d->depth = parent->depth + 1;
        parent->append_child(d);
    }

    if (made_entry) {
        struct stat parent_st {};
        bool have_parent = false;
        const dir_node* p = d->parent;
        // The ".." entry takes its attributes from the host directory at the parent's path. A
        // parent that cannot be read there, such as one existing only in the image, gets the
        // attributes of a new directory instead.
        if (p && !p->whole_name.empty()) {
            const int rc = read_attributes(ctx, p->whole_name, parent_st);
            if (ctx.opts.debug) message("stat parent->whole_name: '%s' -> %d.\n", p->whole_name.c_str(), rc);
            have_parent = rc == 0;
        }
        if (!have_parent) parent_st = new_directory_stat(ctx);
        TALVANE_TRY(add_dot_entries(ctx, d, own, parent_st));
    }
    return d;
}

result<dir_node*> ensure_relocation_dir(run_context& ctx) {
    image_tree& t = ctx.tree;
    if (t.relocation_dir) return t.relocation_dir;
    dir_node* root = t.image_root;
    const bool hidden = ctx.opts.hide_rr_moved != 0;
    const std::string leaf = hidden ? ".rr_moved" : "rr_moved";

    file_node* e = t.new_file();
    e->name = leaf;
    e->isorec.flags[0] = ISO_FLAG_DIRECTORY;
    e->priority = 32768;
    e->owner_dir = root;
    e->inode = NO_HOST_INODE;
    e->device = NO_HOST_DEVICE;
    e->flags |= HIDE_JOLIET;
    set_volume_sequence(ctx, *e);
    iso_record_date(e->isorec.date, ctx.clock.now, ctx.clock);
    make_iso_name(ctx, leaf, *e, true);

    dir_node* d = t.new_dir();
    d->self = e;
    d->whole_name = "./" + leaf;
    d->leaf_name = leaf;
    d->parent = root;
    d->depth = 1;
    d->extent = 0;
    d->flags |= DIR_HIDE_JOLIET;
    // First child of the root.
    d->next = root->first_child;
    root->first_child = d;
    if (!root->last_child) root->last_child = d;
    root->child_index[leaf] = d;
    root->push_entry(e);
    t.relocation_dir = d;

    struct stat st = default_stat(ctx);
    st.st_mode = S_IFDIR | 0555;
    st.st_nlink = 2;
    if (susp_wanted(ctx)) TALVANE_TRY(build_susp_area(ctx, d->whole_name, leaf, *e, st, 0));
    // The same attributes serve for both entries, so ".." shows mode 0555 here and not the mode of
    // the root.
    TALVANE_TRY(add_dot_entries(ctx, d, st, st));
    return d;
}

file_node* search_tree_file(run_context& ctx, dir_node* dir, const std::string& path) {
    (void)ctx;
    std::size_t pos = 0;
    if (!path.empty() && path[0] == '/') {
        message("call to search_tree_file with an absolute path, stripping\n");
        message("initial path separator. Hope this was intended...\n");
        pos = 1;
    }
    while (dir) {
        const std::size_t slash = path.find('/', pos);
        // Each part before a slash must be a child directory, and the last part is looked up as an
        // entry: "a/b/f" goes through a and b, then asks b for f. A missing directory makes dir
        // null, which ends the loop and returns nullptr.
        if (slash == std::string::npos) return dir->find_entry(path.substr(pos));
        dir = dir->find_child(path.substr(pos, slash - pos));
        pos = slash + 1;
    }
    return nullptr;
}

}  // namespace talvane
