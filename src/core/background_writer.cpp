/*
 * Passes filled buffers to a worker thread that writes them, one job at a time. Callers and work()
 * share the job and failure fields under mutex_; busy_ says who owns job_, set by hand_over and
 * cleared by work, and one condition variable signals both ways. The worker starts at the first
 * hand_over and is joined by the destructor.
 */
#include "core/background_writer.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>

#include "core/signals_blocked.h"

namespace talvane {

unsigned usable_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // The affinity mask comes first: a process pinned to one of eight processors gets 1, where the
    // hardware count could say 8.
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        return n > 0 ? static_cast<unsigned>(n) : 1u;
    }
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? n : 1u;
}

background_writer::~background_writer() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

bool background_writer::hand_over(int fd, std::vector<uint8_t>& buffer, std::size_t item_size, std::size_t count,
                                  failure& failed) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !busy_; });
    if (failed_) {
        failed_ = false;
        failed = failure_;
        return false;
    }
    if (!thread_.joinable()) {
        const all_signals_blocked blocked;   // signals stay the main thread's
        thread_ = std::thread([this] { work(); });
    }
    // The swap gives the caller the last job's storage, so two allocations take turns; the reserve
    // matters at the first hand-over, when job_ has none.
    job_.swap(buffer);
    buffer.clear();
    if (buffer.capacity() < job_.capacity()) buffer.reserve(job_.capacity());
    job_fd_ = fd;
    job_call_ = failure{item_size, count};
    busy_ = true;
    lock.unlock();
    changed_.notify_all();
    return true;
}

bool background_writer::wait(failure& failed) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !busy_; });
    if (!failed_) return true;
    failed_ = false;
    failed = failure_;
    return false;
}

void background_writer::work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return busy_ || stopping_; });
        // Testing busy_ rather than stopping_ lets a job still pending at destruction be written
        // before the thread ends.
        if (!busy_) return;
        const int fd = job_fd_;
        const uint8_t* p = job_.data();
        std::size_t left = job_.size();
        // The write runs unlocked; job_ stays put because hand_over waits for busy_ to clear
        // before swapping.
        lock.unlock();
        bool ok = true;
        int error = 0;
        while (left > 0) {
            const ssize_t n = ::write(fd, p, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ok = false;
                error = n < 0 ? errno : 0;
                break;
            }
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        lock.lock();
        job_.clear();
        if (!ok) {
            failed_ = true;
            failure_ = job_call_;
            failure_.error = error;
        }
        busy_ = false;
        changed_.notify_all();
    }
}

}  // namespace talvane
