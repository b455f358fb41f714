// The "Extension record" output fragment: one sector holding the Rock Ridge
// extension reference record (ER).  Its size step points the CE entry of the
// root's "." record at that sector; its write step writes the sector.
#pragma once

#include <memory>

#include "core/fragment.h"

namespace talvane {

std::unique_ptr<output_fragment> make_extension_record_fragment();

}  // namespace talvane
