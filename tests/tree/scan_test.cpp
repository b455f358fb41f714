// Source scanning: entries, flags, sizes, inode values, links, loops,
// relocation, hiding, sort weights, translation-table lines and the failure
// messages.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <map>

#include "scan_fixture.h"
#include "tree/attributes.h"
#include "tree/caches.h"
#include "tree/rules.h"
#include "tree/scan.h"
#include "core/encoding.h"
#include "../lib/test_context.h"

namespace talvane {
namespace {

using namespace testing_support;

// True when the entry's SUSP area holds an entry with this signature.
bool has_susp_entry(const file_node& e, const char* sig) {
    // SUSP entries lie back to back, each with a two-byte signature, a length byte and a version
    // byte, so the walk adds the length at p + 2 to reach the next signature. It covers rr_area
    // only and follows no continuation entry.
    std::size_t p = 0;
    while (p + 4 <= e.rr_area.size()) {
        const uint8_t len = e.rr_area[p + 2];
        // A length below 4 cannot even cover the entry's own header. Stopping here also keeps a
        // zero length from holding p in place forever.
        if (len < 4) break;
        if (e.rr_area[p] == sig[0] && e.rr_area[p + 1] == sig[1]) return true;
        p += len;
    }
    return false;
}

// Googletest builds a new fixture object for each test, so every test gets its own scratch tree
// and context. Tests add files and change ctx->opts in their body, before they start the scan.
class Scan : public testing::Test {
protected:
    // Lays out one small source tree with a plain file, a hard link pair, a subdirectory, three
    // kinds of symlink and a fifo. The exact file lengths matter, since tests compare them: 5
    // bytes for file.txt and 10 for hard1.
    void SetUp() override {
        tmp.file("src/file.txt", "hello");
        tmp.file("src/hard1", "0123456789");
        tmp.hardlink("src/hard1", "src/hard2");
        tmp.file("src/sub/inner.txt", "in");
        tmp.symlink("file.txt", "src/link_to_file");
        // Relative to src/sub, ".." is src itself, so following this link leads back to the source
        // root. The loop tests depend on it.
        tmp.symlink("..", "src/sub/up");
        tmp.symlink("nowhere", "src/dangling");
        mkfifo(tmp.at("src/fifo").c_str(), 0644);
        ctx = make_context();
    }

    // Builds a root, scans one source directory into it and returns the root. The checks in here
    // are EXPECTs, so a failed scan is recorded and the calling test still runs on.
    dir_node* scan_src(const std::string& rel = "src") {
        dir_node* root = make_root(*ctx);
        // As the run driver does: the source root is a known directory.
        struct stat st {};
        // Device and inode are cut to 32 bits in the same way as the values the entries are
        // compared with. Without this cache entry a followed link back to the root would not be
        // recognised as a known directory.
        if (::stat(tmp.at(rel).c_str(), &st) == 0)
            directory_cache_add(*ctx, static_cast<uint32_t>(st.st_dev), static_cast<uint32_t>(st.st_ino));
        // The scan gives a result holding an int. A value of 1 means the directory was read, while
        // 0 is still an ok result but says that nothing was taken in.
        EXPECT_EQ(expect_ok(scan_directory(*ctx, root, tmp.at(rel), ctx->tree.root_entry)), 1);
        return root;
    }

    // Runs the same scan with stderr captured and returns the text. Googletest allows one stderr
    // capture at a time, so callers must not have one open. The root is then reached through
    // ctx->tree.image_root.
    std::string scan_with_messages(const std::string& rel = "src") {
        testing::internal::CaptureStderr();
        scan_src(rel);
        return testing::internal::GetCapturedStderr();
    }

    // Looks up a path relative to the image root, such as "sub/inner.txt", and gives nullptr when
    // no such entry exists. Tests use that null to show that a name was dropped.
    file_node* entry(const std::string& path) { return search_tree_file(*ctx, ctx->tree.image_root, path); }

