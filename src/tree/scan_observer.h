// How a feature takes part in scanning: it derives from `scan_observer`,
// overrides the hooks it needs (the others do nothing) and registers one
// instance with `add_scan_observer`.  The scan calls the hooks of every
// registered observer in the order they were registered (a name is then
// excluded when any of them excludes it, the first resource fork found
// counts, and the sort weight passes through each in turn); a run without
// registered observers pays nothing for them.  The Apple/HFS module and the
// DVD-Video module are the observers today.  The hooks that fill an
// entry's Apple information may fail; the scan then stops where it is and
// returns that failure (the later observers of the call are not asked).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>

#include "core/failure.h"

namespace talvane {

struct run_context;
struct file_node;
struct dir_node;

class scan_observer {
public:
    virtual ~scan_observer() = default;

    // Asked of every host name when Apple processing is on: true for a name
    // that is an Apple companion file, which the scan skips silently.
    virtual bool excludes_name(run_context&, const std::string& /*name*/) { return false; }
    // Asked of a regular file when Apple processing is on (and the file is
    // not hidden from HFS): the format number of its resource fork (0 for
    // none) and, when there is one, its host path in `fork_path`.
    virtual int find_resource(run_context&, const std::string& /*path*/, const std::string& /*name*/,
                              std::string& /*fork_path*/) {
        return 0;
    }
    // A new entry (not "." or "..") when Apple processing is on: `fork` for
    // a resource-fork entry; `attributes` are its host attributes.
    virtual void entry_started(run_context&, file_node& /*entry*/, bool /*fork*/, const struct stat& /*attributes*/) {}
    // A directory entry that has Apple information, once its record is made.
    // Fails when the folder's information cannot be read into the entry.
    virtual result<> folder_found(run_context&, file_node& /*entry*/, const std::string& /*path*/,
                                  const std::string& /*name*/) {
        return {};
    }
    // A regular file that has Apple information, once its entry is complete.
    // Fails when the file's information cannot be read into the entry (an
    // Apple header with a resource fork the scan made no entry for).
    virtual result<> file_complete(run_context&, file_node& /*entry*/, const std::string& /*path*/,
                                   const std::string& /*name*/) {
        return {};
    }
    // The scan of a directory is over.
    virtual void directory_done(run_context&, dir_node& /*dir*/) {}
    // A directory made without a host directory entry (graft points), in an
    // HFS hybrid.  Fails as folder_found does.
    virtual result<> made_directory(run_context&, file_node& /*entry*/, const std::string& /*path*/,
                                    const std::string& /*leaf*/, const struct stat& /*attributes*/) {
        return {};
    }
    // With -dvd-video: the sort weight of an entry of that name in that
    // directory, given the weight it has so far.
    virtual int32_t sort_weight(const run_context&, const std::string& /*name*/, const dir_node& /*dir*/,
                                int32_t weight) {
        return weight;
    }
};

// Registers a feature's observer for the rest of the run.  A second
// observer of the same type replaces the first (a feature starting twice
// takes part once).
void add_scan_observer(run_context& ctx, std::unique_ptr<scan_observer> observer);

}  // namespace talvane
