// Run-wide state of the Apple file detection, kept in the apple slot of the
// run context: which conventions are selected, the type/creator mapping,
// the header of the file being probed, the directory info caches and the
// arena that owns every hfs_entry_info of the run.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/run_context.h"
#include "hfs/apple_headers.h"
#include "hfs/apple_map.h"
#include "hfs/hfs_entry.h"

namespace talvane {

struct dir_node;

constexpr int APPLE_FORMAT_COUNT = 14;

struct apple_state : subsystem_state {
    static constexpr state_slot slot = state_slot::apple;

    bool initialised = false;
    // Some convention is selected (the formats 1..13 are then consulted,
    // except those marked skipped).
    bool any_format = false;
    bool skipped[APPLE_FORMAT_COUNT] = {};
    bool keep_icon_position = false;
    int cluster_size = 0;
    long zone_offset = 0;

    type_map map;

    // The first bytes of the file being probed (MacBinary, AppleSingle),
    // shared between the probe and the reader of the same file.
    uint8_t header[512] = {};
    long header_count = 0;
    std::string header_path;   // the file they came from; empty: none read
    std::vector<apple_entry> single_table;
    uint32_t single_version = 0;

    // Every hfs_entry_info of the run.
    std::deque<hfs_entry_info> entries;
    // Info caches of the directories being scanned.
    std::unordered_map<dir_node*, std::unique_ptr<apple_dir_info>> dir_infos;

    hfs_entry_info* new_entry() { return &entries.emplace_back(); }
};

}  // namespace talvane
