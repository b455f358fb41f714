// Inside the HFS engine: the mounted volume, its B*-trees and open files.
// Only the engine's own files include this.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "hfs/hfs_volume.h"

namespace talvane {

constexpr int NODE_SIZE = 512;
constexpr uint32_t EXTENTS_FILE_ID = 3;
constexpr uint32_t CATALOG_FILE_ID = 4;
constexpr int CATALOG_KEY_MAX = 37;
constexpr int EXTENTS_KEY_MAX = 7;
constexpr uint32_t HEADER_MAP_BITS = 256 * 8;   // nodes covered by the header node's map record
constexpr uint32_t MAP_NODE_BITS = 492 * 8;     // nodes covered by one map node

// Node kinds.
constexpr int8_t NODE_INDEX = 0;
constexpr int8_t NODE_HEADER = 1;
constexpr int8_t NODE_MAP = 2;
constexpr int8_t NODE_LEAF = -1;

// Catalog record types.
constexpr uint8_t REC_FOLDER = 1;
constexpr uint8_t REC_FILE = 2;
constexpr uint8_t REC_FOLDER_THREAD = 3;
constexpr uint8_t REC_FILE_THREAD = 4;
constexpr std::size_t FOLDER_RECORD_SIZE = 70;
constexpr std::size_t FILE_RECORD_SIZE = 102;
constexpr std::size_t THREAD_RECORD_SIZE = 46;

struct hfs_extent {
    uint16_t start = 0;
    uint16_t count = 0;
};
using hfs_extent_record = std::array<hfs_extent, 3>;

void put_extents(uint8_t* p, const hfs_extent_record& r);
hfs_extent_record get_extents(const uint8_t* p);

// Fails with the text and kind (and code) in the control's error slot.
int hfs_fail(hfs_control& ctl, int kind, const char* text, int code = 0);

class hfs_btree {
public:
    hfs_btree(hfs_volume& vol, uint32_t file_id) : vol_(vol), file_id_(file_id) {}

    // The tree file: its size and extents as the MDB records them.
    uint32_t file_size = 0;
    hfs_extent_record extents{};
    uint32_t clump_size = 0;

    // Grows with every insertion: records may have moved since.
    uint64_t generation = 0;

    // Header record.
    uint16_t depth = 0;
    uint32_t root = 0;
    uint32_t leaf_records = 0;
    uint32_t first_leaf = 0;
    uint32_t last_leaf = 0;
    uint16_t max_key_length = 0;
    uint32_t total_nodes = 0;
    uint32_t free_nodes = 0;

    // A new tree in a freshly formatted file (header node written).
    int create(uint16_t key_max);
    // Reads the header node and the node map from the file.
    int load();
    // Writes the header node and every map node.
    int write_header();

    // The record of exactly this key: 0 with its node and index, or -1
    // (ENOENT "b*-tree record not found").
    int find(const uint8_t* key, uint32_t& node, int& index);
    // The first record whose key is not below `key`; false at the end.
    bool seek(const uint8_t* key, uint32_t& node, int& index);
    // The record after (node, index); false at the end.
    bool next(uint32_t& node, int& index);
    // Record bytes and their length; data starts after the stored key.
    uint8_t* record(uint32_t node, int index, std::size_t* length = nullptr);
    std::size_t stored_key_length(const uint8_t* key) const;

    // Inserts a leaf record (key, then data); EEXIST when the key is there.
    int insert(const uint8_t* key, const uint8_t* data, std::size_t data_length);

    // Node bytes inside the tail buffer; null with the error set.
    uint8_t* node(uint32_t n);

    int compare(const uint8_t* a, const uint8_t* b) const;

private:
    hfs_volume& vol_;
    uint32_t file_id_;
    std::vector<uint8_t> map_;          // one bit per node, most significant bit first
    std::vector<uint32_t> map_nodes_;   // map nodes in chain order
    uint32_t alloc_hint_ = 0;           // no free node below this one
    uint32_t first_extent_nodes_ = 0;   // nodes the first extent holds
    uint32_t free_in_first_ = 0;        // free nodes among those

