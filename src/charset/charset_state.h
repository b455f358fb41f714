// Run-wide state of the charset module, kept in its slot of the run context: the table
// registry and the four tables selected at start.
#pragma once

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "charset/charset.h"

#include "core/run_context.h"

namespace talvane {

struct charset_state : subsystem_state {
    static constexpr state_slot slot = state_slot::charset;

    // Head of the registry (most recently registered first).
    charset_table* registry = nullptr;
    // Storage of every table this module made (built-in and loaded).
    std::vector<std::unique_ptr<charset_table>> owned;
    std::unique_ptr<charset_table> default_table;
    bool builtins_registered = false;
    // Mapping files that were opened and read (by the names given).
    std::vector<std::string> files_read;

    // Selected at start (select_charsets); never null afterwards.
    const charset_table* input = nullptr;        // host names
    const charset_table* output = nullptr;       // Rock Ridge names
    const charset_table* hfs_input = nullptr;    // host names for HFS
    const charset_table* hfs_output = nullptr;   // HFS names
    // Rock Ridge names are the host bytes: input and output are one table,
    // or the output is UTF-8 and the input UTF-8 or not named.
    bool rr_names_copied = false;
    // Armed at start when the host names are read as cp437 only because no
    // -input-charset was given, on a system whose locale is UTF-8: the first
    // name that holds multi-byte UTF-8 prints the advice once and disarms it.
    bool utf8_names_advice = false;

    // Host paths whose invalid UTF-8 has been reported (only such names).
    mutable std::unordered_set<std::string> invalid_names_reported;
};

}  // namespace talvane
