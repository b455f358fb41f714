// Run-wide state of the boot module, owned by the run context.
#pragma once

namespace talvane {

struct boot_state {};

}  // namespace talvane
