// The image tree: one dir_node per directory of the image, one file_node per
// directory entry.  Nodes live in arenas owned by image_tree and stay put for
// the whole run; the links between them are plain non-owning pointers, as the
// writers walk them in several orders (ISO, Joliet, data placement).
//
// Each directory also keeps two indexes beside its lists so that lookups by
// name never scan a large directory: children by leaf name (first child in
// list order wins) and entries by name (first entry in list order wins).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace talvane {

struct hfs_entry_info;   // Apple/HFS catalog data, defined by the hfs module
struct apple_dir_info;   // per-directory Apple scan data, defined by the hfs module

// The ISO 9660 directory record as it is written: 33 fixed bytes, the name,
// and room for the longest name plus a terminating zero.
struct iso_directory_record {
    uint8_t length[1];
    uint8_t ext_attr_length[1];
    uint8_t extent[8];
    uint8_t size[8];
    uint8_t date[7];
    uint8_t flags[1];
    uint8_t file_unit_size[1];
    uint8_t interleave[1];
    uint8_t volume_sequence_number[4];
    uint8_t name_len[1];
    uint8_t name[208];
};
static_assert(sizeof(iso_directory_record) == 33 + 208);
constexpr int ISO_RECORD_FIXED = 33;

// Record flag bits (ISO 9660 file flags byte).
constexpr uint8_t ISO_FLAG_HIDDEN = 0x01;
constexpr uint8_t ISO_FLAG_DIRECTORY = 0x02;
constexpr uint8_t ISO_FLAG_ASSOCIATED = 0x04;

// Directory flags.
constexpr uint16_t HAS_DOT = 0x0002;
constexpr uint16_t HAS_DOTDOT = 0x0004;
constexpr uint16_t DIR_HIDE_JOLIET = 0x0008;
constexpr uint16_t DIR_HIDE_ISO = 0x0040;
constexpr uint16_t SCANNED = 0x0200;

// Entry flags.
constexpr uint32_t KEEP_OLD_EXTENT = 0x001;
constexpr uint32_t HIDE_JOLIET = 0x008;
constexpr uint32_t RELOCATED_STUB = 0x020;
constexpr uint32_t HIDE_ISO = 0x040;
constexpr uint32_t ISO_HIDDEN_BIT = 0x100;

constexpr uint32_t NO_HOST_INODE = 0x7fffffff;
constexpr uint32_t GENERATED_INODE = 0x7ffffffe;
constexpr uint32_t NO_HOST_DEVICE = 0x7fffffff;
constexpr uint32_t PREVIOUS_SESSION_DEVICE = 0x7ffffffd;

struct dir_node;

struct file_node {
    file_node* next = nullptr;
    file_node* joliet_next = nullptr;
    iso_directory_record isorec{};
    uint32_t start_sector = 0;
    uint32_t size = 0;
    uint16_t priority = 0;
    uint8_t joliet_record_length = 0;
    std::string name;
    std::string table_line;      // translation-table line; empty for none
    bool has_table_line = false;
    std::string whole_name;      // host path; empty for none
    dir_node* owner_dir = nullptr;
    file_node* stub_entry = nullptr;
    uint32_t flags = 0;
    // Host inode and device numbers, kept at full width: hard links and
    // directory loops are recognised by them, and a cut value could make
    // two different files look like one.
    uint64_t inode = 0;
    uint64_t device = 0;
    std::vector<uint8_t> rr_area;
    uint32_t rr_area_length = 0;
    uint32_t rr_total_length = 0;
    uint32_t has_rr_name = 0;
    file_node* resource_fork_entry = nullptr;
    hfs_entry_info* hfs_entry = nullptr;
    uint32_t hfs_fork_offset = 0;
    int32_t apple_file_kind = 0;
    int32_t sort_weight = 0;
    int32_t udf_entry_sector = 0;
    uint64_t real_size = 0;

    // Contents of a generated file (translation table, boot catalog); the
    // writer copies them instead of a host file.
    std::vector<uint8_t> generated_contents;
    // UCS-2 (big-endian) Joliet name, filled by the Joliet module.
    std::u16string joliet_name;

    bool is_dir() const { return (isorec.flags[0] & ISO_FLAG_DIRECTORY) != 0; }
    // Bytes of data the image holds for the entry: its true size, which
    // exceeds the 32-bit `size` of the records for files of 4 GiB and more.
    uint64_t data_length() const { return real_size > size ? real_size : size; }
    void set_whole_name(std::string path) { whole_name = std::move(path); }
    void clear_whole_name() { whole_name.clear(); }
};

struct dir_node {
    dir_node* next = nullptr;
    dir_node* first_child = nullptr;
    dir_node* parent = nullptr;
    file_node* entries = nullptr;
    file_node* joliet_entries = nullptr;
    file_node* self = nullptr;
    std::string whole_name;
    std::string leaf_name;
    uint32_t continuation_bytes = 0;
    uint32_t depth = 0;
    uint32_t size = 0;
    uint32_t extent = 0;
    uint32_t joliet_size = 0;
    uint32_t joliet_extent = 0;
    uint32_t path_table_index = 0;
    uint32_t joliet_path_table_index = 0;
    uint16_t flags = 0;
    hfs_entry_info* hfs_entry = nullptr;
    apple_dir_info* apple_dir_info_ptr = nullptr;
    int32_t sort_weight = 0;

    // Tail of the child list, so appending is constant time.
    dir_node* last_child = nullptr;
    // Index: leaf name -> first child with that leaf in list order.
    std::unordered_map<std::string, dir_node*> child_index;
    // Index: entry name -> first entry with that name in list order.
    // Maintained by push_entry(); rebuilt by reindex_entries() after the
    // entry list has been reordered or edited in place.
    std::unordered_map<std::string, file_node*> entry_index;

    // Push an entry at the head of the list (it becomes the first match).
    void push_entry(file_node* e);
    // Append a child directory at the end of the child list.
    void append_child(dir_node* d);
    // Rebuild entry_index from the current list order.
    void reindex_entries();
    // Rebuild child_index from the current child list.
    void reindex_children();
    // First child whose leaf_name equals leaf, or nullptr.
    dir_node* find_child(const std::string& leaf) const;
    // First entry whose name equals name, or nullptr.
    file_node* find_entry(const std::string& name) const;
};

// The arenas that own every node of the run, and the tree-wide values.
struct image_tree {
    std::deque<dir_node> dir_arena;
    std::deque<file_node> file_arena;

    dir_node* image_root = nullptr;
    dir_node* relocation_dir = nullptr;
    // The entry that stands for the root directory (the root's self); made
    // by the run driver before the root directory node.
    file_node* root_entry = nullptr;

    struct stat default_stat {};
    bool default_stat_ready = false;

    dir_node* new_dir() { return &dir_arena.emplace_back(); }
    file_node* new_file() { return &file_arena.emplace_back(); }
    file_node* copy_file(const file_node& from) { return &file_arena.emplace_back(from); }
};

}  // namespace talvane
