// Run-wide state of the rules module, owned by the run context.
#pragma once

namespace talvane {

struct rules_state {};

}  // namespace talvane
