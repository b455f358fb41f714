// Host attribute lookups of the scanner, with the optional rewriting of
// owners and permissions (-r, -uid, -gid, -file-mode, -dir-mode).
#pragma once

#include <sys/stat.h>

#include <string>

namespace talvane {

struct run_clock;
struct run_context;
struct settings;

// Follows symbolic links.  0 on success, -1 on failure (errno set).
int read_attributes(run_context& ctx, const std::string& path, struct stat& out);
// Describes a symbolic link itself.  0 on success, -1 on failure.
int read_link_attributes(run_context& ctx, const std::string& path, struct stat& out);

// The same lookups relative to an open directory (AT_FDCWD for the
// current directory).
int read_attributes_at(run_context& ctx, int dir_fd, const char* name, struct stat& out);
int read_link_attributes_at(run_context& ctx, int dir_fd, const char* name, struct stat& out);

// Rewrites owner, group and permissions as the rationalization switches say.
void rationalize_attributes(const settings& opts, struct stat& st);
// For a run with a fixed time (SOURCE_DATE_EPOCH): a modification time
// later than the run's time becomes the run's time, and the access and
// change times become the modification time.  Otherwise nothing changes.
void clamp_host_times(const run_clock& clock, struct stat& st);
// True when any rationalization switch is on.
bool rationalization_active(const settings& opts);

}  // namespace talvane
