// Run-wide state of the scan module, owned by the run context.
#pragma once

namespace talvane {

struct scan_state {};

}  // namespace talvane
