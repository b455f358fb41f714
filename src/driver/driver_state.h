// Run-wide state of the run driver, kept in its slot of the run context:
// how the program was called, where its operands start, and what the
// sequence carries from one step to a later one.
#pragma once

#include <cstdint>
#include <string>

#include "core/run_context.h"

namespace talvane {

struct driver_state : subsystem_state {
    static constexpr state_slot slot = state_slot::driver;

    bool called_as_former_name = false;
    bool have_operands = false;
    int finish_failures = 0;
    std::string multi_source_note;
    std::string first_source_path;
    uintptr_t heap_start = 0;
};

}  // namespace talvane