    // Members are destroyed in reverse order, so the context goes before the scratch directory it
    // was scanned from.
    scratch_dir tmp;
    std::unique_ptr<test_context> ctx;
};

// With the options as make_context leaves them, symlinks are neither followed nor recorded: each
// one yields a message and no entry.
TEST_F(Scan, PlainScanWithoutRockRidgeDropsLinks) {
    const std::string err = scan_with_messages();
    dir_node* root = ctx->tree.image_root;
    EXPECT_NE(err.find("Symlink " + tmp.at("src/link_to_file") + " ignored - continuing.\n"), std::string::npos);
    EXPECT_NE(err.find("Symlink " + tmp.at("src/dangling") + " ignored - continuing.\n"), std::string::npos);
    EXPECT_NE(err.find("Symlink " + tmp.at("src/sub/up") + " ignored - continuing.\n"), std::string::npos);
    EXPECT_EQ(entry("link_to_file"), nullptr);
    EXPECT_EQ(entry("dangling"), nullptr);

    // "." and ".." come from the host.
    EXPECT_TRUE(root->flags & HAS_DOT);
    EXPECT_TRUE(root->flags & HAS_DOTDOT);
    EXPECT_TRUE(root->flags & SCANNED);

    file_node* f = entry("file.txt");
    ASSERT_NE(f, nullptr);
    struct stat st {};
    ::stat(tmp.at("src/file.txt").c_str(), &st);
    EXPECT_EQ(f->size, 5u);
    EXPECT_EQ(f->real_size, 5u);
    // An ISO 9660 directory record stores the size twice, as four little-endian bytes followed by
    // four big-endian ones. Both halves must read 5.
    EXPECT_EQ(get_32_le(f->isorec.size), 5u);
    EXPECT_EQ(get_32_be(f->isorec.size + 4), 5u);
    EXPECT_EQ(f->inode, static_cast<uint32_t>(st.st_ino));
    EXPECT_EQ(f->device, static_cast<uint32_t>(st.st_dev));
    EXPECT_EQ(f->whole_name(), tmp.at("src/file.txt"));
    EXPECT_EQ(f->owner_dir, root);
    // A zero flag byte means the record is neither a directory nor hidden.
    EXPECT_EQ(f->isorec.flags[0], 0);
    EXPECT_EQ(iso_name_of(*f), "FILE.TXT;1");
    EXPECT_EQ(f->flags, 0u);

    // The hard link pair shares inode and device.
    file_node* h1 = entry("hard1");
    file_node* h2 = entry("hard2");
    // Both pointers are dereferenced below, so the test has to stop here if either lookup failed.
    ASSERT_TRUE(h1 && h2);
    EXPECT_EQ(h1->inode, h2->inode);
    EXPECT_EQ(h1->device, h2->device);
    EXPECT_EQ(h1->size, 10u);

    file_node* fifo = entry("fifo");
    ASSERT_NE(fifo, nullptr);
    // A fifo has no data to copy, so it enters with size 0.
    EXPECT_EQ(fifo->size, 0u);

    file_node* sub = entry("sub");
    ASSERT_NE(sub, nullptr);
    EXPECT_TRUE(sub->is_dir());
    dir_node* subdir = root->find_child("sub");
    ASSERT_NE(subdir, nullptr);
    // A directory is held as two objects: the file_node listed in its parent and the dir_node with
    // its contents. The self pointer ties the second to the first.
    EXPECT_EQ(subdir->self, sub);
    EXPECT_EQ(subdir->depth, 1u);
    EXPECT_NE(entry("sub/inner.txt"), nullptr);
    EXPECT_EQ(ctx->tree.relocation_dir, nullptr);
}

// The root has no parent inside the image, so its ".." must carry the inode of src itself and not
// that of the host directory above it.
TEST_F(Scan, RootDotDotCarriesRootAttributes) {
    scan_src();
    file_node* dot = entry(".");
    file_node* dotdot = entry("..");
    ASSERT_TRUE(dot && dotdot);
    struct stat st {};
    ::stat(tmp.at("src").c_str(), &st);
    EXPECT_EQ(dot->inode, static_cast<uint32_t>(st.st_ino));
    EXPECT_EQ(dotdot->inode, static_cast<uint32_t>(st.st_ino));
    EXPECT_TRUE(dotdot->is_dir());
}

// With Rock Ridge on and links not followed, a symlink stays as a zero-length non-directory entry,
// whether its target is a file, a directory or missing. The scan prints nothing for it.
TEST_F(Scan, RockRidgeKeepsLinksAsEmptyFiles) {
    ctx->opts.rock_ridge = 1;
    const std::string err = scan_with_messages();
    EXPECT_EQ(err, "");
    for (const char* name : {"link_to_file", "dangling", "sub/up"}) {
        file_node* l = entry(name);
        ASSERT_NE(l, nullptr) << name;
        EXPECT_EQ(l->size, 0u) << name;
        EXPECT_EQ(l->real_size, 0u) << name;
        EXPECT_FALSE(l->is_dir()) << name;
        // The placeholder values keep a link from sharing an inode and device pair with a real
        // file, as the two hard links do.
        EXPECT_EQ(l->inode, NO_HOST_INODE) << name;
        EXPECT_EQ(l->device, NO_HOST_DEVICE) << name;
    }
    // The link points to a directory, yet no dir_node may be made for it, or its contents would
    // appear a second time.
    EXPECT_EQ(ctx->tree.image_root->find_child("sub")->find_child("up"), nullptr);
}

// Following links replaces each link by its target. Where that cannot be done and Rock Ridge is
// off, there is no link to fall back on, so the entry is dropped with a message.
TEST_F(Scan, FollowLinksWithoutRockRidge) {
    ctx->opts.follow_links = 1;
    const std::string err = scan_with_messages();
    // The link to the file becomes the file.
    file_node* l = entry("link_to_file");
    file_node* f = entry("file.txt");
    ASSERT_TRUE(l && f);
    EXPECT_EQ(l->size, 5u);
    EXPECT_EQ(l->inode, f->inode);
    // The dangling link cannot be followed.
    EXPECT_NE(err.find("Unable to stat file " + tmp.at("src/dangling") + " - ignoring and continuing.\n"),
              std::string::npos);
    EXPECT_EQ(entry("dangling"), nullptr);
    // The link back to the source root is a known directory.
    EXPECT_NE(err.find("Already cached directory seen (" + tmp.at("src/sub/up") + ")\n"), std::string::npos);
    EXPECT_EQ(entry("sub/up"), nullptr);
}

// Same loop as in the test before, but with Rock Ridge the link that cannot be entered survives as
// an empty link entry instead of vanishing.
TEST_F(Scan, FollowLinksWithRockRidgeStopsAtLoops) {
    ctx->opts.follow_links = 1;
    ctx->opts.rock_ridge = 1;
    tmp.dir("src/other");
    tmp.symlink("../other", "src/sub/to_other");   // a directory seen for the first time
    // The returned text is not checked; the capture just keeps the messages out of the test
    // output.
    scan_with_messages();
    file_node* up = entry("sub/up");
    ASSERT_NE(up, nullptr);
    EXPECT_FALSE(up->is_dir());
    EXPECT_EQ(up->size, 0u);
    dir_node* sub = ctx->tree.image_root->find_child("sub");
    EXPECT_EQ(sub->find_child("up"), nullptr);
    // The real directory is always scanned; the link to it is followed when
    // it comes first, else it stays a link.
    file_node* to_other = entry("sub/to_other");
    file_node* other = entry("other");
    ASSERT_TRUE(to_other && other);
    EXPECT_TRUE(other->is_dir());
    // Whether the link or the real directory is met first depends on the order in which the host
    // lists them, so both outcomes are accepted. Only the unfollowed form can be checked for its
    // placeholder inode.
    if (!to_other->is_dir()) {
        EXPECT_EQ(to_other->inode, NO_HOST_INODE);
    }
}

TEST_F(Scan, DirectoryLoopIsReportedAndScanGoesOn) {
    struct stat st {};
    ::stat(tmp.at("src/sub").c_str(), &st);
    ctx->tree.root_entry = nullptr;
    dir_node* root = make_root(*ctx);
    // Entering src/sub in the cache before the scan makes the scan meet it as already seen, which
    // gives a loop report without needing a real loop on disk.
    directory_cache_add(*ctx, static_cast<uint32_t>(st.st_dev), static_cast<uint32_t>(st.st_ino));
    testing::internal::CaptureStderr();
    EXPECT_TRUE(scan_directory(*ctx, root, tmp.at("src"), ctx->tree.root_entry).ok());
    const std::string err = testing::internal::GetCapturedStderr();
    char expected[600];
    // The device is printed in hexadecimal and the inode in decimal, so the expected text is built
    // with the same format from the stat values.
    std::snprintf(expected, sizeof expected, "Warning: Directory loop (%s dev: %lx ino: %lu).\n",
                  tmp.at("src/sub").c_str(), static_cast<unsigned long>(st.st_dev),
                  static_cast<unsigned long>(st.st_ino));
    EXPECT_NE(err.find(expected), std::string::npos) << err;
    // The report is only a warning: the directory is still read and its file is present.
    EXPECT_NE(entry("sub/inner.txt"), nullptr);
}

// With cache_inodes at 0, an added directory is not found again, so the setup that produced the
// loop warning in the test above now produces none.
TEST_F(Scan, NoCacheInodesFindsNoLoops) {
    ctx->opts.cache_inodes = 0;
    struct stat st {};
    ::stat(tmp.at("src/sub").c_str(), &st);
    directory_cache_add(*ctx, static_cast<uint32_t>(st.st_dev), static_cast<uint32_t>(st.st_ino));
    EXPECT_FALSE(directory_cache_find(*ctx, static_cast<uint32_t>(st.st_dev), static_cast<uint32_t>(st.st_ino)));
    const std::string err = scan_with_messages();
    EXPECT_EQ(err.find("Directory loop"), std::string::npos);
}

// Builds d1 to d9 nested in each other, each di holding a file fi of i bytes. The sizes differ, so
// f9 with 9 bytes shows that the right file ended up in the right place.
TEST_F(Scan, NineLevelTreeRelocatesBelowDepthSix) {
    std::string rel = "deep";
    for (int i = 1; i <= 9; ++i) {
        rel += "/d" + std::to_string(i);
        tmp.file(rel + "/f" + std::to_string(i), std::string(static_cast<std::size_t>(i), 'x'));
    }
    ctx->opts.rock_ridge = 1;
    dir_node* root = scan_src("deep");
    dir_node* moved = ctx->tree.relocation_dir;
    ASSERT_NE(moved, nullptr);
    // The relocation directory is placed ahead of d1 in the root's list of children.
    EXPECT_EQ(root->first_child, moved);

    // d7's parent d6 lies at depth 6: kept.  d8's parent d7 lies at depth 7: moved.
    const std::string d7 = "d1/d2/d3/d4/d5/d6/d7";
    file_node* d7e = entry(d7);
    ASSERT_NE(d7e, nullptr);
    EXPECT_TRUE(d7e->is_dir());
    file_node* stub = entry(d7 + "/d8");
    ASSERT_NE(stub, nullptr);
    // The original place of d8 keeps a stub that looks like an empty plain file: no directory
    // flag, both sizes 0 and no host inode. The contents hang below the relocation directory
    // instead.
    EXPECT_TRUE(stub->flags & RELOCATED_STUB);
    EXPECT_FALSE(stub->is_dir());
    EXPECT_EQ(stub->isorec.flags[0], 0);
    EXPECT_EQ(stub->size, 0u);
    EXPECT_EQ(stub->real_size, 0u);
    EXPECT_EQ(get_32_le(stub->isorec.size), 0u);
    EXPECT_EQ(stub->inode, NO_HOST_INODE);

    file_node* copy = moved->find_entry("d8");
    ASSERT_NE(copy, nullptr);
    // The moved entry points back to its stub, which is the pairing that the RE and CL entries
    // checked below describe on disk.
    EXPECT_EQ(copy->stub_entry(), stub);
    EXPECT_EQ(copy->priority, 32768);
    EXPECT_TRUE(copy->is_dir());
    dir_node* d7dir = nullptr;
    {
        dir_node* d = root;
        // Walks the dir_node tree one level at a time, from the root through d1 to d7, to reach
        // the directory that held d8 before the move.
        for (int i = 1; i <= 7; ++i) d = d->find_child("d" + std::to_string(i));
        d7dir = d;
    }
    ASSERT_NE(d7dir, nullptr);
    EXPECT_EQ(d7dir->depth, 7u);
    // The stub is an entry only. If d7 still had d8 as a child directory, the subtree would hang
    // in the tree twice.
    EXPECT_EQ(d7dir->find_child("d8"), nullptr);
    EXPECT_EQ(copy->owner_dir, d7dir);   // the original parent until the links are patched

    dir_node* d8 = moved->find_child("d8");
    ASSERT_NE(d8, nullptr);
    EXPECT_EQ(d8->self, copy);
    // Depth is counted anew from the new place: d8 sat one below d7 at depth 8 and is now at 2,
    // and d9 goes from 9 to 3. This is why d9 needs no move of its own.
    EXPECT_EQ(d8->depth, 2u);
    EXPECT_NE(d8->find_entry("f8"), nullptr);
    dir_node* d9 = d8->find_child("d9");
    ASSERT_NE(d9, nullptr);
    EXPECT_EQ(d9->depth, 3u);
    ASSERT_NE(d9->find_entry("f9"), nullptr);
    EXPECT_EQ(d9->find_entry("f9")->size, 9u);
    // The ".." of the moved directory has no host inode.
    EXPECT_EQ(d8->find_entry("..")->inode, NO_HOST_INODE);
    // d9 moved along with its parent, so its ".." still names a real host directory.
    EXPECT_NE(d9->find_entry("..")->inode, NO_HOST_INODE);

    // The Rock Ridge links: RE on the moved entry, CL on the placeholder,
    // PL on the moved directory's "..".
    EXPECT_TRUE(has_susp_entry(*copy, "RE"));
    EXPECT_TRUE(has_susp_entry(*copy, "NM"));
    EXPECT_FALSE(has_susp_entry(*copy, "CL"));
    EXPECT_TRUE(has_susp_entry(*stub, "CL"));
    EXPECT_FALSE(has_susp_entry(*stub, "RE"));
    EXPECT_TRUE(has_susp_entry(*d8->find_entry(".."), "PL"));
    EXPECT_FALSE(has_susp_entry(*d9->find_entry(".."), "PL"));
    // Only the stub carries the child link. d7 itself stayed where it was.
    EXPECT_FALSE(has_susp_entry(*d7e, "CL"));
}

// Both sources contain d1 to d8, so the second scan finds d8 already turned into a stub and must
// add to the directory moved earlier. Rock Ridge is not switched on here, so relocation does not
// depend on it.
TEST_F(Scan, SecondSourceMergesIntoTheRelocatedDirectory) {
    for (const char* top : {"one", "two"}) {
        std::string rel = top;
        for (int i = 1; i <= 8; ++i) rel += "/d" + std::to_string(i);
        tmp.file(rel + "/from_" + top);
    }
    // Another directory of the same name relocated from elsewhere.
    tmp.file("one/x1/x2/x3/x4/x5/x6/x7/d8/other");
    dir_node* root = make_root(*ctx);
    EXPECT_TRUE(scan_directory(*ctx, root, tmp.at("one"), ctx->tree.root_entry).ok());
    EXPECT_TRUE(scan_directory(*ctx, root, tmp.at("two"), ctx->tree.root_entry).ok());
    dir_node* moved = ctx->tree.relocation_dir;
    ASSERT_NE(moved, nullptr);
    file_node* stub = entry("d1/d2/d3/d4/d5/d6/d7/d8");
    ASSERT_NE(stub, nullptr);
    // The map leads from a stub to the directory that was moved away from it. The name alone would
    // not do, since two directories called d8 are relocated in this test.
    dir_node* target = ctx->state<scan_state>().relocated_by_stub.at(stub);
    EXPECT_EQ(target->self->stub_entry(), stub);
    EXPECT_NE(target->find_entry("from_one"), nullptr);
    EXPECT_NE(target->find_entry("from_two"), nullptr);
    // The d8 from below x7 must stay separate although it has the same name.
    EXPECT_EQ(target->find_entry("other"), nullptr);
    // Three d8 directories on disk give two relocated ones: the pair below d7 is merged and the
    // one below x7 stands alone.
    EXPECT_EQ(child_leaves(moved).size(), 2u);
}

// Merging joins directories with directories only. A file and a directory of the same name are
// both kept in the tree at this stage.
TEST_F(Scan, FileAndDirectoryOfOneNameBothStay) {
    tmp.file("one/docs", "file");
    tmp.file("two/docs/inside");
    dir_node* root = make_root(*ctx);
    EXPECT_TRUE(scan_directory(*ctx, root, tmp.at("one"), ctx->tree.root_entry).ok());
    EXPECT_TRUE(scan_directory(*ctx, root, tmp.at("two"), ctx->tree.root_entry).ok());
    int files = 0, dirs = 0;
    // The conditional picks which counter to raise, so duplicates of either kind would show up as
    // a count above 1.
    for (file_node* e = root->entries; e; e = e->next)
        if (e->name == "docs") (e->is_dir() ? dirs : files)++;
    EXPECT_EQ(files, 1);
    EXPECT_EQ(dirs, 1);
    ASSERT_NE(root->find_child("docs"), nullptr);
    EXPECT_NE(root->find_child("docs")->find_entry("inside"), nullptr);
}

TEST_F(Scan, DisabledRelocationKeepsEverythingInPlace) {
    std::string rel = "deep";
    for (int i = 1; i <= 9; ++i) rel += "/d" + std::to_string(i);
    tmp.file(rel + "/f");
    // The nine levels here stay far below this limit, so no relocation directory is created at
    // all.
    ctx->opts.relocation_depth = 32767;
    scan_src("deep");
    EXPECT_EQ(ctx->tree.relocation_dir, nullptr);
    EXPECT_NE(entry("d1/d2/d3/d4/d5/d6/d7/d8/d9/f"), nullptr);
}

// Uses three pattern forms: a bare name, a wildcard on the name and a full path. A hide flag on a
// directory passes to everything below it, while a flag set by a pattern on a file stays with that
// file.
TEST_F(Scan, HideRulesAndInheritance) {
    tmp.file("src/sub/deeper/x.bak");
    tmp.file("src/x.bak");
    add_match_pattern(*ctx, "sub", MATCH_HIDE_ISO);
    add_match_pattern(*ctx, "*.bak", MATCH_HIDE_JOLIET);
    add_match_pattern(*ctx, tmp.at("src/file.txt"), MATCH_HIDDEN_ATTRIBUTE);
    ctx->opts.verbose = 2;
    const std::string err = scan_with_messages();
    file_node* sub = entry("sub");
    ASSERT_NE(sub, nullptr);
    EXPECT_TRUE(sub->flags & HIDE_ISO);
    dir_node* subdir = ctx->tree.image_root->find_child("sub");
    EXPECT_TRUE(subdir->flags & DIR_HIDE_ISO);
    EXPECT_TRUE(entry("sub/inner.txt")->flags & HIDE_ISO);
    // This file gets its two flags by different ways: the ISO one is inherited through sub and
    // deeper, the Joliet one comes from its own match with "*.bak".
    EXPECT_TRUE(entry("sub/deeper/x.bak")->flags & HIDE_ISO);
    EXPECT_TRUE(entry("sub/deeper/x.bak")->flags & HIDE_JOLIET);
    EXPECT_TRUE(entry("x.bak")->flags & HIDE_JOLIET);
    EXPECT_FALSE(entry("x.bak")->flags & HIDE_ISO);
    file_node* f = entry("file.txt");
    // The mask shows that exactly one of the two bits is set: the file stays in the ISO tree and
    // only its record is marked hidden.
    EXPECT_EQ(f->flags & (ISO_HIDDEN_BIT | HIDE_ISO), ISO_HIDDEN_BIT);
    EXPECT_EQ(f->isorec.flags[0], ISO_FLAG_HIDDEN);
    EXPECT_NE(err.find("Hidden from ISO9660 tree: " + tmp.at("src/sub") + "\n"), std::string::npos);
    EXPECT_NE(err.find("Hidden from Joliet tree: " + tmp.at("src/x.bak") + "\n"), std::string::npos);
    EXPECT_NE(err.find("Hidden ISO9660 attribute: " + tmp.at("src/file.txt") + "\n"), std::string::npos);
    // Only the directory itself matched; the inherited flags print nothing.
    EXPECT_EQ(err.find("Hidden from ISO9660 tree: " + tmp.at("src/sub/inner.txt")), std::string::npos);
}

TEST_F(Scan, PathPatternMatchesOnlyItsDirectory) {
    tmp.file("src/x.bak");
    tmp.file("src/sub/y.bak");
    add_match_pattern(*ctx, tmp.at("src") + "/*.bak", MATCH_HIDE_ISO);
    scan_src();
    EXPECT_TRUE(entry("x.bak")->flags & HIDE_ISO);
    EXPECT_FALSE(entry("sub/y.bak")->flags & HIDE_ISO);
}

// Three separate rules drop names here: backup names, the translation table's own file name and an
// exclude pattern. Each prints a message of its own form at this verbosity.
TEST_F(Scan, ExcludeAndNoBakAndTableName) {
    for (const char* n : {"a~b", "x#", "name.bak", "bak", ".bakx", "TRANS.TBL", "skip.me"}) tmp.file(std::string("src/") + n);
    ctx->opts.no_backup_files = 1;
    ctx->opts.translation_table = 1;
    add_match_pattern(*ctx, "*.me", MATCH_EXCLUDE);
    ctx->opts.verbose = 2;
    const std::string err = scan_with_messages();
    for (const char* gone : {"a~b", "x#", "name.bak", "TRANS.TBL", "skip.me"}) EXPECT_EQ(entry(gone), nullptr) << gone;
    // These two come close to the backup rule without meeting it: "bak" has no dot before it, and
    // ".bakx" does not end in ".bak".
    for (const char* kept : {"bak", ".bakx"}) EXPECT_NE(entry(kept), nullptr) << kept;
    EXPECT_NE(err.find("Ignoring file a~b\n"), std::string::npos);
    EXPECT_NE(err.find("Ignoring file name.bak\n"), std::string::npos);
    EXPECT_NE(err.find("Excluded by match: " + tmp.at("src/skip.me") + "\n"), std::string::npos);
    EXPECT_NE(err.find("Excluded: " + tmp.at("src/TRANS.TBL") + "\n"), std::string::npos);
    EXPECT_NE(err.find("Scanning " + tmp.at("src") + "\n"), std::string::npos);
}

// A table line is a type letter, a tab and the name, then a further field where the type has one:
// the target for a link, the major and minor numbers for a device.
TEST_F(Scan, TranslationTableLines) {
    ctx->opts.translation_table = 1;
    ctx->opts.rock_ridge = 1;
    // Creating device nodes needs privileges, so the device lines are checked only when the test
    // runs as root.
    const bool root = geteuid() == 0;
    if (root) {
        ::mknod(tmp.at("src/cdev").c_str(), S_IFCHR | 0600, makedev(1, 3));
        ::mknod(tmp.at("src/bdev").c_str(), S_IFBLK | 0600, makedev(7, 200));
    }
    scan_src();
    EXPECT_EQ(entry("file.txt")->table_line(), "F\tfile.txt\n");
    EXPECT_EQ(entry("sub")->table_line(), "D\tsub\n");
    // The target is the text stored in the link, not a resolved path.
    EXPECT_EQ(entry("link_to_file")->table_line(), "L\tlink_to_file\tfile.txt\n");
    EXPECT_EQ(entry("fifo")->table_line(), "P\tfifo\n");
    // The directory's own "." entry gets no line in the table.
    EXPECT_FALSE(entry(".")->has_table_line());
    if (root) {
        EXPECT_EQ(entry("cdev")->table_line(), "C\tcdev\t1 3\n");
        EXPECT_EQ(entry("bdev")->table_line(), "B\tbdev\t7 200\n");
        EXPECT_EQ(entry("cdev")->size, 0u);
        EXPECT_EQ(entry("bdev")->size, 0u);
    }
}

// Weights are given during the scan, so the sort file must be read first. Each of its lines holds
// a path pattern and a weight.
TEST_F(Scan, SortWeights) {
    const std::string sort = tmp.at("sort.txt");
    // The stream is a temporary that is destroyed at the end of this statement, so the file is
    // flushed and closed before read_sort_file opens it.
    std::ofstream(sort) << tmp.at("src") << "/* 10\n" << tmp.at("src/file.txt") << " 50\n";
    ctx->opts.sorting = 1;
    EXPECT_TRUE(read_sort_file(*ctx, sort).ok());
    scan_src();
    EXPECT_EQ(entry("file.txt")->sort_weight, 50);
    EXPECT_EQ(entry("hard1")->sort_weight, 10);
    EXPECT_EQ(entry("sub")->sort_weight, 10);
    // "*" does not cross "/": inner.txt inherits the weight of its directory.
    EXPECT_EQ(entry("sub/inner.txt")->sort_weight, 10);
    // The weight is kept on the dir_node too, not only on the directory's entry.
    EXPECT_EQ(ctx->tree.image_root->find_child("sub")->sort_weight, 10);
}

// Scanning two sources into the same root must join their docs directories into one entry and one
// child, holding the files of both.
TEST_F(Scan, MergingTwoSourcesIntoOneDirectory) {
    tmp.file("one/docs/a", "a");
    tmp.file("two/docs/b", "bb");
    tmp.file("two/top", "t");
    dir_node* root = make_root(*ctx);
    EXPECT_TRUE(scan_directory(*ctx, root, tmp.at("one"), ctx->tree.root_entry).ok());
    EXPECT_TRUE(scan_directory(*ctx, root, tmp.at("two"), ctx->tree.root_entry).ok());
    int docs_entries = 0;
    // The comparison yields 0 or 1, so the sum is the number of entries named docs.
    for (file_node* e = root->entries; e; e = e->next) docs_entries += e->name == "docs";
    EXPECT_EQ(docs_entries, 1);
    EXPECT_EQ(child_leaves(root), (std::vector<std::string>{"docs"}));
    EXPECT_NE(entry("docs/a"), nullptr);
    EXPECT_NE(entry("docs/b"), nullptr);
    EXPECT_NE(entry("top"), nullptr);
    // "." and ".." of the root exist once.
    int dots = 0;
    // The assignment binds last, so the whole condition is added as 0 or 1. A second scan that
    // added its own dot entries would give 4 here.
    for (file_node* e = root->entries; e; e = e->next) dots += e->name == "." || e->name == "..";
    EXPECT_EQ(dots, 2);
}

// Files that cannot be reached or read are skipped with a message and an ok result of 0, so one
// bad name does not end the run.
TEST_F(Scan, MissingAndUnreadable) {
    dir_node* root = make_root(*ctx);
    testing::internal::CaptureStderr();
    EXPECT_EQ(expect_ok(insert_entry(*ctx, root, tmp.at("none"), "none")), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Non-existent or inaccessible: " + tmp.at("none") + "\n");
    // Root may read a file whatever its mode, so the unreadable case can be shown only for an
    // ordinary user.
    if (geteuid() != 0) {
        tmp.file("secret", "s");
        ::chmod(tmp.at("secret").c_str(), 0);
        testing::internal::CaptureStderr();
        EXPECT_EQ(expect_ok(insert_entry(*ctx, root, tmp.at("secret"), "secret")), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "File " + tmp.at("secret") + " is not readable (errno = 13) - ignoring\n");
    }
    // A directory that cannot be opened stays, empty; not-a-directory says so.
    file_node own{};
    // The entry is built by hand as a directory, so that the checks below can tell whether
    // scan_directory takes the flag away.
    own.isorec.flags[0] = ISO_FLAG_DIRECTORY;
    dir_node* d = ctx->tree.new_dir();
    testing::internal::CaptureStderr();
    EXPECT_EQ(expect_ok(scan_directory(*ctx, d, tmp.at("src/file.txt"), &own)), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unable to open directory " + tmp.at("src/file.txt") + "\n");
    // The path names a plain file, so the entry loses its directory flag. The dir_node is still
    // marked SCANNED although it was not read.
    EXPECT_FALSE(own.is_dir());
    EXPECT_TRUE(d->flags & SCANNED);
    // The previous call cleared the flag, so it has to be set again before the next case.
    own.isorec.flags[0] = ISO_FLAG_DIRECTORY;
    testing::internal::CaptureStderr();
    // A path that does not exist is treated differently from one that is not a directory: the
    // result is 1 and the entry remains a directory.
    EXPECT_EQ(expect_ok(scan_directory(*ctx, d, tmp.at("none"), &own)), 1);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(own.is_dir());
}

// The path to read and the name in the tree are separate arguments, so a file can enter under a
// name other than its host name.
TEST_F(Scan, FileOperandBecomesRootEntry) {
    dir_node* root = make_root(*ctx);
    EXPECT_EQ(expect_ok(insert_entry(*ctx, root, tmp.at("src/file.txt"), "renamed")), 1);
    file_node* e = root->find_entry("renamed");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->size, 5u);
}

// Below the scratch directory the path takes 5 + 200 + 1 + 200 = 406 characters, and a slash with
// a 120-character name brings it to 527. No single component is too long for common file systems;
// only the sum is.
TEST_F(Scan, PathTooLongFails) {
    const std::string rel = "long/" + std::string(200, 'a') + "/" + std::string(200, 'b');
    tmp.file(rel + "/" + std::string(120, 'c'));
    // Two files of equal length both go over the limit, so a scan that carried on after the first
    // would print a second message.
    tmp.file(rel + "/" + std::string(120, 'd'));
    dir_node* root = make_root(*ctx);
    testing::internal::CaptureStderr();
    const result<int> r = scan_directory(*ctx, root, tmp.at("long"), ctx->tree.root_entry);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().status, 1);
    EXPECT_EQ(r.error().text, "Overflow of stat buffer\n");
    // The message before it is printed where the scan met the name, and the
    // scan goes no further: one such message only.
    const std::string first = err.substr(0, err.find('\n') + 1);
    // The captured text must be the same as its own first line, which proves there is just one
    // message.
    EXPECT_EQ(err, first);
    // A search from the end limited to position 0 is a test for a prefix. Which of the two names
    // is met first depends on the host, so the check ends at the slash before it.
    EXPECT_EQ(first.rfind("Path name " + tmp.at(rel) + "/", 0), 0u) << err;
    EXPECT_NE(first.find(" too long.\n"), std::string::npos) << err;
}

// A sparse file just above 4 GiB - 1.
bool make_large_file(const std::string& path, off_t size) {
    // Extending an empty file with ftruncate sets its length without writing data, so sizes above
    // 4 GiB take next to no disk space. A false result lets the tests skip where the file system
    // refuses.
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0) return false;
    const bool ok = ::ftruncate(fd, size) == 0;
    ::close(fd);
    return ok;
}

// The shift is done in off_t, since shifting a plain int by 32 bits is undefined. The value is
// 4294967296 + 4103 = 4294971399, so its low 32 bits are 4103.
constexpr off_t LARGE = (off_t{1} << 32) + 4096 + 7;

// Unlike an unreadable file, an oversized one is an error that ends the run: the result is not ok
// and carries the status and the final text.
TEST_F(Scan, LargeFileWithoutAllowLimitedSizeFails) {
    if (!make_large_file(tmp.at("big"), LARGE)) GTEST_SKIP() << "no sparse files here";
    dir_node* root = make_root(*ctx);
    testing::internal::CaptureStderr();
    const result<int> r = insert_entry(*ctx, root, tmp.at("big"), "big");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "File " + tmp.at("big") + " is larger than 4GiB-1.\n");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().status, 1);
    EXPECT_EQ(r.error().text,
              "-allow-limited-size was not specified. There is no way do represent this file size. Aborting.\n");
    EXPECT_EQ(root->find_entry("big"), nullptr) << "the file never enters";
}

