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
//
// The scan goes down into a directory as soon as it meets it, and its first
// need there is the directory's names and their lookups.  So the scan also
// asks, for the next few directories among the names it has still to take,
// for a listing: a worker opens the directory as the scan would (relative to
// its parent's handle), reads its names and looks every one up.  The scan
// takes the listing where it would have opened the directory, or, when no
// worker has started on it yet, opens the directory itself; whatever fails
// in a listing is left to the scan, which reports it.  Listings are bounded
// in number (open handles) and in the names each holds.
//
// A worker out of work sleeps at once (no thread spins: on a machine whose
// processors are all busy that would take them from the scan), and the
// scan, rather than sleep until a worker has answered the name it needs,
// looks up the next names itself meanwhile.
#pragma once

#include <dirent.h>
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

class listing_ahead;

// One lookup of a name without following a symbolic link, and what the
// directory's `also` step made of it beside the lookup.
struct link_lookup {
    struct stat st {};
    int status = 0;   // 0, or -1 with `error` set
    int error = 0;
    std::string made;        // e.g. the name's ISO 9660 form
    bool made_set = false;
    bool made_as_directory = false;
    // For a directory: its listing, when the scan asked for one.
    std::shared_ptr<listing_ahead> listing;
};

// Work on a name and its lookup that may run on a worker thread: it must
// read nothing that the scan changes.
using lookup_step = std::function<void(const std::string& name, link_lookup& answer)>;

class directory_lookups;

// A directory read by a worker: its open handle, its names in the host's
// order, the lookup of each, and whether its file system checks
// permissions by the attributes alone (permissions_from_attributes).
struct directory_listing {
    directory_listing() = default;
    ~directory_listing();
    directory_listing(const directory_listing&) = delete;
    directory_listing& operator=(const directory_listing&) = delete;

    DIR* handle = nullptr;   // the caller's once taken
    std::vector<std::string> names;
    std::vector<link_lookup> answers;
    bool permissions_by_attributes = false;
};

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

    // The listing of the directory a lookup found, when a worker has made
    // or is making it (then it waits for it); nullptr when no worker had
    // started on it (none will now) or it failed: the scan opens and reads
    // the directory itself.
    std::unique_ptr<directory_listing> take_listing(const link_lookup& lookup);

private:
    friend class directory_lookups;
    friend class listing_ahead;
    // Listings asked for and not yet taken, at most; names in one listing,
    // at most (a larger directory is left to the scan).
    static constexpr int MOST_LISTINGS = 32;
    static constexpr std::size_t LISTING_NAMES = 1024;

    struct task {
        directory_lookups* job = nullptr;
        std::size_t from = 0, to = 0;
        std::shared_ptr<listing_ahead> listing;
    };
    void work();
    // A group of names to look up, from the newest directory first (the one
    // the scan waits for); else a listing, the oldest asked for first; false
    // when there is none.
    bool claim(task& t);
    void make_listing(listing_ahead& a);
    // Asks for the listing of the directory names[index] of `owner`.
    void ask_for_listing(directory_lookups& owner, std::size_t index, link_lookup& answer);

    std::vector<std::shared_ptr<listing_ahead>> listings_;   // asked for, oldest first
    std::size_t first_listing_ = 0;                          // before it: taken off
    std::atomic<int> listings_held_{0};

    std::mutex mutex_;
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
    // `answered`, when given, holds every name's lookup already (a
    // listing's); its entries are taken over.  Listings are asked for only
    // where `listings` is set: the scan reads every directory it meets
    // only where no rule leaves names out (an excluded directory is never
    // opened).
    directory_lookups(lookup_pool* pool, int dir_fd, const std::vector<std::string>& names,
                      lookup_step also = nullptr, std::vector<link_lookup>* answered = nullptr,
                      bool listings = false);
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

    static constexpr std::size_t LISTINGS_AHEAD = 8;   // directories ahead of the scan asked for

    void look_up(std::size_t from, std::size_t to);
    std::size_t claim_limit() const;
    // The lookup of names[k] when it is there, for the scan.
    link_lookup* answered(std::size_t k);
    // Asks for the listings of the directories among the next names.
    void ask_ahead(std::size_t taken);

    lookup_pool* pool_;
    lookup_pool* lister_ = nullptr;   // the pool, for listings
    int dir_fd_;
    const std::vector<std::string>& names_;
    lookup_step also_;
    std::vector<link_lookup> answered_;
    std::size_t asked_upto_ = 0;      // names considered for a listing
    std::vector<std::weak_ptr<listing_ahead>> asked_;   // listings asked for (the pool's mutex)
    bool listings_ = false;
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
