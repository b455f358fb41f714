// Output files that appear only when they are complete.
//
// A replaced_file writes a regular-file target (a new name, or an existing
// regular file, also one reached through a symbolic link) under a temporary
// name in the target's directory and renames it over the target in commit().
// Until then the old file stays as it was; discard() (also the destructor,
// a failed run's exit, and every signal whose default action ends the
// process, which then ends with that signal as before) removes the
// temporary file.  Signals that are ignored, or handled elsewhere in the
// process, keep their disposition.  Targets that are not regular files (a device, a FIFO, a terminal)
// are opened and written directly.
//
// The image output uses it, each part of split output, and any other file
// a run writes beside the image (the jigdo files).
#pragma once

#include <string>

namespace talvane {

class replaced_file {
public:
    replaced_file() = default;
    ~replaced_file();
    replaced_file(const replaced_file&) = delete;
    replaced_file& operator=(const replaced_file&) = delete;
    replaced_file(replaced_file&& other) noexcept;
    replaced_file& operator=(replaced_file&& other) noexcept;

    // Opens the target for writing; returns the descriptor (owned by the
    // caller, close it before commit) or -1 with errno set.
    int open(const std::string& target);

    // True while a temporary file waits for commit().
    bool pending() const { return !temporary_.empty(); }
    const std::string& target() const { return target_; }

    // Renames the temporary file over the target.  false with errno set (the
    // temporary file is then removed).  Nothing to do for direct targets.
    bool commit();
    // Removes the temporary file (nothing for direct targets).
    void discard();

private:
    std::string target_;      // the name the finished file gets
    std::string temporary_;   // where it is written meanwhile; empty when direct
};

// Removes every temporary file still waiting for its commit (a failed run's
// exit path; the signal handler does the same).
void discard_all_replaced_files();

// Test support: the number of temporary files waiting for their commit.
int pending_replaced_files();

}  // namespace talvane