TEST_F(Scan, LargeFileWithAllowLimitedSize) {
    if (!make_large_file(tmp.at("big"), LARGE)) GTEST_SKIP() << "no sparse files here";
    tmp.file("small", "s");
    // The second oversized file is there to show that the warning about sizes is printed once for
    // the whole run and not once per file.
    make_large_file(tmp.at("big2"), LARGE + 1);
    ctx->opts.allow_limited_size = 1;
    ctx->opts.verbose = 1;
    dir_node* root = make_root(*ctx);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(insert_entry(*ctx, root, tmp.at("big"), "big").ok());
    EXPECT_TRUE(insert_entry(*ctx, root, tmp.at("big2"), "big2").ok());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "This size can only be represented in the UDF filesystem.\n"
              "Make sure that your clients support and use it.\n"
              "ISO9660, Joliet, RockRidge, HFS will display incorrect size.\n");
    file_node* e = root->find_entry("big");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->real_size, static_cast<uint64_t>(LARGE));
    // The 32-bit size keeps only what is left after taking off 4 GiB, here 4103, while real_size
    // holds the full length.
    EXPECT_EQ(e->size, 4096u + 7u);
    EXPECT_EQ(get_32_le(e->isorec.size), 4096u + 7u);
}

// At levels 3 and 4 a file of 4 GiB and more needs no -allow-limited-size:
// it is marked for multi-extent records, silently; 4 GiB - 1 bytes is one
// record, also at level 3.
TEST_F(Scan, LargeFileAtLevelThreeIsMultiExtent) {
    if (!make_large_file(tmp.at("big"), LARGE)) GTEST_SKIP() << "no sparse files here";
    // This is 4294967295 bytes, the largest size that fits the 32-bit field of a single record.
    make_large_file(tmp.at("just"), (off_t{1} << 32) - 1);
    for (int level : {3, 4}) {
        SCOPED_TRACE(level);
        // A new context for each level gives an empty tree and default options. The scratch files
        // stay and are used again.
        ctx = make_context();
        ctx->opts.iso_level = level;
        ctx->opts.verbose = 1;
        dir_node* root = make_root(*ctx);
        testing::internal::CaptureStderr();
        EXPECT_TRUE(insert_entry(*ctx, root, tmp.at("big"), "big").ok());
        EXPECT_TRUE(insert_entry(*ctx, root, tmp.at("just"), "just").ok());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        file_node* e = root->find_entry("big");
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->real_size, static_cast<uint64_t>(LARGE));
        EXPECT_TRUE(e->flags & MULTI_EXTENT);
        // A single record cannot hold 4294971399 bytes, so the file is split over two.
        EXPECT_EQ(extent_records(*e), 2u);
        file_node* j = root->find_entry("just");
        ASSERT_NE(j, nullptr);
        EXPECT_FALSE(j->flags & MULTI_EXTENT);
        EXPECT_EQ(extent_records(*j), 1u);
        EXPECT_EQ(get_32_le(j->isorec.size), 0xFFFFFFFFu);
    }
}

