// Path tables: the order (against the renumber-until-stable sort), the
// record bytes of both tables, and the 65535 parent-number limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>

#include "hand_tree.h"
#include "writer/directories.h"
#include "writer/path_tables.h"
#include "writer/writer_state.h"

using namespace talvane;
using talvane::test::hand_tree;

namespace {

// name_len gives the length because the root's identifier is a single zero byte, which reading up
// to a terminator would turn into an empty name.
std::string ident(const dir_node* d) {
    return std::string(reinterpret_cast<const char*>(d->self->isorec.name.data()), d->self->isorec.name_len[0]);
}

// The path-table order by the defining procedure: sort by (parent number,
// identifier), renumber, repeat until no number changes.
std::vector<dir_node*> reference_order(run_context& ctx) {
    std::vector<dir_node*> slots;
    walk_directories(ctx.tree.image_root, [&](dir_node& d) {
        // Hidden directories have no path table record and so must not use up a number.
        if (d.flags & DIR_HIDE_ISO) return false;
        slots.push_back(&d);
        return true;
    });
    std::map<dir_node*, uint32_t> number;
    // Numbers start at 1, as in the table itself, and begin in walk order; the loop below then
    // corrects them.
    for (std::size_t i = 0; i < slots.size(); ++i) number[slots[i]] = static_cast<uint32_t>(i + 1);
    for (;;) {
        // The comparison reads the numbers of the previous round, which stay fixed while the sort
        // runs. Changing them during the sort would make the ordering inconsistent.
        std::stable_sort(slots.begin(), slots.end(), [&](dir_node* a, dir_node* b) {
            uint32_t pa = number[a->parent], pb = number[b->parent];
            if (pa != pb) return pa < pb;
            // The root is its own parent and ties with its children on number 1. Its zero-byte
            // identifier sorts before their names, which keeps it in first place.
            return ident(a) < ident(b);
        });
        bool changed = false;
        for (std::size_t i = 0; i < slots.size(); ++i)
            if (number[slots[i]] != i + 1) {
                number[slots[i]] = static_cast<uint32_t>(i + 1);
                changed = true;
            }
        // A new number for a parent can change the order of its children, so the result is final
        // only after a round that changes nothing.
        if (!changed) break;
    }
    return slots;
}

void lay_out(hand_tree& t) {
    t.finish();
    // Derived from the byte count that finish has just produced, so it has to come after finish
    // and be set again on each layout.
    t.ctx.state<writer_state>().path_tables.sectors = path_table_sector_count(t.ctx.path_table_bytes);
    // Starting at 100 keeps the extents of a small tree below 256, so the expected tables can give
    // them as one byte.
    t.ctx.next_free_sector = 100;
    EXPECT_TRUE(assign_directory_extents(t.ctx, t.root).ok());
}

}  // namespace

// The sector count is rounded up to an even number: 10 bytes need one sector and get 2, and 4097
// bytes need three and get 4.
TEST(PathTables, SectorCount) {
    EXPECT_EQ(path_table_sector_count(0), 0u);
    EXPECT_EQ(path_table_sector_count(10), 2u);
    EXPECT_EQ(path_table_sector_count(2048), 2u);
    EXPECT_EQ(path_table_sector_count(2049), 2u);
    EXPECT_EQ(path_table_sector_count(4097), 4u);
}

