// Run-wide state of the scan module and of the tree's hash tables, owned by
// the run context.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/huge_pages.h"
#include "core/run_context.h"
#include "tree/attributes.h"
#include "tree/lookahead.h"
#include "tree/scan_observer.h"

namespace talvane {

struct file_node;
struct dir_node;

// One record of the inode cache: where the data of a host file went.
struct inode_record {
    uint64_t inode = 0;
    uint64_t device = 0;
    uint32_t reserved = 0;
    uint32_t start_sector = 0;
    uint32_t size = 0;
    file_node* entry = nullptr;
};

// The hash tables of the tree.  The inode and directory caches are keyed by
// (device, inode); a newer record for the same pair shadows the older one,
// which is what a chained table with head insertion returns first.  The name
// cache is a chained table of 262144 buckets; the buckets in use are listed
// so that emptying it costs only what was put in.
// (device, inode) of a host object.
struct host_key {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool operator==(const host_key&) const = default;
};
struct host_key_hash {
    std::size_t operator()(const host_key& k) const noexcept {
        return std::hash<uint64_t>{}(k.inode * 0x9e3779b97f4a7c15ull ^ k.device);
    }
};

struct cache_tables {
    std::unordered_map<host_key, inode_record, host_key_hash> inodes;
    std::unordered_set<host_key, host_key_hash> directories;

    struct name_record {
        int32_t next = -1;
        uint32_t byte_sum = 0;
        uint32_t hash = 0;
        file_node* entry = nullptr;
    };
    // 262144 heads, -1 for empty (allocated on first use); four times as
    // many each time the records outnumber them twice, so that chains stay
    // short in a directory of millions.  A name's records share one chain
    // whatever the number of heads, in the same order, so the first match
    // is the same.
    huge_vector<int32_t> name_heads;
    huge_vector<name_record> name_records;
    std::vector<int32_t> name_free;         // released record slots
    std::vector<uint32_t> name_buckets_used;
};

struct scan_state : subsystem_state {
    static constexpr state_slot slot = state_slot::scan;

    // Attributes of the root's "." entry, reused for the root's "..".
    struct stat root_dot_attributes {};
    bool root_dot_saved = false;
    // The limited-size notice has been shown.
    bool large_file_warning_shown = false;

    cache_tables caches;

    // When the attributes answer the read-access check of regular files.
    read_access_rule read_access;

    // The threads that look up names ahead of the scan (none on a machine
    // of one processor); started with the first directory.
    std::unique_ptr<lookup_pool> lookups;
    bool lookups_started = false;

    // The image output file, when it is a regular file that exists already:
    // it never enters the image (its old contents are being replaced).
    bool output_known = false;
    host_key output_file;

    // Relocated directories by the placeholder left in their former parent.
    std::unordered_map<const file_node*, dir_node*> relocated_by_stub;

    // The features taking part in the scan (see scan_observer.h), in the
    // order they registered, and the observer the scan calls: the one
    // feature, or one that passes each call on to all of them (nullptr
    // when none takes part).
    std::vector<std::unique_ptr<scan_observer>> observers;
    std::unique_ptr<scan_observer> observer_list;
    scan_observer* observer = nullptr;
};

}  // namespace talvane
