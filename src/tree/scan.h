// Source scanning: reads host directories into the image tree.  Every name
// is looked up on the host, filtered (backup names, exclude rules,
// translation table), hidden where the hide rules say so, given its ISO 9660
// record and Rock Ridge area, and descended into when it is a directory;
// directories nested deeper than the relocation depth move into the
// relocation directory with a placeholder left behind.  A file of 4 GiB and
// more is refused at ISO levels 1 and 2 unless -allow-limited-size is given
// (its records then hold the low 32 bits of its size); at levels 3 and 4 it
// is marked MULTI_EXTENT, for several records.  A failure (a file too
// large for the level, a path too long, a directory nested too deep, a SUSP
// area that cannot be laid out, Apple information an observer cannot fill
// in) stops the scan where it is met and is
// returned to the caller; nothing is scanned after it.  The stages of an entry's
// scan are in scan_stages.h; features (Apple files, DVD-Video) take part
// through scan_observer.h.
#pragma once

#include <string>

#include "core/failure.h"
#include "core/image_tree.h"

namespace talvane {

struct run_context;

// The regular file (if any) that the image will be written to: it is left
// out of the scan (matched by device and inode, so every name and hard link
// of it), with a warning.
void note_output_file(run_context& ctx, const std::string& output);

// Reads the host directory `path` into `dir`.  Returns 1 when the directory
// was read (or could not be opened for a reason other than not being a
// directory), 0 when the host object is not a directory (the directory flag
// is then removed from `own_entry`'s record).  Fails as the scan does.
result<int> scan_directory(run_context& ctx, dir_node* dir, const std::string& path, file_node* own_entry);

// Adds the host object `path` as the entry `short_name` of `dir`.  Returns 1
// when an entry was added, 0 when the name was skipped or merged into an
// existing directory.  `fork_kind` is 0 for ordinary calls.  Fails as the
// scan does.
result<int> insert_entry(run_context& ctx, dir_node* dir, const std::string& path, const std::string& short_name,
                         int fork_kind = 0);

}  // namespace talvane
