// Run-wide state of the boot module, kept in its slot of the run context.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "boot/boot_blocks.h"
#include "boot/hybrid_mbr.h"
#include "boot/sun_label.h"
#include "core/run_context.h"

namespace talvane {

struct file_node;

struct boot_state : subsystem_state {
    static constexpr state_slot slot = state_slot::boot;

    // Sun label partitions and the Alpha/HPPA/MIPS boot blocks.
    sun_boot_layout sun;
    boot_block_state blocks;

    // Entry flags the boot catalog's entry receives (HIDE_ISO / HIDE_JOLIET),
    // decided before scanning from the catalog's name and host path.
    uint32_t catalog_flags = 0;
    bool catalog_prepared = false;
    // Host path the catalog would have in the source tree (source root, "/",
    // catalog name): excluded from the scan, and the path its sort weight is
    // looked up by.
    std::string catalog_host_path;
    // The catalog entry placed in the tree; it also marks which entry of that
    // name is the catalog (a host file of the same name is never scanned, but
    // a previous session or a graft point may bring one).
    file_node* catalog_entry = nullptr;

    // -isohybrid-mbr: the MBR boot program (its first 432 bytes), read
    // before anything is written.
    std::vector<uint8_t> hybrid_program;

    // -append_partition, in partition-number order: the host file and its
    // size (read before scanning), and where the layout put it.
    struct appended_partition {
        appended_partition_facts facts;
        std::string path;
        uint64_t size = 0;   // bytes
    };
    std::vector<appended_partition> appended;
    // The partition tables as the MBR's write step made them; the backup
    // GPT repeats them at the end.
    std::optional<disk_plan> disk;
};

}  // namespace talvane
