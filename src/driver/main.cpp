/*
 * Passes the arguments to run_program and returns its exit status.
 */
#include "driver/run.h"

int main(int argc, char** argv) { return talvane::run_program(argc, argv); }
