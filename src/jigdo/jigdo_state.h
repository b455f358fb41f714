// Run-wide state of the jigdo module: the exclude and force patterns and
// the label mappings as the options give them, and the exporter once the
// run starts it.
#pragma once

#include <memory>
#include <vector>

#include "core/run_context.h"
#include "jigdo/jigdo_exporter.h"
#include "jigdo/jigdo_rules.h"

namespace talvane {

struct jigdo_state : subsystem_state {
    static constexpr state_slot slot = state_slot::jigdo;

    jigdo_pattern_list exclude;   // -jigdo-exclude
    jigdo_pattern_list force;     // -jigdo-force-md5
    std::vector<jigdo_mapping> mappings;   // -jigdo-map, in the order given
    std::unique_ptr<jigdo_exporter> exporter;
};

}  // namespace talvane
