// Stream-file image: the layout of the data area, the bytes of input it
// takes and the root directory sector.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/encoding.h"
#include "stream/stream.h"

namespace talvane {
namespace {

// Checks the sector arithmetic and the directory bytes of a stream image against worked numbers. A
// plan splits the medium, from the file's first sector on, into data sectors, extra sectors, one
// directory sector and, if asked for, 150 sectors of padding. The capacity test turns such a data
// count into bytes, and the directory test puts the file's start and length into one sector.
TEST(StreamLayout, MediaOfOneThousandSectors) {
    struct row {
        uint32_t start;
        int64_t media;
        bool pad;
        int64_t data;
        uint32_t extra;
    };
    const row rows[] = {
        {21, 1000, true, 800, 28},    // directory at 21 + 800 + 28 = 849
        {21, 1000, false, 950, 28},   // directory at 999
        {22, 1000, true, 800, 27},    // the enhanced descriptor moves the data by one
        {49, 1000, true, 800, 0},     // a header of 50 sectors needs no extra ones
        {60, 1000, true, 789, 0},
        {21, 200, true, 0, 28},       // no data sector left
        {21, 201, true, 1, 28},
    };
    for (const row& r : rows) {
        const stream_plan p = plan_stream_file(r.start, r.media, r.pad);
        EXPECT_EQ(p.file_extent, r.start);
        EXPECT_EQ(p.data_sectors, r.data) << r.start << " " << r.media;
        EXPECT_EQ(p.extra_sectors, r.extra) << r.start << " " << r.media;
        if (p.data_sectors >= 1) {
            // The parts must fill the medium exactly, as in 21 + 800 + 28 + 1 + 150 = 1000.
            const int64_t end = r.start + p.data_sectors + p.extra_sectors + 1 + (r.pad ? 150 : 0);
            EXPECT_EQ(end, r.media);
        }
    }
    EXPECT_EQ(smallest_stream_medium(21, true), 201);
    // One data sector is the least: 21 + 1 + 28 + 1 = 51.
    EXPECT_EQ(smallest_stream_medium(21, false), 51);
    EXPECT_EQ(smallest_stream_medium(80, false), 82);
}

TEST(StreamLayout, CapacityIsOneSectorLessThanTheArea) {
    EXPECT_EQ(stream_capacity(800), 799u * 2048);
    EXPECT_EQ(stream_capacity(1), 0u);
    // 2999999 x 2048 does not fit in 32 bits, so the result stops at the largest length instead of
    // wrapping.
    EXPECT_EQ(stream_capacity(3000000), 0xFFFFFFFFu);   // a file's length is 32 bits
}

TEST(StreamDirectory, RecordsAndNamePadding) {
    const uint8_t date[7] = {126, 12, 21, 5, 45, 10, 0};
    // A name of 12 bytes needs a padding byte (33 + 12 + 1 = 46), one of 9 does not (33 + 9 = 42).
    for (const std::string name : {"STREAM.IMG;1", "ODD.BIN;1"}) {
        // The 0xCC filling makes a byte that the builder leaves unwritten show up in the zero
        // check below.
        std::vector<uint8_t> s(2048, 0xCC);
        build_stream_directory(s.data(), 849, 21, 3000, date, 1, name);
        EXPECT_EQ(s[0], 34);
        EXPECT_EQ(get_32_le(&s[2]), 849u);
        EXPECT_EQ(get_32_be(&s[6]), 849u);
        EXPECT_EQ(get_32_le(&s[10]), 2048u);
        EXPECT_EQ(std::memcmp(&s[18], date, 7), 0);
        EXPECT_EQ(s[25], 2);
        EXPECT_EQ(get_16_le(&s[28]), 1u);
        EXPECT_EQ(s[32], 1);
        EXPECT_EQ(s[33], 0);
        EXPECT_EQ(s[34], 34);
        EXPECT_EQ(s[34 + 33], 1);
        const uint8_t* r = &s[68];
        const std::size_t n = name.size();
        EXPECT_EQ(r[0], 33 + n + (n % 2 == 0 ? 1 : 0)) << name;
        EXPECT_EQ(get_32_le(r + 2), 21u);
        EXPECT_EQ(get_32_be(r + 6), 21u);
        EXPECT_EQ(get_32_le(r + 10), 3000u);
        EXPECT_EQ(get_32_be(r + 14), 3000u);
        EXPECT_EQ(r[25], 0);
        EXPECT_EQ(r[32], n);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(r + 33), n), name);
        // Starts right after the name, so the padding byte is checked too.
        for (std::size_t i = 68 + 33 + n; i < s.size(); ++i) ASSERT_EQ(s[i], 0) << name << " " << i;
    }
}

}  // namespace
}  // namespace talvane
