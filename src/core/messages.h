// Diagnostics and the run's exit.  Every message of the program goes to the
// error stream through these calls (or is written there directly for plain
// warnings); -log-file redirects that stream as a whole.  Failures are
// values (core/failure.h); only the driver ends the run.
//
// Prefix rule: a negative code gives "<program>: ", a code of 0 or more gives
// "<program>: <system text for code>. " ("Error N" when the system has none).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>
#include <vector>

namespace talvane {

// Invocation name and argument vector, kept for the whole run.
void set_program_name(const std::string& name);   // explicit name wins over the saved one
void save_arguments(int argc, char** argv);
const std::string& program_name();
const std::vector<std::string>& saved_arguments();

// The text a printf format gives, and the prefix error_message() puts
// before its text for the code (for core/failure.h, which builds the same
// texts as values).
std::string formatted_text(const char* format, va_list args);
std::string message_prefix(int code);

int error_message(int code, const char* format, ...) __attribute__((format(printf, 2, 3)));
int system_error_message(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Plain message to the error stream, no prefix (warnings, tracing).
void message(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Exit callbacks: called most recently registered first with the exit status
// and their argument just before exit_run ends the process.
using exit_callback = void (*)(int status, void* argument);
void register_exit_callback(exit_callback fn, void* argument);
// Removes a callback registered with the same function and argument (for an
// owner that goes away before the run ends).
void unregister_exit_callback(exit_callback fn, void* argument);
[[noreturn]] void exit_run(int status);

// Zero-filled block; 0 bytes gives an empty vector.  Exhaustion writes
// "Not enough memory\n" and ends the run with status 1.
std::vector<unsigned char> allocate_or_die(std::size_t bytes);
// Installs the out-of-memory handler for every other allocation.
void install_out_of_memory_handler();

// Keeps the messages of the calling thread while it lives, for a thread
// that works beside the run's own: what message() and error_message() would
// print is added to `text` instead.  The run's thread prints the text where
// the work would have printed it had it run there.
class message_capture {
public:
    message_capture();
    ~message_capture();
    message_capture(const message_capture&) = delete;
    message_capture& operator=(const message_capture&) = delete;
    std::string text;

private:
    std::string* outer_;
};
// Prints text a capture kept, as it would have been printed.
void print_captured(const std::string& text);

// -log-file: create the file, announce the redirect, reopen stderr onto it.
// Returns false after printing "Can't open logfile: '%s'.\n".
bool redirect_messages_to(const std::string& path);

}  // namespace talvane
