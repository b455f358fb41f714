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
#include <typeinfo>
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
#include "tree/scan_stages.h"
#include "tree/scan_state.h"

namespace talvane {

namespace {

constexpr std::size_t PATH_BUFFER = 512;
constexpr uint64_t LARGEST_32_BIT_SIZE = 4294967295ULL;

struct dir_closer {
    void operator()(DIR* d) const { closedir(d); }
};

using scan_stages::entry_scan;
using scan_stages::host_location;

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

result<int> insert_entry_at(run_context& ctx, dir_node* dir, const std::string& path, const std::string& name,
                            int fork_kind, const host_location& at);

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

// What the stages of a directory's scan know of it.
struct directory_scan {
    directory_scan(run_context& c, dir_node* d, const std::string& p, file_node* o, const host_location& w)
        : ctx(c), state(c.state<scan_state>()), dir(d), path(p), own(o), where(w) {}

    run_context& ctx;
    scan_state& state;
    dir_node* dir;
    const std::string& path;
    file_node* own;   // the directory's entry in its parent (none for the root)
    const host_location& where;

    // A worker may have read the directory already (see lookahead.h).
    std::unique_ptr<directory_listing> listing;
    std::unique_ptr<DIR, dir_closer> handle;
    struct dirent* first = nullptr;   // the first name read, not yet taken
    bool not_a_directory = false;
    int fd = -1;
    bool by_attributes = false;
    const std::string* kept_path = nullptr;
    std::vector<std::string> names;
    std::vector<link_lookup> answered;   // the worker's lookups of `names`, if any
    bool exclude = false;           // exclude rules are set
    bool apple_exclude = false;     // Apple companion files are left out
    bool trailing_slash = false;
    std::vector<file_node*> placed;   // nodes made ahead, by name index
    std::optional<directory_lookups> lookups;
    std::string full;   // the path of the name being taken
};

// Opens the directory, or takes the listing a worker read; false (with the
// message) when it cannot be read.
bool open_listing(directory_scan& x) {
    if (x.state.lookups && x.where.first_lookup && x.where.dir_fd != AT_FDCWD)
        x.listing = x.state.lookups->take_listing(*x.where.first_lookup);
    x.handle.reset(x.listing ? std::exchange(x.listing->handle, nullptr) : open_directory(x.path, x.where));
    x.first = x.handle && !x.listing ? readdir(x.handle.get()) : nullptr;
    if (!x.first && !x.listing) {
        const int err = errno;
        message("Unable to open directory %s\n", x.path.c_str());
        if (err == ENOTDIR) {
            x.not_a_directory = true;
            if (x.own) x.own->isorec.flags[0] &= static_cast<uint8_t>(~ISO_FLAG_DIRECTORY);
        }
        return false;
    }
    return true;
}

// The directory hides what its entry hides and sorts where it sorts.
void inherit_from_own_entry(directory_scan& x) {
    if (!x.own) return;
    if (x.own->flags & HIDE_ISO) x.dir->flags |= DIR_HIDE_ISO;
    if (x.own->flags & HIDE_JOLIET) x.dir->flags |= DIR_HIDE_JOLIET;
    x.dir->sort_weight = x.own->sort_weight;
}

// The names first, in the order the host returns them.
void list_names(directory_scan& x) {
    x.fd = dirfd(x.handle.get());
    if (!x.state.read_access.known) x.state.read_access = learn_read_access_rule();
    x.by_attributes = x.state.read_access.unconfined &&
                      (x.listing ? x.listing->permissions_by_attributes : permissions_from_attributes(x.fd));
    x.kept_path = x.ctx.tree.keep_path(x.path);
    if (x.listing) {
        x.names = std::move(x.listing->names);
        x.answered = std::move(x.listing->answers);
    }
    for (struct dirent* d = x.first; d; d = readdir(x.handle.get())) x.names.emplace_back(d->d_name);
    x.first = nullptr;
}

// A reproducible image may not depend on the order the host file system
// happens to return names in: take them in byte order, dot entries first.
void order_names(directory_scan& x) {
    if (!x.ctx.clock.fixed) return;
    std::vector<std::string>& names = x.names;
    std::vector<link_lookup>& answered = x.answered;
    const auto before = [](const std::string& a, const std::string& b) {
        const bool dots_a = a == "." || a == "..", dots_b = b == "." || b == "..";
        if (dots_a != dots_b) return dots_a;
        return a < b;
    };
    if (answered.empty()) {
        std::sort(names.begin(), names.end(), before);
        return;
    }
    // The lookups go with their names.
    std::vector<std::size_t> order(names.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return before(names[a], names[b]); });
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

// The name index gets room for all the names at once; which filters apply.
void prepare_for_names(directory_scan& x) {
    const settings& o = x.ctx.opts;
    x.dir->entry_index.reserve(x.dir->entry_index.size() + x.names.size());
    watch_for_utf8_names(x.ctx, x.names.data(), x.names.size());
    x.exclude = has_patterns(x.ctx, MATCH_EXCLUDE);
    x.apple_exclude = o.apple_processing && x.state.observer;
    x.trailing_slash = !x.path.empty() && x.path.back() == '/';
}

// The threads that look names up ahead, started with the first directory.
// The state records their steps read (the character sets of the names made
// beside the lookups, see look_up_ahead) exist before they start.
void start_lookup_workers(const run_context& ctx, scan_state& state) {
    if (state.lookups_started) return;
    state.lookups_started = true;
    if (const unsigned workers = lookup_pool::workers_for_host()) {
        ctx.make_states<charset_state>();
        try {
            state.lookups = std::make_unique<lookup_pool>(workers);
        } catch (const std::system_error&) {
            // No threads to be had: the scan looks every name up itself.
        }
    }
}

// Without exclusions every name but a failed one becomes an entry, so
// nodes made ahead are not wasted.
bool every_name_enters(const directory_scan& x) {
    return !x.exclude && !x.apple_exclude && !x.ctx.opts.no_backup_files;
}

// Large directories get their nodes made ahead, in name order.
void place_nodes(directory_scan& x) {
    if (x.names.size() >= PLACED_DIRECTORY && every_name_enters(x)) x.placed = place_in_name_order(x.ctx.tree, x.names);
}

// The lookups of the names, by the workers where there are some.  The ISO
// 9660 form of each name is made beside its lookup: it depends on the name,
// the settings and the character sets alone, none of which the scan
// changes: the workers get a const view of the context, whose character
// set record was made before they started (start_lookup_workers).
void look_up_ahead(directory_scan& x) {
    const run_context& view = x.ctx;
    lookup_step also;
    if (x.state.lookups) {
        also = [&view, rules = iso_rules_from(view.opts)](const std::string& name, link_lookup& answer) {
            if (answer.status != 0) return;
            answer.made_as_directory = S_ISDIR(answer.st.st_mode);
            answer.made = iso_name_for(view, rules, name, answer.made_as_directory);
            answer.made_set = true;
        };
    }
    x.lookups.emplace(x.state.lookups.get(), x.fd, x.names, std::move(also),
                      x.answered.empty() ? nullptr : &x.answered, every_name_enters(x));
    x.listing.reset();
}

// A node made ahead lies elsewhere in memory than the last one.  So does
// the index slot of its name.
void prefetch_ahead(directory_scan& x, std::size_t index) {
    if (!x.placed.empty() && index + 2 < x.placed.size() && x.placed[index + 2]) {
        const char* ahead = reinterpret_cast<const char*>(x.placed[index + 2]);
        for (std::size_t line = 0; line < sizeof(file_node); line += 64) __builtin_prefetch(ahead + line, 1);
        x.dir->entry_index.prefetch(x.names[index + 2]);
    }
}

// The filters of a host name (backup names, Apple companion files, exclude
// rules, the translation table, dot entries seen before); joins the name's
// path into `x.full` on the way.  Fails when the path is too long.
result<bool> name_enters(directory_scan& x, const std::string& name) {
    const settings& o = x.ctx.opts;
    if (o.no_backup_files && is_backup_name(name)) {
        if (o.verbose >= 1) message("Ignoring file %s\n", name.c_str());
        return false;
    }
    // Apple companion files are skipped silently.
    if (x.apple_exclude && x.state.observer->excludes_name(x.ctx, name)) return false;
    if (x.path.size() + name.size() + 2 > PATH_BUFFER) {
        message("Path name %s/%s too long.\n", x.path.c_str(), name.c_str());
        return plain_failure(1, "Overflow of stat buffer\n");
    }
    x.full.assign(x.path);
    if (!x.trailing_slash) x.full.push_back('/');
    x.full.append(name);
    if (x.exclude && match_name_or_path(x.ctx, name, x.full, MATCH_EXCLUDE)) {
        if (o.verbose >= 2) message("Excluded by match: %s\n", x.full.c_str());
        return false;
    }
    if (o.translation_table && name == o.table_name) {
        if (o.verbose >= 2) message("Excluded: %s\n", x.full.c_str());
        return false;
    }
    if (name == "." && (x.dir->flags & HAS_DOT)) return false;
    if (name == ".." && (x.dir->flags & HAS_DOTDOT)) return false;
    return true;
}

// One name of the directory: its lookup is taken (the workers' interplay
// wants it taken for every name, filtered or not), then it enters.
result<> take_name(directory_scan& x, std::size_t index) {
    const std::string& name = x.names[index];
    const link_lookup& first_lookup = x.lookups->take(index);
    const result<bool> enters = name_enters(x, name);
    if (!enters) return enters.error();
    if (!*enters) return {};
    host_location at{x.fd, name.c_str(), x.by_attributes, x.kept_path, &first_lookup,
                     x.placed.empty() ? nullptr : x.placed[index]};
    const result<int> inserted = insert_entry_at(x.ctx, x.dir, x.full, name, 0, at);
    if (!inserted) return inserted.error();
    return {};
}

// No worker uses the directory any more; the observers hear it is done.
void finish_directory(directory_scan& x) {
    x.lookups.reset();
    x.handle.reset();
    if (scan_observer* o = x.state.observer) o->directory_done(x.ctx, *x.dir);
    x.dir->apple_dir_info_ptr = nullptr;
}

result<int> scan_directory_impl(run_context& ctx, dir_node* dir, const std::string& path, file_node* own,
                                const host_location& where = host_location{}) {
    if (ctx.opts.verbose >= 2) message("Scanning %s\n", path.c_str());
    dir->flags |= SCANNED;
    directory_scan x(ctx, dir, path, own, where);
    if (!open_listing(x)) return x.not_a_directory ? 0 : 1;
    inherit_from_own_entry(x);
    list_names(x);
    order_names(x);
    prepare_for_names(x);
    start_lookup_workers(ctx, x.state);
    place_nodes(x);
    look_up_ahead(x);
    for (std::size_t index = 0; index < x.names.size(); ++index) {
        prefetch_ahead(x, index);
        TALVANE_TRY(take_name(x, index));
    }
    finish_directory(x);
    return 1;
}

// The stages of an entry (see scan_stages.h), written once: the scan of an
// entry has them inlined, as the one function it was, and the copies in
// scan_stages serve the tests.
namespace stage {

[[gnu::always_inline]] inline bool look_up_host_entry(entry_scan& x) {
    x.lstatus = x.at.first_lookup ? finish_link_lookup(x.ctx, *x.at.first_lookup, x.lst, &x.owner)
                                  : read_link_attributes_at(x.ctx, x.at.dir_fd, x.at.name, x.lst, &x.owner);
    if (x.lstatus == 0 && !S_ISLNK(x.lst.st_mode)) {
        x.st = x.lst;
        x.status = 0;
    } else {
        x.status = read_attributes_at(x.ctx, x.at.dir_fd, x.at.name, x.st, &x.owner);
    }
    if (x.status != 0 && x.lstatus != 0) {
        message("Non-existent or inaccessible: %s\n", x.path.c_str());
        return false;
    }
    return true;
}

[[gnu::always_inline]] inline void use_root_dot_attributes(entry_scan& x) {
    if (x.dir != x.ctx.tree.image_root) return;
    scan_state& s = x.state;
    if (x.is_dot()) {
        s.root_dot_attributes = x.st;
        s.root_dot_saved = true;
    } else if (x.is_dotdot()) {
        if (!s.root_dot_saved) {
            // ".." came first: take the root directory's own attributes.
            const std::string self_path = x.path.substr(0, x.path.size() - 2) + ".";
            if (read_attributes(x.ctx, self_path, s.root_dot_attributes) == 0) s.root_dot_saved = true;
        }
        if (s.root_dot_saved) {
            x.st = s.root_dot_attributes;
            x.lst = s.root_dot_attributes;
            x.status = 0;
        }
    }
}

// An entry that stays a symbolic link: a zero-length file of no host
// identity, which Rock Ridge describes as the link.
[[gnu::always_inline]] inline void keep_as_link(struct stat& st) {
    st.st_mode = (st.st_mode & ~S_IFMT) | S_IFREG;
    st.st_size = 0;
    st.st_ino = NO_HOST_INODE;
    st.st_dev = NO_HOST_DEVICE;
}

[[gnu::always_inline]] inline bool resolve_links(entry_scan& x) {
    const bool rock_ridge = x.ctx.opts.rock_ridge != 0;
    const bool follow = x.ctx.opts.follow_links != 0;
    if (x.lstatus == 0 && S_ISLNK(x.lst.st_mode)) {
        if (x.status != 0 || !follow) {
            if (rock_ridge) {
                if (x.status != 0) x.st = x.lst;
                x.status = 0;
                keep_as_link(x.st);
            } else if (!follow) {
                message("Symlink %s ignored - continuing.\n", x.path.c_str());
                return false;
            }
            // Without Rock Ridge but with -f the failed lookup is reported later.
        } else if (S_ISDIR(x.st.st_mode) && !x.dots) {
            const auto dev = static_cast<uint64_t>(x.st.st_dev);
            const auto ino = static_cast<uint64_t>(x.st.st_ino);
            if (directory_cache_find(x.ctx, dev, ino)) {
                if (!rock_ridge) {
                    message("Already cached directory seen (%s)\n", x.path.c_str());
                    return false;
                }
                // A link back into a directory already in the image: it
                // stays a symbolic link (size 0) so the scan cannot cycle.
                keep_as_link(x.st);
            } else {
                x.lst = x.st;
                directory_cache_add(x.ctx, dev, ino);
            }
        } else {
            x.lst = x.st;
        }
    } else if (follow && x.status == 0 && S_ISDIR(x.st.st_mode) && !x.dots) {
        // Directories reached without a link, with -f.
        directory_cache_add(x.ctx, static_cast<uint64_t>(x.st.st_dev), static_cast<uint64_t>(x.st.st_ino));
    }
    return true;
}

[[gnu::always_inline]] inline result<bool> admit_regular_file(entry_scan& x) {
    if (x.status != 0 || !S_ISREG(x.lst.st_mode)) return true;
    const settings& o = x.ctx.opts;
    scan_state& s = x.state;
    const char* path = x.path.c_str();
    if (s.output_known && static_cast<uint64_t>(x.st.st_dev) == s.output_file.device &&
        static_cast<uint64_t>(x.st.st_ino) == s.output_file.inode) {
        if (o.verbose >= 1) message("Warning: leaving out %s: it is the image output file.\n", path);
        return false;
    }
    // The attributes answer for the access check where they decide it.
    const bool readable = x.at.permissions_by_attributes && certainly_readable(s.read_access, x.owner);
    if (!readable && faccessat(x.at.dir_fd, x.at.name, R_OK, 0) != 0) {
        message("File %s is not readable (errno = %d) - ignoring\n", path, errno);
        return false;
    }
    // At levels 3 and 4 such a file is written as several records
    // (multi-extent); below, its records can only hold the low 32 bits.
    if (static_cast<uint64_t>(x.st.st_size) > LARGEST_32_BIT_SIZE && o.iso_level < 3) {
        if (!o.allow_limited_size) {
            message("File %s is larger than 4GiB-1.\n", path);
            return plain_failure(1, "-allow-limited-size was not specified. There is no way do represent this file "
                                    "size. Aborting.\n");
        }
        if (o.verbose >= 2) message("File %s is larger than 4GiB-1.\n", path);
        if (o.verbose >= 1 && !s.large_file_warning_shown) {
            message("This size can only be represented in the UDF filesystem.\n"
                    "Make sure that your clients support and use it.\n"
                    "ISO9660, Joliet, RockRidge, HFS will display incorrect size.\n");
            s.large_file_warning_shown = true;
        }
    }
    return true;
}

[[gnu::always_inline]] inline void note_directory_loop(entry_scan& x) {
    if (x.ctx.opts.follow_links || x.lstatus != 0 || !S_ISDIR(x.lst.st_mode) || x.dots || x.status != 0) return;
    const auto dev = static_cast<uint64_t>(x.st.st_dev);
    const auto ino = static_cast<uint64_t>(x.st.st_ino);
    if (directory_cache_find(x.ctx, dev, ino))
        message("Warning: Directory loop (%s dev: %lx ino: %lu).\n", x.path.c_str(),
                static_cast<unsigned long>(x.st.st_dev), static_cast<unsigned long>(x.st.st_ino));
    directory_cache_add(x.ctx, dev, ino);
}

[[gnu::always_inline]] inline bool admit_type(entry_scan& x) {
    if (x.lstatus == 0 && !known_type(x.lst.st_mode)) {
        if (!(x.dir == x.ctx.tree.image_root && x.is_dotdot())) {
            char kind[32];
            std::snprintf(kind, sizeof kind, "octal '%o'", static_cast<unsigned>(x.lst.st_mode & S_IFMT));
            message("Unknown file type (%s) %s - ignoring and continuing.\n", kind, x.path.c_str());
        }
        return false;
    }
    if (x.status != 0) {
        message("Unable to stat file %s - ignoring and continuing.\n", x.path.c_str());
        return false;
    }
    return true;
}

[[gnu::always_inline]] inline result<bool> merge_into_existing_directory(entry_scan& x) {
    if (!S_ISDIR(x.st.st_mode) || x.dots) return false;
    file_node* existing = x.dir->find_entry(x.name);
    if (!existing) return false;
    if (existing->flags & RELOCATED_STUB) {
        auto it = x.state.relocated_by_stub.find(existing);
        if (it != x.state.relocated_by_stub.end()) {
            dir_node* child = it->second;
            const result<int> scanned = scan_directory_impl(x.ctx, child, x.path, child->self, x.at);
            if (!scanned) return scanned.error();
            return true;
        }
    } else if (existing->is_dir()) {
        const result<dir_node*> child = ensure_child_directory(x.ctx, x.dir, x.path, existing, true, nullptr);
        if (!child) return child.error();
        const result<int> scanned = scan_directory_impl(x.ctx, *child, x.path, existing, x.at);
        if (!scanned) return scanned.error();
        return true;
    }
    // A non-directory of the same name: both stay, the names are made
    // unique when the directory is finished.
    return false;
}

[[gnu::always_inline]] inline void decide_hfs_hiding(entry_scan& x) {
    const settings& o = x.ctx.opts;
    bool hfs_hidden = false;
    if (o.hfs && x.fork_kind == 0 && !x.dots && has_patterns(x.ctx, MATCH_HIDE_HFS) &&
        match_name_or_path(x.ctx, x.name, x.path, MATCH_HIDE_HFS)) {
        hfs_hidden = true;
        if (o.verbose >= 2) message("Hidden from HFS tree: %s\n", x.path.c_str());
    }
    x.apple = o.apple_processing && !hfs_hidden;
}

[[gnu::always_inline]] inline result<> enter_resource_fork(entry_scan& x) {
    if (!x.apple || x.fork_kind != 0 || !S_ISREG(x.lst.st_mode) || !x.state.observer) return {};
    std::string fork_path;
    const int kind = x.state.observer->find_resource(x.ctx, x.path, x.name, fork_path);
    struct stat fork_st {};
    struct stat fork_lst {};
    if (kind != 0 && read_attributes(x.ctx, fork_path, fork_st) == 0 &&
        read_link_attributes(x.ctx, fork_path, fork_lst) == 0) {
        const struct stat& kind_of = x.ctx.opts.follow_links ? fork_st : fork_lst;
        if (S_ISREG(kind_of.st_mode) && kind_of.st_size > 0) {
            const result<int> entered = insert_entry(x.ctx, x.dir, fork_path, x.name, kind);
            if (!entered) return entered.error();
            if (*entered == 1) x.fork_entry = x.dir->entries;
        }
    }
    return {};
}

[[gnu::always_inline]] inline void make_entry(entry_scan& x) {
    file_node* e = x.fork_kind == 0 && x.at.placed ? x.at.placed : x.ctx.tree.new_file();
    e->name = x.name;
    if (x.at.dir_path)
        e->set_whole_name_in(x.at.dir_path);
    else
        e->set_whole_name(x.path);
    x.dir->push_entry(e);
    x.entry = e;
}

[[gnu::always_inline]] inline void apply_hide_rules(entry_scan& x) {
    run_context& ctx = x.ctx;
    const settings& o = ctx.opts;
    file_node* e = x.entry;
    if (x.dir->flags & DIR_HIDE_ISO) {
        e->flags |= HIDE_ISO;
    } else if (!x.dots) {
        if (has_patterns(ctx, MATCH_HIDE_ISO) && match_name_or_path(ctx, x.name, x.path, MATCH_HIDE_ISO)) {
            e->flags |= HIDE_ISO;
            if (o.verbose >= 2) message("Hidden from ISO9660 tree: %s\n", x.path.c_str());
        }
        if (has_patterns(ctx, MATCH_HIDDEN_ATTRIBUTE) &&
            match_name_or_path(ctx, x.name, x.path, MATCH_HIDDEN_ATTRIBUTE)) {
            e->flags |= ISO_HIDDEN_BIT;
            if (o.verbose >= 2) message("Hidden ISO9660 attribute: %s\n", x.path.c_str());
        }
    }
    if (x.dir != ctx.tree.relocation_dir && (x.dir->flags & DIR_HIDE_JOLIET)) {
        e->flags |= HIDE_JOLIET;
    } else if (!x.dots && has_patterns(ctx, MATCH_HIDE_JOLIET) &&
               match_name_or_path(ctx, x.name, x.path, MATCH_HIDE_JOLIET)) {
        e->flags |= HIDE_JOLIET;
        if (o.verbose >= 2) message("Hidden from Joliet tree: %s\n", x.path.c_str());
    }
}

[[gnu::always_inline]] inline void assign_sort_weight(entry_scan& x) {
    const settings& o = x.ctx.opts;
    file_node* e = x.entry;
    e->sort_weight = x.dir->sort_weight;
    // With -dvd-video the weight ordering was switched on before scanning.
    if (o.dvd_video && x.state.observer)
        e->sort_weight = x.state.observer->sort_weight(x.ctx, x.name, *x.dir, e->sort_weight);
    if (o.sorting && !x.dots) e->sort_weight = sort_weight_of(x.ctx, x.path, e->sort_weight);
}

[[gnu::always_inline]] inline void fill_record_basics(entry_scan& x) {
    file_node* e = x.entry;
    e->owner_dir = x.dir;
    e->isorec.flags[0] = (e->flags & ISO_HIDDEN_BIT) ? ISO_FLAG_HIDDEN : 0;
    e->isorec.ext_attr_length[0] = 0;
    e->isorec.file_unit_size[0] = 0;
    e->isorec.interleave[0] = 0;
    iso_record_date(e->isorec.date, x.st.st_mtime, x.ctx.clock);
}

// A fork entry is an associated file that Joliet leaves out; a file shares
// its fork's HFS information.
[[gnu::always_inline]] inline void mark_apple_entry(entry_scan& x) {
    if (!x.apple) return;
    file_node* e = x.entry;
    file_node* fork = x.fork_entry;
    if (x.fork_kind != 0) {
        e->isorec.flags[0] |= ISO_FLAG_ASSOCIATED;
        e->flags |= HIDE_JOLIET;
        e->set_apple_file_kind(x.fork_kind);
    } else if (fork && fork == e->next && (fork->isorec.flags[0] & ISO_FLAG_ASSOCIATED)) {
        e->set_resource_fork_entry(fork);
        e->set_hfs_entry(fork->hfs_entry());
        e->set_apple_file_kind(fork->apple_file_kind());
    }
    if (!x.dots && x.state.observer) x.state.observer->entry_started(x.ctx, *e, x.fork_kind != 0, x.lst);
}

// The inode and device that hard links are matched by.
[[gnu::always_inline]] inline void set_host_identity(entry_scan& x) {
    file_node* e = x.entry;
    const image_tree& t = x.ctx.tree;
    if (x.fork_kind != 0) {
        e->inode = NO_HOST_INODE;
        e->device = NO_HOST_DEVICE;
        // Not shared with a hard link, but its data is still checked to
        // come from this file.
        e->set_data_identity(static_cast<uint64_t>(x.st.st_dev), static_cast<uint64_t>(x.st.st_ino));
    } else if (x.is_dotdot() && t.relocation_dir && x.dir->parent == t.relocation_dir) {
        e->inode = NO_HOST_INODE;
        e->device = NO_HOST_DEVICE;
        x.susp_flags |= SUSP_PL;
    } else {
        e->inode = static_cast<uint64_t>(x.st.st_ino);
        e->device = static_cast<uint64_t>(x.st.st_dev);
    }
}

// The ISO 9660 name (made by a worker when it made it for the same kind of
// entry) and an empty SUSP area.
[[gnu::always_inline]] inline void name_entry(entry_scan& x) {
    file_node* e = x.entry;
    const host_location& at = x.at;
    set_16_both(e->isorec.volume_sequence_number, static_cast<uint32_t>(x.ctx.opts.volume_sequence_number));
    if (at.first_lookup && at.first_lookup->made_set && at.first_lookup->made_as_directory == x.is_directory)
        give_made_iso_name(*e, at.first_lookup->made);
    else
        make_iso_name(x.ctx, x.name, *e, x.is_directory);
    e->rr_area.clear();
    e->rr_area_length = 0;
    e->rr_total_length = 0;
}

[[gnu::always_inline]] inline void set_size(entry_scan& x) {
    file_node* e = x.entry;
    if (x.is_directory) {
        e->isorec.flags[0] |= ISO_FLAG_DIRECTORY;
    } else {
        const uint64_t real = is_special(x.lst.st_mode) ? 0 : static_cast<uint64_t>(x.st.st_size);
        e->real_size = real;
        e->size = static_cast<uint32_t>(real);
        set_32_both(e->isorec.size, e->size);
        if (real > LARGEST_32_BIT_SIZE && x.ctx.opts.iso_level >= 3) e->flags |= MULTI_EXTENT;
    }
}

[[gnu::always_inline]] inline result<> fill_records(entry_scan& x) {
    fill_record_basics(x);
    mark_apple_entry(x);
    if (x.is_dot()) x.dir->flags |= HAS_DOT;
    if (x.is_dotdot()) x.dir->flags |= HAS_DOTDOT;
    set_host_identity(x);
    x.is_directory = S_ISDIR(x.st.st_mode);
    name_entry(x);
    set_size(x);
    // A folder's Macintosh information.
    if (x.apple && x.is_directory && !x.dots && x.entry->hfs_entry() && x.state.observer)
        TALVANE_TRY(x.state.observer->folder_found(x.ctx, *x.entry, x.path, x.name));
    // The SUSP area describes the host object, unless relocation leaves a
    // placeholder instead.
    x.susp_attributes = x.lst;
    return {};
}

[[gnu::always_inline]] inline result<> relocate_if_deep(entry_scan& x) {
    const settings& o = x.ctx.opts;
    if (!x.is_directory || x.dots || x.dir->depth <= static_cast<uint32_t>(o.relocation_depth)) return {};
    run_context& ctx = x.ctx;
    image_tree& t = ctx.tree;
    file_node* e = x.entry;
    x.relocated = true;
    const result<dir_node*> relocation = ensure_relocation_dir(ctx);
    if (!relocation) return relocation.error();
    dir_node* moved_into = *relocation;
    file_node* copy = t.copy_file(*e);
    copy->clear_table_line();
    copy->priority = 32768;
    copy->set_stub_entry(e);
    set_16_both(copy->isorec.volume_sequence_number, static_cast<uint32_t>(o.volume_sequence_number));
    moved_into->push_entry(copy);
    if (o.rock_ridge || o.xa) TALVANE_TRY(build_susp_area(ctx, x.path, x.name, *copy, x.lst, SUSP_RE));
    copy->owner_dir = moved_into;
    const result<dir_node*> made = ensure_child_directory(ctx, moved_into, x.path, copy, false, nullptr);
    if (!made) return made.error();
    dir_node* child = *made;
    x.state.relocated_by_stub[e] = child;
    const result<int> scanned = scan_directory_impl(ctx, child, x.path, copy, x.at);
    if (!scanned) return scanned.error();
    copy->owner_dir = x.dir;

    // The placeholder: a zero-length file that Rock Ridge makes a child link.
    x.susp_attributes.st_mode = S_IFREG | (x.lst.st_mode & 07777);
    x.susp_attributes.st_size = 0;
    e->isorec.flags[0] = 0;
    set_32_both(e->isorec.size, 0);
    e->size = 0;
    e->real_size = 0;
    e->inode = NO_HOST_INODE;
    e->flags |= RELOCATED_STUB;
    x.susp_flags |= SUSP_CL;
    return {};
}

[[gnu::always_inline]] inline void note_table_line(entry_scan& x) {
    if (x.ctx.opts.translation_table && !x.dots) x.entry->set_table_line(table_line_for(x.name, x.lst, x.at));
}

[[gnu::always_inline]] inline result<> descend(entry_scan& x) {
    if (!x.is_directory || x.relocated || x.dots) return {};
    const result<dir_node*> made = ensure_child_directory(x.ctx, x.dir, x.path, x.entry, true, nullptr);
    if (!made) return made.error();
    dir_node* child = *made;
    const result<int> scanned = scan_directory_impl(x.ctx, child, x.path, x.entry, x.at);
    if (!scanned) return scanned.error();
    if (*scanned == 0 && child->entries == nullptr) unlink_child(x.dir, child);
    return {};
}

[[gnu::always_inline]] inline result<> complete_apple_info(entry_scan& x) {
    file_node* e = x.entry;
    if (!x.apple || x.fork_kind != 0 || x.dots || !e->hfs_entry()) return {};
    if (S_ISREG(x.lst.st_mode)) {
        if (x.state.observer) TALVANE_TRY(x.state.observer->file_complete(x.ctx, *e, x.path, x.name));
    } else if (!x.is_directory && !(e->flags & RELOCATED_STUB)) {
        e->set_hfs_entry(nullptr);
    }
    return {};
}

[[gnu::always_inline]] inline result<> build_susp_areas(entry_scan& x) {
    run_context& ctx = x.ctx;
    const settings& o = ctx.opts;
    const bool rock_ridge = o.rock_ridge != 0;
    // The root's "." carries the SUSP indicator and the extension CE.
    if (rock_ridge && x.dir == ctx.tree.image_root && x.is_dot()) x.susp_flags |= SUSP_SP | SUSP_ER_CE;
    if (o.apple && x.entry->resource_fork_entry()) {
        file_node& fork = *x.entry->resource_fork_entry();
        struct stat fork_attributes {};
        if (read_link_attributes(ctx, fork.whole_name(), fork_attributes) == 0)
            TALVANE_TRY(build_susp_area(ctx, fork.whole_name(), fork.name, fork, fork_attributes, x.susp_flags));
    }
    if (rock_ridge || o.xa)
        TALVANE_TRY(build_susp_area(ctx, x.path, x.name, *x.entry, x.susp_attributes, x.susp_flags));
    return {};
}

}  // namespace stage

}  // namespace

namespace scan_stages {

bool look_up_host_entry(entry_scan& x) { return stage::look_up_host_entry(x); }
void use_root_dot_attributes(entry_scan& x) { stage::use_root_dot_attributes(x); }
bool resolve_links(entry_scan& x) { return stage::resolve_links(x); }
result<bool> admit_regular_file(entry_scan& x) { return stage::admit_regular_file(x); }
void note_directory_loop(entry_scan& x) { stage::note_directory_loop(x); }
bool admit_type(entry_scan& x) { return stage::admit_type(x); }
result<bool> merge_into_existing_directory(entry_scan& x) { return stage::merge_into_existing_directory(x); }
void decide_hfs_hiding(entry_scan& x) { stage::decide_hfs_hiding(x); }
result<> enter_resource_fork(entry_scan& x) { return stage::enter_resource_fork(x); }
void make_entry(entry_scan& x) { stage::make_entry(x); }
void apply_hide_rules(entry_scan& x) { stage::apply_hide_rules(x); }
void assign_sort_weight(entry_scan& x) { stage::assign_sort_weight(x); }
result<> fill_records(entry_scan& x) { return stage::fill_records(x); }
result<> relocate_if_deep(entry_scan& x) { return stage::relocate_if_deep(x); }
void note_table_line(entry_scan& x) { stage::note_table_line(x); }
result<> descend(entry_scan& x) { return stage::descend(x); }
result<> complete_apple_info(entry_scan& x) { return stage::complete_apple_info(x); }
result<> build_susp_areas(entry_scan& x) { return stage::build_susp_areas(x); }

}  // namespace scan_stages

namespace {

result<int> insert_entry_at(run_context& ctx, dir_node* dir, const std::string& path, const std::string& name,
                            int fork_kind, const host_location& at) {
    entry_scan x(ctx, ctx.state<scan_state>(), dir, path, name, fork_kind, at);
    if (!stage::look_up_host_entry(x)) return 0;
    stage::use_root_dot_attributes(x);
    if (!stage::resolve_links(x)) return 0;
    const result<bool> admitted = stage::admit_regular_file(x);
    if (!admitted) return admitted.error();
    if (!*admitted) return 0;
    stage::note_directory_loop(x);
    if (!stage::admit_type(x)) return 0;
    const result<bool> merged = stage::merge_into_existing_directory(x);
    if (!merged) return merged.error();
    if (*merged) return 0;
    stage::decide_hfs_hiding(x);
    TALVANE_TRY(stage::enter_resource_fork(x));
    stage::make_entry(x);
    stage::apply_hide_rules(x);
    stage::assign_sort_weight(x);
    TALVANE_TRY(stage::fill_records(x));
    TALVANE_TRY(stage::relocate_if_deep(x));
    stage::note_table_line(x);
    TALVANE_TRY(stage::descend(x));
    TALVANE_TRY(stage::complete_apple_info(x));
    TALVANE_TRY(stage::build_susp_areas(x));
    return 1;
}

}  // namespace

namespace {

// More than one feature takes part: each call goes to every observer, in
// the order they registered.  An Apple companion name is one that any of
// them excludes; the first resource fork found counts; the sort weight
// passes through each in turn.
class observer_list : public scan_observer {
public:
    explicit observer_list(const std::vector<std::unique_ptr<scan_observer>>& list) : list_(list) {}