// Modes rewritten without -file-mode / -dir-mode: read for all, execute
// for all only when someone had it, no write, no set-id or sticky bits.
TEST(ScanRationalize, ModesOwnersAndGroups) {
    settings o;
    // The owner values are left at their defaults, so the rows also show that user 1000 and group
    // 100 both become 0.
    o.rationalize_uid = o.rationalize_gid = o.rationalize_file_mode = o.rationalize_dir_mode = true;
    struct row {
        mode_t in;
        mode_t out;
    };
    // Each row pairs an input mode with the expected one, and the file type bits must come through
    // unchanged. For example, 0100 has execute for the owner only and becomes 0555, while 02640
    // has none and becomes 0444.
    const row rows[] = {
        {S_IFREG | 0644, S_IFREG | 0444}, {S_IFREG | 0755, S_IFREG | 0555}, {S_IFREG | 0600, S_IFREG | 0444},
        {S_IFREG | 0100, S_IFREG | 0555}, {S_IFREG | 04755, S_IFREG | 0555}, {S_IFREG | 02640, S_IFREG | 0444},
        {S_IFREG | 0000, S_IFREG | 0444}, {S_IFDIR | 01777, S_IFDIR | 0555}, {S_IFDIR | 0700, S_IFDIR | 0555},
        {S_IFDIR | 0600, S_IFDIR | 0444}, {S_IFLNK | 0777, S_IFLNK | 0555}, {S_IFCHR | 0620, S_IFCHR | 0444},
    };
    for (const row& r : rows) {
        struct stat st {};
        st.st_mode = r.in;
        st.st_uid = 1000;
        st.st_gid = 100;
        rationalize_attributes(o, st);
        EXPECT_EQ(st.st_mode, r.out) << std::oct << r.in;
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, 0u);
    }
}

