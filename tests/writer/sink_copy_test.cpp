// The output sink's forms and failures, and the file copier: padding, files
// that shrink or grow, read and open errors, progress lines.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "core/messages.h"
#include "core/run_context.h"
#include "sink_capture.h"
#include "writer/file_copy.h"
#include "core/output_sink.h"
#include "../lib/test_context.h"

using namespace talvane;
using talvane::test::captured_sink;

namespace {

// Sends known bytes through the output sink and the file copier and compares what arrives.
// temp_dir supplies real files and removes them at the end of a test, pattern() makes content in
// which a shifted block shows, and read_all or captured_sink fetches the result. Failures are
// checked in child processes, because the code under test ends the program on a fatal error.
class temp_dir {
public:
    temp_dir() {
        char tmpl[] = "/tmp/talvane-writer-XXXXXX";
        // mkdtemp fills in the local array and returns a pointer to it, so the name has to be
        // copied into path_ before the constructor ends.
        path_ = mkdtemp(tmpl);
    }
    // A child process that ends through exit does not unwind its stack, so it leaves the directory
    // in place for the parent.
    ~temp_dir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    std::string file(const std::string& name, const std::string& data) const {
        std::string p = path_ + "/" + name;
        // The temporary stream is closed at the end of this statement, so the data is on file
        // before the path is returned. An existing file of that name is replaced.
        std::ofstream(p, std::ios::binary) << data;
        return p;
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    // The i / 251 term shifts the letters every 251 bytes, so neighbouring sectors differ: byte 0
    // is 'a', byte 2048 is 's'. No byte is zero, which sets data apart from padding.
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

// The failure a sink keeps: its status as the run's exit status, and its text.
void expect_failure(const result<>& r, int status, const std::string& text) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().status & 0xff, status);
    EXPECT_EQ(r.error().text, text);
}

std::vector<uint8_t> read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(Sink, XaFormSubheaders) {
    test_context ctx;
    captured_sink out;
    out.sink.set_form(output_sink::form::xa1);
    std::vector<uint8_t> data(4096, 0x5a);
    write_image_sectors(ctx, out.sink, data.data(), 2, true);
    write_image_sectors(ctx, out.sink, data.data(), 1, false);
    std::vector<uint8_t> b = out.bytes();
    ASSERT_EQ(b.size(), 3 * 2056u);
    const uint8_t first[8] = {0, 0, 0x08, 0, 0, 0, 0x08, 0};
    const uint8_t last[8] = {0, 0, 0x89, 0, 0, 0, 0x89, 0};
    EXPECT_EQ(0, memcmp(&b[0], first, 8));
    EXPECT_EQ(b[8], 0x5a);
    EXPECT_EQ(b[2055], 0x5a);
    EXPECT_EQ(0, memcmp(&b[2056], last, 8));
    EXPECT_EQ(0, memcmp(&b[4112], first, 8));
    EXPECT_EQ(ctx.write_extent, 3u);
}

TEST(Sink, XaFormRejectsPartialSectors) {
    captured_sink out;
    out.sink.set_form(output_sink::form::xa1);
    uint8_t block[512] = {};
    out.sink.write(block, 512, 1, false);
    const std::string text = message_prefix(-1) + "Trying to write 512 bytes (not a multiple of 2048).\n";
    expect_failure(out.sink.status(), 255, text);
    // Nothing more is written after it.
    std::vector<uint8_t> sector(2048, 1);
    out.sink.write(sector.data(), 2048, 1, false);
    out.sink.abandon();
    EXPECT_TRUE(out.bytes().empty());
    expect_failure(out.sink.close(), 255, text);
}

TEST(Sink, WriteFailureIsKeptAndEndsTheRun) {
    struct stat full {};
    if (::stat("/dev/full", &full) != 0 || !S_ISCHR(full.st_mode)) GTEST_SKIP() << "/dev/full is not the full device";
    test_context ctx;
    output_sink sink;
    sink.attach(::open("/dev/full", O_WRONLY), "/dev/full");
    // 16 calls of 32 sectors fill the buffer; the 17th drains it.
    write_zero_sectors(ctx, sink, 1000);
    expect_failure(sink.status(), 1, "cannot fwrite 2048*32\n");
    // The first failure stays; write_extent still grows for the step's own
    // checks, and nothing is handed to an in-kernel copy.
    EXPECT_EQ(ctx.write_extent, 1000u);
    sink.write("x", 1, 1, false);
    sink.fail(plain_failure(1, "later\n"));
    EXPECT_EQ(sink.direct_fd(), -1);
    expect_failure(sink.close(), 1, "cannot fwrite 2048*32\n");
}

// A regular file is written beside the run: the bytes of many buffers arrive
// in order, around pieces that go straight to the descriptor, and a failed
// write still ends the run with the message of the write call that filled
// the buffer.
TEST(Sink, RegularFileWrittenBesideTheRun) {
    temp_dir dir;
    const std::string path = dir.path() + "/image";
    std::string expected;
    {
        output_sink sink;
        ASSERT_TRUE(sink.open_file(path));
        const std::string piece = pattern(3 * 2048 + 17);
        const std::string large = pattern(3 << 20);
        for (int i = 0; i < 1200; ++i) {
            const std::string& p = i % 400 == 399 ? large : piece;
            sink.write(p.data(), p.size(), 1, false);
            expected += p;
        }
        EXPECT_EQ(sink.total_bytes(), expected.size());
        ASSERT_TRUE(sink.close().ok());
    }
    const std::vector<uint8_t> got = read_all(path);
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), expected.begin()));

    const std::string readonly = dir.file("readonly", "");
    {
        test_context ctx;
        output_sink sink;
        sink.attach(::open(readonly.c_str(), O_RDONLY), readonly);
        write_zero_sectors(ctx, sink, 3000);
        expect_failure(sink.close(), 1, "cannot fwrite 2048*32\n");
    }
}

