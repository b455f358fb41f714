// File data comes from the object that was scanned: the scanned entry is
// swapped for something else at a fixed point between the scan and the copy
// (a FIFO, a symbolic link, another file, a directory turned into a link to
// one outside the tree), and the copy must stop without hanging or reading
// the stranger.  Also: progress lines of in-kernel copies.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>

#include "core/messages.h"
#include "core/output_sink.h"
#include "core/run_context.h"
#include "sink_capture.h"
#include "tree/scan.h"
#include "tree/tree_ops.h"
#include "writer/file_copy.h"
#include "../lib/test_context.h"

using namespace talvane;
using talvane::test::captured_sink;

namespace {

class temp_tree {
public:
    temp_tree() {
        char tmpl[] = "/tmp/talvane-swap-XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~temp_tree() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    std::string at(const std::string& rel) const { return path_ + "/" + rel; }
    void file(const std::string& rel, const std::string& data) const { std::ofstream(at(rel), std::ios::binary) << data; }
    void dir(const std::string& rel) const { ::mkdir(at(rel).c_str(), 0755); }

private:
    std::string path_;
};

// Scans `root` into a fresh context the way the run driver does and returns
// the entry of `rel` ("dir/name" or "name").
file_node* scanned_entry(test_context& ctx, const std::string& root, const std::string& rel) {
    ctx.opts.verbose = 0;
    ctx.tree.root_entry = ctx.tree.new_file();
    result<dir_node*> made = ensure_child_directory(ctx, nullptr, "", ctx.tree.root_entry, true, nullptr);
    if (!made) {
        ADD_FAILURE() << made.error().text;
        return nullptr;
    }
    dir_node* image_root = *made;
    const result<int> scanned = scan_directory(ctx, image_root, root, ctx.tree.root_entry);
    EXPECT_TRUE(scanned.ok());
    return search_tree_file(ctx, image_root, rel);
}

// The text of a failure: status 255 is the one of a message with the
// program's prefix; "%s" in `format` is the path.
std::string expected_text(int status, const std::string& format, const std::string& path) {
    std::string text = format;
    text.replace(text.find("%s"), 2, path);
    return (status == 255 ? message_prefix(-1) : std::string()) + text;
}

void expect_failure(const result<>& r, int status, const std::string& text) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().status & 0xff, status);
    EXPECT_EQ(r.error().text, text);
}

// Copies the entry's data as the files step does (path from the entry).
void copy_entry(run_context& ctx, output_sink& sink, const file_node& e) {
    ::alarm(20);   // a hang is a failure, not a stuck test run
    copy_file_data(ctx, e.whole_name(), e.size, sink, 0, &e);
    ::alarm(0);
}

}  // namespace

TEST(CopyIdentity, UnchangedFileIsCopied) {
    temp_tree t;
    t.file("a", "hello");
    test_context ctx;
    file_node* e = scanned_entry(ctx, t.at(""), "a");
    ASSERT_NE(e, nullptr);
    captured_sink out;
    copy_entry(ctx, out.sink, *e);
    std::vector<uint8_t> bytes = out.bytes();
    ASSERT_EQ(bytes.size(), 2048u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 5), "hello");
}

