// Operations on the image tree: creating directories (found by leaf name or
// made anew, with their "." and ".." entries), the relocation directory for
// directories nested too deep, the attribute template of entries without a
// host object, and the lookup of an entry by its path inside the image.
#pragma once

#include <sys/stat.h>

#include <string>

#include "core/failure.h"
#include "core/image_tree.h"

namespace talvane {

struct run_context;

// The attribute template of entries that have no host object: filled once,
// on first use (times now; owner and group from -uid/-gid or the running ids).
const struct stat& default_stat(run_context& ctx);

// Returns the directory node for `path` under `parent` (nullptr: the root
// level).  A null `path` warns and uses the entry's name.  With
// `match_existing`, an existing child with the same leaf name is returned.
// `entry` is the directory's entry in the parent (nullptr: a new one is made
// with `attributes` or default_stat, and "." and ".." are added at once).
// Fails with "Directories too deep" when the parent is deeper than the
// relocation depth (the entry stays in the parent), when a SUSP area
// cannot be built, or when the scan observers cannot give a new directory
// of an HFS hybrid its folder information (made_directory).
result<dir_node*> ensure_child_directory(run_context& ctx, dir_node* parent, const char* path, file_node* entry,
                                         bool match_existing, const struct stat* attributes);
inline result<dir_node*> ensure_child_directory(run_context& ctx, dir_node* parent, const std::string& path,
                                                file_node* entry, bool match_existing,
                                                const struct stat* attributes) {
    return ensure_child_directory(ctx, parent, path.c_str(), entry, match_existing, attributes);
}

// Pushes ".." and then "." at the head of the directory's list (each unless
// it exists already), as copies of the directory's self entry.  Fails when
// a SUSP area cannot be built.
result<> add_dot_entries(run_context& ctx, dir_node* dir, const struct stat& own,
                         const struct stat& parent_attributes);

// The relocation directory, created on first call ("rr_moved", or
// ".rr_moved" with -hide-rr-moved), first child of the root.  Fails when
// a SUSP area cannot be built.
result<dir_node*> ensure_relocation_dir(run_context& ctx);

// The entry named by a relative image path ("a/b/c"), or nullptr.  A leading
// "/" is stripped with a warning.
file_node* search_tree_file(run_context& ctx, dir_node* dir, const std::string& path);

}  // namespace talvane
