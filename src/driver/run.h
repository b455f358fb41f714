// The run driver: the program's main sequence, from the saved arguments to
// the exit status.
#pragma once

namespace talvane {

// Runs the whole program; returns the exit status.
int run_program(int argc, char** argv);

}  // namespace talvane
