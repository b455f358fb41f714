// Command-line parsing: runs getopt_long_only over the option table and
// applies each option to the settings record, with the checks each option
// makes on its own value.  Checks that involve several options are made
// afterwards by the derived settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "driver/run_context.h"

namespace talvane {

// Parses argv[1..]; stops at the first operand.  Returns the index of the
// first operand (argc when there is none).  Unknown options and missing
// values end the run with the short usage and status 1; -help and -version
// end it with status 0.
int parse_command_line(run_context& ctx, int argc, char** argv);

// Applies one parsed option (code as in the option table; value may be null
// for switches).  Fatal checks end the process.
void apply_option(run_context& ctx, int code, const char* value);

// The short usage text, and printing it followed by exit with the status.
std::string short_usage_text();
[[noreturn]] void print_short_usage(int status);

// -version text (the fake first line when called under the former name).
std::string version_output(bool called_as_former_name);

// Value parsers used by the option checks.
// A whole number in C base notation (decimal, 0 octal, 0x hexadecimal);
// no value on empty text, trailing characters or overflow.
std::optional<long long> parse_whole_number(const char* text, int base);
// The El Torito entry that further boot options change (created on demand).
boot_entry_options& current_boot_entry(settings& opts);

}  // namespace talvane
