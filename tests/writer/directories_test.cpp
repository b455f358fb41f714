// Directory extents: sector assignment, records that would cross or end at a
// sector boundary, and continuation areas spread over several sectors.
#include <gtest/gtest.h>

#include <cstring>

#include "hand_tree.h"
#include "sink_capture.h"
#include "tree/finish.h"
#include "writer/directories.h"
#include "writer/writer_state.h"

using namespace talvane;
using talvane::test::captured_sink;
using talvane::test::hand_tree;

TEST(Directories, ExtentsDepthFirstSkippingHiddenSubtrees) {
    hand_tree t;
    dir_node* a = t.add_dir(t.root, "A");
    dir_node* aa = t.add_dir(a, "AA");
    dir_node* h = t.add_dir(t.root, "H", DIR_HIDE_ISO);
    dir_node* hc = t.add_dir(h, "HC");
    dir_node* b = t.add_dir(t.root, "B");
    t.finish();
    b->size = 5000;             // three sectors
    aa->continuation_bytes = 1; // one more sector after its records
    a->extent = 0;
    t.ctx.next_free_sector = 30;
    EXPECT_TRUE(assign_directory_extents(t.ctx, t.root).ok());
    EXPECT_EQ(t.root->extent, 30u);
    EXPECT_EQ(a->extent, 31u);
    EXPECT_EQ(aa->extent, 32u);
    EXPECT_EQ(b->extent, 34u);
    EXPECT_EQ(t.ctx.next_free_sector, 37u);
    EXPECT_EQ(h->extent, 0u);
    EXPECT_EQ(hc->extent, 0u);
    EXPECT_EQ(t.root->path_table_index, 1u);
    EXPECT_EQ(a->path_table_index, 2u);
    EXPECT_EQ(aa->path_table_index, 3u);
    EXPECT_EQ(b->path_table_index, 4u);
    EXPECT_EQ(t.ctx.state<writer_state>().path_table_count, 4u);

    // A directory that already has an extent (previous session) keeps it
    // and takes no space.
    hand_tree u;
    dir_node* old = u.add_dir(u.root, "OLD");
    u.finish();
    old->extent = 7;
    u.ctx.next_free_sector = 50;
    EXPECT_TRUE(assign_directory_extents(u.ctx, u.root).ok());
    EXPECT_EQ(old->extent, 7u);
    EXPECT_EQ(u.ctx.next_free_sector, 51u);
}

namespace {

// Writes one directory and returns its bytes; no length warnings expected.
std::vector<uint8_t> write_one(hand_tree& t, dir_node* d) {
    captured_sink out;
    t.ctx.write_extent = d->extent;
    testing::internal::CaptureStderr();
    write_directory_extent(t.ctx, *d, out.sink);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    return out.bytes();
}

}  // namespace

TEST(Directories, RecordsNeverCrossOrEndAtSectorBoundary) {
    for (int last_length : {124, 126, 122}) {
        SCOPED_TRACE(last_length);
        hand_tree t;
        dir_node* d = t.add_dir(t.root, "D");
        for (int i = 0; i < 29; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "F%029d", i);   // 30 characters: 64-byte records
            t.add_file(d, name, 0);
        }
        // 68 + 29 * 64 = 1924; the last record is 124 (ends exactly at 2048),
        // 126 (would cross) or 122 (ends at 2046 and stays).
        // An odd name length takes no pad byte.
        file_node* last = t.add_file(d, std::string(static_cast<std::size_t>(last_length - 33), 'Z'), 1);
        t.finish();
        ASSERT_EQ(last->isorec.length[0], last_length);
        t.ctx.next_free_sector = 40;
        EXPECT_TRUE(assign_directory_extents(t.ctx, t.root).ok());
        std::vector<uint8_t> bytes = write_one(t, d);
        bool moved = 1924 + last_length >= 2048;
        ASSERT_EQ(bytes.size(), moved ? 4096u : 2048u);
        EXPECT_EQ(d->size, moved ? 2048u + last_length : 1924u + last_length);
        std::size_t at = moved ? 2048 : 1924;
        EXPECT_EQ(bytes[at], last_length);
        EXPECT_EQ(0, memcmp(&bytes[at + 33], last->isorec.name, last->isorec.name_len[0]));
        if (moved) {
            for (std::size_t i = 1924; i < 2048; ++i) ASSERT_EQ(bytes[i], 0) << i;
        }
        EXPECT_EQ(bytes[2047], 0);
        // Every record is the entry's record bytes.
        std::size_t pos = 0;
        for (file_node* e = d->entries; e; e = e->next) {
            if ((pos % 2048) + e->isorec.length[0] >= 2048) pos = (pos + 2047) / 2048 * 2048;
            std::vector<uint8_t> record(33 + e->isorec.name_len[0]);
            e->isorec.put_record(record.data());
            ASSERT_EQ(0, memcmp(&bytes[pos], record.data(), record.size()));
            pos += e->isorec.length[0];
        }
    }
}

