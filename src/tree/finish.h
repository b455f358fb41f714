// Directory finishing: makes every ISO 9660 directory of the tree ready for
// layout, before any sector is assigned.
//
// Per directory (depth first, each directory before its children, children
// before the next sibling; HIDE_ISO directories are skipped, their children
// still visited): "." and ".." are added when missing, ISO names are made
// unique, the translation table entry is made (-T), every record gets its
// name length (isorec.name_len) and record length (isorec.length), the
// records are sorted, the translation table is filled (its text in
// generated_contents, exactly `size` bytes), and the directory gets its
// `size` in bytes (a record never crosses or ends exactly at a sector end;
// each record of a multi-extent file counts, and an entry with further
// extents, file_node::next_extent, counts one record per extent, those
// records getting their lengths here) and its Rock Ridge
// `continuation_bytes`.  ctx.path_table_bytes receives the ISO path table
// size.
#pragma once

#include <algorithm>
#include <cstdint>

#include "core/failure.h"
#include "core/image_tree.h"
#include "core/iso9660_layout.h"

namespace talvane {

struct run_context;

// 0 on success, a positive count when a directory's records could not be
// sorted (reported as "Unable to sort directory %s\n"; the walk stops after
// completing that directory).  Fails, where the walk stops, when a record
// is too long, no unique name is left or a translation table cannot be made.
result<int> finish_directories(run_context& ctx, dir_node* first);

// The size and continuation bytes of one already sorted directory (the
// last step of finishing).
void compute_directory_size(const run_context& ctx, dir_node& dir);

// Calls fn(ce_entry_pointer) for every continuation ("CE") entry of the
// entry's whole SUSP area, in walk order.  The pointer is writable when the
// entry is, so that layout can fill in where each continuation area lies.
template <typename Node, typename Fn>
void for_each_ce_entry(Node& e, Fn fn) {
    auto* p = e.rr_area.data();
    size_t left = std::min<size_t>(e.rr_total_length, e.rr_area.size());
    // A leading XA record (its signature and reserved byte checked).
    if (left > 13 && is_cd_xa_record(p)) {
        p += cd_xa::SIZE;
        left -= cd_xa::SIZE;
    }
    while (left >= susp::HEADER) {
        const size_t len = p[susp::LENGTH];
        if (len == 0) break;   // malformed: no progress possible
        if (susp_signature_is(p, 'C', 'E') && len >= susp_ce::SIZE && len <= left) fn(p);
        if (len >= left) break;
        p += len;
        left -= len;
    }
}

}  // namespace talvane
