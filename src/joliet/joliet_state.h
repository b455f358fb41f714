// Run-wide state of the joliet module, kept in its slot of the run context:
// whether a hide list switched the Joliet tree on, the Joliet path table
// size and placement, the built path tables, the root record of the
// supplementary descriptor and the lookup indexes the directory writer uses
// (directory by its entry, relocated entry by its placeholder).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "writer/path_tables.h"

#include "core/run_context.h"

namespace talvane {

struct charset_table;
struct dir_node;
struct file_node;

struct joliet_state : subsystem_state {
    static constexpr state_slot slot = state_slot::joliet;

    // Joliet was off in the settings and the -hide-joliet-list files brought
    // patterns: the image gets a Joliet tree all the same (joliet_tree_on).
    bool on_for_hide_list = false;

    // Bytes of one Joliet path table (10 for the root, 8 + identifier length
    // for every other visible directory), computed by finish_joliet_tree.
    uint32_t path_table_bytes = 0;
    // Sectors of each table (the bytes rounded up to sectors, made even),
    // their places and the built tables.
    path_table_pair path_tables;

    // Directories in the order the layout gave them Joliet numbers.
    std::vector<dir_node*> numbered;

    // The 34-byte root directory record of the supplementary descriptor.
    std::array<uint8_t, 34> root_record{};

    // Directory whose `self` is the entry (every directory but the root).
    std::unordered_map<const file_node*, dir_node*> dir_of_entry;
    // Entry in the relocation directory whose `stub_entry` is the placeholder.
    std::unordered_map<const file_node*, file_node*> relocated_of_stub;
    // Directory that holds the placeholder of a relocated directory (its
    // place before relocation).
    std::unordered_map<const dir_node*, dir_node*> original_parent;

    // joliet_char of every byte through the last two tables used (the
    // input character set, the HFS input table), worked out once.
    struct char_map {
        const charset_table* table = nullptr;
        bool ready = false;
        std::array<uint16_t, 256> value{};
    };
    mutable std::array<char_map, 2> char_maps;

    // Directories of the Joliet tree that hold entries left out of it
    // (hidden from Joliet), so that UDF, which still counts them, need not
    // look through every other directory for them.
    std::unordered_set<const dir_node*> with_hidden_entries;

    // Names a directory had to make unique (host names with invalid UTF-8
    // that came out like another name); only such entries are here.
    std::unordered_map<const file_node*, std::u16string> renamed;
    // Entries whose name held bytes that are no UTF-8 (filled as the names
    // are made).
    mutable std::unordered_set<const file_node*> invalid_utf8;
};

}  // namespace talvane
