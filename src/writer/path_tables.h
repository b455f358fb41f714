// The ISO 9660 path tables (L: little-endian, M: big-endian).  Directories
// are numbered in path-table order: level by level, grouped by parent in the
// parent's order, each group sorted by identifier bytes; the root is 1.
#pragma once

#include <cstdint>
#include <memory>

#include "writer/fragment.h"

namespace talvane {

struct run_context;

// Sectors of one table: ceiling(bytes / 2048), made even.
uint32_t path_table_sector_count(uint32_t bytes);

// Renumbers path_table_index of every ISO directory in path-table order and
// fills both tables (ctx.writer.path_table_l / _m).
void build_path_tables(run_context& ctx);

std::unique_ptr<output_fragment> make_path_table_fragment();

}  // namespace talvane
