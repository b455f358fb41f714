// Run-wide state of the charset module, owned by the run context.
#pragma once

namespace talvane {

struct charset_state {};

}  // namespace talvane
