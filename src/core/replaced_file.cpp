#include "core/replaced_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/host_paths.h"
#include "core/messages.h"

namespace talvane {

namespace {

// The temporary names waiting for their commit.  This is process-wide by
// nature: a signal handler has to find them.  Changes are made with the
// three signals blocked, so the handler never sees a list half changed, and
// each name is a separate allocation the handler only reads.
struct pending_names {
    std::vector<char*> names;
    bool handlers_installed = false;
};

pending_names& registry() {
    static pending_names r;
    return r;
}

// Every signal whose default action ends the process: the temporary
// files go first, then the process ends with the signal as before.  (SIGKILL
// and SIGSTOP cannot be caught; the real-time signals are added at run time.)
constexpr int CLEANUP_SIGNALS[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGILL,  SIGTRAP,   SIGABRT, SIGBUS,    SIGFPE,
                                   SIGUSR1, SIGSEGV, SIGUSR2, SIGPIPE, SIGALRM,   SIGTERM, SIGSTKFLT, SIGXCPU,
                                   SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSYS};

void add_cleanup_signals(sigset_t& set) {
    for (int s : CLEANUP_SIGNALS) sigaddset(&set, s);
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) sigaddset(&set, s);
}

class signals_blocked {
public:
    signals_blocked() {
        sigset_t set;
        sigemptyset(&set);
        add_cleanup_signals(set);
        pthread_sigmask(SIG_BLOCK, &set, &old_);
    }
    ~signals_blocked() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    signals_blocked(const signals_blocked&) = delete;
    signals_blocked& operator=(const signals_blocked&) = delete;

private:
    sigset_t old_;
};

void on_signal(int signal_number) {
    // Only async-signal-safe calls here.
    const std::vector<char*>& names = registry().names;
    for (char* name : names)
        if (name) ::unlink(name);
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
}

// A run that ends early (its failure reported, any exit_run) leaves no
// temporary file behind; files committed by then are no longer listed.
void discard_on_exit(int, void*) { discard_all_replaced_files(); }

void install_handlers() {
    pending_names& r = registry();
    if (r.handlers_installed) return;
    r.handlers_installed = true;
    register_exit_callback(discard_on_exit, nullptr);
    sigset_t cleanup;
    sigemptyset(&cleanup);
    add_cleanup_signals(cleanup);
    for (int s = 1; s < NSIG; ++s) {
        if (sigismember(&cleanup, s) != 1) continue;
        // Only a signal left at its default action: an ignored one stays
        // ignored (nohup; SIGPIPE and SIGXFSZ then fail the write instead),
        // and one another part of the process handles (a sanitizer's fault
        // report) keeps its handler.
        struct sigaction old {};
        if (sigaction(s, nullptr, &old) != 0) continue;
        if ((old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL) continue;
        struct sigaction action {};
        action.sa_handler = on_signal;
        action.sa_mask = cleanup;
        sigaction(s, &action, nullptr);
    }
}

void remember(const std::string& name) {
    char* copy = ::strdup(name.c_str());
    if (!copy) return;
    signals_blocked guard;
    registry().names.push_back(copy);
    install_handlers();
}

void forget(const std::string& name) {
    signals_blocked guard;
    std::vector<char*>& names = registry().names;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (std::strcmp(names[i], name.c_str()) == 0) {
            std::free(names[i]);
            names.erase(names.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
    }
}

mode_t creation_mode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

}  // namespace

replaced_file::~replaced_file() { discard(); }

replaced_file::replaced_file(replaced_file&& other) noexcept
    : target_(std::move(other.target_)), temporary_(std::move(other.temporary_)) {
    other.temporary_.clear();
}

replaced_file& replaced_file::operator=(replaced_file&& other) noexcept {
    if (this != &other) {
        discard();
        target_ = std::move(other.target_);
        temporary_ = std::move(other.temporary_);
        other.temporary_.clear();
    }
    return *this;
}

int replaced_file::open(const std::string& target) {
    discard();
    target_ = target;
    temporary_.clear();

    // A symbolic link keeps pointing where it did: the file it names is the
    // one replaced.
    std::string where = target;
    struct stat st {};
    bool exists = ::lstat(target.c_str(), &st) == 0;
    if (exists && S_ISLNK(st.st_mode)) {
        char resolved[PATH_MAX];
        if (::realpath(target.c_str(), resolved) != nullptr && ::stat(resolved, &st) == 0) {
            where = resolved;
        } else {
            exists = false;   // a dangling link: written through, as before
            where.clear();
        }
    }
    const bool replace = !where.empty() && (!exists || S_ISREG(st.st_mode));
    if (!replace) return ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);

    std::string name = directory_of(where) + "/." + leaf_of(where) + ".XXXXXX";
    int fd;
    {
        signals_blocked guard;   // no window in which a signal leaves the file behind
        fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd >= 0) remember(name);
    }
    if (fd < 0) {
        const int error = errno;
        // A directory that takes no new files while the file itself may be
        // rewritten: written in place, as before.
        if (exists && (error == EACCES || error == EPERM))
            return ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        errno = error;
        return -1;
    }
    // The new file takes the old one's permissions (and owner, where allowed).
    if (exists) {
        ::fchmod(fd, st.st_mode & 07777);
        if (::fchown(fd, st.st_uid, st.st_gid) != 0) {
            // Not allowed for an ordinary user: the file becomes theirs.
        }
    } else {
        ::fchmod(fd, creation_mode());
    }
    target_ = where;
    temporary_ = name;
    return fd;
}

bool replaced_file::commit() {
    if (temporary_.empty()) return true;
    // Where the file system can, the new file and the old one change names
    // in one step and the old one is removed after: some file systems
    // (ext4) write out a file's data at once when it is renamed over
    // another, which a large image would wait for.
    struct stat old {};
    if (::lstat(target_.c_str(), &old) == 0 && S_ISREG(old.st_mode) &&
        ::renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, target_.c_str(), RENAME_EXCHANGE) == 0) {
        if (::unlink(temporary_.c_str()) == 0) {
            forget(temporary_);
            temporary_.clear();
            return true;
        }
        // What took the new file's place can not be removed (it changed
        // into a directory meanwhile): put both back.
        ::renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, target_.c_str(), RENAME_EXCHANGE);
    }
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
        const int error = errno;
        discard();
        errno = error;
        return false;
    }
    forget(temporary_);
    temporary_.clear();
    return true;
}

void replaced_file::discard() {
    if (temporary_.empty()) return;
    ::unlink(temporary_.c_str());
    forget(temporary_);
    temporary_.clear();
}

void discard_all_replaced_files() {
    signals_blocked guard;
    std::vector<char*>& names = registry().names;
    for (char* name : names) {
        ::unlink(name);
        std::free(name);
    }
    names.clear();
}

int pending_replaced_files() { return static_cast<int>(registry().names.size()); }

}  // namespace talvane