// The group switch stays off throughout, so the group must keep its value of 5 while the user
// becomes the given 77.
TEST(ScanRationalize, ExplicitModesAndSwitches) {
    settings o;
    o.rationalize_file_mode = true;
    o.file_mode_given = true;
    o.file_mode = 0640;
    o.rationalize_uid = true;
    o.uid_value = 77;
    struct stat st {};
    st.st_mode = S_IFREG | 0777;
    st.st_gid = 5;
    rationalize_attributes(o, st);
    EXPECT_EQ(st.st_mode, static_cast<mode_t>(S_IFREG | 0640));
    EXPECT_EQ(st.st_uid, 77u);
    EXPECT_EQ(st.st_gid, 5u);
    // Directories follow the directory switch only.
    st.st_mode = S_IFDIR | 0777;
    // The file mode switch is on and the directory one still off, so a directory keeps 0777 here.
    // The same call gives 0711 once the directory switch and mode are set.
    rationalize_attributes(o, st);
    EXPECT_EQ(st.st_mode, static_cast<mode_t>(S_IFDIR | 0777));
    o.rationalize_dir_mode = true;
    o.dir_mode_given = true;
    o.dir_mode = 0711;
    rationalize_attributes(o, st);
    EXPECT_EQ(st.st_mode, static_cast<mode_t>(S_IFDIR | 0711));
    // Other types with either switch take the generic rule.
    st.st_mode = S_IFIFO | 0666;
    rationalize_attributes(o, st);
    // A fifo takes neither the given 0640 nor 0711. No one had execute in 0666, so the generic
    // rule yields 0444.
    EXPECT_EQ(st.st_mode, static_cast<mode_t>(S_IFIFO | 0444));
}

// Shows that the rewriting is already applied when attributes are read through the context, so
// callers do not see the host's modes and owners.
TEST_F(Scan, RationalizedScan) {
    ctx->opts.rationalize_uid = ctx->opts.rationalize_gid = true;
    ctx->opts.rationalize_file_mode = ctx->opts.rationalize_dir_mode = true;
    ::chmod(tmp.at("src/file.txt").c_str(), 0600);
    struct stat st {};
    ASSERT_EQ(read_attributes(*ctx, tmp.at("src/file.txt"), st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0444u);
    EXPECT_EQ(st.st_uid, 0u);
    // This call must describe the link itself and not file.txt behind it, hence the check on the
    // file type. A Linux symlink has mode 0777, which becomes 0555.
    ASSERT_EQ(read_link_attributes(*ctx, tmp.at("src/link_to_file"), st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0555u);
}

}  // namespace
}  // namespace talvane
