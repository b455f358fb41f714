// ISO 9660 file identifiers derived from host names.
#pragma once

#include <string>

#include "tree/tree.h"

namespace talvane {

struct run_context;

// Writes the ISO 9660 name of the entry (zero-terminated) into its record's
// name area, sets its priority, returns the name length.
int make_iso_name(run_context& ctx, const std::string& host_name, file_node& entry, bool is_directory);

}  // namespace talvane
