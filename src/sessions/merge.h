// The session merge: walks the new image tree together with the directories
// of the previous session and decides, name by name, what the new session
// holds.  A new file whose old counterpart has the same size and date (and,
// with Rock Ridge, the same type and times; with a fixed run time, where
// those dates are clamped, the same data too) keeps the old extent, so no
// data is written again; an old entry without a new counterpart is carried
// over unchanged, keeping its ISO 9660 name where a new entry's is the same;
// a directory present in both trees is merged recursively, one present
// only in the old session is taken over whole with a new extent.  The
// counterpart is the old entry of the same name (Rock Ridge, table or
// Joliet name); one known only by its ISO identifier only when the new
// name is that identifier, never through the new entry's ISO name.
// A directory relocated (Rock Ridge deep-directory relocation) in one
// session and not in the other, or into a relocation directory of another
// name, is merged with its old self through the placeholders, so that the
// relocation options may change between sessions without losing old files.
// An old multi-extent file is carried over with all its extents; its
// extents are never given to a new file.
//
// Failures are returned (session_error), never ended here.
#pragma once

#include <memory>
#include <string>

#include "core/failure.h"
#include "core/image_tree.h"
#include "sessions/sessions_state.h"

namespace talvane {

struct run_context;
class relocation_repair;

// Merges the old directory described by `old_dir` into `dir`.  `root` is
// the -root directory, `old_root` the -old-root path (nullptr: not given);
// the -old-root text is used up by the outermost call.
bool merge_old_session(run_context& ctx, dir_node* dir, const file_node& old_dir, const std::string* root,
                       std::string* old_root, session_error& error);

// Looks up the old entry named like `entry`.  0: none; 1: a non-directory
// of that name (its old extent copied when the data is unchanged); 2: a
// directory of that name; -1: bad Rock Ridge data (error set).  The old
// entry leaves the array and is handed out through `out` when given.  The
// old entry's Rock Ridge type and times are compared with the new entry's
// own (or, when it has none, with the host's).
int find_previous_match(run_context& ctx, old_directory& old, file_node& entry, file_node** out,
                        session_error& error);

// Links every old entry still in `old` into `dir` (directories taken over
// whole) and keeps the old translation table where nothing changed.
bool carry_over_old_entries(run_context& ctx, dir_node* dir, old_directory& old, session_error& error);

// After the merge: ties the relocated directories of the previous session
// to their old child links.
void match_old_relocations(run_context& ctx);
// After layout: completes the PL and CL locations of those directories;
// fails ("Unable to locate directory parent") when one was not taken over.
result<> repair_old_relocations(run_context& ctx);
// The same as the Rock Ridge writer's relocation repair (registered with an
// appended session).
std::unique_ptr<relocation_repair> make_old_relocation_repair();

// With El Torito, an old entry where the new boot catalog goes is dropped:
// the new catalog replaces it.
void drop_replaced_boot_catalog(run_context& ctx);

}  // namespace talvane
