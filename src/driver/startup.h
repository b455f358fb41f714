// Small start-up stages of the run: the former program name, the real user
// id, the verbose version and command-line lines, the log file.
#pragma once

#include <string_view>

#include "core/run_context.h"

namespace talvane {

// Opens /dev/null on any of descriptors 0, 1 and 2 that is closed, so that
// no file the run opens later becomes a standard stream.  First thing of a
// run.
void ensure_standard_descriptors();

// True when the first occurrence of "wendal" in the invocation name ends it.
bool is_former_name(std::string_view invocation_name);

// Sets the effective user id back to the real one (status 1 on failure) and
// remembers the heap end for the final statistics.
void drop_privileges_and_mark_heap(run_context& ctx);

// Heap growth since drop_privileges_and_mark_heap.
uintptr_t heap_growth(const run_context& ctx);

// "talvane 1.1.9 (host)\n" on the error stream.
void print_version_line();

// Every saved argument followed by a blank, then "\n" and the version line.
void echo_command_line();

// -log-file: announce and redirect the error stream (status 1 on failure).
void open_log_file(const run_context& ctx);

}  // namespace talvane
