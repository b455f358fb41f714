/*
 * Builds failure values from printf-style arguments, and prints one and exits in end_run. The
 * builders differ only in the prefix or second line they add to the formatted text and in where
 * the status comes from; none of them prints.
 */
#include "core/failure.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/messages.h"

namespace talvane {

failure plain_failure(int status, const char* format, ...) {
    va_list args;
    va_start(args, format);
    failure f{status, formatted_text(format, args)};
    va_end(args);
    return f;
}

failure error_failure(int status, const char* format, ...) {
    va_list args;
    va_start(args, format);
    failure f{status, message_prefix(status) + formatted_text(format, args)};
    va_end(args);
    return f;
}

failure system_failure(const char* format, ...) {
    // Saved before anything else runs, since formatting the text may change errno.
    const int code = errno;
    va_list args;
    va_start(args, format);
    failure f{code, message_prefix(code) + formatted_text(format, args)};
    va_end(args);
    return f;
}

failure failure_because(int status, const std::string& subject, int error, const char* format, ...) {
    va_list args;
    va_start(args, format);
    failure f{status, formatted_text(format, args)};
    va_end(args);
    // The format must end in a newline itself, or this reason would continue its line.
    f.text += program_name() + ": " + subject + ": " + std::strerror(error) + "\n";
    return f;
}

failure failure_with_hint(int status, const std::string& hint, const char* format, ...) {
    va_list args;
    va_start(args, format);
    failure f{status, formatted_text(format, args)};
    va_end(args);
    f.text += program_name() + ": " + hint + "\n";
    return f;
}

void end_run(const failure& f) {
    // Written by length, not as a format, so a percent sign in a file name prints unchanged.
    if (!f.text.empty()) std::fwrite(f.text.data(), 1, f.text.size(), stderr);
    exit_run(f.status);
}

}  // namespace talvane
