// The HFS engine at scale: a catalog of N files (in folders of 1000, each
// folder's files in name order, as the volume builder creates them), every
// fourth file with a data fork, every eighth with a resource fork; each
// file created, opened, accounted, given its attributes and closed, as the
// volume builder does.
//
// Usage: bench_hfs [files] [random]   (default 100000; "random" inserts the
// names of each folder in a scrambled order)
// Prints the time, the catalog's depth and size, and the memory per file
// (catalog nodes in use, and the growth of the process's peak memory).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hfs/hfs_volume.h"

using namespace talvane;

namespace {

long peak_kib() {
    struct rusage u {};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    const int files = argc > 1 ? std::atoi(argv[1]) : 100000;
    const bool random = argc > 2 && std::strcmp(argv[2], "random") == 0;
    const int per_folder = 1000;
    const long before = peak_kib();

    hfs_control ctl;
    ctl.allocation_block_size = 32768;   // room for the forks in 65535 allocation blocks
    // A catalog of about 230 bytes per file (eight times the extents file),
    // in whole allocation blocks.
    const int64_t catalog = static_cast<int64_t>(files) * 230 + 262144;
    ctl.extents_clump = static_cast<int32_t>((catalog / 8 + 32767) / 32768 * 32768);
    ctl.catalog_factor = 8;
    ctl.volume_blocks = 65000 * 64;
    ctl.now = 1700000000;
    auto fail = [&](const char* what) {
        std::fprintf(stderr, "%s: %s\n", what, ctl.error.text.c_str());
        return 1;
    };

    using clock = std::chrono::steady_clock;
    const auto t0 = clock::now();
    if (volume_format(ctl, 0, "Bench") != 0) return fail("format");
    hfs_volume_ptr vol = volume_mount(ctl);
    if (!vol) return fail("mount");
    hfs_entry_info attrs;
    std::memcpy(attrs.type, "TEXT", 5);
    std::memcpy(attrs.creator, "ttxt", 5);
    attrs.created = attrs.modified = 1600000000;
    int64_t data_block = 64 * 10;   // where the forks' bytes would lie
    char name[32];
    for (int f = 0; f * per_folder < files; ++f) {
        if (folder_set_current(*vol, HFS_ROOT_ID) != 0) return fail("root");
        std::snprintf(name, sizeof name, "Folder %05d", f);
        if (catalog_make_folder(*vol, name) != 0 || folder_enter(*vol, name) != 0) return fail("folder");
        const int count = std::min(per_folder, files - f * per_folder);
        for (int k = 0; k < count; ++k) {
            const int i = random ? (k * 7919) % count : k;
            const int n = f * per_folder + i;
            std::snprintf(name, sizeof name, "file %07d.txt", n);
            if (catalog_create_file(*vol, name, "TEXT", "ttxt") != 0) return fail("create");
            hfs_file* h = fork_open(*vol, name);
            if (!h) return fail("open");
            const uint32_t data = n % 4 == 0 ? 1000 + n % 5000 : 0;
            const uint32_t rsrc = n % 8 == 0 ? 286 : 0;
            if (data && fork_account(*h, data) != 0) return fail("account");
            if (rsrc && (fork_select(*h, 1) != 0 || fork_account(*h, rsrc) != 0)) return fail("account");
            if (file_set_attrs(*h, attrs) != 0) return fail("attributes");
            const int64_t d = data ? data_block : 0;
            if (data) data_block += 64;
            const int64_t r = rsrc ? data_block : 0;
            if (rsrc) data_block += 64;
            if (fork_close(*h, d, r) != 0) return fail("close");
        }
    }
    const hfs_volume_info info = volume_info(*vol);
    if (volume_flush(*vol) != 0 || volume_unmount(*vol, data_block, true) != 0) return fail("unmount");
    const double seconds = std::chrono::duration<double>(clock::now() - t0).count();
    const double used = static_cast<double>(info.catalog_nodes - info.catalog_free_nodes) * 512;
    std::printf("files=%d order=%s seconds=%.3f us_per_file=%.2f depth=%u catalog_nodes_used=%u "
                "catalog_bytes_per_file=%.0f peak_growth_bytes_per_file=%.0f\n",
                files, random ? "random" : "sorted", seconds, seconds * 1e6 / files, info.catalog_depth,
                info.catalog_nodes - info.catalog_free_nodes, used / files,
                static_cast<double>(peak_kib() - before) * 1024 / files);
    return 0;
}
