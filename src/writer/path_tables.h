// The ISO 9660 path tables (L: little-endian, M: big-endian).  Directories
// are numbered in path-table order: level by level, grouped by parent in the
// parent's order, each group sorted by identifier bytes; the root is 1.
#pragma once

#include <cstddef>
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

// Writes one record into both tables at l and m: identifier length, extended
// attribute length 0, extent, parent number and the identifier bytes (the
// tables are zeroed, so the pad byte of an odd identifier is already there).
void put_path_table_record(uint8_t* l, uint8_t* m, const uint8_t* identifier, std::size_t length,
                           uint32_t extent, uint32_t parent);

}  // namespace talvane
