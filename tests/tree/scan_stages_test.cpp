// The stages of an entry's scan driven one at a time (hide rules, links,
// the output file, relocation), and the scan observer interface: which
// hooks the scan calls, when, and what their answers change.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <optional>

#include "hfs/hfs_entry.h"
#include "rockridge/susp.h"
#include "scan_fixture.h"
#include "tree/caches.h"
#include "tree/rules.h"
#include "tree/scan.h"
#include "tree/scan_observer.h"
#include "tree/scan_stages.h"
#include "tree/scan_state.h"
#include "tree/tree_ops.h"
#include "../lib/test_context.h"

namespace talvane {
namespace {

using namespace testing_support;
using scan_stages::entry_scan;
using scan_stages::host_location;

// One entry's stages, on a host path, in a directory of the test's choice.
class ScanStage : public testing::Test {
protected:
    void SetUp() override {
        ctx = make_context();
        root = make_root(*ctx);
    }
    // The scan keeps references to the path, name and location: they live
    // in the fixture.
    entry_scan& begin(dir_node* dir, const std::string& rel, const std::string& leaf) {
        scan.reset();
        path = tmp.at(rel);
        name = leaf;
        at = host_location{AT_FDCWD, path.c_str()};
        scan.emplace(*ctx, ctx->state<scan_state>(), dir, path, name, 0, at);
        return *scan;
    }
    // Looked up and made, as insert_entry gets there.
    entry_scan& made(dir_node* dir, const std::string& rel, const std::string& leaf) {
        entry_scan& x = begin(dir, rel, leaf);
        EXPECT_TRUE(scan_stages::look_up_host_entry(x));
        EXPECT_TRUE(scan_stages::resolve_links(x));
        scan_stages::make_entry(x);
        return x;
    }

