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

// ISO 9660 records hold these numbers in both byte orders with the little-endian copy first, so
// these helpers look at that half and leave the big-endian half unchecked.
uint32_t extent_of(const file_node* e) { return get_32_le(e->isorec.extent); }
uint32_t length_of(const file_node* e) { return get_32_le(e->isorec.size); }

// The root holds A, B, C, D and directory X; X holds E, TRANS.TBL and CAT. Between them they cover
// data, no data, a shared inode, generated contents and an extent set in advance. The expected
// sectors in the tests depend on this order of adding, so a new entry in the middle shifts the
// numbers after it.
struct fixture {
    hand_tree t;
    dir_node* x;
    file_node *a, *b, *c, *link, *e, *table, *preset;
    fixture(bool sorting = false, bool cache = true) {
        t.ctx.opts.sorting = sorting;
        t.ctx.opts.cache_inodes = cache;
        // 5000 bytes need three sectors, since two hold 4096. That is why whatever follows A lands
        // three sectors later: A at 30 puts the next data at 33.
        a = t.add_file(t.root, "A", 5000);
        b = t.add_file(t.root, "B", 0);
        c = t.add_file(t.root, "C", 1);
        // Passing A's inode, with the device number 1 that add_file gives both, is what makes D a
        // hard link to A.
        link = t.add_file(t.root, "D", 5000, "", a->inode);
        x = t.add_dir(t.root, "X");
        e = t.add_file(x, "E", 2048);
        table = t.add_file(x, "TRANS.TBL", 300);
        // add_file gave this entry a host identity, so inode and device are replaced to mark it as
        // generated. Its bytes come from memory, and the 300 characters assigned must match the
        // size given to add_file.
        table->inode = GENERATED_INODE;
        table->device = NO_HOST_DEVICE;
        table->generated_contents().assign(300, 'T');
        preset = t.add_file(x, "CAT", 2048);
        // A nonzero extent set before the layout marks CAT as already placed, which keeps it out
        // of the plan. Sector 20 lies between the directories and the file area at 30, so it meets
        // neither.
        set_32_both(preset->isorec.extent, 20);
        // finish computes record lengths and directory sizes, so it has to follow the last add and
        // come before the directories get their extents.
        t.finish();
        t.ctx.next_free_sector = 18;
        EXPECT_TRUE(assign_directory_extents(t.ctx, t.root).ok());   // root 18, X 19
        // Jumping to 30 leaves a gap after the directories at 18 and 19, so a wrong extent shows
        // at once whether it came from a directory or from file data.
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
    // 30 plus three sectors for A and one for each of C, E and TRANS.TBL gives 36; B, the hard
    // link and CAT add nothing.
    EXPECT_EQ(f.t.ctx.next_free_sector, 36u);

    const auto& p = f.t.ctx.state<writer_state>().pending_files;
    // Four files have data to write. B is empty, D shares A's data and CAT has its place already,
    // so none of them is queued.
    ASSERT_EQ(p.size(), 4u);
    EXPECT_EQ(p[0].entry, f.a);
    EXPECT_EQ(p[1].entry, f.c);
    EXPECT_EQ(p[2].entry, f.e);
    EXPECT_EQ(p[3].entry, f.table);
    EXPECT_TRUE(p[3].generated);
    EXPECT_FALSE(p[0].generated);

    // Directory entries point at their directories, sizes rounded up.
    file_node* root_dot = f.t.root->entries;
    // hand_tree puts "." and ".." first in a directory. The root is its own parent, so both of its
    // dot entries expect sector 18.
    file_node* root_dotdot = root_dot->next;
    EXPECT_EQ(extent_of(root_dot), 18u);
    EXPECT_EQ(extent_of(root_dotdot), 18u);
    EXPECT_EQ(length_of(root_dot), 2048u);
    EXPECT_EQ(extent_of(f.x->self), 19u);
    EXPECT_EQ(extent_of(f.x->entries), 19u);          // X's "."
    EXPECT_EQ(extent_of(f.x->entries->next), 18u);    // X's ".."
    EXPECT_EQ(length_of(f.x->self), 2048u);
}

// Without the inode cache D is not recognised as A's data and is queued as a file of its own. A
// takes 30 to 32, C takes 33 and D starts at 34, which makes five pending files instead of four.
TEST(FileExtents, NoInodeCacheCopiesHardLinksTwice) {
    fixture f(false, false);
    EXPECT_TRUE(lay_out_files(f.t.ctx).ok());
    EXPECT_EQ(extent_of(f.link), 34u);
    EXPECT_EQ(f.t.ctx.state<writer_state>().pending_files.size(), 5u);
}

TEST(FileExtents, SortWeightReplacesDataAndRelinksSharedData) {
    fixture f(true);
    f.a->sort_weight = 1;
    // Had A kept its own weight of 1, C and E with weight 3 would come first and A would start at
    // 32. Taking the larger weight of 5 keeps A at 30.
    f.link->sort_weight = 5;    // the link's weight lifts the shared data
    f.e->sort_weight = 3;
    f.c->sort_weight = 3;       // equal weights keep data order: C before E
    EXPECT_TRUE(lay_out_files(f.t.ctx).ok());
    EXPECT_EQ(f.a->sort_weight, 5);
    // Once its weight has been passed to A, the link carries the marker weight, which shows that
    // it follows A instead of being placed itself.
    EXPECT_EQ(f.link->sort_weight, RELINK_WEIGHT);
    EXPECT_EQ(extent_of(f.a), 30u);
    EXPECT_EQ(extent_of(f.link), 30u);
    EXPECT_EQ(extent_of(f.c), 33u);
    EXPECT_EQ(extent_of(f.e), 34u);
    EXPECT_EQ(extent_of(f.table), 35u);

    fixture g(true);
    g.e->sort_weight = 10;
    g.table->sort_weight = 9;
    // A lower weight on a link must not pull the shared data down. If A sank to -1, C would take
    // 32 and A 33; the expected order is E 30, TRANS.TBL 31, A 32 to 34 and C 35.
    g.link->sort_weight = -1;
    EXPECT_TRUE(lay_out_files(g.t.ctx).ok());
    EXPECT_EQ(extent_of(g.e), 30u);
    EXPECT_EQ(extent_of(g.table), 31u);
    EXPECT_EQ(extent_of(g.a), 32u);
    EXPECT_EQ(extent_of(g.link), 32u);   // re-linked to A's new place
    EXPECT_EQ(g.link->start_sector, 32u);
    EXPECT_EQ(extent_of(g.c), 35u);
    // The pending list itself is reordered, not just the extents, so the entries come out in the
    // order of their sectors.
    const auto& p = g.t.ctx.state<writer_state>().pending_files;
    ASSERT_EQ(p.size(), 4u);
    EXPECT_EQ(p[0].entry, g.e);
    EXPECT_EQ(p[0].extent, 30u);
    EXPECT_EQ(p[3].entry, g.c);
}

TEST(FileExtents, DirectoryEntryWithoutDirectoryStops) {
    hand_tree t;
    file_node* orphan = t.add_file(t.root, "GHOST", 0);
    // The flag makes the entry claim to be a directory although no dir_node belongs to it.
    // Assigning directory extents still succeeds; the stop comes when the file step looks for the
    // directory to take its extent from.
    orphan->isorec.flags[0] = ISO_FLAG_DIRECTORY;
    t.finish();
    t.ctx.next_free_sector = 18;
    EXPECT_TRUE(assign_directory_extents(t.ctx, t.root).ok());
    result<bool> r = assign_file_extents(t.ctx, t.root, false);
    ASSERT_FALSE(r.ok());
    // Masking to the low byte compares the status as a process exit code would show it, so -1 and
    // 255 count as the same.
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
    // F in Y/B takes the inode of F in X/B, so the two entries are one file with a single copy of
    // the data.
    file_node* yf = t.add_file(yb, "F", 100, "", xf->inode);
    // add_dots copied the inodes into the dot entries when the directories were added, so changing
    // self alone would leave "." and ".." with the old numbers. The records of both copies must
    // agree for the two trees to look like one host directory.
    yb->self->inode = xb->self->inode;
    yb->entries->inode = xb->entries->inode;   // the "." entries
    y->self->inode = x->self->inode;
    y->entries->inode = x->entries->inode;
    yb->entries->next->inode = xb->entries->next->inode;   // the ".." entries
    t.finish();
    t.ctx.next_free_sector = 18;
    // Directories are numbered depth first, so X/B gets its sector before Y does.
    EXPECT_TRUE(assign_directory_extents(t.ctx, t.root).ok());   // root 18, X 19, X/B 20, Y 21, Y/B 22
    t.ctx.next_free_sector = 30;
    EXPECT_TRUE(lay_out_files(t.ctx).ok());
    // Matching directories by inode would give Y's entries 19 instead of 21 and those of Y/B 20
    // instead of 22. The ".." rows also check that a copy points at its own parent: Y/B's leads to
    // Y at 21, not to X at 19.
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

namespace {

// A policy that moves the first file and pads every file.
class test_policy final : public placement_policy {
public:
    // Adding 3 makes a placement by this policy easy to tell from the writer's: with the file area
    // at 30, the first file starts at 33.
    uint32_t first_sector(uint32_t first_free) const override { return first_free + 3; }
    // The pad depends on size so that a test can see it is asked per file: A with 5000 bytes gets
    // 2 sectors, the smaller files get 1.
    uint32_t pad_sectors(const pending_file& file) const override { return file.size > 2048 ? 2 : 1; }
};

// Pads and offsets of a made-up title layout.
class test_title_layout final : public video_title_layout {
public:
    explicit test_title_layout(int32_t pad, int64_t vob_offset) : pad_(pad), vob_offset_(vob_offset) {}
    int32_t file_pad(const std::string& name) const override { return name == "VIDEO_TS.IFO" ? pad_ : 0; }
    // Returns false and leaves offset untouched for a name the layout does not know, such as
    // README. For the known names it returns true with the distance in sectors from VIDEO_TS.IFO,
    // which is itself at 0.
    bool file_offset(const std::string& name, int64_t& offset) const override {
        if (name == "VIDEO_TS.IFO") offset = 0;
        else if (name == "VTS_01_1.VOB") offset = vob_offset_;
        else return false;
        return true;
    }

private:
    int32_t pad_;
    int64_t vob_offset_;
};

class test_video_source final : public video_layout_source {
public:
    test_video_source(int32_t pad, int64_t vob_offset) : pad_(pad), vob_offset_(vob_offset) {}
    // Ignores the directory it is given and hands the caller a new layout holding the two numbers
    // under test.
    std::unique_ptr<video_title_layout> open(run_context&, const dir_node&) override {
        return std::make_unique<test_title_layout>(pad_, vob_offset_);
    }

private:
    int32_t pad_;
    int64_t vob_offset_;
};

// A file-layout feature that places the plan under its own policy, twice
// (as a rebuild does), and notes the calls.
class test_feature final : public file_layout_feature {
public:
    int laid_out = 0;
    // The second placement has to start over from the first file sector and replace the result of
    // the first. If it carried on from where the first ended, A would not land at 33.
    result<> lay_out(run_context& ctx, const placement_policy& writer_policy) override {
        ++laid_out;
        TALVANE_TRY(place_planned_files(ctx, writer_policy));
        return place_planned_files(ctx, test_policy());
    }
    void after_file_data(run_context&, output_sink&) override {}
};

struct video_tree {
    hand_tree t;
    file_node *ifo, *vob, *other;
    video_tree() {
        t.ctx.opts.dvd_video = 1;
        t.ctx.opts.sorting = 1;
        dir_node* v = t.add_dir(t.root, "VIDEO_TS");
        // 3000 bytes fill two sectors, so without a pad the VOB starts 2 sectors after the IFO.
        // The offsets in the video tests build on that distance.
        ifo = t.add_file(v, "VIDEO_TS.IFO", 3000);
        vob = t.add_file(v, "VTS_01_1.VOB", 100);
        // README is added after VIDEO_TS but is placed before its contents, because a directory's
        // own files come ahead of those in its subdirectories.
        other = t.add_file(t.root, "README", 10);
        t.finish();
        t.ctx.next_free_sector = 18;
        EXPECT_TRUE(assign_directory_extents(t.ctx, t.root).ok());   // root 18, VIDEO_TS 19
        t.ctx.next_free_sector = 30;
    }
};

}  // namespace

TEST(FileLayout, PolicyPlacesThePlanAndSharedDataFollows) {
    fixture f;
    EXPECT_TRUE(lay_out_files(f.t.ctx).ok());
    // Placed again under another policy: A 33 (+2 pad), C 38 (+1), E 40
    // (+1), TRANS.TBL 42 (+1); the hard link follows A.
    ASSERT_TRUE(place_planned_files(f.t.ctx, test_policy()).ok());
    EXPECT_EQ(extent_of(f.a), 33u);
    EXPECT_EQ(f.a->start_sector, 33u);
    EXPECT_EQ(extent_of(f.link), 33u);
    EXPECT_EQ(f.link->start_sector, 33u);
    EXPECT_EQ(extent_of(f.c), 38u);
    EXPECT_EQ(extent_of(f.e), 40u);
    EXPECT_EQ(extent_of(f.table), 42u);
    EXPECT_EQ(extent_of(f.b), 33u);        // empty: where the directory order put it
    EXPECT_EQ(extent_of(f.preset), 20u);   // placed earlier: left alone
    EXPECT_EQ(f.t.ctx.next_free_sector, 44u);
    // This is a reference to the live list, so after the second placement below p[0] shows the new
    // pad of 0, not a copy of the old 2.
    const auto& p = f.t.ctx.state<writer_state>().pending_files;
    EXPECT_EQ(p[0].pad_sectors, 2u);
    EXPECT_EQ(p[1].pad_sectors, 1u);
    // Placing again under the writer's policy gives back the first layout.
    ASSERT_TRUE(place_planned_files(f.t.ctx, writer_placement(f.t.ctx)).ok());
    EXPECT_EQ(extent_of(f.a), 30u);
    EXPECT_EQ(extent_of(f.link), 30u);
    EXPECT_EQ(extent_of(f.c), 33u);
    EXPECT_EQ(extent_of(f.table), 35u);
    EXPECT_EQ(p[0].pad_sectors, 0u);
    EXPECT_EQ(f.t.ctx.next_free_sector, 36u);
}

TEST(FileLayout, CollectingPlacesNoFileData) {
    fixture f;
    EXPECT_TRUE(assign_file_extents(f.t.ctx, f.t.root, false).ok());
    // The directory order is counted (for the empty files) but no file
    // with data has its sector before the plan is placed.
    EXPECT_EQ(f.t.ctx.next_free_sector, 36u);
    // B has no data and so is absent from the plan; its sector has to be settled during
    // collection, as the position the directory order had reached after A's three sectors.
    EXPECT_EQ(extent_of(f.b), 33u);
    EXPECT_EQ(extent_of(f.a), 0u);
    EXPECT_EQ(f.a->start_sector, UNPLACED_SECTOR);
    const auto& w = f.t.ctx.state<writer_state>();
    ASSERT_EQ(w.shared.size(), 1u);
    EXPECT_EQ(w.shared[0].entry, f.link);
    // A shared entry names its file by index into pending_files, not by pointer, so reordering
    // that list must keep the index in step.
    EXPECT_EQ(w.pending_files[w.shared[0].file].entry, f.a);
    EXPECT_EQ(length_of(f.link), 5000u);
}

TEST(FileLayout, OrderingKeepsSharedDataWithItsFile) {
    fixture f(true);
    // The weights give the order A with 7, TRANS.TBL with 2, then C and E. A takes 30 to 32, which
    // puts TRANS.TBL at 33.
    f.link->sort_weight = 7;   // lifts A above everything
    f.table->sort_weight = 2;
    EXPECT_TRUE(assign_file_extents(f.t.ctx, f.t.root, false).ok());
    order_by_weight(f.t.ctx);
    const auto& w = f.t.ctx.state<writer_state>();
    EXPECT_EQ(w.pending_files[0].entry, f.a);
    EXPECT_EQ(w.pending_files[1].entry, f.table);
    EXPECT_EQ(w.pending_files[w.shared[0].file].entry, f.a);
    // Collecting has already moved next_free_sector on to 36, so placement needs the start of the
    // file area separately. This test calls the steps one by one and sets it by hand.
    f.t.ctx.state<writer_state>().first_file_sector = 30;
    ASSERT_TRUE(place_planned_files(f.t.ctx, writer_placement(f.t.ctx)).ok());
    EXPECT_EQ(extent_of(f.table), 33u);
    EXPECT_EQ(extent_of(f.link), 30u);
}

TEST(FileLayout, FeaturePlacesThePlanInTheFilesStep) {
    fixture f;
    auto owned = std::make_unique<test_feature>();
    // Ownership moves into the writer state below, so a plain pointer is kept for reading the call
    // count; it stays valid while the state holds the feature.
    test_feature* feature = owned.get();
    f.t.ctx.state<writer_state>().layout_feature = std::move(owned);
    ASSERT_TRUE(make_files_fragment()->generate_step(f.t.ctx).ok());
    // The step calls the feature once, although the feature places the plan twice inside that
    // call. Its last placement is the one that stays, hence A at 33.
    EXPECT_EQ(feature->laid_out, 1);
    EXPECT_EQ(extent_of(f.a), 33u);
    EXPECT_EQ(extent_of(f.link), 33u);
    EXPECT_EQ(f.t.ctx.next_free_sector, 44u);
}

TEST(FileLayout, VideoPadsFromTheRegisteredSource) {
    // README, then VIDEO_TS.IFO (2 sectors) and its pad of 3: the VOB 5
    // sectors after it.
    video_tree v;
    // The pad and the offset must agree: the IFO takes 31 and 32, the pad 33 to 35, and the VOB
    // starts at 36, which is 31 plus 5.
    v.t.ctx.state<writer_state>().video_source = std::make_unique<test_video_source>(3, 5);
    ASSERT_TRUE(make_files_fragment()->generate_step(v.t.ctx).ok());
    EXPECT_EQ(extent_of(v.other), 30u);   // the root's files first
    EXPECT_EQ(extent_of(v.ifo), 31u);
    EXPECT_EQ(extent_of(v.vob), 36u);
    const auto& p = v.t.ctx.state<writer_state>().pending_files;
    EXPECT_EQ(p[0].video_pad, 0u);
    EXPECT_EQ(p[1].video_pad, 3u);
    EXPECT_EQ(p[1].pad_sectors, 3u);
    EXPECT_EQ(v.t.ctx.next_free_sector, 37u);
}

TEST(FileLayout, VideoFailuresAreReturned) {
    // The rows are a negative pad, an offset of 4 where the unpadded IFO leaves the VOB at 2, and
    // no registered source. The last row's numbers would fit together, so the missing source is
    // its sole cause of failure.
    const struct {
        int32_t pad;
        int64_t vob_offset;
        bool source;
        const char* text;
    } cases[] = {
        {-1, 2, true, "Either the *.IFO file is bad or you found a talvane bug.\n"},
        {0, 4, true,
         "Cannot place DVD-Video file VTS_01_1.VOB where the IFO tables say: it starts 2 sectors after "
         "VIDEO_TS.IFO instead of 4.\n"},
        {0, 2, false,
         "Unable to make a DVD-Video image.\nPossible reasons:\n"
         "  - VIDEO_TS subdirectory was not found on specified location\n"
         "  - VIDEO_TS has invalid contents\n"},
    };
    for (const auto& c : cases) {
        // A new tree for each row keeps extents and state from a failed run out of the next one.
        video_tree v;
        if (c.source)
            v.t.ctx.state<writer_state>().video_source = std::make_unique<test_video_source>(c.pad, c.vob_offset);
        result<> r = make_files_fragment()->generate_step(v.t.ctx);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error().status & 0xff, 255);
        EXPECT_EQ(r.error().text, program_name() + ": " + c.text);
    }
}
