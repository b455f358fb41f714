// The file-layout plan: sequential extents, empty files, hard links, dot and
// directory entries, generated files, ordering by sort weight, and the
// placement policies.
#include <gtest/gtest.h>

#include "hand_tree.h"
#include "writer/directories.h"
#include "core/messages.h"
#include "writer/file_extents.h"
#include "writer/writer_state.h"

using namespace talvane;
using talvane::test::hand_tree;

namespace {

uint32_t extent_of(const file_node* e) { return get_32_le(e->isorec.extent); }
uint32_t length_of(const file_node* e) { return get_32_le(e->isorec.size); }

struct fixture {
    hand_tree t;
    dir_node* x;
    file_node *a, *b, *c, *link, *e, *table, *preset;
    fixture(bool sorting = false, bool cache = true) {
        t.ctx.opts.sorting = sorting;
        t.ctx.opts.cache_inodes = cache;
        a = t.add_file(t.root, "A", 5000);
        b = t.add_file(t.root, "B", 0);
        c = t.add_file(t.root, "C", 1);
        link = t.add_file(t.root, "D", 5000, "", a->inode);
        x = t.add_dir(t.root, "X");
        e = t.add_file(x, "E", 2048);
        table = t.add_file(x, "TRANS.TBL", 300);
        table->inode = GENERATED_INODE;
        table->device = NO_HOST_DEVICE;
        table->generated_contents().assign(300, 'T');
        preset = t.add_file(x, "CAT", 2048);
        set_32_both(preset->isorec.extent, 20);
        t.finish();
        t.ctx.next_free_sector = 18;
        EXPECT_TRUE(assign_directory_extents(t.ctx, t.root).ok());   // root 18, X 19
        t.ctx.next_free_sector = 30;
    }
};

}  // namespace

TEST(FileExtents, SequentialPlacement) {
    fixture f;
    EXPECT_TRUE(lay_out_files(f.t.ctx).ok());
    EXPECT_EQ(extent_of(f.a), 30u);
    EXPECT_EQ(f.a->start_sector, 30u);
    EXPECT_EQ(extent_of(f.b), 33u);      // empty: current sector, none used
    EXPECT_EQ(extent_of(f.c), 33u);
    EXPECT_EQ(extent_of(f.link), 30u);   // hard link shares A's data
    EXPECT_EQ(length_of(f.link), 5000u);
    EXPECT_EQ(extent_of(f.e), 34u);
    EXPECT_EQ(extent_of(f.table), 35u);
    EXPECT_EQ(extent_of(f.preset), 20u); // placed earlier: left alone
    EXPECT_EQ(f.t.ctx.next_free_sector, 36u);

    const auto& p = f.t.ctx.state<writer_state>().pending_files;
    ASSERT_EQ(p.size(), 4u);
    EXPECT_EQ(p[0].entry, f.a);
    EXPECT_EQ(p[1].entry, f.c);
    EXPECT_EQ(p[2].entry, f.e);
    EXPECT_EQ(p[3].entry, f.table);
    EXPECT_TRUE(p[3].generated);
    EXPECT_FALSE(p[0].generated);

    // Directory entries point at their directories, sizes rounded up.
    file_node* root_dot = f.t.root->entries;
    file_node* root_dotdot = root_dot->next;
    EXPECT_EQ(extent_of(root_dot), 18u);
    EXPECT_EQ(extent_of(root_dotdot), 18u);
    EXPECT_EQ(length_of(root_dot), 2048u);
    EXPECT_EQ(extent_of(f.x->self), 19u);
    EXPECT_EQ(extent_of(f.x->entries), 19u);          // X's "."
    EXPECT_EQ(extent_of(f.x->entries->next), 18u);    // X's ".."
    EXPECT_EQ(length_of(f.x->self), 2048u);
}

TEST(FileExtents, NoInodeCacheCopiesHardLinksTwice) {
    fixture f(false, false);
    EXPECT_TRUE(lay_out_files(f.t.ctx).ok());
    EXPECT_EQ(extent_of(f.link), 34u);
    EXPECT_EQ(f.t.ctx.state<writer_state>().pending_files.size(), 5u);
}

