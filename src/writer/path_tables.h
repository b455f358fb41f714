// The ISO 9660 path tables (L: little-endian, M: big-endian).  Directories
// are numbered in path-table order: level by level, grouped by parent in the
// parent's order, each group sorted by identifier bytes; the root is 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/fragment.h"

namespace talvane {

struct run_context;

// The two path tables (L and M) of one hierarchy: the sectors of each table,
// where each starts, and the built tables until they are written.
struct path_table_pair {
    uint32_t sectors = 0;
    uint32_t l_sector = 0;
    uint32_t m_sector = 0;
    std::vector<uint8_t> l;
    std::vector<uint8_t> m;
};

// Size step: the L table at next_free_sector, the M table right after it
// (no optional tables); next_free_sector grows by both.
result<> place_path_tables(run_context& ctx, path_table_pair& tables);
// Zeroed tables of tables.sectors sectors each.
void allocate_path_tables(path_table_pair& tables);
// Write step: L, then M; the tables are released.
void write_path_tables(run_context& ctx, output_sink& sink, path_table_pair& tables);

// Sectors of one table: ceiling(bytes / 2048), made even.
uint32_t path_table_sector_count(uint32_t bytes);

// Renumbers path_table_index of every ISO directory in path-table order and
// fills both tables (the writer state's path_tables).  Fails (status 1)
// when a directory is missing from the order, has no entry of its own, or
// has a parent number past 65535.
result<> build_path_tables(run_context& ctx);

std::unique_ptr<output_fragment> make_path_table_fragment();

// Writes one record into both tables at l and m: identifier length, extended
// attribute length 0, extent, parent number and the identifier bytes (the
// tables are zeroed, so the pad byte of an odd identifier is already there).
void put_path_table_record(uint8_t* l, uint8_t* m, const uint8_t* identifier, std::size_t length,
                           uint32_t extent, uint32_t parent);

}  // namespace talvane
