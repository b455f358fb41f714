// Worker threads that look up a directory's names ahead of the scan.
#include "tree/lookahead.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace talvane {

namespace {

// Directories with fewer names are looked up by the scan alone: waking a
// worker would cost more than it saves.
constexpr std::size_t SMALL_DIRECTORY = 8;
constexpr unsigned MOST_WORKERS = 3;
// How long a thread that ran out of work watches for more before it
// sleeps.  The scan opens its next directory soon after a worker has looked
// up the last one: waking a sleeping thread costs the scan more than the
// lookups of a small directory.
constexpr auto WATCH = std::chrono::microseconds(50);

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Spins until done() holds or the watch time is over; true if it held.
template <class Done>
bool watch_for(Done done) {
    const auto until = std::chrono::steady_clock::now() + WATCH;
    for (;;) {
        for (int i = 0; i < 32; ++i) {
            if (done()) return true;
            relax();
        }
        if (std::chrono::steady_clock::now() >= until) return done();
    }
}

link_lookup look_up_name(int dir_fd, const std::string& name) {
    link_lookup r;
    if (::fstatat(dir_fd, name.c_str(), &r.st, AT_SYMLINK_NOFOLLOW) != 0) {
        r.status = -1;
        r.error = errno;
    }
    return r;
}

}  // namespace

unsigned lookup_pool::workers_for_host() {
    cpu_set_t set;
    CPU_ZERO(&set);
    unsigned cpus = 1;
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        cpus = static_cast<unsigned>(CPU_COUNT(&set));
    else
        cpus = std::max(1u, std::thread::hardware_concurrency());
    return std::min(cpus - 1, MOST_WORKERS);
}

lookup_pool::lookup_pool(unsigned workers) {
    // The workers start with every signal blocked and keep it so.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
        for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        work_ready_.notify_all();
        for (std::thread& t : threads_) t.join();
        throw;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

lookup_pool::~lookup_pool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    work_added_.fetch_add(1, std::memory_order_release);
    work_ready_.notify_all();
    for (std::thread& t : threads_) t.join();
}

bool lookup_pool::claim(directory_lookups*& job, std::size_t& from, std::size_t& to) {
    for (auto it = jobs_.rbegin(); it != jobs_.rend(); ++it) {
        directory_lookups* d = *it;
        const std::size_t limit = d->claim_limit();
        const std::size_t next = d->next_claim_.load(std::memory_order_relaxed);
        if (next < limit) {
            job = d;
            from = next;
            to = std::min(from + directory_lookups::GROUP, limit);
            d->next_claim_.store(to, std::memory_order_relaxed);
            ++d->users_;
            return true;
        }
    }
    return false;
}

void lookup_pool::work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        directory_lookups* job = nullptr;
        std::size_t from = 0, to = 0;
        if (!stopping_ && !claim(job, from, to)) {
            const std::uint64_t seen = work_added_.load(std::memory_order_acquire);
            lock.unlock();
            watch_for([&] { return work_added_.load(std::memory_order_acquire) != seen; });
            lock.lock();
        }
        if (!job) work_ready_.wait(lock, [&] { return stopping_ || claim(job, from, to); });
        if (stopping_) {
            if (job) --job->users_;
            group_done_.notify_all();
            return;
        }
        // Workers wake one another: the scan wakes only one, so that it
        // pays for one wake-up per directory, not one per worker.
        if (job->next_claim_.load(std::memory_order_relaxed) < job->claim_limit()) work_ready_.notify_one();
        lock.unlock();
        job->look_up(from, to);
        lock.lock();
        --job->users_;
        group_done_.notify_all();
    }
}

directory_lookups::directory_lookups(lookup_pool* pool, int dir_fd, const std::vector<std::string>& names,
                                     lookup_step also)
    : pool_(names.size() >= SMALL_DIRECTORY ? pool : nullptr), dir_fd_(dir_fd), names_(names), also_(std::move(also)) {
    if (!pool_) return;
    window_ = std::min(names.size(), WINDOW);
    slots_ = std::make_unique<slot[]>(window_);
    {
        std::lock_guard<std::mutex> lock(pool_->mutex_);
        pool_->jobs_.push_back(this);
    }
    pool_->work_added_.fetch_add(1, std::memory_order_release);
    pool_->work_ready_.notify_one();
}

directory_lookups::~directory_lookups() {
    if (!pool_) return;
    std::unique_lock<std::mutex> lock(pool_->mutex_);
    auto& jobs = pool_->jobs_;
    jobs.erase(std::find(jobs.begin(), jobs.end(), this));
    pool_->group_done_.wait(lock, [&] { return users_ == 0; });
}

std::size_t directory_lookups::claim_limit() const {
    return std::min(names_.size(), taken_.load(std::memory_order_acquire) + window_);
}

void directory_lookups::look_up(std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
        slot& s = slots_[i % window_];
        s.answer = look_up_name(dir_fd_, names_[i]);
        if (also_) also_(names_[i], s.answer);
        s.filled.store(i + 1, std::memory_order_release);
    }
}

const link_lookup& directory_lookups::take(std::size_t i) {
    if (!pool_) {
        current_ = look_up_name(dir_fd_, names_[i]);
        if (also_) also_(names_[i], current_);
        return current_;
    }
    slot& s = slots_[i % window_];
    // A worker that has claimed the name is usually about to answer.
    if (s.filled.load(std::memory_order_acquire) != i + 1 && next_claim_.load(std::memory_order_relaxed) > i)
        watch_for([&] { return s.filled.load(std::memory_order_acquire) == i + 1; });
    if (s.filled.load(std::memory_order_acquire) != i + 1) {
        std::unique_lock<std::mutex> lock(pool_->mutex_);
        while (s.filled.load(std::memory_order_acquire) != i + 1) {
            if (next_claim_.load(std::memory_order_relaxed) == i) {
                // Nobody has started on it: look up a group here.
                const std::size_t to = std::min(i + GROUP, claim_limit());
                next_claim_.store(to, std::memory_order_relaxed);
                ++users_;
                lock.unlock();
                look_up(i, to);
                lock.lock();
                --users_;
            } else {
                pool_->group_done_.wait(lock);
            }
        }
    }
    // The slot is filled again only after taken_ has moved past it.
    current_ = std::move(s.answer);
    taken_.store(i + 1, std::memory_order_release);
    // The window moved on: wake the workers now and then to fill it.
    if ((i + 1) % (GROUP * 4) == 0) {
        bool more;
        {
            std::lock_guard<std::mutex> lock(pool_->mutex_);
            more = next_claim_.load(std::memory_order_relaxed) < names_.size();
        }
        if (more) {
            pool_->work_added_.fetch_add(1, std::memory_order_release);
            pool_->work_ready_.notify_one();
        }
    }
    return current_;
}

}  // namespace talvane
