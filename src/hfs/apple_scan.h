// The Apple module's part in the run: start-up from the settings, its scan
// observer (the calls the scanner makes for every entry), the Rock Ridge AA
// entry and Macintosh names, -root-info and the release of the directory
// caches.
#pragma once

#include "core/failure.h"

namespace talvane {

struct run_context;

// Reads the settings (selected formats, mapping file), registers the scan
// observer and fills the hooks of the directory builder, Rock Ridge and
// Joliet.  Called once, after the options are checked, when -apple or -hfs
// is on.  Fails when the -map file cannot be read.
result<> start_apple_processing(run_context& ctx);

}  // namespace talvane