TEST(Copy, PadsToWholeSectors) {
    temp_dir dir;
    for (std::size_t size : {1u, 2047u, 2048u, 2049u, 32768u, 40000u}) {
        SCOPED_TRACE(size);
        std::string data = pattern(size);
        std::string path = dir.file("f", data);
        test_context ctx;
        ctx.opts.verbose = 0;
        captured_sink out;
        copy_file_data(ctx, path, size, out.sink, 0);
        std::vector<uint8_t> b = out.bytes();
        std::size_t sectors = (size + 2047) / 2048;
        ASSERT_EQ(b.size(), sectors * 2048);
        EXPECT_EQ(0, memcmp(b.data(), data.data(), size));
        for (std::size_t i = size; i < b.size(); ++i) ASSERT_EQ(b[i], 0);
        EXPECT_EQ(ctx.write_extent, sectors);
    }
}

TEST(Copy, StartOffsetAndGrownFiles) {
    // A file that grew is copied up to its recorded size; bytes read beyond
    // it inside the last sector stay as read.  Both the buffered path and
    // the in-kernel path (large file, regular output) give the same bytes.
    temp_dir dir;
    for (std::size_t recorded : {2500u, (1u << 20) + 100}) {
        SCOPED_TRACE(recorded);
        std::string data = pattern(recorded + 900);
        std::string path = dir.file("grown", data);
        test_context ctx;
        ctx.opts.verbose = 0;
        std::string image = dir.path() + "/out";
        output_sink sink;
        sink.attach(::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), image);
        copy_file_data(ctx, path, recorded - 10, sink, 10);
        ASSERT_TRUE(sink.close().ok());
        std::vector<uint8_t> b = read_all(image);
        std::size_t sectors = (recorded - 10 + 2047) / 2048;
        ASSERT_EQ(b.size(), sectors * 2048);
        std::string expect = data.substr(10, b.size());
        expect.resize(b.size(), '\0');
        EXPECT_GT(expect.size() - (recorded - 10), 0u);
        EXPECT_EQ(0, memcmp(b.data(), expect.data(), b.size()));
    }
}

