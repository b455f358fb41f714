// Command-line parsing: runs getopt_long_only over the option table and
// applies each option to the settings record, with the checks each option
// makes on its own value.  Checks that involve several options are made
// afterwards by the derived settings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/run_context.h"

namespace talvane {

// Parses argv[1..] into `o` (the run's settings, which the context `ctx`
// shows read-only; the parse also fills the jigdo rules of its state); stops
// at the first operand.  Returns the index of the
// first operand (argc when there is none).  Unknown options and missing
// values end the run with the short usage and status 1; -help and -version
// end it with status 0.
int parse_command_line(run_context& ctx, settings& o, int argc, char** argv);

// Applies one parsed option (code as in the option table; value may be null
// for switches).  Fatal checks end the process; a code no option has ends
// the run with the short usage and status 1.
void apply_option(run_context& ctx, settings& o, int code, const char* value);
// -append_partition N TYPE FILE: N 1 to 4, TYPE a byte 1 to 255 in the usual
// base notation or a GPT type GUID.  Bad values end the run (status 1).
void apply_append_partition(settings& o, const char* number, const char* type, const char* file);

// The short usage text, and printing it followed by exit with the status.
std::string short_usage_text();
[[noreturn]] void print_short_usage(int status);

// -version text (the fake first line when called under the former name).
std::string version_output(bool called_as_former_name);

// A volume identity text option: the setting it fills, its length limit and
// the message for a longer value.  The options check their own values as
// they are parsed; values from the defaults file are checked against the
// same limits after parsing (derived settings).
struct volume_text_limit {
    int code;                       // option code ('A', 'p', 'P', 'V', OPT_SYSID, ...)
    std::string settings::*field;
    std::size_t limit;
    const char* too_long;
};
// The record of one of those option codes; nullptr for any other code.
const volume_text_limit* find_volume_text_limit(int code);

// Value parsers used by the option checks.
// A whole number in C base notation (decimal, 0 octal, 0x hexadecimal);
// no value on empty text, trailing characters or overflow.
std::optional<long long> parse_whole_number(const char* text, int base);

// A decimal value: an optional sign and digits, nothing else (no blanks).
// A number beyond the range of long long is a number with `overflow` set
// (value saturated).
struct decimal_value {
    bool is_number = false;
    bool overflow = false;
    long long value = 0;
};
decimal_value parse_decimal(const char* text);

}  // namespace talvane
