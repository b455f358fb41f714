// Names from the previous session's Joliet tree.  A session written without
// Rock Ridge and without translation tables knows its long host names only
// in its Joliet hierarchy, whose records name the same file extents as the
// ISO 9660 records.  The old Joliet tree is read once, on first need, and
// each old ISO directory is matched with its Joliet directory: by the file
// extents the two hold (the Joliet directory holding most of the ISO
// directory's extents), a subdirectory by the extents inside it, and an
// otherwise unmatched subdirectory by elimination when exactly one of each
// is left.  Entries of a matched pair take their Joliet names where the
// extent (and data length) names exactly one entry on each side; anything
// in doubt keeps its ISO 9660 name.
//
// The Joliet tree is untrusted input: every record is bounds-checked, every
// directory read at most once and the sectors read are bounded by the
// image's size.  A damaged Joliet tree is reported once as a warning and
// not used; only a failing read of the old image is an error (status 10).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sessions/sessions_state.h"

namespace talvane {

struct run_context;

// Whether the previous session has a usable Joliet tree (read on first ask).
// False with `error` set when the old image cannot be read.
bool old_session_has_joliet(run_context& ctx, bool& has, session_error& error);

// Gives the entries of one old ISO directory that `wanted` marks (by slot)
// their Joliet names, and marks in `named` (and in the directory's
// joliet_named) those that got one.
bool name_from_old_joliet(run_context& ctx, old_directory& dir, const std::vector<uint8_t>& wanted,
                          std::vector<uint8_t>& named, session_error& error);

// The form a host name has as a Joliet name: each character Joliet cannot
// hold (a control character, "*", "/", ":", ";", "?", a backslash, a byte
// that is no character of the input table) as "_", cut at `limit`
// characters (no cut when 0).  Used to find old entries by the Joliet name
// a new entry would get.
std::string joliet_form_of(const run_context& ctx, const std::string& host_name, std::size_t limit);

// Position of the first entry still in the directory that has a Joliet
// name and is the entry the new name `host_name` stands for in Joliet: the
// new name's Joliet form is that name, or, for an old name that fills a
// Joliet length limit (64 or 103 characters) and so may have been cut, the
// form's first characters are; -1 for none.  Not pairing such entries
// would give two records one Joliet name.
long find_old_entry_by_joliet_form(const run_context& ctx, old_directory& dir, const std::string& host_name);

}  // namespace talvane
