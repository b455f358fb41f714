// Run-wide state of the rockridge module, kept in its slot of the run context: the
// builder's scratch buffer, the extension reference record and the
// interfaces through which other modules contribute to SUSP areas (Apple
// data, an appended session's relocation repair).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/failure.h"
#include "core/run_context.h"

namespace talvane {

struct file_node;
struct run_context;

// Apple data of the "AA" entry of one file.
struct apple_aa_data {
    uint8_t type[4] = {};
    uint8_t creator[4] = {};
    uint16_t finder_flags = 0;
};

// The Apple data of entries (registered by the Apple/HFS module when it
// starts; none = no Apple data).
class apple_data_source {
public:
    virtual ~apple_data_source() = default;
    // The AA data of an entry that has HFS information; false when none.
    virtual bool entry_data(const file_node& entry, apple_aa_data& aa) const = 0;
    // The Macintosh name of an entry for -mac-name; false when it has none.
    virtual bool mac_name(const file_node& entry, std::string& name) const = 0;
};

// Completes the relocation links of directories that were relocated in the
// previous session (registered with the previous-session feature); fails
// when one of them has lost its directory.
class relocation_repair {
public:
    virtual ~relocation_repair() = default;
    virtual result<> repair(run_context& ctx) = 0;
};

struct rockridge_state : subsystem_state {
    static constexpr state_slot slot = state_slot::rockridge;

    // Reused by build_susp_area for every entry (the result is copied out).
    std::vector<uint8_t> scratch;

    // The extension reference record: one zeroed sector with the ER entry at
    // its start (build_extension_record), its length, and the sector the
    // "Extension record" fragment was given.
    std::vector<uint8_t> extension_record;
    uint32_t extension_record_length = 0;
    uint32_t extension_record_sector = 0;

    // Registered by the Apple/HFS module.
    std::unique_ptr<apple_data_source> apple;
    // Registered with the previous-session feature.
    std::unique_ptr<relocation_repair> old_relocations;
};

}  // namespace talvane
