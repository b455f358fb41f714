// System Use (SUSP / Rock Ridge) areas of directory records.
#pragma once

#include <sys/stat.h>

#include <string>

#include "tree/tree.h"

namespace talvane {

struct run_context;

// Relocation flags of build_susp_area.
constexpr int SUSP_RE = 0x01;
constexpr int SUSP_PL = 0x02;
constexpr int SUSP_CL = 0x04;
constexpr int SUSP_ER_CE = 0x08;   // reserve a CE for the extension record
constexpr int SUSP_SP = 0x10;

// Builds the whole SUSP area of one entry from its host attributes; stores it
// in entry.rr_area and sets rr_area_length / rr_total_length and the record
// length byte (base length).  Returns the total length.
int build_susp_area(run_context& ctx, const std::string& host_path, const std::string& name,
                    file_node& entry, const struct stat& attributes, int relocation_flags);

}  // namespace talvane