    bool node_used(uint32_t n) const { return (map_[n >> 3] & (0x80 >> (n & 7))) != 0; }
    void set_used(uint32_t n, bool used);
    int allocate_node(uint32_t& n);
    int extend();
    int add_map_nodes();
    void recount();
    int locate_leaf(const uint8_t* key, std::vector<std::pair<uint32_t, int>>& path, uint32_t& leaf);
    std::vector<uint8_t> index_key(const uint8_t* key) const;
    int update_parent_keys(const std::vector<std::pair<uint32_t, int>>& path, std::size_t level,
                           const uint8_t* first_key);
    int insert_into(std::vector<std::pair<uint32_t, int>>& path, std::size_t level, uint32_t n, int pos,
                    std::vector<uint8_t> rec, int height);
    int nodes_needed(const std::vector<std::pair<uint32_t, int>>& path, uint32_t leaf, std::size_t rec_length);
};

// One fork of an open file.
struct hfs_fork {
    uint32_t logical = 0;                // bytes
    uint32_t blocks = 0;                 // allocation blocks held
    std::vector<hfs_extent> extents;     // every extent, in fork order
    uint64_t position = 0;
};

struct hfs_file {
    hfs_volume* vol = nullptr;
    uint32_t id = 0;
    uint32_t parent = 0;
    std::string name;
    uint8_t record[FILE_RECORD_SIZE] = {};
    hfs_fork forks[2];
    int selected = 0;
};

struct hfs_volume {
    explicit hfs_volume(hfs_control& c) : ctl(c), extents(*this, EXTENTS_FILE_ID), catalog(*this, CATALOG_FILE_ID) {}

    hfs_control& ctl;
    bool mounted = true;

    // Master Directory Block.
    uint32_t create_date = 0;
    uint32_t modify_date = 0;
    uint16_t attributes = 0;
    uint16_t files_in_root = 0;
    uint16_t bitmap_start = 3;
    uint16_t alloc_ptr = 0;
    uint16_t alloc_blocks = 0;
    uint32_t alloc_size = 0;
    uint32_t clump_size = 0;
    uint16_t first_alloc = 0;
    uint32_t next_id = HFS_FIRST_USER_ID;
    uint16_t free_blocks = 0;
    std::string name;
    uint32_t backup_date = 0;
    uint16_t sequence = 0;
    uint32_t write_count = 0;
    uint16_t folders_in_root = 0;
    uint32_t file_count = 0;
    uint32_t folder_count = 0;
    uint32_t finder_info[8] = {};

    std::vector<uint8_t> bitmap;   // one bit per allocation block
    hfs_btree extents;
    hfs_btree catalog;
    uint32_t cwd = HFS_ROOT_ID;
    std::vector<std::unique_ptr<hfs_file>> open_files;

    // Lookups the builder repeats (the current folder's record, the file
    // just made): where the last catalog records were found, valid while
    // the catalog's generation stays; and each folder's key by its id (a
    // folder's thread never changes).
    struct found_place {
        uint64_t generation = UINT64_MAX;
        uint32_t parent = 0;
        std::string name;
        uint32_t node = 0;
        int index = 0;
    };
    std::array<found_place, 2> recent;
    std::size_t recent_next = 0;
    std::unordered_map<uint32_t, std::pair<uint32_t, std::string>> folder_keys;

    uint32_t blocks_per_alloc() const { return alloc_size / HFS_BLOCK; }
    uint32_t bitmap_blocks() const;
    uint32_t now_mac() const;

    // 512-byte blocks of the volume in the buffers; null for a block that
    // neither buffer holds.
    uint8_t* block(uint32_t b);
    // Allocation blocks: checks and the write accounting.
    int check_alloc_block(uint32_t n, bool write);
    void note_write(uint32_t pieces = 1);

    bool block_used(uint32_t n) const { return (bitmap[n >> 3] & (0x80 >> (n & 7))) != 0; }
    void mark_blocks(uint32_t start, uint32_t count, bool used);
    // Takes up to `want` allocation blocks in one run (the longest found
    // when no run is long enough); the run is returned.
    int allocate(uint32_t want, hfs_extent& got);

    int write_mdb();
    int write_bitmap();
    int read_mdb();
};

// Writes an open file's catalog record; closes it (no new fork starts).
int hfs_store_file(hfs_file& file);
int hfs_close_file(hfs_file& file);

// Catalog keys and records.
std::vector<uint8_t> catalog_key(uint32_t parent, const std::string& name);
std::vector<uint8_t> extents_key(uint8_t fork_type, uint32_t file_id, uint16_t start_block);

}  // namespace talvane
