// Scan-only benchmark: builds the image tree of one host directory the way
// a run does (root, directory cache seed, scan) and reports the time, the
// number of entries and directories, and the peak memory.
//
//   scan_bench [-R] [-f] [-D] DIR
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/run_context.h"
#include "tree/caches.h"
#include "tree/scan.h"
#include "tree/tree_ops.h"

using namespace talvane;

static long peak_kib() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

int main(int argc, char** argv) {
    settings opts;
    run_context ctx(opts);
    opts.verbose = 0;
    std::string dir;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "-R")) opts.rock_ridge = 1;
        else if (!std::strcmp(argv[i], "-f")) opts.follow_links = 1;
        else if (!std::strcmp(argv[i], "-D")) opts.relocation_depth = 32767;
        else dir = argv[i];
    }
    if (dir.empty()) {
        std::fprintf(stderr, "usage: scan_bench [-R] [-f] [-D] DIR\n");
        return 2;
    }
    const long base = peak_kib();
    const auto t0 = std::chrono::steady_clock::now();
    ctx.tree.root_entry = ctx.tree.new_file();
    dir_node* root = ensure_child_directory(ctx, nullptr, "", ctx.tree.root_entry, true, nullptr);
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0)
        directory_cache_add(ctx, static_cast<uint32_t>(st.st_dev), static_cast<uint32_t>(st.st_ino));
    scan_directory(ctx, root, dir, ctx.tree.root_entry);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const std::size_t entries = ctx.tree.file_arena.size();
    const std::size_t dirs = ctx.tree.dir_arena.size();
    const long peak = peak_kib();
    std::printf("seconds=%.3f entries=%zu dirs=%zu relocated=%s peak_kib=%ld bytes_per_entry=%.0f\n", secs, entries,
                dirs, ctx.tree.relocation_dir ? "yes" : "no", peak,
                entries ? (peak - base) * 1024.0 / static_cast<double>(entries) : 0.0);
    return 0;
}
