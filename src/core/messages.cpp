/*
 * Formats printf-style messages and sends them to stderr or, while a message_capture lives on the
 * calling thread, into that capture's text. Error messages pass through vreport, which puts the
 * program name and the system text for the code in front; plain ones pass through emit. The name,
 * arguments and exit callbacks sit in one process-wide object, while the capture pointer is per
 * thread. A normal end goes through exit_run, which runs the callbacks; running out of memory ends
 * the process without them.
 */
#include "core/messages.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <fcntl.h>
#include <unistd.h>

namespace talvane {
namespace {

// The process-wide reporting state: the one place where the program name,
// the saved arguments and the exit callbacks live.
struct reporter_state {
    std::string saved_name = "talvane";
    std::string explicit_name;
    std::vector<std::string> arguments;
    // Kept in registration order; exit_run takes them from the back.
    std::vector<std::pair<exit_callback, void*>> callbacks;
};

// The state is built on the first call, so it is ready even for a caller that runs during static
// initialization.
reporter_state& reporter() {
    static reporter_state state;
    return state;
}

// Where the calling thread's messages go while a message_capture lives.
thread_local std::string* captured_text = nullptr;

// Formats into a stack buffer first and grows `out` only when the text does not fit. The first
// vsnprintf uses up `args`, so the second pass needs the copy made beforehand. A formatting error
// (negative n) or an empty result leaves `out` unchanged.
void append_formatted(std::string& out, const char* format, va_list args) {
    va_list again;
    va_copy(again, args);
    char small[512];
    const int n = std::vsnprintf(small, sizeof small, format, args);
    if (n > 0 && static_cast<std::size_t>(n) < sizeof small) {
        out.append(small, static_cast<std::size_t>(n));
    } else if (n > 0) {
        const std::size_t at = out.size();
        // The extra byte is for the terminating zero vsnprintf writes; the second resize drops it.
        // With 10 characters present and n = 600, the size goes to 611, then to 610.
        out.resize(at + static_cast<std::size_t>(n) + 1);
        std::vsnprintf(out.data() + at, static_cast<std::size_t>(n) + 1, format, again);
        out.resize(at + static_cast<std::size_t>(n));
    }
    va_end(again);
}

void append_text(std::string& out, const char* format, ...) {
    va_list args;
    va_start(args, format);
    append_formatted(out, format, args);
    va_end(args);
}

// The error stream, or the capture of the calling thread.
void emit(const char* format, va_list args) {
    if (captured_text)
        append_formatted(*captured_text, format, args);
    else
        std::vfprintf(stderr, format, args);
}

std::string error_text(int code) {
    // strerror_r (GNU form) never touches errno for valid buffers, but keep
    // errno intact anyway: looking up the text must not change it.
    int saved = errno;
    char buffer[256];
    const char* text = nullptr;
    if (code > 0) {
        text = strerror_r(code, buffer, sizeof buffer);
        // The C library answers a number it does not know with "Unknown error N"; dropping that
        // text makes the result "Error N" below.
        if (text && std::strncmp(text, "Unknown error", 13) == 0) text = nullptr;
    } else if (code == 0) {
        text = "Success";
    }
    std::string result = text ? text : "Error " + std::to_string(code);
    errno = saved;
    return result;
}

void vreport(int code, const char* format, va_list args) {
    if (captured_text) {
        if (code < 0)
            append_text(*captured_text, "%s: ", program_name().c_str());
        else
            append_text(*captured_text, "%s: %s. ", program_name().c_str(), error_text(code).c_str());
        append_formatted(*captured_text, format, args);
        return;
    }
    if (code < 0)
        std::fprintf(stderr, "%s: ", program_name().c_str());
    else
        std::fprintf(stderr, "%s: %s. ", program_name().c_str(), error_text(code).c_str());
    std::vfprintf(stderr, format, args);
    std::fflush(stderr);
}

// _Exit runs neither exit callbacks nor static destructors and need not flush streams, hence the
// explicit flushes.
[[noreturn]] void out_of_memory() {
    // The error stream is unbuffered: this needs no allocation, and it lands
    // in the log file when -log-file has redirected the stream.
    std::fputs("Not enough memory\n", stderr);
    std::fflush(stderr);
    std::fflush(stdout);
    std::_Exit(1);
}

}  // namespace

std::string formatted_text(const char* format, va_list args) {
    std::string out;
    append_formatted(out, format, args);
    return out;
}

std::string message_prefix(int code) {
    if (code < 0) return program_name() + ": ";
    return program_name() + ": " + error_text(code) + ". ";
}

void set_program_name(const std::string& name) { reporter().explicit_name = name; }

void save_arguments(int argc, char** argv) {
    auto& r = reporter();
    r.arguments.assign(argv, argv + argc);
    // With an empty argument vector the built-in name stays in place.
    if (argc > 0) r.saved_name = argv[0];
}

const std::string& program_name() {
    auto& r = reporter();
    return r.explicit_name.empty() ? r.saved_name : r.explicit_name;
}

const std::vector<std::string>& saved_arguments() { return reporter().arguments; }

int error_message(int code, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vreport(code, format, args);
    va_end(args);
    return code;
}

int system_error_message(const char* format, ...) {
    // errno is read before anything else, since formatting or output could change it.
    int code = errno;
    va_list args;
    va_start(args, format);
    vreport(code, format, args);
    va_end(args);
    return code;
}

void message(const char* format, ...) {
    va_list args;
    va_start(args, format);
    emit(format, args);
    va_end(args);
}

// Remembers the capture that was active, so captures nest: an inner one takes the messages until
// its destructor puts the outer one back. They must therefore end in reverse order, on the thread
// that made them.
message_capture::message_capture() : outer_(captured_text) { captured_text = &text; }

message_capture::~message_capture() { captured_text = outer_; }

// The text is written as bytes, not as a format, so a percent sign in it stays literal.
void print_captured(const std::string& text) {
    if (captured_text)
        captured_text->append(text);
    else if (!text.empty())
        std::fwrite(text.data(), 1, text.size(), stderr);
}

void register_exit_callback(exit_callback fn, void* argument) {
    reporter().callbacks.emplace_back(fn, argument);
}

// Removes every matching pair, so one call undoes repeated registrations; no match is harmless.
void unregister_exit_callback(exit_callback fn, void* argument) {
    auto& callbacks = reporter().callbacks;
    for (auto it = callbacks.begin(); it != callbacks.end();) {
        if (it->first == fn && it->second == argument)
            it = callbacks.erase(it);
        else
            ++it;
    }
}

void exit_run(int status) {
    auto& callbacks = reporter().callbacks;
    while (!callbacks.empty()) {
        auto [fn, argument] = callbacks.back();
        // The entry is removed before its call, so a callback that itself calls exit_run is not
        // run again, and one that registers another has that run next.
        callbacks.pop_back();
        fn(status, argument);
    }
    std::fflush(stdout);
    std::fflush(stderr);
    // Only the low eight bits are passed on: -1 becomes 255 and 256 becomes 0. The callbacks got
    // the full value.
    std::exit(status & 0xff);
}

std::vector<unsigned char> allocate_or_die(std::size_t bytes) {
    try {
        return std::vector<unsigned char>(bytes, 0);
    } catch (const std::bad_alloc&) {
        out_of_memory();
    } catch (const std::length_error&) {
        out_of_memory();
    }
}

void install_out_of_memory_handler() { std::set_new_handler([] { out_of_memory(); }); }

bool redirect_messages_to(const std::string& path) {
    // Tries the path while stderr is still the old stream, so both a failure and the announcement
    // appear there.
    std::FILE* probe = std::fopen(path.c_str(), "w");
    if (!probe) {
        std::fprintf(stderr, "Can't open logfile: '%s'.\n", path.c_str());
        return false;
    }
    std::fclose(probe);
    std::fprintf(stderr, "re-directing all messages to %s\n", path.c_str());
    std::fflush(stderr);
    // Reopen the stream onto the file (writing, truncating).  The new file is
    // opened first and moved onto the stream's descriptor, so that a failure
    // still leaves the original stream to report it on.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        std::fprintf(stderr, "Can't open logfile: '%s'.\n", path.c_str());
        return false;
    }
    int target = ::fileno(stderr);
    // Only the descriptor beneath stderr changes, so existing uses of the stream follow it. dup2
    // leaves close-on-exec off on the target, although `fd` was opened with it.
    if (::dup2(fd, target) < 0) {
        ::close(fd);
        std::fprintf(stderr, "Can't open logfile: '%s'.\n", path.c_str());
        return false;
    }
    ::close(fd);
    std::clearerr(stderr);
    return true;
}

}  // namespace talvane