    scratch_dir tmp;
    std::unique_ptr<test_context> ctx;
    dir_node* root = nullptr;
    std::string path;
    std::string name;
    host_location at;
    std::optional<entry_scan> scan;
};

TEST_F(ScanStage, HideRules) {
    tmp.file("iso.txt");
    tmp.file("joliet.txt");
    tmp.file("attr.txt");
    tmp.file("plain.txt");
    add_match_pattern(*ctx, "iso.txt", MATCH_HIDE_ISO);
    add_match_pattern(*ctx, "joliet.txt", MATCH_HIDE_JOLIET);
    add_match_pattern(*ctx, "attr.txt", MATCH_HIDDEN_ATTRIBUTE);
    add_match_pattern(*ctx, ".", MATCH_HIDE_ISO);   // never applied to dot entries
    struct row {
        const char* name;
        uint32_t dir_flags;
        uint32_t want;
    };
    const row rows[] = {
        {"plain.txt", 0, 0},
        {"iso.txt", 0, HIDE_ISO},
        {"joliet.txt", 0, HIDE_JOLIET},
        {"attr.txt", 0, ISO_HIDDEN_BIT},
        {".", 0, 0},
        {"plain.txt", DIR_HIDE_ISO, HIDE_ISO},
        {"plain.txt", DIR_HIDE_JOLIET, HIDE_JOLIET},
        {"attr.txt", DIR_HIDE_ISO, HIDE_ISO},   // a hidden directory's entries are not matched
        {".", DIR_HIDE_ISO | DIR_HIDE_JOLIET, HIDE_ISO | HIDE_JOLIET},
    };
    for (const row& r : rows) {
        const uint32_t saved = root->flags;
        root->flags |= r.dir_flags;
        entry_scan& x = begin(root, r.name, r.name);
        x.entry = ctx->tree.new_file();
        scan_stages::apply_hide_rules(x);
        EXPECT_EQ(x.entry->flags & (HIDE_ISO | HIDE_JOLIET | ISO_HIDDEN_BIT), r.want) << r.name << " " << r.dir_flags;
        root->flags = saved;
    }
}

TEST_F(ScanStage, TheRelocationDirectoryIgnoresItsJolietHiding) {
    dir_node* moved = expect_ok(ensure_relocation_dir(*ctx));
    moved->flags |= DIR_HIDE_JOLIET;
    tmp.file("f");
    entry_scan& x = begin(moved, "f", "f");
    x.entry = ctx->tree.new_file();
    scan_stages::apply_hide_rules(x);
    EXPECT_EQ(x.entry->flags & HIDE_JOLIET, 0u);
}

TEST_F(ScanStage, LinksKeptFollowedOrLeftOut) {
    tmp.file("target.txt", "0123");
    tmp.symlink("target.txt", "link");
    struct row {
        int rock_ridge;
        int follow;
        bool enters;
        bool kept_as_link;
    };
    const row rows[] = {{1, 0, true, true}, {0, 0, false, false}, {0, 1, true, false}, {1, 1, true, false}};
    for (const row& r : rows) {
        ctx->opts.rock_ridge = r.rock_ridge;
        ctx->opts.follow_links = r.follow;
        entry_scan& x = begin(root, "link", "link");
        ASSERT_TRUE(scan_stages::look_up_host_entry(x));
        testing::internal::CaptureStderr();
        EXPECT_EQ(scan_stages::resolve_links(x), r.enters) << r.rock_ridge << r.follow;
        const std::string said = testing::internal::GetCapturedStderr();
        if (!r.enters) {
            EXPECT_NE(said.find("Symlink " + path + " ignored - continuing."), std::string::npos) << said;
            continue;
        }
        EXPECT_TRUE(S_ISREG(x.st.st_mode));
        if (r.kept_as_link) {
            EXPECT_EQ(x.st.st_size, 0);
            EXPECT_EQ(static_cast<uint64_t>(x.st.st_ino), NO_HOST_INODE);
            EXPECT_TRUE(S_ISLNK(x.lst.st_mode));   // Rock Ridge describes the link itself
        } else {
            EXPECT_EQ(x.st.st_size, 4);
            EXPECT_TRUE(S_ISREG(x.lst.st_mode));   // the followed file stands for the link
        }
    }
}

TEST_F(ScanStage, TheOutputFileIsLeftOut) {
    tmp.file("out.iso", "old image");
    tmp.file("other", "x");
    note_output_file(*ctx, tmp.at("out.iso"));
    ctx->opts.verbose = 1;
    for (const char* leaf : {"out.iso", "other"}) {
        entry_scan& x = begin(root, leaf, leaf);
        ASSERT_TRUE(scan_stages::look_up_host_entry(x));
        testing::internal::CaptureStderr();
        EXPECT_EQ(expect_ok(scan_stages::admit_regular_file(x)), std::string(leaf) == "other");
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(said.find("it is the image output file") != std::string::npos, std::string(leaf) == "out.iso");
    }
}

TEST_F(ScanStage, RelocationOfADeepDirectory) {
    tmp.file("deep/inner.txt", "in");
    tmp.file("shallow/inner.txt", "in");
    ctx->opts.relocation_depth = 1;
    file_node* holder_entry = ctx->tree.new_file();
    holder_entry->name = "holder";
    make_iso_name(*ctx, "holder", *holder_entry, true);
    dir_node* holder = expect_ok(ensure_child_directory(*ctx, root, tmp.at("holder"), holder_entry, true, nullptr));
    ASSERT_EQ(holder->depth, 1u);

    // At the relocation depth a directory stays where it is.
    entry_scan& kept = made(holder, "shallow", "shallow");
    EXPECT_TRUE(scan_stages::fill_records(kept).ok());
    EXPECT_TRUE(scan_stages::relocate_if_deep(kept).ok());
    EXPECT_FALSE(kept.relocated);
    EXPECT_EQ(ctx->tree.relocation_dir, nullptr);
    EXPECT_TRUE(kept.entry->is_dir());

    // One below it moves, scanned into the relocation directory.
    dir_node* sub =
        expect_ok(ensure_child_directory(*ctx, holder, tmp.at("holder/sub"), ctx->tree.new_file(), true, nullptr));
    ASSERT_EQ(sub->depth, 2u);
    entry_scan& x = made(sub, "deep", "deep");
    EXPECT_TRUE(scan_stages::fill_records(x).ok());
    ASSERT_TRUE(S_ISDIR(x.susp_attributes.st_mode));
    EXPECT_TRUE(scan_stages::relocate_if_deep(x).ok());
    EXPECT_TRUE(x.relocated);
    file_node* stub = x.entry;
    EXPECT_TRUE(stub->flags & RELOCATED_STUB);
    EXPECT_EQ(stub->isorec.flags[0], 0);
    EXPECT_EQ(stub->size, 0u);
    EXPECT_EQ(stub->inode, NO_HOST_INODE);
    EXPECT_TRUE(x.susp_flags & SUSP_CL);
    EXPECT_TRUE(S_ISREG(x.susp_attributes.st_mode));   // Rock Ridge sees a zero-length file
    EXPECT_EQ(x.susp_attributes.st_size, 0);

    dir_node* moved = ctx->tree.relocation_dir;
    ASSERT_NE(moved, nullptr);
    file_node* copy = moved->find_entry("deep");
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->stub_entry(), stub);
    EXPECT_EQ(copy->owner_dir, sub);
    dir_node* deep = moved->find_child("deep");
    ASSERT_NE(deep, nullptr);
    EXPECT_NE(deep->find_entry("inner.txt"), nullptr);
    EXPECT_EQ(ctx->state<scan_state>().relocated_by_stub.at(stub), deep);

