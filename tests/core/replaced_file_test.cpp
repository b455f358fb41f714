// Output files that replace the old ones only when complete: commit, discard,
// links, non-regular targets, and the removal of the temporary file when a
// run ends early (exit path and SIGINT, SIGTERM, SIGHUP).
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "core/messages.h"
#include "core/output_sink.h"
#include "core/replaced_file.h"

using namespace talvane;

namespace {

// A directory of its own for each test, so that names() can show a temporary file left behind as
// well as the expected ones.
class temp_dir {
public:
    temp_dir() {
        // mkdtemp writes the chosen name over the X letters, so this has to be a writable array
        // and not a string literal.
        char tmpl[] = "/tmp/talvane-replace-XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    // A forked child holds a copy of this object with the same path. It must leave by a signal or
    // _Exit, since running this destructor there would delete the directory the parent still has
    // to look at.
    ~temp_dir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    std::string at(const std::string& rel) const { return path_ + "/" + rel; }
    void write(const std::string& rel, const std::string& data) const { std::ofstream(at(rel), std::ios::binary) << data; }
    // A missing file reads as an empty string, so tests that care whether a file exists use
    // names().
    std::string read(const std::string& rel) const {
        std::ifstream in(at(rel), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // Hidden files are listed too, and the set makes the comparison independent of the order
    // readdir gives.
    std::set<std::string> names() const {
        std::set<std::string> out;
        DIR* d = opendir(path_.c_str());
        while (dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.insert(e->d_name);
        closedir(d);
        return out;
    }

private:
    std::string path_;
};

// A short write counts as a failure too. The assertion returns from this helper only, so the
// caller carries on after it.
void put(int fd, const std::string& data) { ASSERT_EQ(::write(fd, data.data(), data.size()), ssize_t(data.size())); }

// Makes x.iso with "old image" and writes `data` to a replacement of it.
void write_replacement(const temp_dir& t, replaced_file& f, const std::string& data) {
    t.write("x.iso", "old image");
    // The replacement is still pending when this helper returns; the caller decides whether it is
    // committed or dropped.
    int fd = f.open(t.at("x.iso"));
    ASSERT_GE(fd, 0);
    put(fd, data);
    ::close(fd);
}

}  // namespace

TEST(ReplacedFile, OldFileStaysUntilCommit) {
    temp_dir t;
    t.write("x.iso", "old image");
    ::chmod(t.at("x.iso").c_str(), 0640);
    replaced_file f;
    // The descriptor belongs to the caller, who closes it before commit(). What is written through
    // it goes to the temporary file, not to x.iso.
    int fd = f.open(t.at("x.iso"));
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(f.pending());
    put(fd, "new image");
    ::close(fd);
    EXPECT_EQ(t.read("x.iso"), "old image");
    // Two names show that the temporary file sits in the target's own directory and so on the same
    // file system, where a rename can swap it in as one step.
    EXPECT_EQ(t.names().size(), 2u);   // the old file and the temporary one
    ASSERT_TRUE(f.commit());
    EXPECT_EQ(t.read("x.iso"), "new image");
    EXPECT_EQ(t.names(), std::set<std::string>{"x.iso"});
    struct stat st {};
    ASSERT_EQ(::stat(t.at("x.iso").c_str(), &st), 0);
    // The mask drops the file type bits. 0640 is neither the 0600 that mkstemp gives nor the
    // common 0644, so it can only have come from the old file.
    EXPECT_EQ(st.st_mode & 07777, 0640u);   // the old file's permissions
    EXPECT_EQ(pending_replaced_files(), 0);
}

TEST(ReplacedFile, TargetTurnedDirectoryIsLeftAlone) {
    temp_dir t;
    replaced_file f;
    write_replacement(t, f, "new image");
    // Meanwhile the name became a directory with something in it.
    ASSERT_EQ(::unlink(t.at("x.iso").c_str()), 0);
    ASSERT_EQ(::mkdir(t.at("x.iso").c_str(), 0755), 0);
    t.write("x.iso/kept", "data");
    // A rename cannot put a regular file over a directory, so commit() reports failure. It still
    // has to remove its temporary file and its pending entry, as the checks below show.
    EXPECT_FALSE(f.commit());
    EXPECT_EQ(t.read("x.iso/kept"), "data");
    EXPECT_EQ(t.names(), std::set<std::string>{"x.iso"});
    EXPECT_EQ(pending_replaced_files(), 0);
}

TEST(ReplacedFile, DiscardLeavesTheOldFile) {
    temp_dir t;
    {
        replaced_file f;
        write_replacement(t, f, "partial");
    }   // destroyed without commit
    EXPECT_EQ(t.read("x.iso"), "old image");
    EXPECT_EQ(t.names(), std::set<std::string>{"x.iso"});

    // A new name appears only at commit.
    replaced_file g;
    int fd = g.open(t.at("new.iso"));
    ASSERT_GE(fd, 0);
    ::close(fd);
    // Until commit() the target name must not exist at all, or a reader could take an unfinished
    // image for a complete one.
    EXPECT_EQ(t.names().count("new.iso"), 0u);
    g.discard();
    EXPECT_EQ(t.names(), std::set<std::string>{"x.iso"});
}

TEST(ReplacedFile, LinkKeepsPointingAtTheReplacedFile) {
    temp_dir t;
    ::mkdir(t.at("real").c_str(), 0755);
    t.write("real/x.iso", "old image");
    // The link text is relative and is resolved from the link's own directory, not from the
    // directory the test runs in.
    ASSERT_EQ(::symlink("real/x.iso", t.at("link.iso").c_str()), 0);
    replaced_file f;
    int fd = f.open(t.at("link.iso"));
    ASSERT_GE(fd, 0);
    put(fd, "new image");
    ::close(fd);
    ASSERT_TRUE(f.commit());
    struct stat st {};
    // lstat looks at the link itself. A rename onto the link's own name would have left a regular
    // file here and the old image untouched in real/.
    ASSERT_EQ(::lstat(t.at("link.iso").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(t.read("real/x.iso"), "new image");
}

TEST(ReplacedFile, NonRegularTargetsAreWrittenDirectly) {
    replaced_file f;
    int fd = f.open("/dev/null");
    ASSERT_GE(fd, 0);
    // Renaming a file over a device node would destroy the node, so nothing is pending here and
    // commit() succeeds with nothing to do.
    EXPECT_FALSE(f.pending());
    ::close(fd);
    EXPECT_TRUE(f.commit());
    struct stat st {};
    ASSERT_EQ(::stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST(ReplacedFile, SignalsRemoveTheTemporaryFile) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        temp_dir t;
        t.write("x.iso", "old image");
        // Each signal needs a process of its own, because it has to end that process. The parent
        // then looks at the directory they share.
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            replaced_file f;
            int fd = f.open(t.at("x.iso"));
            // Status 3 stands for a setup that failed and 4 for a signal that did not end the
            // child. Either one fails the WIFSIGNALED check, which prints the raw status.
            if (fd < 0 || ::write(fd, "partial", 7) != 7) std::_Exit(3);
            ::raise(sig);
            std::_Exit(4);   // not reached: the signal ends the process
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // The child must die from the signal itself and not exit from a handler, so that whoever
        // started the program sees the true cause.
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), sig);
        EXPECT_EQ(t.read("x.iso"), "old image");
        EXPECT_EQ(t.names(), std::set<std::string>{"x.iso"});
    }
}

TEST(ReplacedFile, EveryTerminatingSignalRemovesTheTemporaryFile) {
    // Signals a sanitizer leaves alone (it keeps the fault signals).
    for (int sig : {SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, SIGXFSZ, SIGVTALRM, SIGPROF, SIGRTMIN, SIGRTMAX}) {
        SCOPED_TRACE(sig);
        temp_dir t;
        t.write("x.iso", "old image");
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // SIGQUIT and SIGXFSZ dump core by default; the zero limit keeps core files from being
            // written.
            const struct rlimit no_core {0, 0};
            ::setrlimit(RLIMIT_CORE, &no_core);
            replaced_file f;
            int fd = f.open(t.at("x.iso"));
            if (fd < 0 || ::write(fd, "partial", 7) != 7) std::_Exit(3);
            ::raise(sig);
            std::_Exit(4);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), sig);
        EXPECT_EQ(t.read("x.iso"), "old image");
        EXPECT_EQ(t.names(), std::set<std::string>{"x.iso"});
    }
}

namespace {
// A signal handler may write a variable of this type; for an ordinary int the language gives no
// such promise.
volatile sig_atomic_t own_handler_ran = 0;
}

TEST(ReplacedFileDeathTest, IgnoredAndHandledSignalsKeepTheirDisposition) {
    // A fresh process (no handler installed yet by an earlier test).
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In the threadsafe style the child runs the test again from its start, so it makes a second
    // directory of its own, which it must remove by itself.
    temp_dir t;
    t.write("x.iso", "old image");
    // Status 5 needs both raises to return and the test's own handler to have run. Status 6 means
    // the handler was replaced, 3 that the open failed, and death by either signal fails as well.
    EXPECT_EXIT(
        {
            ::signal(SIGUSR2, SIG_IGN);
            ::signal(SIGUSR1, [](int) { own_handler_ran = 1; });
            replaced_file f;
            if (f.open(t.at("x.iso")) < 0) std::_Exit(3);
            ::raise(SIGUSR2);   // still ignored
            ::raise(SIGUSR1);   // still the process's own handler
            f.discard();
            std::system(("rm -rf '" + t.at("") + "'").c_str());   // _Exit runs no destructor
            std::_Exit(own_handler_ran ? 5 : 6);
        },
        testing::ExitedWithCode(5), "");
}

// A part number has at least two digits: a leading zero fills up one digit, so 7 is "07", and from
// 100 on there is none.
TEST(OutputSink, SplitPartNumbers) {
    EXPECT_EQ(split_part_number("00"), 0);
    EXPECT_EQ(split_part_number("07"), 7);
    EXPECT_EQ(split_part_number("99"), 99);
    EXPECT_EQ(split_part_number("100"), 100);
    // "7" lacks its zero, while "007" and "099" have one too many. "1234567890" would fit an int
    // but is still refused.
    for (const char* not_a_part : {"", "7", "007", "099", "1a", "01.bak", "-1", "0x1", "1234567890"})
        EXPECT_EQ(split_part_number(not_a_part), -1) << not_a_part;
}

TEST(ReplacedFile, FailedRunRemovesTheSinkOutput) {
    temp_dir t;
    t.write("x.iso", "old image");
    {
        output_sink sink;
        ASSERT_TRUE(sink.open_file(t.at("x.iso")));
        // Two sectors of 2048 bytes, flushed below, so that there is real partial output to throw
        // away.
        std::vector<uint8_t> data(4096, 1);
        sink.write(data.data(), 2048, 2, false);
        sink.flush();
        // A failure of the run kept in the sink: close() reports it and
        // puts nothing in place; the run's exit abandons the sink.
        sink.fail(plain_failure(1, "stopped\n"));
        const result<> closed = sink.close();
        ASSERT_FALSE(closed.ok());
        EXPECT_EQ(closed.error().status, 1);
        EXPECT_EQ(closed.error().text, "stopped\n");
        EXPECT_EQ(t.read("x.iso"), "old image");
        // The pending file has to be gone right after this call, while the sink is still alive,
        // and not only once its destructor has run.
        sink.abandon();
        EXPECT_EQ(pending_replaced_files(), 0);
    }
    EXPECT_EQ(t.read("x.iso"), "old image");
    EXPECT_EQ(t.names(), std::set<std::string>{"x.iso"});

    // A complete one replaces the old file in close().
    output_sink sink;
    ASSERT_TRUE(sink.open_file(t.at("x.iso")));
    std::vector<uint8_t> data(2048, 'n');
    sink.write(data.data(), 2048, 1, false);
    // The sector is already handed to the sink, but only close() may make it visible under the
    // target name.
    EXPECT_EQ(t.read("x.iso"), "old image");
    ASSERT_TRUE(sink.close().ok());
    EXPECT_EQ(t.read("x.iso"), std::string(2048, 'n'));
    EXPECT_EQ(t.names(), std::set<std::string>{"x.iso"});
}
