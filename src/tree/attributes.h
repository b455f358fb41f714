// Host attribute lookups of the scanner, with the optional rewriting of
// owners and permissions (-r, -uid, -gid, -file-mode, -dir-mode).
#pragma once

#include <sys/stat.h>

#include <string>

namespace talvane {

struct link_lookup;
struct run_clock;
struct run_context;
struct settings;

// Follows symbolic links.  0 on success, -1 on failure (errno set).
int read_attributes(run_context& ctx, const std::string& path, struct stat& out);
// Describes a symbolic link itself.  0 on success, -1 on failure.
int read_link_attributes(run_context& ctx, const std::string& path, struct stat& out);

// The owner and mode of a host object as the host reports them, before any
// rewriting.
struct host_owner {
    uid_t uid = 0;
    mode_t mode = 0;
};

// The same lookups relative to an open directory (AT_FDCWD for the
// current directory); `raw`, when given, receives the owner and mode as the
// host reported them.
int read_attributes_at(run_context& ctx, int dir_fd, const char* name, struct stat& out, host_owner* raw = nullptr);
int read_link_attributes_at(run_context& ctx, int dir_fd, const char* name, struct stat& out,
                            host_owner* raw = nullptr);
// The same as read_link_attributes_at, from a lookup made already.
int finish_link_lookup(run_context& ctx, const link_lookup& answer, struct stat& out, host_owner* raw = nullptr);

// What the host's read-access check of a regular file (access(2) with R_OK,
// for the real user) answers, as far as the attributes alone decide it.
// The process-wide part is learnt once per run; the file system of each
// scanned directory is asked once.  Only a certain "yes" is given: every
// other case is left to the access check itself.
struct read_access_rule {
    bool known = false;
    // The real user is root with the capability to read any file (and the
    // initial user namespace): every file is readable.
    bool root_reads_all = false;
    // No security module confines the process, so that the permission bits
    // (and root's capabilities) are the whole answer on a local file system.
    bool unconfined = false;
    uid_t real_uid = 0;
};
read_access_rule learn_read_access_rule();
// True when the file system that holds the open directory `dir_fd` checks
// permissions by the attributes alone (local file systems of the kernel's
// common kind; network and layered file systems ask elsewhere).
bool permissions_from_attributes(int dir_fd);
// True when a regular file of that owner and mode is certainly readable
// under the rule, on such a file system.
inline bool certainly_readable(const read_access_rule& rule, const host_owner& owner) {
    if (!rule.unconfined) return false;
    return rule.root_reads_all || (owner.uid == rule.real_uid && (owner.mode & S_IRUSR));
}

// Rewrites owner, group and permissions as the rationalization switches say.
void rationalize_attributes(const settings& opts, struct stat& st);
// For a run with a fixed time (SOURCE_DATE_EPOCH): a modification time
// later than the run's time becomes the run's time, and the access and
// change times become the modification time.  Otherwise nothing changes.
void clamp_host_times(const run_clock& clock, struct stat& st);
// True when any rationalization switch is on.
bool rationalization_active(const settings& opts);

}  // namespace talvane
