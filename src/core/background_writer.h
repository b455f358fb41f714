// Writes the image's buffers to their descriptor on a thread of its own, so
// that the kernel's work for a write (copying into the page cache, the file
// system's block reservations) overlaps the run's own work: reading the next
// files and building the next sectors.  One buffer is in flight at a time;
// bytes reach the descriptor in the order they were handed over.
//
// The thread never ends the run: a failed write is kept and handed back to
// the caller at its next hand-over or wait, with the item size and count of
// the write call that filled the failed buffer, so that the message is the
// one a direct write would have given, and the write's error number (a
// write past the file-size limit ends the run by SIGXFSZ on the run's own
// thread, as a direct write would).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace talvane {

// Processors this process may run on (at least 1).
unsigned usable_processors();

class background_writer {
public:
    // What a failed write leaves: the write call that filled the buffer.
    struct failure {
        std::size_t item_size = 0;
        std::size_t count = 0;
        int error = 0;   // the write's errno (0: it wrote nothing)
    };

    background_writer() = default;
    ~background_writer();
    background_writer(const background_writer&) = delete;
    background_writer& operator=(const background_writer&) = delete;

    // Whether writing beside the run pays on this machine.
    static bool worthwhile() { return usable_processors() > 1; }

    // Waits for the buffer in flight, then takes `buffer`'s bytes for `fd`
    // and hands back an empty buffer of the same capacity in its place.
    // false (and `failed` filled) when an earlier write failed; `buffer` is
    // then left as it was.
    bool hand_over(int fd, std::vector<uint8_t>& buffer, std::size_t item_size, std::size_t count,
                   failure& failed);
    // Waits until nothing is in flight; false (and `failed` filled) when a
    // write failed.  A failure is reported once.
    bool wait(failure& failed);

private:
    void work();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::thread thread_;
    std::vector<uint8_t> job_;      // the bytes in flight (or, when idle, the spare buffer)
    int job_fd_ = -1;
    failure job_call_;
    bool busy_ = false;
    bool stopping_ = false;
    bool failed_ = false;
    failure failure_;
};

}  // namespace talvane
