// Image tree operations: directory creation and matching, dot entries, the
// depth stop, the relocation directory and path lookup.
#include <gtest/gtest.h>

#include "scan_fixture.h"
#include "tree/tree_ops.h"
#include "core/encoding.h"

namespace talvane {
namespace {

using namespace testing_support;

// Since the root is its own parent, a walk up the parent links has to stop by comparing with
// image_root; it meets no null. The entry list is still empty here because the root's dots come
// from a separate add_dot_entries call, as in AddDotEntriesNeverDoubles.
TEST(TreeOps, RootIsItsOwnParentAndGetsNoDotsFromAGivenEntry) {
    auto ctx = make_context();
    dir_node* root = make_root(*ctx);
    EXPECT_EQ(ctx->tree.image_root, root);
    EXPECT_EQ(root->parent, root);
    EXPECT_EQ(root->depth, 0u);
    EXPECT_EQ(root->self, ctx->tree.root_entry);
    EXPECT_EQ(root->entries, nullptr);
    EXPECT_EQ(root->flags & (HAS_DOT | HAS_DOTDOT), 0);
}

TEST(TreeOps, ImageOnlyDirectoryGetsEntryAndDots) {
    auto ctx = make_context();
    // A value other than the usual 1 shows that the record takes its number from the option.
    ctx->opts.volume_sequence_number = 3;
    dir_node* root = make_root(*ctx);
    dir_node* docs = expect_ok(ensure_child_directory(*ctx, root, "docs", nullptr, true, nullptr));
    ASSERT_NE(docs, nullptr);
    EXPECT_EQ(docs->parent, root);
    EXPECT_EQ(docs->depth, 1u);
    EXPECT_EQ(docs->leaf_name, "docs");
    EXPECT_EQ(docs->whole_name, "docs");

    file_node* self = docs->self;
    ASSERT_EQ(root->entries, self);
    EXPECT_EQ(self->name, "docs");
    EXPECT_TRUE(self->is_dir());
    EXPECT_EQ(self->priority, 32768);
    EXPECT_EQ(self->inode, NO_HOST_INODE);
    EXPECT_EQ(self->device, NO_HOST_DEVICE);
    EXPECT_EQ(self->owner_dir, root);
    EXPECT_EQ(iso_name_of(*self), "DOCS");
    // ISO 9660 stores this number twice, little-endian in bytes 0 and 1 and big-endian in bytes 2
    // and 3, so both halves must read 3.
    EXPECT_EQ(get_16_le(self->isorec.volume_sequence_number), 3u);
    EXPECT_EQ(get_16_be(self->isorec.volume_sequence_number + 2), 3u);

    ASSERT_EQ(entry_names(docs), (std::vector<std::string>{".", ".."}));
    EXPECT_EQ(docs->flags & (HAS_DOT | HAS_DOTDOT), HAS_DOT | HAS_DOTDOT);
    const file_node* dot = docs->entries;
    const file_node* dotdot = dot->next;
    EXPECT_EQ(dot->owner_dir, docs);
    // The ".." entry sits in the list of docs, but its owner_dir is the parent. Code that needs
    // the directory whose list holds an entry can't take it from owner_dir here.
    EXPECT_EQ(dotdot->owner_dir, root);
    EXPECT_EQ(dot->isorec.name_len[0], 1);
    // In the ISO record the two dot names are single bytes, 0 for the directory itself and 1 for
    // its parent; the texts "." and ".." exist in the tree's name field.
    EXPECT_EQ(dot->isorec.name[0], 0);
    EXPECT_EQ(dotdot->isorec.name[0], 1);
    EXPECT_TRUE(dot->whole_name().empty());
    // A directory that holds just its dots is recorded as one 2048-byte sector, again in both byte
    // orders, four bytes each.
    EXPECT_EQ(get_32_le(dot->isorec.size), 2048u);
    EXPECT_EQ(get_32_be(dot->isorec.size + 4), 2048u);
    EXPECT_EQ(dot->real_size, 2048u);
    EXPECT_TRUE(dotdot->is_dir());

    // Lookups go through the indexes.
    EXPECT_EQ(root->find_child("docs"), docs);
    EXPECT_EQ(root->find_entry("docs"), self);
}

TEST(TreeOps, MatchingReturnsExistingChildAndMatchingOffMakesAnother) {
    auto ctx = make_context();
    dir_node* root = make_root(*ctx);
    dir_node* a = expect_ok(ensure_child_directory(*ctx, root, "x/a", nullptr, true, nullptr));
    // Matching compares the last path component among the children of the given parent. "y/a"
    // under the root therefore finds the node made for "x/a", and the differing first component
    // does not matter.
    EXPECT_EQ(expect_ok(ensure_child_directory(*ctx, root, "y/a", nullptr, true, nullptr)), a);
    dir_node* b = expect_ok(ensure_child_directory(*ctx, root, "y/a", nullptr, false, nullptr));
    EXPECT_NE(b, a);
    EXPECT_EQ(child_leaves(root), (std::vector<std::string>{"a", "a"}));
    EXPECT_EQ(root->find_child("a"), a);   // the first in list order
}

TEST(TreeOps, ManyChildrenAndEntriesFoundByIndex) {
    auto ctx = make_context();
    dir_node* root = make_root(*ctx);
    dir_node* big = expect_ok(ensure_child_directory(*ctx, root, "big", nullptr, true, nullptr));
    std::vector<dir_node*> made;
    for (int i = 0; i < 3000; ++i)
        made.push_back(
            expect_ok(ensure_child_directory(*ctx, big, "big/d" + std::to_string(i), nullptr, true, nullptr)));
    // Each seventh child is looked up, 429 in all. The "other/" prefix again plays no part in the
    // match, while search_tree_file does follow the path, from the root through "big" to the leaf.
    for (int i = 0; i < 3000; i += 7) {
        EXPECT_EQ(expect_ok(ensure_child_directory(*ctx, big, "other/d" + std::to_string(i), nullptr, true, nullptr)),
                  made[i]);
        EXPECT_EQ(search_tree_file(*ctx, root, "big/d" + std::to_string(i)), made[i]->self);
    }
}

TEST(TreeOps, AddDotEntriesNeverDoubles) {
    auto ctx = make_context();
    dir_node* root = make_root(*ctx);
    dir_node* d = expect_ok(ensure_child_directory(*ctx, root, "d", nullptr, true, nullptr));
    struct stat st = default_stat(*ctx);
    // ensure_child_directory has already given d its dots, so this call must succeed and leave the
    // list as it is.
    EXPECT_TRUE(add_dot_entries(*ctx, d, st, st).ok());
    EXPECT_EQ(entry_names(d), (std::vector<std::string>{".", ".."}));
    // The root held "d" and no dots, so both are added here, and they must land in front of the
    // existing entry.
    EXPECT_TRUE(add_dot_entries(*ctx, root, st, st).ok());
    ASSERT_EQ(entry_names(root), (std::vector<std::string>{".", "..", "d"}));
    EXPECT_EQ(root->entries->next->owner_dir, root);   // the root's ".." is the root
}

TEST(TreeOps, DefaultStatTakesUidAndGidOptions) {
    auto ctx = make_context();
    ctx->opts.uid_given = true;
    ctx->opts.uid_value = 4321;
    ctx->clock.now = 1700000000;
    // Binding a reference keeps the address for the last check: repeated calls return the same
    // object. A caller that wants to change the values needs its own copy, as st is in
    // AddDotEntriesNeverDoubles.
    const struct stat& st = default_stat(*ctx);
    EXPECT_EQ(st.st_uid, 4321u);
    // No gid option is set, so the group falls back to that of the running process.
    EXPECT_EQ(st.st_gid, getgid());
    // the run's clock, not a fresh reading of the system clock
    EXPECT_EQ(st.st_mtime, 1700000000);
    EXPECT_EQ(&default_stat(*ctx), &st);
}

// Builds a fresh root with nested directories below it and returns the deepest. Each step passes
// the previous node as parent together with the full path from the root; with levels = 3 the last
// call gets "l1/l2/l3", and with 0 the root comes back.
dir_node* chain(run_context& ctx, int levels) {
    dir_node* d = make_root(ctx);
    std::string path;
    for (int i = 1; i <= levels; ++i) {
        path += (i > 1 ? "/l" : "l") + std::to_string(i);
        d = expect_ok(ensure_child_directory(ctx, d, path, nullptr, true, nullptr));
    }
    return d;
}

// The limit is held against the depth of the parent, not of the new directory. With a limit of 6,
// a parent at depth 6 still gets a child, so nodes at depth 7 are legal.
TEST(TreeOps, DepthLimitAllowsParentAtLimit) {
    auto ctx = make_context();
    dir_node* d = chain(*ctx, 7);   // parent of l7 is at depth 6
    EXPECT_EQ(d->depth, 7u);
}

TEST(TreeOps, TooDeepFails) {
    auto ctx = make_context();
    dir_node* l7 = chain(*ctx, 7);
    testing::internal::CaptureStderr();
    // The parent l7 is at depth 7, past the limit of 6. The 7 in the expected message is this
    // parent's depth, not the 8 that the new directory would have.
    const result<dir_node*> r = ensure_child_directory(*ctx, l7, "l1/l2/l3/l4/l5/l6/l7/l8", nullptr, true, nullptr);
    // The error text travels in the result, so the call itself must print nothing.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().status, 1);
    EXPECT_EQ(r.error().text, "Directories too deep for 'l1/l2/l3/l4/l5/l6/l7/l8' (7) max is 6.\n");
    EXPECT_EQ(l7->first_child, nullptr) << "no directory node is hung below the limit";
}

TEST(TreeOps, NoDepthLimitWithoutRelocation) {
    auto ctx = make_context();
    ctx->opts.relocation_depth = 32767;
    // Twenty levels stay far below 32767, so the depth check does not fire. Deep nesting by itself
    // also creates no relocation directory; that takes a call to ensure_relocation_dir.
    EXPECT_EQ(chain(*ctx, 20)->depth, 20u);
    EXPECT_EQ(ctx->tree.relocation_dir, nullptr);
}

TEST(TreeOps, RelocationDirectoryIsFirstChildOfRoot) {
    for (int hide : {0, 1}) {
        auto ctx = make_context();
        ctx->opts.hide_rr_moved = hide;
        dir_node* root = make_root(*ctx);
        // This sibling exists before the relocation directory does, which gives the order checks
        // below something to compare with.
        dir_node* other = expect_ok(ensure_child_directory(*ctx, root, "other", nullptr, true, nullptr));
        dir_node* moved = expect_ok(ensure_relocation_dir(*ctx));
        const std::string leaf = hide ? ".rr_moved" : "rr_moved";
        // A second call must hand back the same node instead of adding another.
        EXPECT_EQ(expect_ok(ensure_relocation_dir(*ctx)), moved);
        EXPECT_EQ(ctx->tree.relocation_dir, moved);
        EXPECT_EQ(root->first_child, moved);
        EXPECT_EQ(moved->next, other);
        EXPECT_EQ(moved->depth, 1u);
        EXPECT_EQ(moved->parent, root);
        EXPECT_EQ(moved->leaf_name, leaf);
        // The whole name starts with "./" here, unlike that of an ordinary child of the root,
        // where it is just the path that was passed in.
        EXPECT_EQ(moved->whole_name, "./" + leaf);
        // The node and its entry each carry a Joliet flag, and both are set for either value of
        // hide_rr_moved. That option changes the leaf name alone.
        EXPECT_TRUE(moved->flags & DIR_HIDE_JOLIET);
        EXPECT_EQ(root->entries, moved->self);
        EXPECT_EQ(moved->self->name, leaf);
        EXPECT_TRUE(moved->self->flags & HIDE_JOLIET);
        EXPECT_TRUE(moved->self->is_dir());
        EXPECT_EQ(moved->self->priority, 32768);
        EXPECT_EQ(moved->self->inode, NO_HOST_INODE);
        EXPECT_EQ(root->find_child(leaf), moved);
        EXPECT_EQ(entry_names(moved), (std::vector<std::string>{".", ".."}));
    }
}

TEST(TreeOps, SearchTreeFile) {
    auto ctx = make_context();
    dir_node* root = make_root(*ctx);
    dir_node* a = expect_ok(ensure_child_directory(*ctx, root, "a", nullptr, true, nullptr));
    dir_node* b = expect_ok(ensure_child_directory(*ctx, a, "a/b", nullptr, true, nullptr));
    file_node* f = ctx->tree.new_file();
    f->name = "boot.img";
    b->push_entry(f);

    EXPECT_EQ(search_tree_file(*ctx, root, "a/b/boot.img"), f);
    // A path that ends at a directory gives that directory's own entry, so the result is a
    // file_node in this case too.
    EXPECT_EQ(search_tree_file(*ctx, root, "a/b"), b->self);
    // A missing directory in the middle and a missing last name give the same null, so a caller
    // can't tell them apart.
    EXPECT_EQ(search_tree_file(*ctx, root, "a/c/boot.img"), nullptr);
    EXPECT_EQ(search_tree_file(*ctx, root, "a/b/none"), nullptr);

    testing::internal::CaptureStderr();
    EXPECT_EQ(search_tree_file(*ctx, root, "/a/b/boot.img"), f);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "call to search_tree_file with an absolute path, stripping\n"
              "initial path separator. Hope this was intended...\n");
}

TEST(TreeOps, MissingWholeNameWarnsAndUsesEntryName) {
    auto ctx = make_context();
    dir_node* root = make_root(*ctx);
    file_node* e = ctx->tree.new_file();
    e->name = "named";
    testing::internal::CaptureStderr();
    // With a null path the given entry's name stands in for it. The entry also becomes the
    // directory's self, where a null entry would have had one created.
    dir_node* d = expect_ok(ensure_child_directory(*ctx, root, static_cast<const char*>(nullptr), e, true, nullptr));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning: missing whole name for: 'named'\n");
    EXPECT_EQ(d->whole_name, "named");
    EXPECT_EQ(d->self, e);
}

// The POSIX mode a Rock Ridge PX entry in the area records (0 when absent).
uint32_t px_mode(const file_node& e) {
    const auto& a = e.rr_area;
    // Each entry starts with two signature bytes and then its whole length, so adding the length
    // leads to the next one. A zero length ends the walk, since p would otherwise stand still. PX
    // holds its mode from byte 4, little-endian half first; the last byte is cast before the shift
    // because a value of 128 or more would overflow a signed int.
    for (std::size_t p = 0; p + 4 <= a.size() && a[p + 2] != 0; p += a[p + 2])
        if (a[p] == 'P' && a[p + 1] == 'X')
            return a[p + 4] | (a[p + 5] << 8) | (a[p + 6] << 16) | (static_cast<uint32_t>(a[p + 7]) << 24);
    return 0;
}

TEST(TreeOps, ImageOnlyDirectoryTakesTheNewDirectoryMode) {
    // A graft point such as "a/b/=dir" creates "a" with no host directory
    // behind it: its Rock Ridge mode is the -new-dir-mode one, never 0000.
    for (uint32_t mode : {0555u, 0711u}) {
        auto ctx = make_context();
        ctx->opts.rock_ridge = true;
        ctx->opts.new_dir_mode = mode;
        dir_node* root = make_root(*ctx);
        dir_node* a = expect_ok(ensure_child_directory(*ctx, root, "a", nullptr, true, nullptr));
        // The option gives the permission bits and the directory type is added to them, so 0555 is
        // recorded as 040555. The "." entry has an area of its own and must agree.
        EXPECT_EQ(px_mode(*a->self), S_IFDIR | mode);
        ASSERT_NE(a->entries, nullptr);
        EXPECT_EQ(a->entries->name, ".");
        EXPECT_EQ(px_mode(*a->entries), S_IFDIR | mode);
    }
}

}  // namespace
}  // namespace talvane
