// The run context: everything one run owns besides its settings.  The
// driver creates one and hands it to every stage; there is no other mutable
// run state.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "boot/boot_state.h"
#include "charset/charset_state.h"
#include "driver/settings.h"
#include "joliet/joliet_state.h"
#include "rockridge/rockridge_state.h"
#include "tree/rules_state.h"
#include "tree/scan_state.h"
#include "tree/tree.h"
#include "writer/fragment.h"
#include "writer/writer_state.h"

namespace talvane {

struct run_context {
    settings opts;
    image_tree tree;

    // Run time: the moment the run started (dates of generated entries,
    // descriptor dates, progress estimate).
    std::time_t run_time = 0;

    // Driver state.
    bool called_as_former_name = false;
    bool have_operands = false;
    int first_operand = 0;
    int finish_failures = 0;
    std::string multi_source_note;
    std::string first_source_path;
    uintptr_t heap_start = 0;

    // Sector counters and the fragment list.
    uint32_t session_first_extent = 0;
    uint32_t next_free_sector = 0;
    uint32_t write_extent = 0;
    uint32_t directory_bytes_total = 0;
    uint32_t path_table_bytes = 0;
    uint32_t rr_bytes_total = 0;
    uint32_t translation_table_bytes = 0;
    std::vector<output_piece> output_list;

    // Per-subsystem state.
    scan_state scan;
    rules_state rules;
    charset_state charsets;
    writer_state writer;
    rockridge_state rockridge;
    joliet_state joliet;
    boot_state boot;
};

}  // namespace talvane
