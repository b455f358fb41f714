// Directory finishing at scale: one directory whose entries' 8.3 names
// collide in a few large groups, each entry needing a unique name.
//
// Usage: bench_names [files] [groups]   (default 100000 files in 4 groups)
// Prints the time to name the entries and to finish the directory.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/run_context.h"
#include "tree/finish.h"
#include "tree/iso_names.h"

using namespace talvane;

int main(int argc, char** argv) {
    const int files = argc > 1 ? std::atoi(argv[1]) : 100000;
    const int groups = argc > 2 ? std::atoi(argv[2]) : 4;
    settings opts;
    run_context ctx(opts);
    opts.verbose = 0;
    dir_node* root = ctx.tree.new_dir();
    root->parent = root;
    root->whole_name = "/bench";
    root->self = ctx.tree.new_file();
    root->self->isorec.flags[0] = ISO_FLAG_DIRECTORY;
    root->flags = HAS_DOT | HAS_DOTDOT;
    ctx.tree.image_root = root;
    for (const char* dot : {"..", "."}) {
        file_node* e = ctx.tree.new_file();
        e->name = dot;
        e->isorec.flags[0] = ISO_FLAG_DIRECTORY;
        make_iso_name(ctx, dot, *e, true);
        root->push_entry(e);
    }

    using clock = std::chrono::steady_clock;
    const auto t0 = clock::now();
    char name[64];
    for (int i = 0; i < files; ++i) {
        // All names of a group become VERYLONG.E<g>;1 at level 1.
        std::snprintf(name, sizeof name, "verylongname_%07d.e%d", i, i % groups);
        file_node* e = ctx.tree.new_file();
        e->name = name;
        e->set_whole_name(std::string("/bench/") + name);
        e->owner_dir = root;
        make_iso_name(ctx, name, *e, false);
        root->push_entry(e);
    }
    const auto t1 = clock::now();
    const int failures = finish_directories(ctx, root);
    const auto t2 = clock::now();

    auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
    std::printf("%d files in %d colliding groups: names %.1f ms, finish %.1f ms, directory %u bytes, result %d\n",
                files, groups, ms(t1 - t0), ms(t2 - t1), root->size, failures);
    return failures == 0 ? 0 : 1;
}
