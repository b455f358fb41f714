// The inode, directory and name hash tables.
#include <gtest/gtest.h>

#include "scan_fixture.h"
#include "core/failure.h"
#include "core/messages.h"
#include "tree/caches.h"
#include "tree/iso_names.h"

namespace talvane {
namespace {

using namespace testing_support;

TEST(Caches, NameHashFunctions) {
    EXPECT_EQ(iso_name_hash("A"), 65u);
    // Each step takes h * 32776 + h / 8 + the next byte. For "AB" that is 65 * 32776 + 8 + 66 =
    // 2130514.
    EXPECT_EQ(iso_name_hash("AB"), 65u * 32776u + 65u / 8u + 66u);
    // The hash stops at the version. Lookup depends on this: a query with another version, or with
    // none, must reach the same chain.
    EXPECT_EQ(iso_name_hash("AB;1"), iso_name_hash("AB"));
    // h * 32776 wraps in 32 bits.
    uint32_t h = 0;
    for (char c : std::string("LONGNAME.TXT")) h = h * 32776u + h / 8u + static_cast<uint8_t>(c);
    EXPECT_EQ(iso_name_hash("LONGNAME.TXT;1"), h);
    EXPECT_EQ(iso_name_byte_sum("AB;1"), 131u);
}

TEST(Caches, InodeCacheNewestRecordAndUncachedPairs) {
    auto ctx = make_context();
    file_node a;
    a.name = "a";
    a.inode = 10;
    a.device = 3;
    a.start_sector = 100;
    a.size = 5;
    EXPECT_TRUE(inode_cache_add(*ctx, a).ok());
    const inode_record* r = inode_cache_find(*ctx, 3, 10);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->start_sector, 100u);
    EXPECT_EQ(r->size, 5u);
    EXPECT_EQ(r->entry, &a);
    EXPECT_EQ(inode_cache_find(*ctx, 4, 10), nullptr);

    // The copy has the same device and inode as a but another sector. Both records stay in the
    // table, and the search meets the newer one first.
    file_node b = a;
    b.start_sector = 200;
    EXPECT_TRUE(inode_cache_add(*ctx, b).ok());
    EXPECT_EQ(inode_cache_find(*ctx, 3, 10)->start_sector, 200u);

    // These numbers stand for entries without a host inode. Many unrelated entries share them, so
    // adding one succeeds but stores nothing; otherwise they would pass for hard links of each
    // other.
    for (uint32_t ino : {NO_HOST_INODE, GENERATED_INODE}) {
        file_node g;
        g.inode = ino;
        g.device = NO_HOST_DEVICE;
        EXPECT_TRUE(inode_cache_add(*ctx, g).ok());
        EXPECT_EQ(inode_cache_find(*ctx, NO_HOST_DEVICE, ino), nullptr);
    }
    // A zero-length file without a sector is fine.
    file_node z;
    z.inode = 11;
    z.device = 3;
    EXPECT_TRUE(inode_cache_add(*ctx, z).ok());
    EXPECT_NE(inode_cache_find(*ctx, 3, 11), nullptr);

    inode_cache_flush(*ctx);
    EXPECT_EQ(inode_cache_find(*ctx, 3, 10), nullptr);

