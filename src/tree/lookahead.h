// Look-ahead of a directory's attribute lookups.  The scan takes the names
// of a directory in order and looks each one up (lstat) before it decides
// anything about it; on a large tree those lookups are most of the run's
// time, and each waits for the kernel alone.  A few worker threads look up
// the names ahead of the scan, so that its own work and the lookups overlap
// and the lookups overlap one another.
//
// Only the raw answers move between threads: the scan takes them one by
// one, in name order, and does everything else itself, so every decision,
// message and node is what a lookup at that point would have given.  Each
// directory keeps at most `WINDOW` answers ahead of the scan, so a flat
// directory of millions of names costs no more memory than a small one.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace talvane {

// One lookup of a name without following a symbolic link, and what the
// directory's `also` step made of it beside the lookup.
struct link_lookup {
    struct stat st {};
    int status = 0;   // 0, or -1 with `error` set
    int error = 0;
    std::string made;        // e.g. the name's ISO 9660 form
    bool made_set = false;
    bool made_as_directory = false;
};

// Work on a name and its lookup that may run on a worker thread: it must
// read nothing that the scan changes.
using lookup_step = std::function<void(const std::string& name, link_lookup& answer)>;

class directory_lookups;

// The worker threads, shared by every directory of a run.  They block every
// signal, so that signals reach the main thread's handlers.
class lookup_pool {
public:
    explicit lookup_pool(unsigned workers);
    ~lookup_pool();
    lookup_pool(const lookup_pool&) = delete;
    lookup_pool& operator=(const lookup_pool&) = delete;

    // Workers worth starting on this machine (0: look up in the scan alone).
    static unsigned workers_for_host();

private:
    friend class directory_lookups;
    void work();
    // A group of names to look up, from the newest directory first (the one
    // the scan waits for); false when there is none.
    bool claim(directory_lookups*& job, std::size_t& from, std::size_t& to);

    std::mutex mutex_;
    // Counts the times work was added or a window moved, so that an idle
    // worker can watch for work a short while before it sleeps.
    std::atomic<std::uint64_t> work_added_{0};
    std::condition_variable work_ready_;    // a directory was added or its window moved
    std::condition_variable group_done_;    // a group was looked up
    std::vector<directory_lookups*> jobs_;  // directories being scanned, newest last
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// The lookups of one directory's names (the directory is open as `dir_fd`;
// `names` must outlive the object and stay unchanged).  Without a pool every
// lookup is made by take() itself.  `also`, when given, runs after each
// lookup, where the lookup ran.
class directory_lookups {
public:
    directory_lookups(lookup_pool* pool, int dir_fd, const std::vector<std::string>& names,
                      lookup_step also = nullptr);
    ~directory_lookups();
    directory_lookups(const directory_lookups&) = delete;
    directory_lookups& operator=(const directory_lookups&) = delete;

    // The lookup of names[i].  Calls take i = 0, 1, 2, ... in turn.
    const link_lookup& take(std::size_t i);

private:
    friend class lookup_pool;
    static constexpr std::size_t WINDOW = 4096;   // answers kept ahead of the scan
    static constexpr std::size_t GROUP = 16;      // names a worker takes at once

    struct slot {
        link_lookup answer;
        std::atomic<std::size_t> filled{0};   // index + 1 of the answer held
    };

    void look_up(std::size_t from, std::size_t to);
    std::size_t claim_limit() const;

    lookup_pool* pool_;
    int dir_fd_;
    const std::vector<std::string>& names_;
    lookup_step also_;
    std::unique_ptr<slot[]> slots_;
    std::size_t window_ = 0;
    // Changed under the pool's mutex; the scan may read it without.
    std::atomic<std::size_t> next_claim_{0};
    unsigned users_ = 0;
    // Names taken by the scan so far.
    std::atomic<std::size_t> taken_{0};
    link_lookup current_;
};

}  // namespace talvane
