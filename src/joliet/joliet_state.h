// Run-wide state of the joliet module, owned by the run context.
#pragma once

namespace talvane {

struct joliet_state {};

}  // namespace talvane
