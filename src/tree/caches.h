// The tree's hash tables: the inode cache (hard links share one data
// extent), the directory cache (directory loops while scanning) and the
// name cache (ISO 9660 name clashes inside one directory).  The inode and
// directory caches work only while -cache-inodes is on, and never hold
// entries that have no host object.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/failure.h"
#include "tree/scan_state.h"
#include "core/image_tree.h"

namespace talvane {

struct run_context;

// Hash of an ISO name up to its ";" (the name cache uses the low 18 bits).
uint32_t iso_name_hash(std::string_view name);
// Sum of the bytes of an ISO name up to its ";".
uint32_t iso_name_byte_sum(std::string_view name);
// True when the pair stands for a host object.
bool inode_cacheable(uint64_t device, uint64_t inode);

// Remembers where the entry's data lies.  Fails when the entry has data but
// no sector ("Non zero-length file '...' assigned zero extent.").
result<> inode_cache_add(run_context& ctx, const file_node& entry);
// The newest record for the pair, or nullptr.
const inode_record* inode_cache_find(run_context& ctx, uint64_t device, uint64_t inode);
void inode_cache_flush(run_context& ctx);

void directory_cache_add(run_context& ctx, uint64_t device, uint64_t inode);
bool directory_cache_find(run_context& ctx, uint64_t device, uint64_t inode);

// The name cache works on the entries' ISO names (their records' names).
void name_cache_add(run_context& ctx, file_node& entry);
// The entry whose ISO name equals `name`, versions ignored, or nullptr.
file_node* name_cache_find(run_context& ctx, std::string_view name);
// Removes the entry's record; returns true when it was not there.
bool name_cache_delete(run_context& ctx, const file_node& entry);
void name_cache_flush(run_context& ctx);
// The same on tables of the caller's own (a thread that finishes
// directories beside the run's keeps its own); `debug` is the -debug level.
void name_cache_add(cache_tables& c, file_node& entry);
file_node* name_cache_find(cache_tables& c, int debug, std::string_view name);
bool name_cache_delete(cache_tables& c, const file_node& entry);
void name_cache_flush(cache_tables& c);

}  // namespace talvane
