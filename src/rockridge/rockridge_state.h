// Run-wide state of the rockridge module, owned by the run context.
#pragma once

namespace talvane {

struct rockridge_state {};

}  // namespace talvane
