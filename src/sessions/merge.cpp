#include "sessions/merge.h"

#include "rockridge/rockridge_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/encoding.h"
#include "core/iso9660_layout.h"
#include "core/messages.h"
#include "core/run_context.h"
#include "rockridge/links.h"
#include "sessions/old_joliet.h"
#include "sessions/old_session.h"
#include "tree/attributes.h"
#include "tree/iso_names.h"
#include "tree/tree_ops.h"

namespace talvane {

namespace {

sessions_state& state_of(run_context& ctx) { return ctx.state<sessions_state>(); }

// read_old_directory puts this device number on the entries it makes, so the mark tells entries
// already carried over from those of the new session when a directory's list holds both.
bool is_old_entry(const file_node& e) { return e.device == PREVIOUS_SESSION_DEVICE; }

// Zeroes just the extent in the record, in both byte orders. start_sector keeps the old sector,
// and collect_relocation_links still needs it for entries that were cleared before.
void clear_record_extent(file_node& e) { set_32_both(e.isorec.extent, 0); }

// An old entry carried over keeps its ISO 9660 name: where a new entry's
// name is the same (a new entry that is not the old one, such as another
// long name with the same 8.3 form), the new entry is the one renamed, as
// its priority (32767 for scanned entries, 32768 for made ones) is lower.
constexpr uint16_t CARRIED_OVER_PRIORITY = 32769;

}  // namespace

bool merge_relocation_dir(run_context& ctx, dir_node* d, const file_node& old_dir, std::string* old_root,
                          session_error& error);

namespace {

// An old directory waiting to be read into the node made for it.
struct take_over_job {
    dir_node* dir;
    // The old location is copied here because the record's own extent is zeroed as soon as the job
    // is queued, long before the directory is read.
    uint32_t extent;
    uint32_t length;
    std::string name;
};
using take_over_queue = std::deque<take_over_job>;

bool carry_over_into(run_context& ctx, dir_node* d, old_directory& old, take_over_queue& queue, session_error& error);

// A failure of the new tree's own (a directory that cannot be made) ends
// the merge as it is, with no "Cannot merge" line after it.
void take_failure(session_error& error, failure f) {
    error.status = f.status;
    error.text = std::move(f.text);
    error.cannot_merge = false;
    error.last_word = true;
}

// Step one of taking an old directory over whole: its node under `d`; the
// directory is read later from the queue.
void take_over_directory(run_context& ctx, dir_node* d, file_node* o, take_over_queue& queue) {
    dir_node* n = ctx.tree.new_dir();
    n->parent = d;
    n->self = o;
    n->depth = d->depth + 1;
    n->leaf_name = o->name;
    // An old directory has no host directory: its whole name stays empty, so
    // that no name from the old image is ever taken for a host path.
    d->append_child(n);
    // repair_old_relocations finds the new node of a relocated directory by this entry, so a
    // directory left out here would end the run there when its links are completed.
    state_of(ctx).taken_over[o] = n;
    // The job must be queued before the next line: it takes the old sector from the record, which
    // is then cleared so that the directory gets a new extent.
    queue.push_back({n, get_32_le(o->isorec.extent), get_32_le(o->isorec.size), o->name});
    clear_record_extent(*o);
}

// Reads one queued directory and fills its node. Files and the two dot records are linked here;
// subdirectories stay in their slots for carry_over_into, which queues them in turn. An old
// translation table counts as a plain file at this point, so a directory taken over whole keeps
// it.
bool run_take_over(run_context& ctx, const take_over_job& job, take_over_queue& queue, session_error& error) {
    old_directory s;
    if (!read_old_directory(ctx, job.extent, job.length, job.name, s, error)) {
        free_old_entries(ctx, s);
        return false;
    }
    dir_node* n = job.dir;
    // Slots 0 and 1 are the "." and ".." records; read_old_directory refuses a directory that does
    // not begin with them.
    for (std::size_t p = 0; p < s.slots.size(); ++p) {
        file_node* x = s.slots[p];
        x->flags |= KEEP_OLD_EXTENT;
        if (x->is_dir() && p > 1) continue;   // taken over below
        if (x->is_dir()) {
            // Both dot records point at directories that get a new place in this session, so their
            // old sectors must not survive.
            clear_record_extent(*x);
            n->flags |= x->name == "." ? HAS_DOT : HAS_DOTDOT;
        }
        // The links are collected while the entry is still in its slot: on failure
        // free_old_entries takes it back, together with the slots not reached yet, while the
        // entries linked earlier stay in the tree.
        if (!collect_relocation_links(ctx, *x, error)) {
            free_old_entries(ctx, s);
            return false;
        }
        // The ".." record belongs to the parent's node, since the directory it describes is the
        // parent.
        x->owner_dir = x->name == ".." ? n->parent : n;
        n->push_entry(x);
        // The tree owns the entry from here on. With the slot still set, free_old_entries would
        // recycle a node that is linked into the directory.
        s.slots[p] = nullptr;
    }
    const bool ok = carry_over_into(ctx, n, s, queue, error);
    free_old_entries(ctx, s);
    return ok;
}

bool carry_over_into(run_context& ctx, dir_node* d, old_directory& old, take_over_queue& queue, session_error& error) {
    const std::string& table_name = ctx.opts.table_name;
    const bool into_relocation_dir = d == ctx.tree.relocation_dir;
    long table_slot = -1;
    uint32_t table_extent = 0;
    for (std::size_t i = 0; i < old.slots.size(); ++i) {
        file_node* o = old.slots[i];
        if (!o) continue;
        if (o->name == table_name) {
            table_extent = get_32_le(o->isorec.extent);
            table_slot = static_cast<long>(i);
            continue;
        }
        if (o->is_dir() && is_dot_name(o->name)) {
            release_old_slot(old, i);
            continue;
        }
        // An old relocated directory already merged through its placeholder.
        if (o->is_dir() && state_of(ctx).merged_relocations.count(o->start_sector)) {
            release_old_slot(old, i);
            continue;
        }
        // The relocation directory holds relocated directories only.
        if (into_relocation_dir && !o->is_dir()) {
            release_old_slot(old, i);
            continue;
        }
        dir_node* into = d;
        if (o->is_dir()) {
            const std::size_t relocated_before = state_of(ctx).re_links.size();
            if (!collect_relocation_links(ctx, *o, error)) return false;
            // An old relocated directory outside the new relocation directory
            // (the old one had another name) joins the new one, which then
            // completes the link from its old placeholder.
            if (state_of(ctx).re_links.size() > relocated_before && ctx.tree.relocation_dir && !into_relocation_dir)
                into = ctx.tree.relocation_dir;
            take_over_directory(ctx, into, o, queue);
        } else if (!collect_relocation_links(ctx, *o, error)) {
            // Child links of carried-over placeholders are completed too, so
            // that they lead to the relocated directory's new copy.
            return false;
        }
        o->owner_dir = into;
        o->priority = CARRIED_OVER_PRIORITY;
        into->push_entry(o);
        old.slots[i] = nullptr;
    }
    if (table_extent == 0) return true;
    for (const file_node* e = d->entries; e; e = e->next) {
        if (is_dot_name(e->name) || e->name == table_name) continue;
        if (!(e->flags & KEEP_OLD_EXTENT)) return true;   // the old table no longer fits
    }
    if (file_node* existing = d->find_entry(table_name)) {
        message("Should never get here\n");
        std::memcpy(existing->isorec.extent, old.slots[static_cast<std::size_t>(table_slot)]->isorec.extent, 8);
        return true;
    }
    file_node* table = old.slots[static_cast<std::size_t>(table_slot)];
    table->owner_dir = d;
    d->push_entry(table);
    old.slots[static_cast<std::size_t>(table_slot)] = nullptr;
    return true;
}

// The child directory node that stands for the entry, found by its entry.
class child_of_entry {
public:
    // The index is built by the first find, so a directory in which nothing is looked up costs
    // nothing. Children added after that are not seen, and of two children with the same entry the
    // first in the list is returned.
    explicit child_of_entry(dir_node* d) : dir_(d) {}
    dir_node* find(const file_node* e) {
        if (!indexed_) {
            for (dir_node* c = dir_->first_child; c; c = c->next) index_.try_emplace(c->self, c);
            indexed_ = true;
        }
        auto it = index_.find(e);
        return it == index_.end() ? nullptr : it->second;
    }

private:
    dir_node* dir_;
    bool indexed_ = false;
    std::unordered_map<const file_node*, dir_node*> index_;
};

// What the old PX and TF entries are compared with: the new entry's file
// type and its change and modification times as 7-byte record dates.
struct new_attributes {
    uint32_t mode = 0;
    uint8_t change[rr_tf::TIME_LEN] = {};
    uint8_t modify[rr_tf::TIME_LEN] = {};
};

// Taken from the entry's own PX and TF entries when it has them (they were
// made from the host's attributes while scanning, in the same date form),
// else from the host.
new_attributes attributes_of(run_context& ctx, file_node& e) {
    new_attributes a;
    const uint8_t* px = find_susp_entry(e, 'P', 'X');
    const uint8_t* tf = find_susp_entry(e, 'T', 'F');
    if (px && tf && px[susp::LENGTH] >= rr_px::MODE + rr_px::MODE_LEN && tf[susp::LENGTH] >= rr_tf::SIZE_THREE_TIMES &&
        tf[rr_tf::FLAGS] == 0x0E) {
        a.mode = get_32_le(px + rr_px::MODE);
        std::memcpy(a.modify, tf + rr_tf::TIMES, rr_tf::TIME_LEN);
        std::memcpy(a.change, tf + rr_tf::TIMES + 2 * rr_tf::TIME_LEN, rr_tf::TIME_LEN);
        return a;
    }
    struct stat lst {};
    if (e.whole_name().empty() || read_link_attributes(ctx, e.whole_name(), lst) != 0) std::memset(&lst, 0, sizeof lst);
    a.mode = static_cast<uint32_t>(lst.st_mode);
    iso_record_date(a.change, lst.st_ctime, ctx.clock);
    iso_record_date(a.modify, lst.st_mtime, ctx.clock);
    return a;
}

// Whether a new file's data equals an old file's, byte for byte: the host
// file (at its fork offset) against the old extent.  Asked where the dates
// cannot tell files apart: with a fixed run time (SOURCE_DATE_EPOCH) host
// times later than it are all recorded as it, and change times as the
// modification time, so two different versions of a file can carry the
// same record date and times.  Anything that keeps the answer in doubt (no
// host file, generated contents, a file that cannot be read, or one that
// is not a regular file of that size) counts as different.  1: the same;
// 0: different; -1: the old image cannot be read (error set).
int same_data_as_old(run_context& ctx, const file_node& entry, const file_node& old, session_error& error) {
    const uint64_t length = entry.data_length();
    if (length != old.size) return 0;
    if (length == 0) return 1;
    if (entry.inode == GENERATED_INODE || !entry.generated_contents().empty()) return 0;
    const std::string path = entry.whole_name();
    if (path.empty()) return 0;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return 0;
    struct closer {
        int fd;
        ~closer() { ::close(fd); }
    } close_on_return{fd};
    struct stat st {};
    const uint64_t offset = entry.hfs_fork_offset();
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) < offset + length) return 0;
    constexpr uint32_t PIECE_SECTORS = 256;   // 512 KiB at a time
    std::vector<uint8_t> old_bytes(std::size_t(PIECE_SECTORS) * OLD_SECTOR), new_bytes(old_bytes.size());
    uint64_t done = 0;
    while (done < length) {
        const uint64_t want = std::min<uint64_t>(length - done, old_bytes.size());
        const uint32_t sectors = static_cast<uint32_t>((want + OLD_SECTOR - 1) / OLD_SECTOR);
        if (!read_old_sectors(ctx, static_cast<uint32_t>(old.start_sector + done / OLD_SECTOR), sectors,
                              old_bytes.data(), error))
            return -1;
        std::size_t got = 0;
        while (got < want) {
            const ssize_t n = ::pread(fd, new_bytes.data() + got, want - got, static_cast<off_t>(offset + done + got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return 0;
            got += static_cast<std::size_t>(n);
        }
        if (std::memcmp(old_bytes.data(), new_bytes.data(), want) != 0) return 0;
        done += want;
    }
    return 1;
}

// A new placeholder met an old one: remember where the old one's child
// link leads.
bool remember_old_link(run_context& ctx, const file_node& stub, const file_node& old, session_error& error) {
    uint32_t target = 0;
    bool found = false;
    const int walked = walk_old_entry_susp(ctx, old, false,
                                           [&](const uint8_t* p) {
                                               if (susp_signature_is(p, 'C', 'L') &&
                                                   p[susp::LENGTH] >= rr_link::LOCATION + 4) {
                                                   target = get_32_le(p + rr_link::LOCATION);
                                                   found = true;
                                               }
                                               return !found;
                                           },
                                           error);
    if (walked < 0) {
        error.cannot_merge = true;
        return false;
    }
    if (found) state_of(ctx).old_link_of_stub[&stub] = target;
    return true;
}

// The new relocated directory a new placeholder stands for.
dir_node* relocated_dir_of(run_context& ctx, const file_node& stub) {
    sessions_state& s = state_of(ctx);
    if (!s.relocated_indexed) {
        s.relocated_indexed = true;
        if (dir_node* moved = ctx.tree.relocation_dir)
            for (dir_node* c = moved->first_child; c; c = c->next)
                if (c->self && c->self->stub_entry()) s.relocated_by_stub.try_emplace(c->self->stub_entry(), c);
    }
    auto it = s.relocated_by_stub.find(&stub);
    return it == s.relocated_by_stub.end() ? nullptr : it->second;
}

// A directory relocated in one session and not (or elsewhere) in the other:
// the new entry `e` and the old entry `o` of one name, at least one of them
// a relocation placeholder, stand for the same directory, which is merged
// where the new session has it (in place, or in its relocation directory).
// 1: merged; 0: not such a pair; -1: failure.  The relocation options may
// change between sessions; no old file may be lost by it.
int merge_across_relocation(run_context& ctx, dir_node* d, child_of_entry& children, file_node& e, file_node* o,
                            std::string* old_root, session_error& error) {
    const bool new_stub = (e.flags & RELOCATED_STUB) != 0;
    if (!new_stub && !e.is_dir()) return 0;
    if (!new_stub && o->is_dir()) return 0;   // two directories in place: the plain merge
    file_node linked_dir;
    const file_node* old_dir = o;
    if (!o->is_dir()) {
        bool linked = false;
        if (!old_child_link_target(ctx, *o, linked_dir, linked, error)) {
            error.cannot_merge = true;
            return -1;
        }
        if (!linked) return 0;
        old_dir = &linked_dir;
    }
    dir_node* child = new_stub ? relocated_dir_of(ctx, e) : children.find(&e);
    if (!child && !new_stub) {
        result<dir_node*> made = ensure_child_directory(ctx, d, e.whole_name(), &e, true, nullptr);
        if (!made) {
            take_failure(error, std::move(made).error());
            return -1;
        }
        child = *made;
    }
    if (!child) return 0;
    if (!state_of(ctx).merged_relocations.insert(get_32_le(old_dir->isorec.extent)).second) return 1;
    return merge_old_session(ctx, child, *old_dir, nullptr, old_root, error) ? 1 : -1;
}

void fail_merge(session_error& error) {
    error.status = 1;
    error.cannot_merge = true;
}

}  // namespace

// The relocation directory holds directories from all over the tree, and
// two of them may share a name: each new relocated directory is merged with
// the old directory its old placeholder led to, never by name.
bool merge_relocation_dir(run_context& ctx, dir_node* d, const file_node& old_dir, std::string* old_root,
                          session_error& error) {
    old_directory a;
    if (!read_old_directory(ctx, old_dir, a, error)) {
        error.cannot_merge = true;
        free_old_entries(ctx, a);
        return false;
    }
    // A child link names its directory by sector, so the old relocated directories are indexed by
    // start sector. The two dot records in slots 0 and 1 are left out.
    std::unordered_map<uint32_t, std::size_t> by_extent;
    for (std::size_t i = 2; i < a.slots.size(); ++i)
        if (a.slots[i] && a.slots[i]->is_dir()) by_extent.try_emplace(a.slots[i]->start_sector, i);
    // These links are gathered while the rest of the tree is merged. That is why merge_old_session
    // puts this directory off to its end.
    const std::unordered_map<const file_node*, uint32_t>& links = state_of(ctx).old_link_of_stub;
    child_of_entry children(d);
    for (file_node* e = d->entries; e; e = e->next) {
        if (is_old_entry(*e) || is_dot_name(e->name) || !e->is_dir()) continue;
        file_node* o = nullptr;
        if (!a.has_rock_ridge) {
            // Without Rock Ridge the old session has no links to follow;
            // its relocated directories are known by their names alone.
            if (find_previous_match(ctx, a, *e, &o, error) < 0) {
                free_old_entries(ctx, a);
                return false;
            }
            if (o && !o->is_dir()) o = nullptr;
        } else if (e->stub_entry()) {
            auto link = links.find(e->stub_entry());
            if (link == links.end()) continue;
            auto at = by_extent.find(link->second);
            // An empty slot here means that an earlier placeholder has already claimed the same
            // old directory.
            if (at == by_extent.end() || !a.slots[at->second]) continue;
            o = a.slots[at->second];
            // Releasing takes the directory out of the leftovers but keeps the node alive, so `o`
            // can still be read by the merge below until free_old_entries runs.
            release_old_slot(a, at->second);
        }
        dir_node* child = o ? children.find(e) : nullptr;
        if (!child) continue;
        if (!merge_old_session(ctx, child, *o, nullptr, old_root, error)) {
            free_old_entries(ctx, a);
            return false;
        }
    }
    bool ok = true;
    // As in merge_old_session, a given -old-root means that old entries without a new counterpart
    // are not carried over from here.
    if (!old_root) ok = carry_over_old_entries(ctx, d, a, error);
    free_old_entries(ctx, a);
    if (!ok) error.cannot_merge = true;
    return ok;
}

int find_previous_match(run_context& ctx, old_directory& old, file_node& entry, file_node** out,
                        session_error& error) {
    // Never through the ISO name the new entry gets: shortened names of
    // different files are alike.
    long slot = find_old_entry(old, entry.name, true);
    if (slot < 0) slot = find_old_entry_by_joliet_form(ctx, old, entry.name);
    if (slot < 0) return 0;
    file_node* o = old.slots[static_cast<std::size_t>(slot)];
    int result = 2;
    if (!entry.is_dir()) {
        result = 1;
        bool same_type = true, same_times = true;
        if (!o->rr_area.empty()) {
            const new_attributes now = attributes_of(ctx, entry);
            const int walked = walk_old_entry_susp(
                ctx, *o, true,
                [&](const uint8_t* p) {
                    const uint32_t n = p[susp::LENGTH];
                    if (susp_signature_is(p, 'P', 'X') && n >= rr_px::MODE + rr_px::MODE_LEN) {
                        if ((get_32_le(p + rr_px::MODE) & 0xF000) != (now.mode & 0xF000))
                            same_type = same_times = false;
                    } else if (susp_signature_is(p, 'T', 'F') && n >= rr_tf::TIMES) {
                        const uint8_t flags = p[rr_tf::FLAGS];
                        uint32_t at = rr_tf::TIMES;
                        if (flags & 1) {
                            if (n < at + rr_tf::TIME_LEN || std::memcmp(p + at, now.change, rr_tf::TIME_LEN) != 0)
                                same_times = false;
                            at += rr_tf::TIME_LEN;
                        }
                        if ((flags & 2) &&
                            (n < at + rr_tf::TIME_LEN || std::memcmp(p + at, now.modify, rr_tf::TIME_LEN) != 0))
                            same_times = false;
                    }
                    return true;
                },
                error);
            if (walked < 0) {
                error.cannot_merge = true;
                return -1;
            }
            if (walked == 0) {
                fail_merge(error);
                return -1;
            }
            if (same_type) entry.flags |= KEEP_OLD_EXTENT;
        }
        // Data is reused only from an old file: an old directory's records
        // are never taken for a file's contents, nor the extents of an old
        // multi-extent file, which no one new record can take over.
        bool unchanged = same_times && !o->is_dir() && !o->next_extent() && entry.size == o->size &&
                         !state_of(ctx).always_written.count(&entry) &&
                         std::memcmp(entry.isorec.date, o->isorec.date, 7) == 0;
        if (unchanged && ctx.clock.fixed) {
            // The dates were clamped to the run's time: the data decides.
            const int same = same_data_as_old(ctx, entry, *o, error);
            if (same < 0) {
                error.cannot_merge = true;
                return -1;
            }
            unchanged = same == 1;
        }
        if (unchanged) {
            std::memcpy(entry.isorec.extent, o->isorec.extent, 8);
            entry.start_sector = get_32_le(entry.isorec.extent);
            entry.flags |= KEEP_OLD_EXTENT;
        }
    }
    release_old_slot(old, static_cast<std::size_t>(slot));
    if (out) *out = o;
    return result;
}

bool carry_over_old_entries(run_context& ctx, dir_node* dir, old_directory& old, session_error& error) {
    // Subdirectories are worked off breadth first from this queue instead of by recursion, so the
    // nesting of the old image costs no stack.
    take_over_queue queue;
    if (!carry_over_into(ctx, dir, old, queue, error)) return false;
    while (!queue.empty()) {
        const take_over_job job = std::move(queue.front());
        queue.pop_front();
        if (!run_take_over(ctx, job, queue, error)) return false;
    }
    return true;
}

bool merge_old_session(run_context& ctx, dir_node* d, const file_node& old_dir, const std::string* root,
                       std::string* old_root, session_error& error) {
    std::string r = root ? *root : std::string();
    r.erase(0, r.find_first_not_of('/') == std::string::npos ? r.size() : r.find_first_not_of('/'));
    if (old_root) old_root->erase(0, old_root->find_first_not_of('/') == std::string::npos
                                         ? old_root->size()
                                         : old_root->find_first_not_of('/'));

    old_directory a;
    if (!read_old_directory(ctx, old_dir, a, error)) {
        if (old_root) error.text += "Reading old session failed, cannot execute -old-root.\n";
        else error.cannot_merge = true;
        free_old_entries(ctx, a);
        return false;
    }
    if (old_root && !old_root->empty()) {
        // The -old-root path, one component after the other.
        std::vector<std::string> parts;
        for (std::size_t pos = 0; pos < old_root->size();) {
            const std::size_t slash = old_root->find('/', pos);
            const std::size_t end = slash == std::string::npos ? old_root->size() : slash;
            if (end > pos) parts.push_back(old_root->substr(pos, end - pos));
            pos = end + 1;
        }
        old_root->clear();   // nested calls see it given, and used up
        old_directory b_storage[2];
        old_directory* current = &a;
        int next = 0;
        for (const std::string& part : parts) {
            // Old directories named only by their ISO identifiers are found
            // when the component is that identifier.
            const long at = find_old_entry(*current, part, true);
            file_node* found = at < 0 ? nullptr : current->slots[static_cast<std::size_t>(at)];
            if (!found || !found->is_dir()) {
                error.status = 1;
                error.text = session_text("-old-root (sub)directory %s not found in old session.\n", part.c_str());
                for (old_directory& x : b_storage) free_old_entries(ctx, x);
                free_old_entries(ctx, a);
                return false;
            }
            old_directory& target = b_storage[next];
            target = old_directory{};
            if (!read_old_directory(ctx, *found, target, error)) {
                error.text += session_text("Reading directory %s in old session failed, cannot execute -old-root.\n",
                                           part.c_str());
                for (old_directory& x : b_storage) free_old_entries(ctx, x);
                free_old_entries(ctx, a);
                return false;
            }
            if (current != &a) free_old_entries(ctx, *current);
            current = &target;
            next = 1 - next;
        }
        for (file_node* e = d->entries; e; e = e->next) {
            if (is_old_entry(*e)) continue;
            if (find_previous_match(ctx, a, *e, nullptr, error) < 0) {
                for (old_directory& x : b_storage) free_old_entries(ctx, x);
                free_old_entries(ctx, a);
                return false;
            }
        }
        if (!carry_over_old_entries(ctx, d, a, error)) {
            for (old_directory& x : b_storage) free_old_entries(ctx, x);
            free_old_entries(ctx, a);
            return false;
        }
        free_old_entries(ctx, a);
        if (current != &a) a = std::move(*current);
        for (old_directory& x : b_storage)
            if (&x != current) free_old_entries(ctx, x);
        if (!r.empty()) {
            result<dir_node*> made = ensure_child_directory(ctx, d, r, nullptr, true, nullptr);
            if (!made) {
                take_failure(error, std::move(made).error());
                free_old_entries(ctx, a);
                return false;
            }
            d = *made;
        }
    }

    child_of_entry children(d);
    file_node* old_relocation_dir = nullptr;
    for (file_node* e = d->entries; e; e = e->next) {
        if (is_old_entry(*e)) continue;
        file_node* o = nullptr;
        const int found = find_previous_match(ctx, a, *e, &o, error);
        if (found < 0) {
            free_old_entries(ctx, a);
            return false;
        }
        if (found > 0 && o) {
            const int across = merge_across_relocation(ctx, d, children, *e, o, old_root, error);
            if (across < 0) {
                free_old_entries(ctx, a);
                return false;
            }
            if (across > 0) continue;
        }
        if (found == 1 && o && (e->flags & RELOCATED_STUB) && !remember_old_link(ctx, *e, *o, error)) {
            free_old_entries(ctx, a);
            return false;
        }
        if (found != 2 || !o || is_dot_name(e->name)) continue;
        // A new directory named like an old file: the new one stands alone.
        if (!o->is_dir()) continue;
        dir_node* child = children.find(e);
        if (!child) {
            result<dir_node*> made = ensure_child_directory(ctx, d, e->whole_name(), e, true, nullptr);
            if (!made) {
                take_failure(error, std::move(made).error());
                free_old_entries(ctx, a);
                return false;
            }
            child = *made;
        }
        if (child == ctx.tree.relocation_dir) {
            old_relocation_dir = o;   // merged last, when every placeholder has met its old one
            continue;
        }
        if (!merge_old_session(ctx, child, *o, nullptr, old_root, error)) {
            free_old_entries(ctx, a);
            return false;
        }
    }
    if (old_relocation_dir && !merge_relocation_dir(ctx, ctx.tree.relocation_dir, *old_relocation_dir, old_root, error)) {
        free_old_entries(ctx, a);
        return false;
    }
    bool ok = true;
    if (!old_root) ok = carry_over_old_entries(ctx, d, a, error);
    free_old_entries(ctx, a);
    if (!ok && !old_root) error.cannot_merge = true;
    return ok;
}

void match_old_relocations(run_context& ctx) {
    sessions_state& s = state_of(ctx);
    if (s.re_links.empty()) return;
    std::unordered_map<uint32_t, file_node*> child_link;
    // When several placeholders lead to the same sector, the first one collected is used.
    for (const relocation_link& cl : s.cl_links) child_link.try_emplace(cl.sector, cl.entry);

    // Without relocation of its own, the new session adopts the old
    // relocation directory when the old relocated directories all lie in it.
    dir_node* root = ctx.tree.image_root;
    // Adoption needs one common owner for all collected directories, lying directly below the root
    // under one of the two known names and holding nothing but directories. If one condition
    // fails, no relocation directory is set.
    if (!ctx.tree.relocation_dir && root) {
        dir_node* common = nullptr;
        bool one = true;
        for (const relocation_link& re : s.re_links) {
            dir_node* owner = re.entry ? re.entry->owner_dir : nullptr;
            if (!owner || (common && owner != common)) one = false;
            common = owner;
        }
        if (one && common && common->parent == root && common != root &&
            (common->leaf_name == "rr_moved" || common->leaf_name == ".rr_moved")) {
            bool only_directories = true;
            for (const file_node* e = common->entries; e; e = e->next)
                if (!is_dot_name(e->name) && !e->is_dir()) only_directories = false;
            if (only_directories) {
                ctx.tree.relocation_dir = common;
                common->flags |= DIR_HIDE_JOLIET;
                if (common->self) common->self->flags |= HIDE_JOLIET;
            }
        }
    }

    // A relocated directory and its placeholder meet by sector: a directory with an RE entry that
    // started at old sector 300 belongs to the child link that names 300.
    for (relocation_link& re : s.re_links) {
        file_node* r = re.entry;
        if (!r) continue;
        auto it = child_link.find(re.sector);
        if (it == child_link.end()) continue;
        // The holder must be read before owner_dir is overwritten. owner_dir then names the
        // placeholder's directory, whose extent repair_old_relocations writes into the parent
        // link.
        dir_node* held_in = r->owner_dir;
        r->set_stub_entry(it->second);
        r->owner_dir = it->second->owner_dir;
        if (ctx.tree.relocation_dir && held_in == ctx.tree.relocation_dir) {
            // The relocation directory completes this link itself.
            it->second->flags |= RELOCATED_STUB;
            re.entry = nullptr;
        }
    }
}

namespace {

class old_relocation_repair final : public relocation_repair {
public:
    result<> repair(run_context& ctx) override { return repair_old_relocations(ctx); }
};

}  // namespace

std::unique_ptr<relocation_repair> make_old_relocation_repair() { return std::make_unique<old_relocation_repair>(); }

result<> repair_old_relocations(run_context& ctx) {
    sessions_state& s = state_of(ctx);
    for (const relocation_link& re : s.re_links) {
        file_node* r = re.entry;
        if (!r || (r->flags & HIDE_ISO) || !r->owner_dir || !r->stub_entry()) continue;
        auto it = s.taken_over.find(r);
        if (it == s.taken_over.end()) return plain_failure(1, "Unable to locate directory parent\n");
        dir_node* child = it->second;
        file_node* dotdot = nullptr;
        for (file_node* e = child->entries; e; e = e->next)
            if (e->name == "..") {
                dotdot = e;
                break;
            }
        if (dotdot)
            if (uint8_t* pl = find_susp_entry(*dotdot, 'P', 'L'); pl && pl[susp::LENGTH] >= rr_link::LOCATION + 8)
                set_32_both(pl + rr_link::LOCATION, r->owner_dir->extent);
        if (uint8_t* cl = find_susp_entry(*r->stub_entry(), 'C', 'L'); cl && cl[susp::LENGTH] >= rr_link::LOCATION + 8)
            set_32_both(cl + rr_link::LOCATION, child->extent);
    }
    s.cl_links.clear();
    s.re_links.clear();
    return {};
}

void drop_replaced_boot_catalog(run_context& ctx) {
    if (!ctx.opts.eltorito || !ctx.tree.image_root) return;
    std::string path = ctx.opts.boot_catalog;
    const std::size_t start = path.find_first_not_of('/');
    path.erase(0, start == std::string::npos ? path.size() : start);
    const std::size_t slash = path.rfind('/');
    dir_node* d = ctx.tree.image_root;
    std::size_t pos = 0;
    // Walks the directories before the last slash. For "boot/boot.cat" the slash is at 4: "boot"
    // is looked up, pos becomes 5 and the loop ends, leaving "boot.cat" as the leaf. A directory
    // that is not there makes `d` null, and nothing is dropped.
    while (d && slash != std::string::npos && pos <= slash) {
        const std::size_t next = path.find('/', pos);
        if (next > pos) d = d->find_child(path.substr(pos, next - pos));
        pos = next + 1;
    }
    if (!d) return;
    const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
    // Works on the link that leads to an entry, so the first entry needs no special case. After a
    // removal the link already leads to the next entry and must not advance.
    file_node** link = &d->entries;
    bool dropped = false;
    while (*link) {
        file_node* e = *link;
        if (e->name == leaf && is_old_entry(*e) && !e->is_dir()) {
            *link = e->next;
            dropped = true;
            continue;
        }
        link = &e->next;
    }
    // The list was changed behind the directory's back, so its index has to be made again.
    if (dropped) d->reindex_entries();
}

}  // namespace talvane
