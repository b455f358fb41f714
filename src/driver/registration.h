// Registration of the image's output fragments in their fixed order, and of
// the tail fragments after the generate pass.
#pragma once

#include "core/failure.h"

namespace talvane {

struct run_context;

// Computes the path table sector count and registers every fragment of the
// active features, in image order.
void register_image_fragments(run_context& ctx);
// After the generate pass: the UDF end anchor, the end padding and the Sun
// boot images, each laid out at once.
result<> register_late_fragments(run_context& ctx);

}  // namespace talvane
