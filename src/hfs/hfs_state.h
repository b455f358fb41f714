// Run-wide state of the HFS volume, kept in the hfs slot of the run context:
// the engine's control block (geometry, the header and tail buffers, the
// last error) and the volume of the last build, kept so that a rebuild can
// put it away first.
#pragma once

#include "core/run_context.h"
#include "hfs/hfs_volume.h"

namespace talvane {

struct hfs_state : subsystem_state {
    static constexpr state_slot slot = state_slot::hfs;

    hfs_control control;
    hfs_volume_ptr volume;
};

// The control block with the run's time and zone, which date every
// structure the engine writes.
hfs_control& prepare_hfs_control(run_context& ctx);

}  // namespace talvane