namespace {

void put_entry(std::vector<uint8_t>& area, const char* sig, std::size_t len, uint8_t fill) {
    std::size_t at = area.size();
    area.resize(at + len, fill);
    area[at] = uint8_t(sig[0]);
    area[at + 1] = uint8_t(sig[1]);
    area[at + 2] = uint8_t(len);
    area[at + 3] = 1;
}

void put_ce(std::vector<uint8_t>& area, uint32_t length) {
    std::size_t at = area.size();
    put_entry(area, "CE", 28, 0);
    set_32_both(&area[at + 20], length);
}

// Record part: an 8-byte entry and a CE; piece 1: five 200-byte entries and
// a CE (1028 bytes); piece 2: four 250-byte entries (1000 bytes).
void give_long_area(file_node& e, uint8_t fill) {
    std::vector<uint8_t> a;
    put_entry(a, "XX", 8, fill);
    put_ce(a, 1028);
    for (int i = 0; i < 5; ++i) put_entry(a, "AA", 200, fill);
    put_ce(a, 1000);
    for (int i = 0; i < 4; ++i) put_entry(a, "BB", 250, fill);
    e.rr_area.assign_own(a.data(), a.size());
    e.rr_area_length = 36;
    e.rr_total_length = static_cast<uint32_t>(a.size());
}

}  // namespace

TEST(Directories, ContinuationPiecesStayInsideOneSector) {
    hand_tree t;
    dir_node* d = t.add_dir(t.root, "D");
    file_node* one = t.add_file(d, "ONE", 0);
    file_node* two = t.add_file(d, "TWO", 0);
    give_long_area(*one, 0x11);
    give_long_area(*two, 0x22);
    std::vector<uint8_t> area_one(one->rr_area.data(), one->rr_area.data() + one->rr_area.size());
    std::vector<uint8_t> area_two(two->rr_area.data(), two->rr_area.data() + two->rr_area.size());
    t.finish();
    EXPECT_EQ(d->continuation_bytes, 4076u);
    t.ctx.next_free_sector = 60;
    EXPECT_TRUE(assign_directory_extents(t.ctx, t.root).ok());
    ASSERT_EQ(d->extent, 61u);
    EXPECT_EQ(t.ctx.next_free_sector, 64u);   // one sector of records, two of continuation
    std::vector<uint8_t> bytes = write_one(t, d);
    ASSERT_EQ(bytes.size(), 3 * 2048u);
    EXPECT_EQ(t.ctx.write_extent, 64u);
    EXPECT_EQ(t.ctx.rr_bytes_total, 2u * 2064u);

    auto check_ce = [](const uint8_t* ce, uint32_t block, uint32_t offset, uint32_t length) {
        EXPECT_EQ(ce[0], 'C');
        EXPECT_EQ(ce[1], 'E');
        EXPECT_EQ(get_32_le(ce + 4), block);
        EXPECT_EQ(get_32_be(ce + 8), block);
        EXPECT_EQ(get_32_le(ce + 12), offset);
        EXPECT_EQ(get_32_be(ce + 16), offset);
        EXPECT_EQ(get_32_le(ce + 20), length);
    };
    // Records: "." and ".." (68), ONE at 68: 33 + 3 = 36, then the 36 SUSP bytes.
    const uint8_t* rec_one = &bytes[68];
    ASSERT_EQ(rec_one[0], 72);
    EXPECT_EQ(0, memcmp(rec_one + 36, area_one.data(), 8));
    check_ce(rec_one + 44, 62, 0, 1028);
    const uint8_t* rec_two = rec_one + 72;
    check_ce(rec_two + 44, 63, 0, 1028);   // 2028 + 1028 would cross: next sector

    const uint8_t* cont = &bytes[2048];
    // ONE's piece 1 at 62/0 carries the CE of piece 2 with its final place.
    EXPECT_EQ(0, memcmp(cont, &area_one[36], 1000));
    check_ce(cont + 1000, 62, 1028, 1000);
    EXPECT_EQ(0, memcmp(cont + 1028, &area_one[36 + 1028], 1000));
    // TWO's pieces: 63/0 and 63/1028.
    EXPECT_EQ(0, memcmp(cont + 2048, &area_two[36], 1000));
    check_ce(cont + 2048 + 1000, 63, 1028, 1000);
    EXPECT_EQ(0, memcmp(cont + 2048 + 1028, &area_two[36 + 1028], 1000));
    for (std::size_t i = 2028; i < 2048; ++i) ASSERT_EQ(cont[i], 0);
    for (std::size_t i = 2048 + 2028; i < 4096; ++i) ASSERT_EQ(cont[i], 0);
    EXPECT_TRUE(one->rr_area.empty());   // released once written
}

