// ISO 9660 directories on the image: sector assignment for every directory
// (with its Rock Ridge continuation area right after its records), the
// writing of one directory extent (records never cross a sector boundary,
// continuation entries receive their final locations; a multi-extent file
// is its consecutive records, each with the entry's SUSP bytes, and an
// entry with further extents of a previous session, file_node::next_extent,
// is followed by one record of its name per extent, each with that extent's
// fixed fields and System Use bytes), the "Directory tree" fragment, and
// the "Directory tree cleanup" fragment that completes the Rock Ridge links
// after layout and releases the entry lists after writing.
#pragma once

#include <memory>

#include "core/fragment.h"

namespace talvane {

struct run_context;
struct dir_node;
class output_sink;

// The "Directory tree" size step on a sibling list (the root's list):
// path table numbers in depth-first order and extents for directories that
// have none yet.  Hidden (HIDE_ISO) subtrees are skipped.
result<> assign_directory_extents(run_context& ctx, dir_node* first);

// Writes D's records (and its continuation area) at write_extent.  Stops,
// saying nothing more, once the sink keeps a failure.
void write_directory_extent(run_context& ctx, dir_node& dir, output_sink& sink);

std::unique_ptr<output_fragment> make_directory_tree_fragment();
std::unique_ptr<output_fragment> make_directory_cleanup_fragment();

// Depth-first walk: each directory, then its children, then the next
// sibling.  fn(dir) returns false to skip the directory's children.
template <class Fn>
void walk_directories(dir_node* first, Fn&& fn);

}  // namespace talvane

#include "core/image_tree.h"

#include <vector>

namespace talvane {

template <class Fn>
void walk_directories(dir_node* first, Fn&& fn) {
    std::vector<dir_node*> pending;   // next siblings still to visit
    dir_node* d = first;
    while (d != nullptr || !pending.empty()) {
        if (d == nullptr) {
            d = pending.back();
            pending.pop_back();
            continue;
        }
        bool descend = fn(*d);
        if (descend && d->first_child != nullptr) {
            pending.push_back(d->next);
            d = d->first_child;
        } else {
            d = d->next;
        }
    }
}

}  // namespace talvane
