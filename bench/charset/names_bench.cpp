// Name conversion at scale, side by side: one directory of N entries whose
// names are ASCII, Greek (two bytes a character) or CJK (three bytes a
// character), the same number of characters each, all read with
// -input-charset utf-8, and the ASCII names once more with the default
// cp437 table.  Times the ISO 9660 names, the Joliet names with the Joliet
// directory's sort and clash check, UDF identifiers, Rock Ridge names
// (copied, and through an 8-bit output table) and HFS names, each the
// median of several rounds run in turn.
//
// Usage: bench_charset [names] [rounds]   (default 100000 names, 7 rounds)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "charset/charset.h"
#include "charset/charset_state.h"
#include "core/run_context.h"
#include "hfs/apple_names.h"
#include "hfs/hfs_entry.h"
#include "joliet/joliet_tree.h"
#include "rockridge/susp.h"
#include "tree/iso_names.h"
#include "udf/udf_tree.h"

using namespace talvane;

namespace {

struct name_set {
    const char* label;
    const char* input;   // -input-charset ("" = the default)
    std::string prefix;  // 8 characters
};

// A run context with a root directory holding one entry per name.
struct tree_fixture {
    settings opts;
    run_context ctx{opts};
    std::vector<file_node*> files;

    tree_fixture(const name_set& set, int count) {
        opts.verbose = 0;
        opts.joliet = 1;
        opts.joliet_name_limit = 64;
        opts.input_charset = set.input;
        if (!select_charsets(ctx)) std::abort();
        dir_node* root = ctx.tree.new_dir();
        root->parent = root;
        root->whole_name = "/bench";
        root->self = ctx.tree.new_file();
        root->self->isorec.flags[0] = ISO_FLAG_DIRECTORY;
        root->self->owner_dir = root;
        ctx.tree.image_root = root;
        for (const char* dot : {"..", "."}) {
            file_node* e = ctx.tree.copy_file(*root->self);
            e->name = dot;
            root->push_entry(e);
        }
        char number[16];
        for (int i = 0; i < count; ++i) {
            // Scattered numbers, so that the sort has work to do.
            std::snprintf(number, sizeof number, "_%07d", static_cast<int>((i * 7919LL) % count));
            file_node* e = ctx.tree.new_file();
            e->name = set.prefix + number + ".txt";
            e->set_whole_name("/bench/" + e->name);
            e->owner_dir = root;
            root->push_entry(e);
            files.push_back(e);
        }
    }
};

using clock_type = std::chrono::steady_clock;
double ms_since(clock_type::time_point t) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - t).count();
}

struct timings {
    std::vector<double> iso, joliet, udf, rr_copy, rr_table, hfs;
};

void one_round(const name_set& set, int count, timings& t) {
    tree_fixture f(set, count);
    const charset_state& cs = f.ctx.state<charset_state>();
    const charset_table* latin1 = find_charset(cs, "iso8859-1");
    const charset_table* roman = find_charset(cs, "cp10000");

    auto t0 = clock_type::now();
    for (file_node* e : f.files) make_iso_name(f.ctx, e->name, *e, false);
    t.iso.push_back(ms_since(t0));

    t0 = clock_type::now();
    if (finish_joliet_tree(f.ctx) != 0) std::exit(2);
    t.joliet.push_back(ms_since(t0));

    std::size_t bytes = 0;
    uint8_t id[512];
    t0 = clock_type::now();
    for (const file_node* e : f.files) bytes += udf_identifier(f.ctx, *e, id);
    t.udf.push_back(ms_since(t0));

    t0 = clock_type::now();
    for (const file_node* e : f.files) bytes += rock_ridge_name(f.ctx, e->name, *e).size();
    t.rr_copy.push_back(ms_since(t0));

    t0 = clock_type::now();
    for (const file_node* e : f.files) bytes += convert_name(e->name, cs.input, latin1).size();
    t.rr_table.push_back(ms_since(t0));

    char hfs[HFS_NAME_MAX + 1];
    t0 = clock_type::now();
    for (const file_node* e : f.files) {
        hfs_name_from_host(hfs, e->name, HFS_NAME_MAX, cs.input, roman);
        bytes += hfs[0];
    }
    t.hfs.push_back(ms_since(t0));
    if (bytes == 0) std::exit(3);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 100000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
    const std::vector<name_set> sets = {
        {"ascii cp437", "", "abcdefgh"},
        {"ascii utf-8", "utf-8", "abcdefgh"},
        {"greek utf-8", "utf-8", "\xce\xb1\xce\xb2\xce\xb3\xce\xb4\xce\xb5\xce\xb6\xce\xb7\xce\xb8"},
        {"cjk utf-8", "utf-8", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe6\x96\x87\xe6\x9b\xb8\xe8\xb3\x87\xe6\x96\x99\xe9\x9b\x86"},
    };
    std::vector<timings> t(sets.size());
    for (int r = 0; r < rounds; ++r)
        for (std::size_t s = 0; s < sets.size(); ++s) one_round(sets[s], count, t[s]);

    std::printf("%d names of 20 characters, median of %d rounds (ms)\n", count, rounds);
    std::printf("%-12s %8s %8s %8s %8s %8s %8s %8s\n", "names", "iso", "joliet", "udf", "rr-copy", "rr-8bit",
                "hfs", "total");
    auto total = [&](const timings& x) {
        return median(x.iso) + median(x.joliet) + median(x.udf) + median(x.rr_copy) + median(x.rr_table) +
               median(x.hfs);
    };
    const double base = total(t[1]);
    for (std::size_t s = 0; s < sets.size(); ++s) {
        const timings& x = t[s];
        std::printf("%-12s %8.1f %8.1f %8.1f %8.1f %8.1f %8.1f %8.1f  (%.2f x ascii utf-8)\n", sets[s].label,
                    median(x.iso), median(x.joliet), median(x.udf), median(x.rr_copy), median(x.rr_table),
                    median(x.hfs), total(x), total(x) / base);
    }
    return 0;
}