TEST(Directories, LengthMismatchesOnlyWarn) {
    hand_tree t;
    dir_node* d = t.add_dir(t.root, "DIRX");
    t.finish();
    d->size = 100;
    t.ctx.next_free_sector = 70;
    EXPECT_TRUE(assign_directory_extents(t.ctx, t.root).ok());
    captured_sink out;
    t.ctx.write_extent = d->extent;
    testing::internal::CaptureStderr();
    write_directory_extent(t.ctx, *d, out.sink);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unexpected directory length 100 expected: 68 'DIRX'\n");
}

TEST(Directories, MultiExtentFileIsConsecutiveRecordsOfOneName) {
    hand_tree t;
    dir_node* d = t.add_dir(t.root, "D");
    for (int i = 0; i < 28; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "F%029d", i);   // 64-byte records: 68 + 28 * 64 = 1860
        t.add_file(d, name, 0);
    }
    // Three parts: two of 4 GiB - 2048 and the rest; 64-byte records at
    // 1860 and 1924, the third would reach past 2048 and starts the next
    // sector.  Every record carries the same SUSP bytes.
    const uint64_t length = 2 * EXTENT_PART_BYTES + 5000;
    file_node* big = t.add_file(d, std::string(21, 'B'), static_cast<uint32_t>(length));
    big->real_size = length;
    big->flags |= MULTI_EXTENT;
    const uint8_t susp[10] = {'Z', 'Z', 10, 1, 1, 2, 3, 4, 5, 6};
    big->rr_area.assign_own(susp, sizeof susp);
    big->rr_area_length = big->rr_total_length = sizeof susp;
    file_node* after = t.add_file(d, "AFTER", 7);
    t.finish();
    ASSERT_EQ(big->isorec.length[0], 64);
    ASSERT_EQ(extent_records(*big), 3u);
    EXPECT_EQ(d->size, 2048u + 64 + after->isorec.length[0]);
    const uint32_t hand_size = d->size;
    compute_directory_size(t.ctx, *d);
    EXPECT_EQ(d->size, hand_size);   // finishing counts every record alike
    set_32_both(big->isorec.extent, 1000);
    t.ctx.next_free_sector = 40;
    EXPECT_TRUE(assign_directory_extents(t.ctx, t.root).ok());
    std::vector<uint8_t> bytes = write_one(t, d);
    ASSERT_EQ(bytes.size(), 4096u);
    const std::size_t at[3] = {1860, 1924, 2048};
    const uint32_t sizes[3] = {0xFFFFF800u, 0xFFFFF800u, 5000};
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        const uint8_t* r = &bytes[at[k]];
        EXPECT_EQ(r[0], 64);
        EXPECT_EQ(get_32_both(r + 2), 1000u + k * 2097151u);
        EXPECT_EQ(get_32_be(r + 6), 1000u + k * 2097151u);
        EXPECT_EQ(get_32_both(r + 10), sizes[k]);
        EXPECT_EQ(get_32_be(r + 14), sizes[k]);
        EXPECT_EQ(r[25], k < 2 ? 0x80 : 0x00);
        EXPECT_EQ(r[32], 21);
        EXPECT_EQ(0, memcmp(r + 33, std::string(21, 'B').data(), 21));
        EXPECT_EQ(0, memcmp(r + 54, susp, sizeof susp));
    }
    for (std::size_t i = 1988; i < 2048; ++i) ASSERT_EQ(bytes[i], 0) << i;
    EXPECT_EQ(bytes[2112], after->isorec.length[0]);
    EXPECT_EQ(0, memcmp(&bytes[2112 + 33], "AFTER", 5));
    // The entry's own record is left as it was.
    EXPECT_EQ(get_32_le(big->isorec.size), static_cast<uint32_t>(length));
    EXPECT_EQ(big->isorec.flags[0], 0);
}
