// Run-wide state of the UDF bridge, kept in its slot of the run context:
// the sectors the size steps gave the UDF structures, the counts the
// integrity descriptor records, the volume set identifier, a few words per
// UDF directory (its identifier bytes, so that the write pass need not count
// them again) and, from the Joliet sort to the writing of the file entries,
// the entries of the UDF directories in order (one pointer each).
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/image_tree.h"
#include "core/run_context.h"
#include "udf/udf_encoding.h"

namespace talvane {

// What the write steps need of one UDF directory.
struct udf_directory_facts {
    uint32_t bytes = 0;          // identifier bytes
    uint32_t links = 0;          // file link count
    uint32_t listed = 0;         // listed entries,
    uint32_t first = 0;          // from this one on in udf_state::entries
    uint32_t files = 0;          // listed entries with file entries of their own
    uint32_t hidden = 0;         // entries hidden from Joliet that got file entries,
    uint32_t first_hidden = 0;   // from this one on in udf_state::entries
    const file_node* too_large = nullptr;   // the first listed file too large for a file entry
};

struct udf_state : subsystem_state {
    static constexpr state_slot slot = state_slot::udf;

    uint32_t main_seq_sector = 0;       // main volume descriptor sequence
    uint32_t reserve_seq_sector = 0;    // reserve volume descriptor sequence
    uint32_t integrity_sector = 0;      // integrity sequence
    uint32_t partition_start = 0;       // the file set descriptor's sector
    uint32_t directory_count = 0;       // directories with a UDF file entry
    uint32_t file_count = 0;            // file entries of non-directories
    uint32_t first_file_entry = 0;      // sector of the first of them
    uint32_t last_file_entry = 0;       // next_free_sector - 1 after the file entries
    uint32_t end_anchor_sector = 0;     // end bound of the partition

    // The run's start time (seconds) and the processor time used so far,
    // taken once by the first sequence written.
    uint32_t volume_set_id[2] = {0, 0};
    bool volume_set_id_ready = false;

    // What the write steps need of each UDF directory, in the order of the
    // directory walk (filled by the "UDF directory tree" size step).
    std::vector<udf_directory_facts> directories;
    // The entries of those directories: each directory's listed ones in
    // Joliet order, noted as the Joliet sort makes its list, and its hidden
    // ones with file entries, added by the size step.  The steps go through
    // them without following the lists of the tree again.
    std::vector<file_node*> entries;
    // The facts of the directories that the Joliet sort listed, and the
    // number of entries it noted.
    std::unordered_map<const dir_node*, udf_directory_facts> noted;
    std::size_t noted_entries = 0;

    // The Joliet conversion of each byte of the input character set, made on
    // first use.
    mutable std::optional<udf_char_map> char_map;
};

}  // namespace talvane
