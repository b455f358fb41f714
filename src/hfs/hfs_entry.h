// The Macintosh attributes of one image entry (hfs_entry_info) and the
// per-directory Apple information read from a PC Exchange or SGI info file
// (apple_dir_info).  A file's data entry and its resource-fork entry share one
// hfs_entry_info; the records live in the Apple state's arena for the whole
// run.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <unordered_map>
#include <vector>

namespace talvane {

// hfs_entry_info::flags
constexpr int HFS_ENTRY_DIRECTORY = 1;
constexpr int HFS_ENTRY_LOCKED = 2;

// Finder flag values used here and by the volume builder.
constexpr uint16_t FINDER_HAS_BEEN_INITED = 0x0100;
constexpr uint16_t FINDER_HAS_CUSTOM_ICON = 0x0400;
constexpr uint16_t FINDER_INVISIBLE = 0x4000;

constexpr int HFS_NAME_MAX = 31;

struct hfs_entry_info {
    char name[HFS_NAME_MAX + 1] = {};   // HFS name in the output HFS character set
    int flags = 0;                      // HFS_ENTRY_DIRECTORY, HFS_ENTRY_LOCKED
    uint32_t cnid = 0;                  // catalog node id (volume building)
    uint32_t parent_id = 0;
    std::time_t created = 0;
    std::time_t modified = 0;
    std::time_t backed_up = 0;
    uint16_t finder_flags = 0;
    int16_t icon_v = 0;
    int16_t icon_h = 0;
    uint16_t folder = 0;
    // files
    uint32_t data_size = 0;
    uint32_t resource_size = 0;
    char type[5] = {};
    char creator[5] = {};
    // folders
    uint16_t valence = 0;
    int16_t window_rect[4] = {};   // top, left, bottom, right
    uint16_t view = 0;
    int16_t scroll_v = 0;
    int16_t scroll_h = 0;
};

// One record of a directory-wide info file (PC Exchange FINDER.DAT, SGI
// .HSancillary): raw Finder info, the Macintosh name and the lookup key.
struct dir_info_record {
    uint8_t finder_info[32] = {};
    char name[HFS_NAME_MAX + 1] = {};
    std::string key;
};

// The records of one info file, with an index by lower-cased key that keeps
// the first record of each key (the lookup is case-insensitive, first match).
struct dir_info_table {
    bool built = false;   // the info file was tried
    bool usable = false;  // and could be read
    std::vector<dir_info_record> records;
    std::unordered_map<std::string, std::size_t> first_by_key;
};

// The info files of one directory, one table per directory-wide format
// (upper-case and lower-case PC Exchange, SGI), each read at most once while
// the directory is scanned.
struct apple_dir_info {
    dir_info_table tables[3];
};

}  // namespace talvane
