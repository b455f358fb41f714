// Run-wide state of the HFS volume, kept in the hfs slot of the run context:
// the engine's control block (geometry, the header and tail buffers, the
// last error), the volume of the last build, kept so that a rebuild can
// put it away first, and the boot driver an Apple partition map carries.
#pragma once

#include <cstdint>
#include <string>

#include "core/run_context.h"
#include "hfs/hfs_volume.h"

namespace talvane {

// The driver of an HFS boot file (-boot-hfs-file): the file's bytes from
// `offset` on, `size` of them, copied into the image at `sector` after the
// HFS tail.
struct hfs_boot_driver {
    bool present = false;
    std::string path;
    uint32_t sector = 0;
    uint64_t size = 0;
    uint64_t offset = 2048;
};

struct hfs_state : subsystem_state {
    static constexpr state_slot slot = state_slot::hfs;

    hfs_control control;
    hfs_volume_ptr volume;
    hfs_boot_driver boot;
};

// The control block with the run's time and zone, which date every
// structure the engine writes.
hfs_control& prepare_hfs_control(run_context& ctx);

// Formats a message of the volume builder into the control's error text
// (at most 1023 bytes of it).
void set_hfs_error_text(hfs_control& control, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace talvane
