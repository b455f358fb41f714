// The node arena and the huge-page vectors: objects past the small blocks
// stay where they were made and are all destroyed once; vectors that cross
// the huge-page size keep their contents through growth and release; the
// mappings are aligned to a huge page and carry no huge-page advice.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/huge_pages.h"
#include "core/node_arena.h"

using namespace talvane;

namespace {

struct counted {
    explicit counted(int* alive, uint64_t v) : alive_(alive), value(v) { ++*alive_; }
    ~counted() { --*alive_; }
    counted(const counted&) = delete;
    counted& operator=(const counted&) = delete;
    int* alive_;
    uint64_t value;
    uint8_t payload[240] = {};
};

}  // namespace

TEST(NodeArena, ObjectsStayAndAreDestroyedOnce) {
    int alive = 0;
    {
        node_arena<counted> arena;
        std::vector<counted*> made;
        // Well past the small blocks and across several huge blocks.
        const uint64_t n = 40000;
        for (uint64_t i = 0; i < n; ++i) {
            counted& c = arena.emplace_back(&alive, i * 7);
            c.payload[239] = static_cast<uint8_t>(i);
            made.push_back(&c);
        }
        EXPECT_EQ(arena.size(), n);
        EXPECT_EQ(alive, static_cast<int>(n));
        for (uint64_t i = 0; i < n; ++i) {
            ASSERT_EQ(made[i]->value, i * 7);
            ASSERT_EQ(made[i]->payload[239], static_cast<uint8_t>(i));
            ASSERT_EQ(reinterpret_cast<std::uintptr_t>(made[i]) % alignof(counted), 0u);
        }
    }
    EXPECT_EQ(alive, 0);
}

TEST(HugeVector, GrowsShrinksAndSwapsAcrossTheHugeSize) {
    huge_vector<uint32_t> v;
    for (uint32_t i = 0; i < 3u << 20; ++i) v.push_back(i * 3);   // 12 MiB at the end
    for (uint32_t i = 0; i < v.size(); i += 4097) ASSERT_EQ(v[i], i * 3);
    huge_vector<uint32_t> small(10, 5);
    v.swap(small);
    EXPECT_EQ(v.size(), 10u);
    EXPECT_EQ(small.size(), std::size_t(3) << 20);
    EXPECT_EQ(small.back(), ((3u << 20) - 1) * 3);
    huge_vector<uint32_t>().swap(small);
    EXPECT_TRUE(small.empty());
    huge_vector<uint64_t> copy(std::size_t(1) << 20, 9);   // exactly 8 MiB
    huge_vector<uint64_t> other = copy;
    EXPECT_EQ(other[(std::size_t(1) << 20) - 1], 9u);
}

namespace {

// The VmFlags line of the mapping that holds `address`, from
// /proc/self/smaps; empty when there is no such mapping.
std::string vm_flags_of(std::uintptr_t address) {
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool in_range = false;
    while (std::getline(smaps, line)) {
        unsigned long long lo = 0, hi = 0;
        if (std::sscanf(line.c_str(), "%llx-%llx ", &lo, &hi) == 2 && line.find(':') > line.find(' ')) {
            in_range = lo <= address && address < hi;
            continue;
        }
        if (in_range && line.rfind("VmFlags:", 0) == 0) return line;
    }
    return {};
}

}  // namespace

TEST(HugePages, MappingsAreAlignedWritableAndNotAdvised) {
    const std::size_t bytes = 2 * HUGE_PAGE_BYTES;
    void* range = map_huge_pages(bytes);
    ASSERT_NE(range, nullptr);
    const auto start = reinterpret_cast<std::uintptr_t>(range);
    EXPECT_EQ(start % HUGE_PAGE_BYTES, 0u);
    auto* b = static_cast<uint8_t*>(range);
    for (std::size_t i = 0; i < bytes; i += 4096) b[i] = static_cast<uint8_t>(i >> 12);
    for (std::size_t i = 0; i < bytes; i += 4096) ASSERT_EQ(b[i], static_cast<uint8_t>(i >> 12));
    // No MADV_HUGEPAGE ("hg"): an advised range's faults may wait for the
    // kernel to compact memory.
    const std::string flags = vm_flags_of(start);
    ASSERT_FALSE(flags.empty());
    std::istringstream words(flags.substr(8));
    std::string w;
    while (words >> w) EXPECT_NE(w, "hg") << flags;
    unmap_huge_pages(range, bytes);
}
