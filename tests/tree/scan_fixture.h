// Shared helpers of the tree tests: a scratch directory on the host that
// is removed afterwards, and a run context with its root made the way the
// run driver makes it.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/failure.h"
#include "core/run_context.h"
#include "tree/iso_names.h"
#include "tree/tree_ops.h"
#include "../lib/test_context.h"

namespace talvane::testing_support {

class scratch_dir {
public:
    scratch_dir() {
        char tmpl[] = "/tmp/talvane-tree-XXXXXX";
        const char* p = mkdtemp(tmpl);
        path_ = p ? p : "/tmp/talvane-tree-fallback";
    }
    ~scratch_dir() {
        std::error_code ec;
        // Make everything removable again (unreadable fixtures).
        for (auto it = std::filesystem::recursive_directory_iterator(
                 path_, std::filesystem::directory_options::none, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
        }
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string at(const std::string& rel) const { return path_ + "/" + rel; }

    void file(const std::string& rel, const std::string& content = "") const {
        std::filesystem::create_directories(std::filesystem::path(at(rel)).parent_path());
        std::ofstream(at(rel), std::ios::binary) << content;
    }
    void dir(const std::string& rel) const { std::filesystem::create_directories(at(rel)); }
    void symlink(const std::string& target, const std::string& rel) const { ::symlink(target.c_str(), at(rel).c_str()); }
    void hardlink(const std::string& from, const std::string& rel) const { ::link(at(from).c_str(), at(rel).c_str()); }

private:
    std::string path_;
};

// The value of a result the test expects to succeed; a failure is reported
// (with its text) and gives T's empty value.
template <class T>
T expect_ok(result<T> r) {
    if (!r) {
        ADD_FAILURE() << "unexpected failure: " << r.error().text;
        return T{};
    }
    return std::move(r).value();
}

// A run context with quiet defaults and the root directory node made.
inline std::unique_ptr<test_context> make_context() {
    auto ctx = std::make_unique<test_context>();
    ctx->opts.verbose = 0;
    return ctx;
}

inline dir_node* make_root(run_context& ctx) {
    ctx.tree.root_entry = ctx.tree.new_file();
    return expect_ok(ensure_child_directory(ctx, nullptr, "", ctx.tree.root_entry, true, nullptr));
}

// Entries of a directory (in list order) by name.
inline std::vector<std::string> entry_names(const dir_node* d) {
    std::vector<std::string> out;
    for (const file_node* e = d->entries; e; e = e->next) out.push_back(e->name);
    return out;
}

inline std::vector<std::string> child_leaves(const dir_node* d) {
    std::vector<std::string> out;
    for (const dir_node* c = d->first_child; c; c = c->next) out.push_back(c->leaf_name);
    return out;
}

}  // namespace talvane::testing_support
