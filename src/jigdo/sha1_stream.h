// The image SHA-1 beside the copy: the running image SHA-1 and the one a
// classification pass continues over a candidate file, advanced on a worker
// thread while the run's thread goes on with the MD5s.  Bytes are copied
// into a small ring of buffers (RING_SLOTS of SLOT_BYTES each) and handed
// over; when the ring is full the caller waits (on a condition variable)
// for the worker to free a slot, so memory stays bounded whatever the
// image's size.
//
// Steps are taken in the order they were handed over, so the digests are
// those of the same calls made in place.  `fork` starts the candidate's
// digest from the running one, `add_candidate` continues it and `adopt`
// makes it the running one (the file is referenced); a candidate that is not
// adopted is dropped by the next `fork`.
//
// The worker starts with every signal blocked (the run's thread keeps them)
// and lives from the first step to `result` or the destructor.  When it
// cannot be started the steps are taken in place.  Nothing here fails.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "jigdo/sha1.h"

namespace talvane {

class sha1_stream {
public:
    static constexpr std::size_t RING_SLOTS = 4;
    static constexpr std::size_t SLOT_BYTES = 128 * 1024;

    sha1_stream();
    ~sha1_stream();
    sha1_stream(const sha1_stream&) = delete;
    sha1_stream& operator=(const sha1_stream&) = delete;

    void add(const uint8_t* data, std::size_t size);
    void fork();
    void add_candidate(const uint8_t* data, std::size_t size);
    void adopt();
    // Waits for every step handed over, ends the worker and gives the
    // running state (to be finished by the caller).
    sha1_state result();

private:
    enum step_kind { ADD, FORK, ADD_CANDIDATE, ADOPT };
    struct slot {
        step_kind kind = ADD;
        std::vector<uint8_t> bytes;
        std::size_t size = 0;
    };

    void hand_over(step_kind kind, const uint8_t* data, std::size_t size);
    void take(const slot& s);
    void work();
    void stop();

    sha1_state running_;
    sha1_state candidate_;
    slot ring_[RING_SLOTS];
    std::size_t first_ = 0;    // oldest step not yet taken
    std::size_t queued_ = 0;   // steps waiting or being taken
    bool stopping_ = false;
    bool in_place_ = false;    // no worker could be started
    std::mutex mutex_;
    std::condition_variable changed_;
    std::thread thread_;
};

}  // namespace talvane
