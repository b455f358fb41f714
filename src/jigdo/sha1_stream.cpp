/*
 * Computes SHA-1 on a worker thread fed through a ring of slots. The public calls become steps in
 * hand_over, which copies their bytes into a slot; work takes the slots in order and applies them
 * with take. The mutex guards the ring's counters, while the two digest states belong to the
 * worker as long as it runs and to the caller after stop has joined it. Steps must come from one
 * thread, since a slot is filled with the mutex released.
 */
#include "jigdo/sha1_stream.h"

#include <cstring>
#include <system_error>

#include "core/signals_blocked.h"

namespace talvane {

sha1_stream::sha1_stream() {
    running_.start();
    candidate_.start();
}

// A std::thread destroyed while joinable ends the process, so the worker is joined here even if
// result was never called.
sha1_stream::~sha1_stream() { stop(); }

void sha1_stream::add(const uint8_t* data, std::size_t size) { hand_over(ADD, data, size); }

void sha1_stream::fork() { hand_over(FORK, nullptr, 0); }

void sha1_stream::add_candidate(const uint8_t* data, std::size_t size) { hand_over(ADD_CANDIDATE, data, size); }

void sha1_stream::adopt() { hand_over(ADOPT, nullptr, 0); }

// Copying a state takes its partly filled block along, so a fork may fall anywhere: after 100
// bytes, the 36 bytes beyond the first block go with it.
void sha1_stream::take(const slot& s) {
    switch (s.kind) {
        case ADD: running_.add(s.bytes.data(), s.size); break;
        case FORK: candidate_ = running_; break;
        case ADD_CANDIDATE: candidate_.add(s.bytes.data(), s.size); break;
        case ADOPT: running_ = candidate_; break;
    }
}

// Bytes are split by slot size: 300000 become steps of 131072, 131072 and 37856. FORK and ADOPT
// have size 0 and pass through the loop once.
void sha1_stream::hand_over(step_kind kind, const uint8_t* data, std::size_t size) {
    const bool with_bytes = kind == ADD || kind == ADD_CANDIDATE;
    if (with_bytes && size == 0) return;
    std::unique_lock<std::mutex> lock(mutex_);
    // Also true after result has joined the worker, so a later step starts a new one; stopping_
    // must be reset for it or it could leave early.
    if (!in_place_ && !thread_.joinable()) {
        try {
            const all_signals_blocked blocked;   // signals stay the run's thread's
            stopping_ = false;
            thread_ = std::thread([this] { work(); });
        } catch (const std::system_error&) {
            in_place_ = true;
        }
    }
    lock.unlock();
    do {
        const std::size_t n = size < SLOT_BYTES ? size : SLOT_BYTES;
        lock.lock();
        if (in_place_) {
            // The steps straight on the states: no worker reads them.
            slot s;
            s.kind = kind;
            if (kind == ADD) running_.add(data, n);
            else if (kind == ADD_CANDIDATE) candidate_.add(data, n);
            else take(s);
            lock.unlock();
        } else {
            changed_.wait(lock, [this] { return queued_ < RING_SLOTS; });
            // Wraps round the ring: with first_ 3 and queued_ 2 the free slot is 1. The worker
            // raises first_ and lowers queued_ together, so this position stays the same while the
            // copy runs unlocked.
            slot& s = ring_[(first_ + queued_) % RING_SLOTS];
            s.kind = kind;
            s.size = n;
            if (with_bytes) {
                if (s.bytes.size() < SLOT_BYTES) s.bytes.resize(SLOT_BYTES);
                // The worker never touches a slot beyond the queued ones, so
                // the copy may run unlocked.
                lock.unlock();
                std::memcpy(s.bytes.data(), data, n);
                lock.lock();
            }
            // Counting the slot is what shows it to the worker, so this must follow the copy.
            ++queued_;
            lock.unlock();
            changed_.notify_all();
        }
        if (with_bytes) {
            data += n;
            size -= n;
        }
    } while (size > 0);
}

void sha1_stream::work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return queued_ > 0 || stopping_; });
        // A stop request alone does not end the loop; steps still queued are taken first.
        if (queued_ == 0) return;
        const slot& s = ring_[first_];
        // The slot stays counted (the run's thread leaves it alone) until
        // its step is taken.
        lock.unlock();
        take(s);
        lock.lock();
        first_ = (first_ + 1) % RING_SLOTS;
        --queued_;
        changed_.notify_all();
    }
}

void sha1_stream::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!thread_.joinable()) return;
        stopping_ = true;
    }
    changed_.notify_all();
    // Joined with the mutex released, because the worker needs it to finish the queue.
    thread_.join();   // the worker leaves once every queued step is taken
}

sha1_state sha1_stream::result() {
    stop();
    std::lock_guard<std::mutex> lock(mutex_);
    return running_;
}

}  // namespace talvane
