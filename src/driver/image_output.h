// The run driver's entry points into image writing: opening the output,
// laying out the image, -print-size, the write pass and the closing
// statistics.
#pragma once

#include "core/failure.h"

namespace talvane {

struct run_context;

// Opens the output: the null device for -print-size, standard output for
// "-o -" (and without -o unless it is a terminal), else the -o file.
void open_image_output(run_context& ctx);
// Registers the fragments, runs the size and generate steps, adds the late
// fragments.
result<> lay_out_image(run_context& ctx);
// With -print-size: prints the session's sector count on standard output
// and returns true (the run then ends with status 0).
bool print_size_only(run_context& ctx);
// The write pass, with its consistency checks; the output is flushed.
result<> write_image(run_context& ctx);
// Closes the output and prints the heap and extent statistics.
result<> finish_image(run_context& ctx);

}  // namespace talvane
