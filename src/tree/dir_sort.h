// The order of records inside an ISO 9660 directory: "." first, ".." second,
// then the identifiers compared byte by byte with ";" before "." before any
// other byte (versions not compared), an associated (resource fork) entry
// right before its file.
#pragma once

#include <vector>

#include "core/image_tree.h"

namespace talvane {

struct run_context;

// <0, 0, >0: the order of two records (no messages, no counting).
int compare_iso_records(const file_node& a, const file_node& b);

// Sorts a directory's entry list in place: visible entries in ISO order,
// then the HIDE_ISO entries in the reverse of their previous order.  Each
// identifier is terminated after its name length (isorec.name_len).
// Reports every pair of visible records with the same ISO name (and, with
// Rock Ridge on and check_rr_names set, the same host name) and returns the
// number of such clashes; 1 when fewer than two visible records exist.
// `names_may_repeat` false says that no two entries of the list have the
// same host name (the Rock Ridge name check has nothing to find then).
// `sorted`, when given, receives the visible entries in their new order
// (when two or more exist); `listed`, when given, holds the entries of the
// list in its order (the list is then not walked).
int sort_directory_records(const run_context& ctx, file_node*& entries, bool check_rr_names, bool names_may_repeat = true,
                           std::vector<file_node*>* sorted = nullptr, const std::vector<file_node*>* listed = nullptr);

}  // namespace talvane