    // With caching off an add still reports success, so callers need no test of the option.
    ctx->opts.cache_inodes = 0;
    EXPECT_TRUE(inode_cache_add(*ctx, a).ok());
    EXPECT_EQ(inode_cache_find(*ctx, 3, 10), nullptr);
}

TEST(Caches, InodeNumbersAboveThirtyTwoBitsStayApart) {
    // File systems with 64-bit inode numbers: two files whose numbers agree
    // in their low 32 bits are different files, not hard links.
    auto ctx = make_context();
    file_node a;
    a.name = "a";
    a.inode = 0x100000007ull;
    a.device = 3;
    a.start_sector = 100;
    a.size = 5;
    EXPECT_TRUE(inode_cache_add(*ctx, a).ok());
    EXPECT_EQ(inode_cache_find(*ctx, 3, 7), nullptr);
    // The device is compared in full width too: 0x100000003 and 3 agree in their low 32 bits and
    // must not match.
    EXPECT_EQ(inode_cache_find(*ctx, 0x100000003ull, 0x100000007ull), nullptr);
    ASSERT_NE(inode_cache_find(*ctx, 3, 0x100000007ull), nullptr);
    directory_cache_add(*ctx, 0x200000001ull, 9);
    EXPECT_FALSE(directory_cache_find(*ctx, 1, 9));
    EXPECT_TRUE(directory_cache_find(*ctx, 0x200000001ull, 9));
}

TEST(Caches, DataWithoutSectorFails) {
    auto ctx = make_context();
    file_node f;
    f.name = "lost.dat";
    f.inode = 12;
    f.device = 3;
    f.size = 1;
    const result<> r = inode_cache_add(*ctx, f);
    // A size of 1 with no sector set is a contradiction: a later hard link would take over an
    // extent that was not assigned.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().status & 0xff, 255);
    EXPECT_EQ(r.error().text, program_name() + ": Non zero-length file 'lost.dat' assigned zero extent.\n");
    EXPECT_EQ(inode_cache_find(*ctx, 3, 12), nullptr) << "nothing is remembered of it";
}

TEST(Caches, DirectoryCache) {
    auto ctx = make_context();
    EXPECT_FALSE(directory_cache_find(*ctx, 1, 2));
    directory_cache_add(*ctx, 1, 2);
    EXPECT_TRUE(directory_cache_find(*ctx, 1, 2));
    // The device comes first and the inode second; exchanged, they are another directory.
    EXPECT_FALSE(directory_cache_find(*ctx, 2, 1));
    directory_cache_add(*ctx, NO_HOST_DEVICE, NO_HOST_INODE);
    EXPECT_FALSE(directory_cache_find(*ctx, NO_HOST_DEVICE, NO_HOST_INODE));
}

// Sets the ISO name as given, without passing it through make_iso_name, so tests can store names
// that the rules would not produce. The node belongs to the context's tree.
file_node* named(run_context& ctx, const std::string& iso) {
    file_node* e = ctx.tree.new_file();
    e->name = iso;
    set_iso_name(*e, iso);
    return e;
}

TEST(Caches, NameLookupIgnoresValidVersions) {
    auto ctx = make_context();
    file_node* a = named(*ctx, "A.TXT;1");
    file_node* d = named(*ctx, "DIR");
    name_cache_add(*ctx, *a);
    name_cache_add(*ctx, *d);
    struct row {
        const char* query;
        file_node* expected;
    };
    // A version counts as valid from 1 to 32767 and is then ignored, as is a missing one. 0, 40000
    // and an empty version are refused, and so is 000001 despite its value of 1. The part before
    // the version must match whole: neither A.TX nor A.TXTX finds A.TXT.
    const row rows[] = {
        {"A.TXT;1", a}, {"A.TXT;2", a},   {"A.TXT", a},     {"A.TXT;32767", a}, {"A.TXT;40000", nullptr},
        {"A.TXT;0", nullptr}, {"A.TXT;", nullptr}, {"A.TX", nullptr}, {"A.TXTX", nullptr}, {"DIR", d},
        {"DIR;1", d}, {"DI", nullptr}, {"B.TXT;1", nullptr}, {"A.TXT;000001", nullptr},
    };
    for (const row& r : rows) EXPECT_EQ(name_cache_find(*ctx, r.query), r.expected) << r.query;

    // A stored name with a bad version never matches.
    file_node* bad = named(*ctx, "C.DAT;40000");
    name_cache_add(*ctx, *bad);
    EXPECT_EQ(name_cache_find(*ctx, "C.DAT;1"), nullptr);
    EXPECT_EQ(name_cache_find(*ctx, "C.DAT;40000"), nullptr);

    // The newest record wins.
    file_node* a2 = named(*ctx, "A.TXT;3");
    name_cache_add(*ctx, *a2);
    EXPECT_EQ(name_cache_find(*ctx, "A.TXT;1"), a2);
    EXPECT_FALSE(name_cache_delete(*ctx, *a2));
    EXPECT_TRUE(name_cache_delete(*ctx, *a2));
    // With the newer record gone the older one, which stayed in the table behind it, answers
    // again.
    EXPECT_EQ(name_cache_find(*ctx, "A.TXT;1"), a);

    name_cache_flush(*ctx);
    EXPECT_EQ(name_cache_find(*ctx, "A.TXT;1"), nullptr);
    EXPECT_EQ(name_cache_find(*ctx, "DIR"), nullptr);
    // A flush empties the table but leaves the entries themselves alone, so the same node can be
    // added again.
    name_cache_add(*ctx, *d);
    EXPECT_EQ(name_cache_find(*ctx, "DIR"), d);
}

TEST(Caches, NameLookupDebugLines) {
    auto ctx = make_context();
    ctx->opts.debug = 2;
    file_node* a = named(*ctx, "AB;1");
    name_cache_add(*ctx, *a);
    testing::internal::CaptureStderr();
    EXPECT_EQ(name_cache_find(*ctx, "AB;2"), a);
    // Versions are not hashed, so AB;2 reaches the stored AB;1 and a line is printed for that
    // comparison. The bad version in the next query adds a line with the reason for the mismatch.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "find_hash('AB;2')\nChecking name 'AB;2' isorec.name 'AB;1'\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(name_cache_find(*ctx, "AB;99999"), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "find_hash('AB;99999')\nChecking name 'AB;99999' isorec.name 'AB;1'\n';99999' does NOT END OK\n");
}

TEST(Caches, ManyNamesInOneDirectory) {
    auto ctx = make_context();
    std::vector<file_node*> all;
    for (int i = 0; i < 100000; ++i) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "F%07d.TXT;1", i);
        all.push_back(named(*ctx, buf));
        name_cache_add(*ctx, *all.back());
    }
    // Steps of 997 sample 101 names spread over the whole range. The queries have no version, and
    // the result is compared by address with the node added under that number.
    for (int i = 0; i < 100000; i += 997) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "F%07d.TXT", i);
        EXPECT_EQ(name_cache_find(*ctx, buf), all[static_cast<std::size_t>(i)]);
    }
}

}  // namespace
}  // namespace talvane