    bool excludes_name(run_context& ctx, const std::string& name) override {
        for (const std::unique_ptr<scan_observer>& o : list_)
            if (o->excludes_name(ctx, name)) return true;
        return false;
    }
    int find_resource(run_context& ctx, const std::string& path, const std::string& name,
                      std::string& fork_path) override {
        for (const std::unique_ptr<scan_observer>& o : list_)
            if (const int kind = o->find_resource(ctx, path, name, fork_path)) return kind;
        return 0;
    }
    void entry_started(run_context& ctx, file_node& e, bool fork, const struct stat& attributes) override {
        for (const std::unique_ptr<scan_observer>& o : list_) o->entry_started(ctx, e, fork, attributes);
    }
    result<> folder_found(run_context& ctx, file_node& e, const std::string& path,
                          const std::string& name) override {
        for (const std::unique_ptr<scan_observer>& o : list_) TALVANE_TRY(o->folder_found(ctx, e, path, name));
        return {};
    }
    result<> file_complete(run_context& ctx, file_node& e, const std::string& path,
                           const std::string& name) override {
        for (const std::unique_ptr<scan_observer>& o : list_) TALVANE_TRY(o->file_complete(ctx, e, path, name));
        return {};
    }
    void directory_done(run_context& ctx, dir_node& dir) override {
        for (const std::unique_ptr<scan_observer>& o : list_) o->directory_done(ctx, dir);
    }
    result<> made_directory(run_context& ctx, file_node& e, const std::string& path, const std::string& leaf,
                            const struct stat& attributes) override {
        for (const std::unique_ptr<scan_observer>& o : list_)
            TALVANE_TRY(o->made_directory(ctx, e, path, leaf, attributes));
        return {};
    }
    int32_t sort_weight(const run_context& ctx, const std::string& name, const dir_node& dir,
                        int32_t weight) override {
        for (const std::unique_ptr<scan_observer>& o : list_) weight = o->sort_weight(ctx, name, dir, weight);
        return weight;
    }

private:
    const std::vector<std::unique_ptr<scan_observer>>& list_;
};

}  // namespace

void add_scan_observer(run_context& ctx, std::unique_ptr<scan_observer> observer) {
    scan_state& s = ctx.state<scan_state>();
    const scan_observer& added = *observer;
    bool replaced = false;
    for (std::unique_ptr<scan_observer>& o : s.observers) {
        const scan_observer& present = *o;
        if (typeid(present) == typeid(added)) {
            o = std::move(observer);
            replaced = true;
            break;
        }
    }
    if (!replaced) s.observers.push_back(std::move(observer));
    if (s.observers.size() == 1) {
        s.observer = s.observers.front().get();
    } else {
        if (!s.observer_list) s.observer_list = std::make_unique<observer_list>(s.observers);
        s.observer = s.observer_list.get();
    }
}

void note_output_file(run_context& ctx, const std::string& output) {
    scan_state& s = ctx.state<scan_state>();
    s.output_known = false;
    struct stat st {};
    if (output.empty() || ::stat(output.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    s.output_known = true;
    s.output_file = host_key{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

result<int> scan_directory(run_context& ctx, dir_node* dir, const std::string& path, file_node* own_entry) {
    return scan_directory_impl(ctx, dir, path, own_entry);
}

result<int> insert_entry(run_context& ctx, dir_node* dir, const std::string& path, const std::string& short_name,
                         int fork_kind) {
    host_location at{AT_FDCWD, path.c_str()};
    watch_for_utf8_names(ctx, &short_name, 1);
    return insert_entry_at(ctx, dir, path, short_name, fork_kind, at);
}

}  // namespace talvane