TEST(CopyIdentity, SwappedObjectsStopTheCopy) {
    struct swap_case {
        const char* what;
        void (*swap)(const temp_tree&);
        const char* entry;
        int status;
        const char* message;   // "%s": the entry's path
    };
    const swap_case cases[] = {
        {"file replaced by a FIFO",
         [](const temp_tree& t) {
             ::unlink(t.at("a").c_str());
             ::mkfifo(t.at("a").c_str(), 0644);
         },
         "a", 1, "Cannot read from '%s'\n"},
        {"file replaced by a link to another file",
         [](const temp_tree& t) {
             t.file("other", "stranger");
             ::unlink(t.at("a").c_str());
             ::symlink(t.at("other").c_str(), t.at("a").c_str());
         },
         "a", 1, "cannot open '%s': Too many levels of symbolic links\n"},
        {"file replaced by another regular file",
         [](const temp_tree& t) {
             t.file("new", "stranger");
             ::rename(t.at("new").c_str(), t.at("a").c_str());
         },
         "a", 255, "File '%s' did shrink.\nFiles must not be changed while talvane runs!\n"},
        {"directory replaced by a link to a directory outside the tree",
         [](const temp_tree& t) {
             // The outside directory holds a file of the same name, readable
             // only by its owner: none of it may reach the image.
             t.dir("outside");
             t.file("outside/f", "secret!");
             ::chmod(t.at("outside").c_str(), 0700);
             std::system(("rm -rf '" + t.at("d") + "'").c_str());
             ::symlink(t.at("outside").c_str(), t.at("d").c_str());
         },
         "d/f", 255, "File '%s' did shrink.\nFiles must not be changed while talvane runs!\n"},
    };
    for (const swap_case& c : cases) {
        SCOPED_TRACE(c.what);
        temp_tree t;
        t.file("a", "hello");
        t.dir("d");
        t.file("d/f", "inside!");
        t.dir("tree");
        test_context ctx;
        // The tree is the scanned root; "a" and "d" are in it.
        file_node* e = scanned_entry(ctx, t.at(""), c.entry);
        ASSERT_NE(e, nullptr);
        const std::string path = e->whole_name();
        c.swap(t);
        captured_sink out;
        copy_entry(ctx, out.sink, *e);
        expect_failure(out.sink.status(), c.status, expected_text(c.status, c.message, path));
        // None of the stranger reached the image, not even what the run's
        // exit writes of the buffer.
        out.sink.abandon();
        EXPECT_TRUE(out.bytes().empty());
    }
}

TEST(CopyIdentity, FollowedLinksStillCheckTheObject) {
    // With -f the path may be a link; the object behind it must still be the
    // one that was scanned.
    temp_tree t;
    t.file("real", "hello");
    ::symlink(t.at("real").c_str(), t.at("a").c_str());
    test_context ctx;
    ctx.opts.follow_links = 1;
    file_node* e = scanned_entry(ctx, t.at(""), "a");
    ASSERT_NE(e, nullptr);
    captured_sink out;
    copy_entry(ctx, out.sink, *e);   // unchanged: copied
    EXPECT_TRUE(out.sink.status().ok());
    t.file("other", "stranger");
    ::unlink(t.at("a").c_str());
    ::symlink(t.at("other").c_str(), t.at("a").c_str());
    copy_entry(ctx, out.sink, *e);
    expect_failure(out.sink.status(), 255,
                   expected_text(255, "File '%s' did shrink.\nFiles must not be changed while talvane runs!\n",
                                 e->whole_name()));
    // Only the first copy is in the output (the run's exit writes what is
    // buffered to a direct target).
    out.sink.abandon();
    std::vector<uint8_t> bytes = out.bytes();
    ASSERT_EQ(bytes.size(), 2048u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 5), "hello");
}

TEST(CopyIdentity, InKernelCopiesReportEveryCrossing) {
    // A sink on a regular file lets large files be copied inside the kernel;
    // the progress lines must still come at every multiple of the interval.
    temp_tree t;
    std::string data(11000 * 2048, 'x');
    t.file("big", data);
    for (int gui = 0; gui <= 1; ++gui) {
        test_context ctx;
        ctx.opts.verbose = 1;
        ctx.opts.gui = gui;
        ctx.next_free_sector = 20000;
        ctx.write_extent = 100;
        ctx.clock.now = std::time(nullptr);
        output_sink sink;
        const std::string out = t.at(gui ? "out-gui" : "out");
        sink.attach(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), out);
        ASSERT_TRUE(sink.direct_copy_possible());
        testing::internal::CaptureStderr();
        copy_file_data(ctx, t.at("big"), data.size(), sink, 0);
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(sink.close().ok());
        // Sectors 100 to 11100: multiples of 5000 (2) or of 500 (22).
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), gui ? 22 : 2) << err;
        struct stat st {};
        ASSERT_EQ(::stat(out.c_str(), &st), 0);
        EXPECT_EQ(static_cast<std::size_t>(st.st_size), data.size());
    }
}