TEST(PathTables, RecordsOfBothTables) {
    hand_tree t;
    // B is added before A so that the expected numbers, A 2 and B 3, come from sorting and not
    // from the order of adding.
    dir_node* b = t.add_dir(t.root, "B");
    dir_node* a = t.add_dir(t.root, "A");
    dir_node* c = t.add_dir(a, "CC");
    // H gets no record: the tables below hold four directories, and CC is number 4.
    t.add_dir(t.root, "H", DIR_HIDE_ISO);
    lay_out(t);
    ASSERT_TRUE(build_path_tables(t.ctx).ok());
    EXPECT_EQ(t.root->path_table_index, 1u);
    EXPECT_EQ(a->path_table_index, 2u);
    EXPECT_EQ(b->path_table_index, 3u);
    EXPECT_EQ(c->path_table_index, 4u);
    // A record is the name length, a zero byte, the extent in four bytes, the parent's number in
    // two, then the name padded to even length. This table has the low byte first.
    const uint8_t expect_l[] = {
        1, 0, 100, 0, 0, 0, 1, 0, 0, 0,                         // root
        1, 0, uint8_t(a->extent), 0, 0, 0, 1, 0, 'A', 0,        // A
        1, 0, uint8_t(b->extent), 0, 0, 0, 1, 0, 'B', 0,        // B
        2, 0, uint8_t(c->extent), 0, 0, 0, 2, 0, 'C', 'C',      // CC, parent A
    };
    // The same records with extent and parent number high byte first, so 100 moves from the first
    // to the last of its four bytes.
    const uint8_t expect_m[] = {
        1, 0, 0, 0, 0, 100, 0, 1, 0, 0,
        1, 0, 0, 0, 0, uint8_t(a->extent), 0, 1, 'A', 0,
        1, 0, 0, 0, 0, uint8_t(b->extent), 0, 1, 'B', 0,
        2, 0, 0, 0, 0, uint8_t(c->extent), 0, 2, 'C', 'C',
    };
    // The sum made by finish must equal what is really built: four records of 10 bytes each, 40 in
    // all.
    EXPECT_EQ(t.ctx.path_table_bytes, sizeof expect_l);
    ASSERT_EQ(t.ctx.state<writer_state>().path_tables.l.size(), 2 * 2048u);
    EXPECT_EQ(0, memcmp(t.ctx.state<writer_state>().path_tables.l.data(), expect_l, sizeof expect_l));
    EXPECT_EQ(0, memcmp(t.ctx.state<writer_state>().path_tables.m.data(), expect_m, sizeof expect_m));
    // The buffers span two whole sectors, and the 4056 bytes after the records must be zero.
    for (std::size_t i = sizeof expect_l; i < 4096; ++i) {
        ASSERT_EQ(t.ctx.state<writer_state>().path_tables.l[i], 0);
        ASSERT_EQ(t.ctx.state<writer_state>().path_tables.m[i], 0);
    }
}

TEST(PathTables, OrderMatchesRepeatedSortOnRandomTrees) {
    // A fixed seed gives the same trees on every run, so a failing round can be repeated.
    std::mt19937 rng(12345);
    for (int round = 0; round < 30; ++round) {
        hand_tree t;
        std::vector<dir_node*> dirs{t.root};
        int n = 1 + static_cast<int>(rng() % 200);
        for (int i = 0; i < n; ++i) {
            dir_node* parent = dirs[rng() % dirs.size()];
            std::string name;
            int len = 1 + static_cast<int>(rng() % 3);
            // Four letters and short names produce many shared prefixes, which puts the identifier
            // comparison under more strain than distinct names would.
            for (int k = 0; k < len; ++k) name += char('A' + rng() % 4);
            name += std::to_string(i);   // unique within any parent
            // About one directory in 17 is hidden, and it can still be picked as a parent later,
            // so hidden branches with children occur as well.
            uint16_t flags = (rng() % 17 == 0) ? DIR_HIDE_ISO : 0;
            dirs.push_back(t.add_dir(parent, name, flags));
        }
        lay_out(t);
        std::vector<dir_node*> expect = reference_order(t.ctx);
        ASSERT_TRUE(build_path_tables(t.ctx).ok());
        for (std::size_t i = 0; i < expect.size(); ++i) ASSERT_EQ(expect[i]->path_table_index, i + 1) << round;
    }
}

TEST(PathTables, MismatchedLengthOnlyWarns) {
    hand_tree t;
    t.add_dir(t.root, "A");
    lay_out(t);
    // Overwritten after the layout so that it disagrees with the real 20 bytes, 10 for the root
    // and 10 for A. The build reports the difference and still succeeds.
    t.ctx.path_table_bytes = 30;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(build_path_tables(t.ctx).ok());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Path table lengths do not match 20 expected: 30\n");
}

TEST(PathTables, ParentNumberLimit) {
    // 65535 directories (root and 65534 children) are fine; the limit bites
    // when a directory's parent has a number above 65535.
    hand_tree t;
    dir_node* last = nullptr;
    char name[16];
    for (int i = 0; i < 65535; ++i) {
        // Five digits with leading zeros make name order equal creation order, so the last
        // directory added gets the highest number.
        std::snprintf(name, sizeof name, "D%05d", i);
        last = t.add_dir(t.root, name);
    }
    lay_out(t);
    ASSERT_TRUE(build_path_tables(t.ctx).ok());
    // 65536 is accepted here because this directory is nobody's parent; the two-byte field in its
    // own record holds the root's number, 1.
    EXPECT_EQ(last->path_table_index, 65536u);
    // X needs 65536 as its parent number, one more than two bytes can hold, so the build now has
    // to fail.
    t.add_dir(last, "X");
    lay_out(t);
    const result<> built = build_path_tables(t.ctx);
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error().status & 0xff, 1);
    EXPECT_EQ(built.error().text, "Unable to generate sane path tables - too many directories (65536)\n");
}
