// Run-wide state of stream mode, kept in its slot of the run context.
#pragma once

#include <cstdint>
#include <vector>

#include "core/run_context.h"

namespace talvane {

struct stream_state : subsystem_state {
    static constexpr state_slot slot = state_slot::stream;

    uint32_t file_extent = 0;      // first sector of the data area
    uint32_t data_sectors = 0;
    uint32_t extra_sectors = 0;    // zeros after the data, up to sector 50
    uint32_t bytes_read = 0;       // the file's length
    // The L and M path tables, from the generate step to the write step.
    std::vector<uint8_t> l_table;
    std::vector<uint8_t> m_table;
};

}  // namespace talvane
