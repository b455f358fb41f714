// Threads that leave every signal to the run's own thread.  While an
// all_signals_blocked lives, the calling thread has every signal blocked;
// a thread started meanwhile begins so and, since none of ours unblocks
// them, keeps it so: signals reach the main thread's handlers.
#pragma once

#include <pthread.h>
#include <signal.h>

namespace talvane {

class all_signals_blocked {
public:
    all_signals_blocked() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old_);
    }
    ~all_signals_blocked() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    all_signals_blocked(const all_signals_blocked&) = delete;
    all_signals_blocked& operator=(const all_signals_blocked&) = delete;

private:
    sigset_t old_;
};

}  // namespace talvane
