// Run-wide state of the previous-session reader and the session merge, kept
// in its slot of the run context: the open old image, what was learnt about
// its Rock Ridge data, the relocation links collected from old entries, and
// the pool the old entries live in.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/image_tree.h"
#include "core/run_context.h"
#include "sessions/sector_source.h"

namespace talvane {

// A failure found in the previous session (or in its use): the complete
// text for the error stream and the status the run ends with.  Status 10:
// the old image cannot be read as it stands; 1: every other failure.
struct session_error {
    int status = 0;
    std::string text;
    // The merge could not go on: "Cannot merge previous session." follows.
    bool cannot_merge = false;
    // The text ends with the way around the failure ("Try again using the
    // -no-rr option."), which is the run's last line: no "Cannot merge"
    // line follows it.
    bool last_word = false;
};

// An old CL (child link) or RE (relocated) entry: the sector it names and
// the old entry that carries it.
struct relocation_link {
    uint32_t sector = 0;
    file_node* entry = nullptr;
};

// One old directory as read from the previous session: one slot per record,
// "." and ".." first.  A slot is emptied (nullptr) once its entry has been
// matched, moved into the tree or released; what is left at the end are the
// remaining entries.
struct old_directory {
    uint32_t sector = 0;             // the directory's extent
    std::vector<file_node*> slots;
    bool has_rock_ridge = false;     // some record's SUSP bytes were kept
    uint32_t table_extent = 0;       // the old translation table (0: none)
    uint32_t table_size = 0;
    // Entries released while the directory is in use; they go back to the
    // pool with the directory, so that the name index never dangles.
    std::vector<file_node*> released;
    // name -> first slot position (an open table, a power of two long), and
    // the next position of the same name (UINT32_MAX: none), made on first
    // lookup.
    struct name_slot {
        std::string_view name;
        uint32_t first = UINT32_MAX;   // UINT32_MAX: an empty slot
    };
    std::vector<name_slot> by_name;
    std::vector<uint32_t> next_same_name;
    bool indexed = false;
    // Slots whose name is only their ISO identifier (no Rock Ridge name, no
    // translation table line, no Joliet name): a new entry finds them only
    // when its host name is that identifier (see find_old_entry), indexed
    // by that text in upper case on first use.
    std::vector<uint8_t> iso_named;
    std::unordered_map<std::string, std::vector<uint32_t>> by_identifier;
    bool identifier_indexed = false;
    bool identifier_case_kept = false;   // some identifier has lower case: no case folding
    // Slots named from the old Joliet tree, and an index of their names made
    // on first use (see find_old_entry_by_joliet_form).
    std::vector<uint8_t> joliet_named;
    std::unordered_map<std::string, std::vector<uint32_t>> by_joliet_name;
    bool joliet_indexed = false;
};

// The previous session's Joliet tree, read on first need (old_joliet.cpp).
struct old_joliet_tree;

struct sessions_state : subsystem_state {
    static constexpr state_slot slot = state_slot::sessions;

    // The previous session image (-M) and its name for messages.
    std::unique_ptr<sector_source> image;
    std::string image_path;

    // SUSP data of old records is not kept (-no-rr, or no usable Rock Ridge).
    bool no_old_rr = false;
    // One-time messages.
    bool xa_record_warned = false;
    bool translation_warned = false;

    // The old root directory record (from the old primary descriptor), the
    // previous session's first sector (a of -C) and the sector of its
    // primary volume descriptor.
    file_node old_root;
    bool have_old_root = false;
    uint32_t previous_start = 0;
    uint32_t old_pvd_sector = 0;

    std::vector<relocation_link> cl_links;
    std::vector<relocation_link> re_links;
    // New placeholders of relocated directories -> the sector the child link
    // of their old counterpart names: the old relocated directory that the
    // new one is merged with.
    std::unordered_map<const file_node*, uint32_t> old_link_of_stub;
    // Old directories merged with a new one through a relocation
    // placeholder on either side (by extent): they are not carried over
    // again with the old relocation directory.
    std::unordered_set<uint32_t> merged_relocations;
    // New placeholders -> their relocated directories, made on first use.
    std::unordered_map<const file_node*, dir_node*> relocated_by_stub;
    bool relocated_indexed = false;
    // New entries whose data must be written again whatever the old session
    // holds (boot images that get a boot information table).
    std::unordered_set<const file_node*> always_written;

    // Directories taken over whole, by their entry, so that the relocation
    // links of old relocated directories can be completed after layout.
    std::unordered_map<const file_node*, dir_node*> taken_over;
    // How often each old directory extent was read: a directory reached
    // again and again is a loop in a damaged image.
    std::unordered_map<uint32_t, uint32_t> directory_reads;

    // Names of the old Joliet tree, for sessions without Rock Ridge names.
    std::shared_ptr<old_joliet_tree> old_joliet;

    // Old entries live here; released ones are reused.
    std::deque<file_node> pool;
    std::vector<file_node*> free_nodes;
};

}  // namespace talvane
