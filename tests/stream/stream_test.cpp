// Stream-file image: the layout of the data area, the bytes of input it
// takes, the root directory sector, and the refusals (a medium too small,
// input that does not fit, a read error) returned with their status and text.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/encoding.h"
#include "core/messages.h"
#include "core/output_sink.h"
#include "core/run_context.h"
#include "../lib/test_context.h"
#include "stream/stream.h"

namespace talvane {
namespace {

TEST(StreamLayout, MediaOfOneThousandSectors) {
    // A row gives the sector where the stream file starts, the size of the medium, whether 150
    // sectors of padding follow, and the two results expected.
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
        // The parts add up to the medium: 21 + 800 + 28, one directory sector and 150 of padding
        // make 1000. The extra sectors are 49 less the start, but not below 0: 28, 27 and 0 for
        // starts of 21, 22 and 49.
        const stream_plan p = plan_stream_file(r.start, r.media, r.pad);
        EXPECT_EQ(p.file_extent, r.start);
        EXPECT_EQ(p.data_sectors, r.data) << r.start << " " << r.media;
        EXPECT_EQ(p.extra_sectors, r.extra) << r.start << " " << r.media;
        if (p.data_sectors >= 1) {
            const int64_t end = r.start + p.data_sectors + p.extra_sectors + 1 + (r.pad ? 150 : 0);
            EXPECT_EQ(end, r.media);
        }
    }
    // One data sector is the least a medium must hold: 21 + 1 + 28 + 1 + 150 = 201, or 51 without
    // padding. A start of 80 needs no extra sectors, which leaves 80 + 1 + 1 = 82.
    EXPECT_EQ(smallest_stream_medium(21, true), 201);
    EXPECT_EQ(smallest_stream_medium(21, false), 51);
    EXPECT_EQ(smallest_stream_medium(80, false), 82);
}

TEST(StreamLayout, CapacityIsOneSectorLessThanTheArea) {
    EXPECT_EQ(stream_capacity(800), 799u * 2048);
    EXPECT_EQ(stream_capacity(1), 0u);
    // 2999999 sectors would be about six thousand million bytes, so the result stops at the
    // largest 32-bit value instead of wrapping.
    EXPECT_EQ(stream_capacity(3000000), 0xFFFFFFFFu);   // a file's length is 32 bits
}

TEST(StreamDirectory, RecordsAndNamePadding) {
    const uint8_t date[7] = {126, 12, 21, 5, 45, 10, 0};
    // One identifier has an even length, 12, and one an odd length, 9. A pad byte follows the even
    // one to keep the record's length even: 33 + 12 + 1 = 46, but 33 + 9 = 42.
    for (const std::string name : {"STREAM.IMG;1", "ODD.BIN;1"}) {
        // Filled with a value other than zero, so a byte that the builder fails to clear shows in
        // the last loop.
        std::vector<uint8_t> s(2048, 0xCC);
        build_stream_directory(s.data(), 849, 21, 3000, date, 1, name);
        // 33 fixed bytes and an identifier of one byte make 34. So "." is at 0, ".." at 34 and the
        // file's record at 68; the identifiers of the first two are the bytes 0 and 1.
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
        for (std::size_t i = 68 + 33 + n; i < s.size(); ++i) ASSERT_EQ(s[i], 0) << name << " " << i;
    }
}

TEST(StreamRefusals, MediumTooSmall) {
    test_context ctx;
    ctx.opts.stream_mode = true;
    ctx.opts.iso_level = 2;
    ctx.opts.pad = 1;
    ctx.opts.stream_media_size = 200;
    const result<> r = check_stream_media_size(ctx);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().status, 1);
    EXPECT_EQ(r.error().text,
              program_name() + ": -stream-media-size 200 is too small: this image needs at least 201 sectors.\n");
    // The size named in the refusal is itself accepted, so the message and the check use the same
    // limit.
    ctx.opts.stream_media_size = 201;
    EXPECT_TRUE(check_stream_media_size(ctx).ok());
    ctx.opts.stream_media_size = 1;
    ctx.opts.stream_mode = false;   // not a stream image: nothing to check
    EXPECT_TRUE(check_stream_media_size(ctx).ok());
}

// The input copy into a sink that discards it, from a file of `bytes` bytes.
class StreamInput : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the name it chose over the X's, so the pattern has to be an array and not
        // a string literal.
        char pattern[] = "/tmp/talvane-stream-XXXXXX";
        dir_ = mkdtemp(pattern);
        sink_.attach(::open("/dev/null", O_WRONLY | O_CLOEXEC), "/dev/null");
        ctx_.opts.stream_media_size = 1000;
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir_ + "'";
        if (std::system(cmd.c_str()) != 0) {}
    }
    int input(std::size_t bytes) {
        const std::string path = dir_ + "/input";
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // it, so the file is complete when it is opened below. The caller closes the descriptor
        // returned.
        std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
        return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    }
    test_context ctx_;
    output_sink sink_;
    std::string dir_;
};

TEST_F(StreamInput, InputThatFitsIsTaken) {
    const int fd = input(2 * 2048);
    const result<uint32_t> r = copy_stream_input(ctx_, sink_, fd, 2 * 2048);
    ::close(fd);
    ASSERT_TRUE(r.ok()) << r.error().text;
    // Input of exactly the limit is accepted. The result counts bytes, 4096, while write_extent
    // counts sectors, 2.
    EXPECT_EQ(*r, 2u * 2048);
    EXPECT_EQ(ctx_.write_extent, 2u);
}

TEST_F(StreamInput, LongerInputIsRefused) {
    // One byte beyond the limit is enough for a refusal, so the copy has to look for more input
    // once the limit is reached.
    const int fd = input(2 * 2048 + 1);
    const result<uint32_t> r = copy_stream_input(ctx_, sink_, fd, 2 * 2048);
    ::close(fd);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().status, 1);
    EXPECT_EQ(r.error().text, program_name() +
                                  ": standard input is longer than the 4096 bytes the stream file can hold "
                                  "(-stream-media-size 1000).\n");
}

TEST_F(StreamInput, ReadErrorCarriesTheSystemError) {
    // A directory cannot be read: EISDIR is the status and the prefix's text.
    const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Opening a directory for reading succeeds; the error appears only at the first read, inside
    // the copy.
    ASSERT_GE(fd, 0);
    const result<uint32_t> r = copy_stream_input(ctx_, sink_, fd, 2 * 2048);
    ::close(fd);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().status, EISDIR);
    EXPECT_EQ(r.error().text, program_name() + ": " + std::strerror(EISDIR) + ". Read error on standard input.\n");
    EXPECT_EQ(ctx_.write_extent, 0u);
}

}  // namespace
}  // namespace talvane
