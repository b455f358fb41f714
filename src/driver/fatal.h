// The driver's own refusals, which end the run where they are found (the
// option parser, the settings' derivation and the run's checks).  Each
// prints its text as the message calls of core/messages.h do and ends the
// run with its status through end_run; nothing below the driver ends the
// process: the modules return their failures (core/failure.h).
//
// fatal_error: "<program>: <system text for status>. " before the text (a
// negative status gives "<program>: "); fatal_system_error: the same with
// errno as code and status; fatal_plain: the text alone; fatal_because and
// fatal_with_hint: the text, then a line that says why.
#pragma once

#include <string>

namespace talvane {

[[noreturn]] void fatal_error(int status, const char* format, ...) __attribute__((format(printf, 2, 3)));
[[noreturn]] void fatal_system_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void fatal_plain(int status, const char* format, ...) __attribute__((format(printf, 2, 3)));
[[noreturn]] void fatal_because(int status, const std::string& subject, int error, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
[[noreturn]] void fatal_with_hint(int status, const std::string& hint, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace talvane