TEST(Copy, ShrunkFileStops) {
    temp_dir dir;
    std::string path = dir.file("small", pattern(3000));
    for (uint64_t claimed : {uint64_t(5000), uint64_t(3u << 20)}) {
        SCOPED_TRACE(claimed);
        test_context ctx;
        std::string image = dir.path() + "/out";
        output_sink sink;
        sink.attach(::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), image);
        copy_file_data(ctx, path, claimed, sink, 0);
        expect_failure(sink.status(), 255,
                       message_prefix(-1) + "File '" + path +
                           "' did shrink.\nFiles must not be changed while talvane runs!\n");
        // close() reports it: the image is not finished.
        expect_failure(sink.close(), 255,
                       message_prefix(-1) + "File '" + path +
                           "' did shrink.\nFiles must not be changed while talvane runs!\n");
    }
}

TEST(Copy, OpenAndReadErrorsStop) {
    temp_dir dir;
    {
        test_context ctx;
        captured_sink out;
        copy_file_data(ctx, dir.path() + "/missing", 10, out.sink, 0);
        expect_failure(out.sink.status(), 1, "cannot open '" + dir.path() + "/missing': No such file or directory\n");
        EXPECT_TRUE(out.bytes().empty());
    }
    {
        test_context ctx;
        captured_sink out;
        copy_file_data(ctx, dir.path(), 10, out.sink, 0);
        expect_failure(out.sink.status(), 1, "Cannot read from '" + dir.path() + "'\n");
        EXPECT_TRUE(out.bytes().empty());
    }
}

TEST(Copy, NothingIsReadAfterAFailure) {
    // Once the sink keeps a failure, a later copy neither reads its file
    // nor prints its progress: the failure stays the one the run reports.
    temp_dir dir;
    std::string path = dir.file("big", pattern(11000 * 2048));
    test_context ctx;
    ctx.opts.verbose = 1;
    ctx.next_free_sector = 20000;
    captured_sink out;
    copy_file_data(ctx, dir.path() + "/missing", 10, out.sink, 0);
    testing::internal::CaptureStderr();
    copy_file_data(ctx, path, 11000 * 2048, out.sink, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(ctx.write_extent, 0u);
    out.sink.abandon();
    EXPECT_TRUE(out.bytes().empty());
    expect_failure(out.sink.status(), 1, "cannot open '" + dir.path() + "/missing': No such file or directory\n");
}

TEST(Copy, ProgressLines) {
    temp_dir dir;
    std::string path = dir.file("big", pattern(11000 * 2048));
    test_context ctx;
    ctx.opts.verbose = 1;
    ctx.next_free_sector = 20000;
    ctx.write_extent = 100;
    ctx.clock.refresh();
    captured_sink out;
    testing::internal::CaptureStderr();
    copy_file_data(ctx, path, 11000 * 2048, out.sink, 0);
    std::string err = testing::internal::GetCapturedStderr();
    // Sectors 100 to 11100 cross 5000 and 10000.
    EXPECT_TRUE(testing::internal::RE::PartialMatch(
        err, testing::internal::RE("^ 25\\.[0-9][0-9]% done, estimate finish [A-Z][a-z][a-z] [A-Z][a-z][a-z] [ 0-9][0-9] "
                                   "[0-9:]{8} [0-9]{4}\n 50\\.[0-9][0-9]% done, estimate finish .*\n$")))
        << err;

    ctx.opts.gui = 1;
    ctx.write_extent = 0;
    testing::internal::CaptureStderr();
    copy_file_data(ctx, path, 2048 * 1600, out.sink, 0);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 3) << err;   // 500, 1000, 1500

    ctx.opts.verbose = 0;
    testing::internal::CaptureStderr();
    copy_file_data(ctx, path, 11000 * 2048, out.sink, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}
