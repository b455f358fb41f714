#include "driver/fatal.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "core/failure.h"
#include "core/messages.h"

namespace talvane {

void fatal_error(int status, const char* format, ...) {
    va_list args;
    va_start(args, format);
    failure f{status, message_prefix(status) + formatted_text(format, args)};
    va_end(args);
    end_run(f);
}

void fatal_system_error(const char* format, ...) {
    const int code = errno;
    va_list args;
    va_start(args, format);
    failure f{code, message_prefix(code) + formatted_text(format, args)};
    va_end(args);
    end_run(f);
}

void fatal_plain(int status, const char* format, ...) {
    va_list args;
    va_start(args, format);
    failure f{status, formatted_text(format, args)};
    va_end(args);
    end_run(f);
}

void fatal_because(int status, const std::string& subject, int error, const char* format, ...) {
    va_list args;
    va_start(args, format);
    failure f{status, formatted_text(format, args)};
    va_end(args);
    f.text += program_name() + ": " + subject + ": " + std::strerror(error) + "\n";
    end_run(f);
}

void fatal_with_hint(int status, const std::string& hint, const char* format, ...) {
    va_list args;
    va_start(args, format);
    failure f{status, formatted_text(format, args)};
    va_end(args);
    f.text += program_name() + ": " + hint + "\n";
    end_run(f);
}

}  // namespace talvane
