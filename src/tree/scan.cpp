// Source scanning: host directories into the image tree.
#include "tree/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "charset/charset_state.h"
#include "core/messages.h"
#include "core/run_context.h"
#include "rockridge/susp.h"
#include "tree/attributes.h"
#include "tree/caches.h"
#include "tree/iso_names.h"
#include "tree/rules.h"
#include "tree/tree_ops.h"
#include "core/encoding.h"
#include "tree/scan_state.h"

namespace talvane {

namespace {

constexpr std::size_t PATH_BUFFER = 512;
constexpr uint64_t LARGEST_32_BIT_SIZE = 4294967295ULL;

struct dir_closer {
    void operator()(DIR* d) const { closedir(d); }
};

// Where insert_entry finds the host object: an open directory and the name
// in it (fast, no path walk), or the full path alone.
struct host_location {
    int dir_fd = AT_FDCWD;
    const char* name = nullptr;   // relative to dir_fd; the full path when dir_fd is AT_FDCWD
    // The directory's file system checks permissions by the attributes
    // alone (see certainly_readable).
    bool permissions_by_attributes = false;
    // The scanned directory's path, kept by the tree: the entry's path is
    // it and the name (as the scan joins them).
    const std::string* dir_path = nullptr;
    // The lookup of the name without following a link, made ahead of the
    // scan (nullptr: look it up now).
    const link_lookup* first_lookup = nullptr;
    // The node made for the entry ahead of the scan (nullptr: make it now).
    file_node* placed = nullptr;
};

// Large directories: their nodes are made before the scan enters the names,
// in about the order the directory will be sorted in (names compared from
// where they start to differ, letters folded), so that the walks over the
// sorted directory go through memory in order rather than jumping across
// it.  The scan itself keeps the host's order; only where each node lies
// changes.
constexpr std::size_t PLACED_DIRECTORY = 4096;

std::vector<file_node*> place_in_name_order(image_tree& t, const std::vector<std::string>& names) {
    std::vector<file_node*> placed(names.size(), nullptr);
    const std::string* first = nullptr;
    std::size_t common = 32;
    for (const std::string& n : names) {
        if (is_dot_name(n)) continue;
        if (!first) {
            first = &n;
            common = std::min(common, n.size());
            continue;
        }
        std::size_t k = 0;
        while (k < common && k < n.size() && n[k] == (*first)[k]) ++k;
        common = k;
    }
    struct key {
        uint64_t head;
        std::size_t index;
    };
    std::vector<key> keys;
    keys.reserve(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string& n = names[i];
        if (is_dot_name(n)) continue;
        uint64_t head = 0;
        for (std::size_t k = common; k < common + 8; ++k) {
            unsigned char c = k < n.size() ? static_cast<unsigned char>(n[k]) : 0;
            if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
            head = (head << 8) | c;
        }
        keys.push_back(key{head, i});
    }
    std::sort(keys.begin(), keys.end(),
              [](const key& a, const key& b) { return a.head != b.head ? a.head < b.head : a.index < b.index; });
    for (const key& k : keys) placed[k.index] = t.new_file();
    return placed;
}

bool is_backup_name(const std::string& n) {
    if (n.find_first_of("~#") != std::string::npos) return true;
    return n.size() >= 4 && n.compare(n.size() - 4, 4, ".bak") == 0;
}

bool is_special(mode_t m) { return S_ISCHR(m) || S_ISBLK(m) || S_ISFIFO(m) || S_ISSOCK(m) || S_ISLNK(m); }

bool known_type(mode_t m) { return S_ISREG(m) || S_ISDIR(m) || is_special(m); }

std::string link_target(const host_location& at) {
    char buf[PATH_BUFFER + 1];
    const ssize_t n = readlinkat(at.dir_fd, at.name, buf, PATH_BUFFER);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

std::string table_line_for(const std::string& name, const struct stat& lst, const host_location& at) {
    char buf[64];
    const mode_t m = lst.st_mode;
    if (S_ISDIR(m)) return "D\t" + name + "\n";
    if (S_ISLNK(m)) return "L\t" + name + "\t" + link_target(at) + "\n";
    if (S_ISFIFO(m)) return "P\t" + name + "\n";
    if (S_ISSOCK(m)) return "S\t" + name + "\n";
    if (S_ISBLK(m) || S_ISCHR(m)) {
        // The same major and minor numbers the Rock Ridge PN entry records.
        std::snprintf(buf, sizeof buf, "\t%lu %lu\n", static_cast<unsigned long>(major(lst.st_rdev)),
                      static_cast<unsigned long>(minor(lst.st_rdev)));
        return (S_ISBLK(m) ? "B\t" : "C\t") + name + buf;
    }
    return "F\t" + name + "\n";
}

// Removes a child node that turned out not to be a directory.
void unlink_child(dir_node* dir, dir_node* child) {
    dir_node** link = &dir->first_child;
    while (*link && *link != child) link = &(*link)->next;
    if (*link) *link = child->next;
    child->next = nullptr;
    dir->reindex_children();
}

int insert_entry_at(run_context& ctx, dir_node* dir, const std::string& path, const std::string& name, int fork_kind,
                    const host_location& at);

// Opens the directory relative to its parent's open handle when there is
// one (no walk of the whole path), else by its path.
DIR* open_directory(const std::string& path, const host_location& at) {
    if (at.dir_fd == AT_FDCWD) return opendir(path.c_str());
    const int fd = openat(at.dir_fd, at.name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    DIR* d = fdopendir(fd);
    if (!d) {
        const int err = errno;
        close(fd);
        errno = err;
    }
    return d;
}

int scan_directory_impl(run_context& ctx, dir_node* dir, const std::string& path, file_node* own,
                        const host_location& where = host_location{}) {
    const settings& o = ctx.opts;
    if (o.verbose >= 2) message("Scanning %s\n", path.c_str());
    dir->flags |= SCANNED;

    scan_state& state = ctx.state<scan_state>();
    // A worker may have read the directory already (see lookahead.h).
    std::unique_ptr<directory_listing> listing;
    if (state.lookups && where.first_lookup && where.dir_fd != AT_FDCWD)
        listing = state.lookups->take_listing(*where.first_lookup);
    std::unique_ptr<DIR, dir_closer> handle(listing ? std::exchange(listing->handle, nullptr)
                                                    : open_directory(path, where));
    struct dirent* d = handle && !listing ? readdir(handle.get()) : nullptr;
    if (!d && !listing) {
        const int err = errno;
        message("Unable to open directory %s\n", path.c_str());
        if (err == ENOTDIR) {
            if (own) own->isorec.flags[0] &= static_cast<uint8_t>(~ISO_FLAG_DIRECTORY);
            return 0;
        }
        return 1;
    }
    if (own) {
        if (own->flags & HIDE_ISO) dir->flags |= DIR_HIDE_ISO;
        if (own->flags & HIDE_JOLIET) dir->flags |= DIR_HIDE_JOLIET;
        dir->sort_weight = own->sort_weight;
    }
    const int fd = dirfd(handle.get());
    if (!state.read_access.known) state.read_access = learn_read_access_rule();
    const bool by_attributes =
        state.read_access.unconfined && (listing ? listing->permissions_by_attributes : permissions_from_attributes(fd));
    const std::string* kept_path = ctx.tree.keep_path(path);
    // The names first, in the order the host returns them; then the name
    // index gets room for all of them at once.
    std::vector<std::string> names;
    std::vector<link_lookup> answered;
    if (listing) {
        names = std::move(listing->names);
        answered = std::move(listing->answers);
    }
    for (; d; d = readdir(handle.get())) names.emplace_back(d->d_name);
    // A reproducible image may not depend on the order the host file system
    // happens to return names in: take them in byte order, dot entries first.
    if (ctx.clock.fixed) {
        const auto before = [](const std::string& a, const std::string& b) {
            const bool dots_a = a == "." || a == "..", dots_b = b == "." || b == "..";
            if (dots_a != dots_b) return dots_a;
            return a < b;
        };
        if (answered.empty()) {
            std::sort(names.begin(), names.end(), before);
        } else {
            // The lookups go with their names.
            std::vector<std::size_t> order(names.size());
            for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
            std::sort(order.begin(), order.end(),
                      [&](std::size_t a, std::size_t b) { return before(names[a], names[b]); });
            std::vector<std::string> sorted_names;
            std::vector<link_lookup> sorted_answers;
            sorted_names.reserve(names.size());
            sorted_answers.reserve(names.size());
            for (std::size_t i : order) {
                sorted_names.push_back(std::move(names[i]));
                sorted_answers.push_back(std::move(answered[i]));
            }
            names.swap(sorted_names);
            answered.swap(sorted_answers);
        }
    }
    dir->entry_index.reserve(dir->entry_index.size() + names.size());
    const bool exclude = has_patterns(ctx, MATCH_EXCLUDE);
    apple_scan_hooks& apple = ctx.state<scan_state>().apple;
    const bool apple_exclude = o.apple_processing && apple.exclude;
    const bool trailing_slash = !path.empty() && path.back() == '/';
    if (!state.lookups_started) {
        state.lookups_started = true;
        if (const unsigned workers = lookup_pool::workers_for_host()) {
            try {
                state.lookups = std::make_unique<lookup_pool>(workers);
            } catch (const std::system_error&) {
                // No threads to be had: the scan looks every name up itself.
            }
        }
    }
    // Without exclusions every name but a failed one becomes an entry, so
    // nodes made ahead are not wasted.
    std::vector<file_node*> placed;
    if (names.size() >= PLACED_DIRECTORY && !exclude && !apple_exclude && !o.no_backup_files)
        placed = place_in_name_order(ctx.tree, names);
    // The ISO 9660 form of each name is made beside its lookup: it depends
    // on the name, the settings and the character sets alone, none of which
    // the scan changes.
    lookup_step also;
    if (state.lookups) {
        (void)ctx.state<charset_state>();   // exists before any worker reads it
        also = [&ctx, rules = iso_rules_from(o)](const std::string& name, link_lookup& answer) {
            if (answer.status != 0) return;
            answer.made_as_directory = S_ISDIR(answer.st.st_mode);
            answer.made = iso_name_for(ctx, rules, name, answer.made_as_directory);
            answer.made_set = true;
        };
    }
    std::optional<directory_lookups> lookups;
    lookups.emplace(state.lookups.get(), fd, names, std::move(also), answered.empty() ? nullptr : &answered,
                    !exclude && !apple_exclude && !o.no_backup_files);
    listing.reset();
    std::string full;
    for (std::size_t index = 0; index < names.size(); ++index) {
        // A node made ahead lies elsewhere in memory than the last one.
        // So does the index slot of its name.
        if (!placed.empty() && index + 2 < placed.size() && placed[index + 2]) {
            const char* ahead = reinterpret_cast<const char*>(placed[index + 2]);
            for (std::size_t line = 0; line < sizeof(file_node); line += 64) __builtin_prefetch(ahead + line, 1);
            dir->entry_index.prefetch(names[index + 2]);
        }
        const std::string& name = names[index];
        const link_lookup& first_lookup = lookups->take(index);
        if (o.no_backup_files && is_backup_name(name)) {
            if (o.verbose >= 1) message("Ignoring file %s\n", name.c_str());
            continue;
        }
        // Apple companion files are skipped silently.
        if (apple_exclude && apple.exclude(ctx, name)) continue;
        if (path.size() + name.size() + 2 > PATH_BUFFER) {
            message("Path name %s/%s too long.\n", path.c_str(), name.c_str());
            fatal_plain(1, "Overflow of stat buffer\n");
        }
        full.assign(path);
        if (!trailing_slash) full.push_back('/');
        full.append(name);
        if (exclude && match_name_or_path(ctx, name, full, MATCH_EXCLUDE)) {
            if (o.verbose >= 2) message("Excluded by match: %s\n", full.c_str());
            continue;
        }
        if (o.translation_table && name == o.table_name) {
            if (o.verbose >= 2) message("Excluded: %s\n", full.c_str());
            continue;
        }
        if (name == "." && (dir->flags & HAS_DOT)) continue;
        if (name == ".." && (dir->flags & HAS_DOTDOT)) continue;
        host_location at{fd, name.c_str(), by_attributes, kept_path, &first_lookup,
                         placed.empty() ? nullptr : placed[index]};
        insert_entry_at(ctx, dir, full, name, 0, at);
    }
    lookups.reset();   // no worker uses the directory any more
    handle.reset();
    if (apple.directory_done) apple.directory_done(ctx, *dir);
    dir->apple_dir_info_ptr = nullptr;
    return 1;
}

int insert_entry_at(run_context& ctx, dir_node* dir, const std::string& path, const std::string& name, int fork_kind,
                    const host_location& at) {
    const settings& o = ctx.opts;
    image_tree& t = ctx.tree;
    scan_state& s = ctx.state<scan_state>();
    const bool dots = is_dot_name(name);
    const bool rock_ridge = o.rock_ridge != 0;
    const bool follow = o.follow_links != 0;

    // 1. Both lookups.  For anything but a symbolic link the followed
    // lookup gives the same answer as the link lookup.
    struct stat st {};
    struct stat lst {};
    host_owner owner;   // of the followed object, as the host reports it
    const int lstatus = at.first_lookup ? finish_link_lookup(ctx, *at.first_lookup, lst, &owner)
                                        : read_link_attributes_at(ctx, at.dir_fd, at.name, lst, &owner);
    int status;
    if (lstatus == 0 && !S_ISLNK(lst.st_mode)) {
        st = lst;
        status = 0;
    } else {
        status = read_attributes_at(ctx, at.dir_fd, at.name, st, &owner);
    }
    if (status != 0 && lstatus != 0) {
        message("Non-existent or inaccessible: %s\n", path.c_str());
        return 0;
    }

    // 2. The root's "." and "..".
    if (dir == t.image_root) {
        if (name == ".") {
            s.root_dot_attributes = st;
            s.root_dot_saved = true;
        } else if (name == "..") {
            if (!s.root_dot_saved) {
                // ".." came first: take the root directory's own attributes.
                const std::string self_path = path.substr(0, path.size() - 2) + ".";
                if (read_attributes(ctx, self_path, s.root_dot_attributes) == 0) s.root_dot_saved = true;
            }
            if (s.root_dot_saved) {
                st = s.root_dot_attributes;
                lst = s.root_dot_attributes;
                status = 0;
            }
        }
    }

    // 3. Symbolic links.
    if (lstatus == 0 && S_ISLNK(lst.st_mode)) {
        if (status != 0 || !follow) {
            if (rock_ridge) {
                if (status != 0) st = lst;
                status = 0;
                st.st_mode = (st.st_mode & ~S_IFMT) | S_IFREG;
                st.st_size = 0;
                st.st_ino = NO_HOST_INODE;
                st.st_dev = NO_HOST_DEVICE;
            } else if (!follow) {
                message("Symlink %s ignored - continuing.\n", path.c_str());
                return 0;
            }
            // Without Rock Ridge but with -f the failed lookup is reported below.
        } else if (S_ISDIR(st.st_mode) && !dots) {
            const auto dev = static_cast<uint64_t>(st.st_dev);
            const auto ino = static_cast<uint64_t>(st.st_ino);
            if (directory_cache_find(ctx, dev, ino)) {
                if (!rock_ridge) {
                    message("Already cached directory seen (%s)\n", path.c_str());
                    return 0;
                }
                // A link back into a directory already in the image: it
                // stays a symbolic link (size 0) so the scan cannot cycle.
                st.st_mode = (st.st_mode & ~S_IFMT) | S_IFREG;
                st.st_size = 0;
                st.st_ino = NO_HOST_INODE;
                st.st_dev = NO_HOST_DEVICE;
            } else {
                lst = st;
                directory_cache_add(ctx, dev, ino);
            }
        } else {
            lst = st;
        }
    } else if (follow && status == 0 && S_ISDIR(st.st_mode) && !dots) {
        // 4. Directories reached without a link, with -f.
        directory_cache_add(ctx, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
    }

    // 5. Regular files: readable, and a size that fits 32 bits.
    if (status == 0 && S_ISREG(lst.st_mode)) {
        if (s.output_known && static_cast<uint64_t>(st.st_dev) == s.output_file.device &&
            static_cast<uint64_t>(st.st_ino) == s.output_file.inode) {
            if (o.verbose >= 1) message("Warning: leaving out %s: it is the image output file.\n", path.c_str());
            return 0;
        }
        // The attributes answer for the access check where they decide it.
        const bool readable = at.permissions_by_attributes && certainly_readable(s.read_access, owner);
        if (!readable && faccessat(at.dir_fd, at.name, R_OK, 0) != 0) {
            message("File %s is not readable (errno = %d) - ignoring\n", path.c_str(), errno);
            return 0;
        }
        // At levels 3 and 4 such a file is written as several records
        // (multi-extent); below, its records can only hold the low 32 bits.
        if (static_cast<uint64_t>(st.st_size) > LARGEST_32_BIT_SIZE && o.iso_level < 3) {
            if (!o.allow_limited_size) {
                message("File %s is larger than 4GiB-1.\n", path.c_str());
                fatal_plain(1, "-allow-limited-size was not specified. There is no way do represent this file size. "
                               "Aborting.\n");
            }
            if (o.verbose >= 2) message("File %s is larger than 4GiB-1.\n", path.c_str());
            if (o.verbose >= 1 && !s.large_file_warning_shown) {
                message("This size can only be represented in the UDF filesystem.\n"
                        "Make sure that your clients support and use it.\n"
                        "ISO9660, Joliet, RockRidge, HFS will display incorrect size.\n");
                s.large_file_warning_shown = true;
            }
        }
    }

    // 6. Directory loops (without -f).
    if (!follow && lstatus == 0 && S_ISDIR(lst.st_mode) && !dots && status == 0) {
        const auto dev = static_cast<uint64_t>(st.st_dev);
        const auto ino = static_cast<uint64_t>(st.st_ino);
        if (directory_cache_find(ctx, dev, ino))
            message("Warning: Directory loop (%s dev: %lx ino: %lu).\n", path.c_str(),
                    static_cast<unsigned long>(st.st_dev), static_cast<unsigned long>(st.st_ino));
        directory_cache_add(ctx, dev, ino);
    }

    // 7. Unknown types and failed lookups.
    if (lstatus == 0 && !known_type(lst.st_mode)) {
        if (!(dir == t.image_root && name == "..")) {
            char kind[32];
            std::snprintf(kind, sizeof kind, "octal '%o'", static_cast<unsigned>(lst.st_mode & S_IFMT));
            message("Unknown file type (%s) %s - ignoring and continuing.\n", kind, path.c_str());
        }
        return 0;
    }
    if (status != 0) {
        message("Unable to stat file %s - ignoring and continuing.\n", path.c_str());
        return 0;
    }

    // 8. A directory of a name already present merges into it.
    if (S_ISDIR(st.st_mode) && !dots) {
        if (file_node* existing = dir->find_entry(name)) {
            if (existing->flags & RELOCATED_STUB) {
                auto it = s.relocated_by_stub.find(existing);
                if (it != s.relocated_by_stub.end()) {
                    dir_node* child = it->second;
                    scan_directory_impl(ctx, child, path, child->self, at);
                    return 0;
                }
            } else if (existing->is_dir()) {
                dir_node* child = ensure_child_directory(ctx, dir, path, existing, true, nullptr);
                scan_directory_impl(ctx, child, path, existing, at);
                return 0;
            }
            // A non-directory of the same name: both stay, the names are
            // made unique when the directory is finished.
        }
    }

    // 9. Hiding from HFS.
    bool hfs_hidden = false;
    if (o.hfs && fork_kind == 0 && !dots && has_patterns(ctx, MATCH_HIDE_HFS) &&
        match_name_or_path(ctx, name, path, MATCH_HIDE_HFS)) {
        hfs_hidden = true;
        if (o.verbose >= 2) message("Hidden from HFS tree: %s\n", path.c_str());
    }
    const bool apple = o.apple_processing && !hfs_hidden;
    apple_scan_hooks& hooks = s.apple;

    // 10. The resource fork of a file is entered first, so that it follows
    // the file's entry in the list.
    file_node* fork_entry = nullptr;
    if (apple && fork_kind == 0 && S_ISREG(lst.st_mode) && hooks.find_resource) {
        std::string fork_path;
        const int kind = hooks.find_resource(ctx, path, name, fork_path);
        struct stat fork_st {};
        struct stat fork_lst {};
        if (kind != 0 && read_attributes(ctx, fork_path, fork_st) == 0 &&
            read_link_attributes(ctx, fork_path, fork_lst) == 0) {
            const struct stat& kind_of = follow ? fork_st : fork_lst;
            if (S_ISREG(kind_of.st_mode) && kind_of.st_size > 0 && insert_entry(ctx, dir, fork_path, name, kind) == 1)
                fork_entry = dir->entries;
        }
    }

    // 11. The entry.
    file_node* e = fork_kind == 0 && at.placed ? at.placed : t.new_file();
    e->name = name;
    if (at.dir_path)
        e->set_whole_name_in(at.dir_path);
    else
        e->set_whole_name(path);
    dir->push_entry(e);

    // 12. ISO 9660 hiding.
    if (dir->flags & DIR_HIDE_ISO) {
        e->flags |= HIDE_ISO;
    } else if (!dots) {
        if (has_patterns(ctx, MATCH_HIDE_ISO) && match_name_or_path(ctx, name, path, MATCH_HIDE_ISO)) {
            e->flags |= HIDE_ISO;
            if (o.verbose >= 2) message("Hidden from ISO9660 tree: %s\n", path.c_str());
        }
        if (has_patterns(ctx, MATCH_HIDDEN_ATTRIBUTE) && match_name_or_path(ctx, name, path, MATCH_HIDDEN_ATTRIBUTE)) {
            e->flags |= ISO_HIDDEN_BIT;
            if (o.verbose >= 2) message("Hidden ISO9660 attribute: %s\n", path.c_str());
        }
    }

    // 13. Joliet hiding.
    if (dir != t.relocation_dir && (dir->flags & DIR_HIDE_JOLIET)) {
        e->flags |= HIDE_JOLIET;
    } else if (!dots && has_patterns(ctx, MATCH_HIDE_JOLIET) && match_name_or_path(ctx, name, path, MATCH_HIDE_JOLIET)) {
        e->flags |= HIDE_JOLIET;
        if (o.verbose >= 2) message("Hidden from Joliet tree: %s\n", path.c_str());
    }

    // 14. Sort weight: DVD-Video files in disc order switch sorting on.
    e->sort_weight = dir->sort_weight;
    if (o.dvd_video && s.dvd_sort_weight) {
        const int32_t weight = s.dvd_sort_weight(ctx, name, *dir, e->sort_weight);
        if (weight != e->sort_weight) {
            e->sort_weight = weight;
            ctx.opts.sorting = 1;
        }
    }
    if (o.sorting && !dots) e->sort_weight = sort_weight_of(ctx, path, e->sort_weight);

    // 15. Record basics.
    e->owner_dir = dir;
    e->isorec.flags[0] = (e->flags & ISO_HIDDEN_BIT) ? ISO_FLAG_HIDDEN : 0;
    e->isorec.ext_attr_length[0] = 0;
    e->isorec.file_unit_size[0] = 0;
    e->isorec.interleave[0] = 0;
    iso_record_date(e->isorec.date, st.st_mtime, ctx.clock);

    // 16. Apple data: a fork entry is an associated file that Joliet leaves
    // out; a file shares its fork's HFS information.
    if (apple) {
        if (fork_kind != 0) {
            e->isorec.flags[0] |= ISO_FLAG_ASSOCIATED;
            e->flags |= HIDE_JOLIET;
            e->set_apple_file_kind(fork_kind);
        } else if (fork_entry && fork_entry == e->next && (fork_entry->isorec.flags[0] & ISO_FLAG_ASSOCIATED)) {
            e->set_resource_fork_entry(fork_entry);
            e->set_hfs_entry(fork_entry->hfs_entry());
            e->set_apple_file_kind(fork_entry->apple_file_kind());
        }
        if (!dots && hooks.start_entry) hooks.start_entry(ctx, *e, fork_kind != 0, lst);
    }

    // 17. Dot flags.
    if (name == ".") dir->flags |= HAS_DOT;
    if (name == "..") dir->flags |= HAS_DOTDOT;

    // 18. Inode and device.
    int susp_flags = 0;
    if (fork_kind != 0) {
        e->inode = NO_HOST_INODE;
        e->device = NO_HOST_DEVICE;
    } else if (name == ".." && t.relocation_dir && dir->parent == t.relocation_dir) {
        e->inode = NO_HOST_INODE;
        e->device = NO_HOST_DEVICE;
        susp_flags |= SUSP_PL;
    } else {
        e->inode = static_cast<uint64_t>(st.st_ino);
        e->device = static_cast<uint64_t>(st.st_dev);
    }

    // 19. Name and SUSP fields.
    set_16_both(e->isorec.volume_sequence_number, static_cast<uint32_t>(o.volume_sequence_number));
    const bool is_directory = S_ISDIR(st.st_mode);
    if (at.first_lookup && at.first_lookup->made_set && at.first_lookup->made_as_directory == is_directory)
        give_made_iso_name(*e, at.first_lookup->made);
    else
        make_iso_name(ctx, name, *e, is_directory);
    e->rr_area.clear();
    e->rr_area_length = 0;
    e->rr_total_length = 0;

    // 20. Size.
    if (is_directory) {
        e->isorec.flags[0] |= ISO_FLAG_DIRECTORY;
    } else {
        const uint64_t real = is_special(lst.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
        e->real_size = real;
        e->size = static_cast<uint32_t>(real);
        set_32_both(e->isorec.size, e->size);
        if (real > LARGEST_32_BIT_SIZE && o.iso_level >= 3) e->flags |= MULTI_EXTENT;
    }

    // 21. A folder's Macintosh information.
    if (apple && is_directory && !dots && e->hfs_entry() && hooks.folder_info) hooks.folder_info(ctx, *e, path, name);

    // 22. Relocation of a directory nested too deep.
    struct stat susp_attributes = lst;
    bool relocated = false;
    if (is_directory && !dots && dir->depth > static_cast<uint32_t>(o.relocation_depth)) {
        relocated = true;
        dir_node* moved_into = ensure_relocation_dir(ctx);
        file_node* copy = t.copy_file(*e);
        copy->clear_table_line();
        copy->priority = 32768;
        copy->set_stub_entry(e);
        set_16_both(copy->isorec.volume_sequence_number, static_cast<uint32_t>(o.volume_sequence_number));
        moved_into->push_entry(copy);
        if (rock_ridge || o.xa) build_susp_area(ctx, path, name, *copy, lst, SUSP_RE);
        copy->owner_dir = moved_into;
        dir_node* child = ensure_child_directory(ctx, moved_into, path, copy, false, nullptr);
        s.relocated_by_stub[e] = child;
        scan_directory_impl(ctx, child, path, copy, at);
        copy->owner_dir = dir;

        // The placeholder: a zero-length file that Rock Ridge makes a child link.
        susp_attributes.st_mode = S_IFREG | (lst.st_mode & 07777);
        susp_attributes.st_size = 0;
        e->isorec.flags[0] = 0;
        set_32_both(e->isorec.size, 0);
        e->size = 0;
        e->real_size = 0;
        e->inode = NO_HOST_INODE;
        e->flags |= RELOCATED_STUB;
        susp_flags |= SUSP_CL;
    }

    // 23. Translation table line.
    if (o.translation_table && !dots) {
        e->set_table_line(table_line_for(name, lst, at));
    }

    // 24. Descent.
    if (is_directory && !relocated && !dots) {
        dir_node* child = ensure_child_directory(ctx, dir, path, e, true, nullptr);
        if (scan_directory_impl(ctx, child, path, e, at) == 0 && child->entries == nullptr) unlink_child(dir, child);
    }

    // 25. The root's "." carries the SUSP indicator and the extension CE.
    if (rock_ridge && dir == t.image_root && name == ".") susp_flags |= SUSP_SP | SUSP_ER_CE;

    // 26. A file's Macintosh information; other non-directories have none.
    if (apple && fork_kind == 0 && !dots && e->hfs_entry()) {
        if (S_ISREG(lst.st_mode)) {
            if (hooks.file_info) hooks.file_info(ctx, *e, path, name);
        } else if (!is_directory && !(e->flags & RELOCATED_STUB)) {
            e->set_hfs_entry(nullptr);
        }
    }

    // 27. The SUSP areas: the fork's again, now that the file's Apple
    // information is known, then the entry's own.
    if (o.apple && e->resource_fork_entry()) {
        file_node& fork = *e->resource_fork_entry();
        struct stat fork_attributes {};
        if (read_link_attributes(ctx, fork.whole_name(), fork_attributes) == 0)
            build_susp_area(ctx, fork.whole_name(), fork.name, fork, fork_attributes, susp_flags);
    }
    if (rock_ridge || o.xa) build_susp_area(ctx, path, name, *e, susp_attributes, susp_flags);
    return 1;
}

}  // namespace

void note_output_file(run_context& ctx, const std::string& output) {
    scan_state& s = ctx.state<scan_state>();
    s.output_known = false;
    struct stat st {};
    if (output.empty() || ::stat(output.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    s.output_known = true;
    s.output_file = host_key{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

int scan_directory(run_context& ctx, dir_node* dir, const std::string& path, file_node* own_entry) {
    return scan_directory_impl(ctx, dir, path, own_entry);
}

int insert_entry(run_context& ctx, dir_node* dir, const std::string& path, const std::string& short_name,
                 int fork_kind) {
    host_location at{AT_FDCWD, path.c_str()};
    return insert_entry_at(ctx, dir, path, short_name, fork_kind, at);
}

}  // namespace talvane
