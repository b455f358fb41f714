#include "driver/fatal.h"

#include <cerrno>
#include <cstdarg>

#include "core/failure.h"
#include "core/messages.h"

// Each refusal formats its text once and hands it to the failure builder of
// the same form, so that a refusal reads exactly as the failure a module
// would return.
namespace talvane {

void fatal_error(int status, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = formatted_text(format, args);
    va_end(args);
    end_run(error_failure(status, "%s", text.c_str()));
}

void fatal_system_error(const char* format, ...) {
    const int code = errno;
    va_list args;
    va_start(args, format);
    const std::string text = formatted_text(format, args);
    va_end(args);
    errno = code;
    end_run(system_failure("%s", text.c_str()));
}

void fatal_plain(int status, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = formatted_text(format, args);
    va_end(args);
    end_run(failure{status, text});
}

void fatal_because(int status, const std::string& subject, int error, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = formatted_text(format, args);
    va_end(args);
    end_run(failure_because(status, subject, error, "%s", text.c_str()));
}

void fatal_with_hint(int status, const std::string& hint, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = formatted_text(format, args);
    va_end(args);
    end_run(failure_with_hint(status, hint, "%s", text.c_str()));
}

}  // namespace talvane
