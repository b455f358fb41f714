// The defaults file: "NAME=value" lines that preset the volume
// identification texts and the HFS default type and creator before the
// command line is parsed.  At most one file is read, the first found of
// $TALVANERC, $WENDALRC, ./.talvanerc, ./.wendalrc, $HOME/.talvanerc,
// $HOME/.wendalrc, /etc/talvanerc and "talvanerc" beside the program.
#pragma once

#include <cstddef>
#include <string>

#include "core/settings.h"

namespace talvane {

class line_reader;

// Searches and reads the defaults file.  invocation_name is the program
// name as invoked (its directory part, if any, is the last place searched).
// Returns the path of the file read, or an empty text when none was read.
std::string read_defaults_file(settings& opts, const std::string& invocation_name);

// Reads one file; false when it could not be opened or read completely.
bool read_defaults_from(settings& opts, const std::string& path);

// Applies every line of a defaults file's text (pieces of at most
// DEFAULTS_PIECE bytes, each counted as a line).  Reports bad lines and goes
// on; never ends the run.
constexpr std::size_t DEFAULTS_PIECE = 255;
void apply_defaults_text(settings& opts, line_reader& lines, const std::string& path);

// Applies one line of a defaults file (line number for the messages).
void apply_defaults_line(settings& opts, const char* line, const std::string& path, int line_number);

}  // namespace talvane