    // Descent leaves a relocated directory alone.
    EXPECT_TRUE(scan_stages::descend(x).ok());
    EXPECT_EQ(sub->find_child("deep"), nullptr);
}

// An observer that records what the scan tells it.
class recording_observer : public scan_observer {
public:
    explicit recording_observer(std::map<std::string, int>& calls) : calls_(calls) {}
    bool excludes_name(run_context&, const std::string& name) override {
        ++calls_["excludes_name"];
        return name == "companion";
    }
    void entry_started(run_context&, file_node&, bool, const struct stat&) override { ++calls_["entry_started"]; }
    void directory_done(run_context&, dir_node&) override { ++calls_["directory_done"]; }
    int32_t sort_weight(const run_context&, const std::string& name, const dir_node&, int32_t weight) override {
        ++calls_["sort_weight"];
        return name == "heavy" ? 7 : weight;
    }

private:
    std::map<std::string, int>& calls_;
};

class other_observer : public scan_observer {};

// A second feature beside the recording one.
class second_observer : public scan_observer {
public:
    explicit second_observer(std::map<std::string, int>& calls) : calls_(calls) {}
    bool excludes_name(run_context&, const std::string& name) override {
        ++calls_["excludes_name"];
        return name == "light";
    }
    void directory_done(run_context&, dir_node&) override { ++calls_["directory_done"]; }
    int32_t sort_weight(const run_context&, const std::string& name, const dir_node&, int32_t weight) override {
        return name == "heavy" ? weight * 3 : weight;
    }

private:
    std::map<std::string, int>& calls_;
};

TEST(ScanObserver, HooksCalledAsTheScanGoes) {
    scratch_dir tmp;
    tmp.file("src/heavy", "h");
    tmp.file("src/light", "l");
    tmp.file("src/companion", "c");
    tmp.file("src/sub/inner", "i");
    struct row {
        bool apple;
        bool dvd;
    };
    for (const row r : {row{false, false}, row{true, false}, row{false, true}}) {
        auto ctx = make_context();
        ctx->opts.apple_processing = r.apple;
        ctx->opts.dvd_video = r.dvd;
        std::map<std::string, int> calls;
        add_scan_observer(*ctx, std::make_unique<recording_observer>(calls));
        dir_node* root = make_root(*ctx);
        ASSERT_EQ(expect_ok(scan_directory(*ctx, root, tmp.at("src"), ctx->tree.root_entry)), 1);
        // Every directory is reported done, whatever the features.
        EXPECT_EQ(calls["directory_done"], 2);
        // Names are asked about with Apple processing only: src has six
        // (with "." and ".."), sub three.
        EXPECT_EQ(calls["excludes_name"], r.apple ? 9 : 0);
        EXPECT_EQ(root->find_entry("companion") == nullptr, r.apple);
        // Entries other than dot entries start with Apple processing.
        EXPECT_EQ(calls["entry_started"], r.apple ? 4 : 0);
        // Sort weights are asked for every entry with -dvd-video.
        EXPECT_EQ(calls["sort_weight"], r.dvd ? 9 : 0);
        ASSERT_NE(root->find_entry("heavy"), nullptr);
        EXPECT_EQ(root->find_entry("heavy")->sort_weight, r.dvd ? 7 : 0);
        EXPECT_EQ(root->find_entry("light")->sort_weight, 0);
    }
}

TEST(ScanObserver, TwoFeaturesBothTakePart) {
    scratch_dir tmp;
    tmp.file("src/heavy", "h");
    tmp.file("src/light", "l");
    tmp.file("src/companion", "c");
    auto ctx = make_context();
    ctx->opts.apple_processing = true;
    ctx->opts.dvd_video = true;
    std::map<std::string, int> first, second;
    add_scan_observer(*ctx, std::make_unique<recording_observer>(first));
    add_scan_observer(*ctx, std::make_unique<second_observer>(second));
    dir_node* root = make_root(*ctx);
    ASSERT_EQ(expect_ok(scan_directory(*ctx, root, tmp.at("src"), ctx->tree.root_entry)), 1);
    // Each hears of every directory; a name either excludes stays out.
    EXPECT_EQ(first["directory_done"], 1);
    EXPECT_EQ(second["directory_done"], 1);
    EXPECT_EQ(root->find_entry("companion"), nullptr);
    EXPECT_EQ(root->find_entry("light"), nullptr);
    // The second sees only the names the first let through.
    EXPECT_EQ(first["excludes_name"], 5);
    EXPECT_EQ(second["excludes_name"], 4);
    // The weight passes through both, in the order they registered.
    ASSERT_NE(root->find_entry("heavy"), nullptr);
    EXPECT_EQ(root->find_entry("heavy")->sort_weight, 21);
}

// A feature whose Apple hooks fail on the entry named "stop": every entry
// gets Apple data as it starts (the scan asks the Apple hooks only of such
// entries), and each call is counted by the name it was made for.
class failing_observer : public scan_observer {
public:
    explicit failing_observer(std::map<std::string, int>& calls) : calls_(calls) {}
    void entry_started(run_context&, file_node& e, bool, const struct stat&) override { e.set_hfs_entry(&data_); }
    result<> folder_found(run_context&, file_node& e, const std::string&, const std::string& name) override {
        ++calls_["folder_found " + name];
        return verdict(e);
    }
    result<> file_complete(run_context&, file_node& e, const std::string&, const std::string& name) override {
        ++calls_["file_complete " + name];
        return verdict(e);
    }
    result<> made_directory(run_context&, file_node& e, const std::string&, const std::string& leaf,
                            const struct stat&) override {
        ++calls_["made_directory " + leaf];
        return verdict(e);
    }
    void directory_done(run_context&, dir_node&) override { ++calls_["directory_done"]; }

private:
    result<> verdict(const file_node& e) {
        if (e.name == "stop") return plain_failure(1, "No HFS data for %s\n", e.name.c_str());
        return {};
    }
    std::map<std::string, int>& calls_;
    hfs_entry_info data_;
};

// A failing hook ends the scan at its entry: the failure comes back from
// the scan as it was made, the observers registered after the failing one
// are not asked, and neither later names nor the end of the directory are
// seen.
TEST(ScanObserver, AFailingHookStopsTheScan) {
    struct row {
        const char* hook;
        bool directory;
    };
    for (const row r : {row{"folder_found", true}, row{"file_complete", false}}) {
        scratch_dir tmp;
        tmp.file("src/after", "z");
        tmp.file("src/before", "a");
        tmp.file("src/zzz", "later");   // after "stop" in byte order
        if (r.directory)
            tmp.dir("src/stop");
        else
            tmp.file("src/stop", "s");
        auto ctx = make_context();
        ctx->opts.apple_processing = true;
        ctx->clock.fixed = true;   // names in byte order: "after", "before", "stop", "zzz"
        std::map<std::string, int> first, second;
        add_scan_observer(*ctx, std::make_unique<failing_observer>(first));
        add_scan_observer(*ctx, std::make_unique<recording_observer>(second));
        dir_node* root = make_root(*ctx);
        testing::internal::CaptureStderr();
        const result<int> r_scan = scan_directory(*ctx, root, tmp.at("src"), ctx->tree.root_entry);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << r.hook;
        ASSERT_FALSE(r_scan.ok()) << r.hook;
        EXPECT_EQ(r_scan.error().status, 1);
        EXPECT_EQ(r_scan.error().text, "No HFS data for stop\n");
        EXPECT_EQ(first[std::string(r.hook) + " stop"], 1) << r.hook;
        EXPECT_EQ(first[std::string("file_complete before")], 1) << r.hook;
        EXPECT_EQ(first["file_complete zzz"], 0) << r.hook;
        EXPECT_EQ(first["directory_done"], 0) << r.hook;
        EXPECT_EQ(second["directory_done"], 0) << r.hook;
        // The second observer heard of the entry's start, then nothing more.
        EXPECT_EQ(second["entry_started"], 3) << r.hook;
        EXPECT_NE(root->find_entry("stop"), nullptr) << r.hook;
        EXPECT_EQ(root->find_entry("zzz"), nullptr) << r.hook;
        // A directory is not descended into.
        EXPECT_EQ(root->find_child("stop"), nullptr) << r.hook;
    }
}

// In an HFS hybrid a directory made without a host directory (a graft
// point's) asks the observers for its folder information; their failure is
// the making's, and the directory is not put in its parent.
TEST(ScanObserver, AFailingMadeDirectoryIsNotMade) {
    auto ctx = make_context();
    ctx->opts.apple_processing = true;
    ctx->opts.hfs = 1;
    std::map<std::string, int> calls;
    add_scan_observer(*ctx, std::make_unique<failing_observer>(calls));
    dir_node* root = make_root(*ctx);
    EXPECT_TRUE(ensure_child_directory(*ctx, root, "/graft/made", nullptr, true, nullptr).ok());
    EXPECT_EQ(calls["made_directory made"], 1);
    const result<dir_node*> r = ensure_child_directory(*ctx, root, "/graft/stop", nullptr, true, nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().status, 1);
    EXPECT_EQ(r.error().text, "No HFS data for stop\n");
    EXPECT_EQ(calls["made_directory stop"], 1);
    EXPECT_NE(root->find_entry("made"), nullptr);
    EXPECT_EQ(root->find_entry("stop"), nullptr);
    EXPECT_EQ(root->find_child("stop"), nullptr);
}

TEST(ScanObserver, OneOfEachType) {
    auto ctx = make_context();
    std::map<std::string, int> first, second;
    add_scan_observer(*ctx, std::make_unique<recording_observer>(first));
    add_scan_observer(*ctx, std::make_unique<other_observer>());
    add_scan_observer(*ctx, std::make_unique<recording_observer>(second));
    const auto& list = ctx->state<scan_state>().observers;
    ASSERT_EQ(list.size(), 2u);
    // The second of a type takes the first one's place.
    dir_node d;
    list[0]->directory_done(*ctx, d);
    EXPECT_EQ(first["directory_done"], 0);
    EXPECT_EQ(second["directory_done"], 1);
    // The defaults change nothing.
    std::string fork = "unchanged";
    EXPECT_FALSE(list[1]->excludes_name(*ctx, "x"));
    EXPECT_EQ(list[1]->find_resource(*ctx, "p", "x", fork), 0);
    EXPECT_EQ(fork, "unchanged");
    EXPECT_EQ(list[1]->sort_weight(*ctx, "x", d, -4), -4);
}

}  // namespace
}  // namespace talvane