TEST(FileExtents, SortWeightReplacesDataAndRelinksSharedData) {
    fixture f(true);
    f.a->sort_weight = 1;
    f.link->sort_weight = 5;    // the link's weight lifts the shared data
    f.e->sort_weight = 3;
    f.c->sort_weight = 3;       // equal weights keep data order: C before E
    EXPECT_TRUE(lay_out_files(f.t.ctx).ok());
    EXPECT_EQ(f.a->sort_weight, 5);
    EXPECT_EQ(f.link->sort_weight, RELINK_WEIGHT);
    EXPECT_EQ(extent_of(f.a), 30u);
    EXPECT_EQ(extent_of(f.link), 30u);
    EXPECT_EQ(extent_of(f.c), 33u);
    EXPECT_EQ(extent_of(f.e), 34u);
    EXPECT_EQ(extent_of(f.table), 35u);

    fixture g(true);
    g.e->sort_weight = 10;
    g.table->sort_weight = 9;
    g.link->sort_weight = -1;
    EXPECT_TRUE(lay_out_files(g.t.ctx).ok());
    EXPECT_EQ(extent_of(g.e), 30u);
    EXPECT_EQ(extent_of(g.table), 31u);
    EXPECT_EQ(extent_of(g.a), 32u);
    EXPECT_EQ(extent_of(g.link), 32u);   // re-linked to A's new place
    EXPECT_EQ(g.link->start_sector, 32u);
    EXPECT_EQ(extent_of(g.c), 35u);
    const auto& p = g.t.ctx.state<writer_state>().pending_files;
    ASSERT_EQ(p.size(), 4u);
    EXPECT_EQ(p[0].entry, g.e);
    EXPECT_EQ(p[0].extent, 30u);
    EXPECT_EQ(p[3].entry, g.c);
}

TEST(FileExtents, DirectoryEntryWithoutDirectoryStops) {
    hand_tree t;
    file_node* orphan = t.add_file(t.root, "GHOST", 0);
    orphan->isorec.flags[0] = ISO_FLAG_DIRECTORY;
    t.finish();
    t.ctx.next_free_sector = 18;
    EXPECT_TRUE(assign_directory_extents(t.ctx, t.root).ok());
    result<bool> r = assign_file_extents(t.ctx, t.root, false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().status & 0xff, 255);
    EXPECT_EQ(r.error().text, program_name() + ": Fatal goof - could not find dir entry for 'GHOST'\n");
}

TEST(FileExtents, HostDirectoryMetTwiceKeepsBothCopies) {
    // X/B and Y/B come from one host directory (grafted twice): every
    // directory entry points at its own directory node, only the file data
    // inside is shared.
    hand_tree t;
    dir_node* x = t.add_dir(t.root, "X");
    dir_node* y = t.add_dir(t.root, "Y");
    dir_node* xb = t.add_dir(x, "B");
    dir_node* yb = t.add_dir(y, "B");
    file_node* xf = t.add_file(xb, "F", 100);
    file_node* yf = t.add_file(yb, "F", 100, "", xf->inode);
    yb->self->inode = xb->self->inode;
    yb->entries->inode = xb->entries->inode;   // the "." entries
    y->self->inode = x->self->inode;
    y->entries->inode = x->entries->inode;
    yb->entries->next->inode = xb->entries->next->inode;   // the ".." entries
    t.finish();
    t.ctx.next_free_sector = 18;
    EXPECT_TRUE(assign_directory_extents(t.ctx, t.root).ok());   // root 18, X 19, X/B 20, Y 21, Y/B 22
    t.ctx.next_free_sector = 30;
    EXPECT_TRUE(lay_out_files(t.ctx).ok());
    const struct {
        const file_node* entry;
        uint32_t extent;
    } want[] = {
        {x->self, 19}, {y->self, 21}, {y->entries, 21}, {y->entries->next, 18},
        {xb->self, 20}, {xb->entries, 20}, {xb->entries->next, 19},
        {yb->self, 22}, {yb->entries, 22}, {yb->entries->next, 21},
        {xf, 30}, {yf, 30},
    };
    for (const auto& w : want)
        EXPECT_EQ(extent_of(w.entry), w.extent) << w.entry->owner_dir->whole_name << "/" << w.entry->name;
    EXPECT_EQ(t.ctx.state<writer_state>().pending_files.size(), 1u);
}
