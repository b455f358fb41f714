// Run-wide state of the writer module, owned by the run context.
#pragma once

namespace talvane {

struct writer_state {};

}  // namespace talvane
