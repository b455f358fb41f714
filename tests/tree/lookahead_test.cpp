// Look-ahead lookups: every answer is the one a lookup of that name at that
// point gives, in name order, whatever the number of workers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tree/lookahead.h"

namespace talvane {
namespace {

namespace fs = std::filesystem;

struct temp_tree {
    fs::path root;
    temp_tree() {
        char pattern[] = "/tmp/talvane-lookahead-XXXXXX";
        root = ::mkdtemp(pattern);
    }
    ~temp_tree() { fs::remove_all(root); }
};

// A directory of `count` files "fN" of N % 97 bytes, a subdirectory and a
// symbolic link; names lists them, with names that do not exist between.
std::vector<std::string> fill(const fs::path& dir, int count) {
    fs::create_directories(dir);
    std::vector<std::string> names{".", ".."};
    for (int i = 0; i < count; ++i) {
        std::string name = std::to_string(i);
        name.insert(0, 1, 'f');
        const int fd = ::open((dir / name).c_str(), O_CREAT | O_WRONLY, 0644);
        const std::string bytes(static_cast<std::size_t>(i % 97), 'x');
        EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::close(fd);
        names.push_back(name);
        if (i % 1000 == 7) names.push_back(std::string("missing").append(std::to_string(i)));
    }
    fs::create_directory(dir / "sub");
    fs::create_symlink("nowhere", dir / "link");
    names.push_back("sub");
    names.push_back("link");
    return names;
}

void expect_same_as_now(int fd, const std::vector<std::string>& names, directory_lookups& lookups,
                        std::size_t from = 0, std::size_t to = SIZE_MAX) {
    for (std::size_t i = from; i < names.size() && i < to; ++i) {
        const link_lookup& got = lookups.take(i);
        struct stat st {};
        const int status = ::fstatat(fd, names[i].c_str(), &st, AT_SYMLINK_NOFOLLOW);
        ASSERT_EQ(got.status, status == 0 ? 0 : -1) << names[i];
        if (status != 0) {
            EXPECT_EQ(got.error, ENOENT) << names[i];
            continue;
        }
        EXPECT_EQ(got.st.st_ino, st.st_ino) << names[i];
        EXPECT_EQ(got.st.st_mode, st.st_mode) << names[i];
        EXPECT_EQ(got.st.st_size, st.st_size) << names[i];
    }
}

TEST(Lookahead, AnswersMatchDirectLookupsForEveryWorkerCount) {
    temp_tree t;
    // More names than the window, so that its slots are used again.
    const std::vector<std::string> names = fill(t.root / "d", 10000);
    const int fd = ::open((t.root / "d").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    for (unsigned workers : {0u, 1u, 3u}) {
        SCOPED_TRACE(workers);
        lookup_pool pool(workers);
        directory_lookups lookups(workers ? &pool : nullptr, fd, names);
        expect_same_as_now(fd, names, lookups);
    }
    ::close(fd);
}

// The scan looks up names itself while a worker answers the one it waits
// for: each name is still looked up (and its step made) once, and the
// answers are those of a lookup then.
TEST(Lookahead, ScanThatLooksUpWhileItWaitsAnswersEveryNameOnce) {
    temp_tree t;
    const std::vector<std::string> names = fill(t.root / "d", 600);
    const int fd = ::open((t.root / "d").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    std::mutex counts_mutex;
    std::map<std::string, int> steps;
    // A slow step, so that the scan catches up with the worker.
    lookup_step also = [&](const std::string& name, link_lookup& answer) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        answer.made = name;
        answer.made_set = true;
        std::lock_guard<std::mutex> lock(counts_mutex);
        ++steps[name];
    };
    for (unsigned workers : {1u, 2u}) {
        SCOPED_TRACE(workers);
        steps.clear();
        lookup_pool pool(workers);
        {
            directory_lookups lookups(&pool, fd, names, also);
            for (std::size_t i = 0; i < names.size(); ++i) {
                const link_lookup& got = lookups.take(i);
                ASSERT_TRUE(got.made_set) << names[i];
                EXPECT_EQ(got.made, names[i]);
                struct stat st {};
                ASSERT_EQ(got.status, ::fstatat(fd, names[i].c_str(), &st, AT_SYMLINK_NOFOLLOW)) << names[i];
                if (got.status == 0) {
                    EXPECT_EQ(got.st.st_ino, st.st_ino) << names[i];
                }
            }
        }
        std::lock_guard<std::mutex> lock(counts_mutex);
        EXPECT_EQ(steps.size(), names.size());
        for (const auto& [name, count] : steps) EXPECT_EQ(count, 1) << name;
    }
    ::close(fd);
}

TEST(Lookahead, NestedDirectoriesShareThePoolAndSmallOnesNeedNone) {
    temp_tree t;
    const std::vector<std::string> outer = fill(t.root / "a", 3000);
    const std::vector<std::string> inner = fill(t.root / "a" / "sub" / "b", 5000);
    const std::vector<std::string> tiny{".", "..", "x"};
    const int outer_fd = ::open((t.root / "a").c_str(), O_RDONLY | O_DIRECTORY);
    const int inner_fd = ::open((t.root / "a" / "sub" / "b").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(outer_fd, 0);
    ASSERT_GE(inner_fd, 0);
    lookup_pool pool(2);
    {
        directory_lookups a(&pool, outer_fd, outer);
        expect_same_as_now(outer_fd, outer, a, 0, 100);
        {
            // The scan descends: a second directory while the first is open.
            directory_lookups b(&pool, inner_fd, inner);
            expect_same_as_now(inner_fd, inner, b);
            directory_lookups c(&pool, inner_fd, tiny);
            EXPECT_EQ(c.take(2).status, -1);
        }
        expect_same_as_now(outer_fd, outer, a, 100);
    }
    {
        // A scan that stops early leaves the workers clean.
        directory_lookups a(&pool, outer_fd, outer);
        EXPECT_EQ(a.take(0).status, 0);
    }
    ::close(outer_fd);
    ::close(inner_fd);
}

// Directories among the names still to take are read by the workers: the
// listing holds the directory's own handle, all its names and their lookups;
// a directory too large for a listing, or one no worker has started on, is
// left to the scan.
TEST(Lookahead, ListingsOfDirectoriesAheadHoldWhatTheScanWouldRead) {
    temp_tree t;
    const fs::path top = t.root / "top";
    std::vector<std::string> names{".", ".."};
    for (int i = 0; i < 12; ++i) {
        const std::string sub = "s" + std::to_string(i);
        fill(top / sub, i == 5 ? 1100 : 3 * i);
        names.push_back(sub);
        names.push_back("file" + std::to_string(i));
        std::FILE* f = std::fopen((top / names.back()).c_str(), "w");
        std::fclose(f);
    }
    fs::create_directory_symlink("s1", top / "to-s1");
    names.push_back("to-s1");
    const int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    // Three workers look the listed names up too; one leaves that to the
    // scan's own lookups.
    for (unsigned workers : {3u, 1u}) {
        SCOPED_TRACE(workers);
        lookup_pool pool(workers);
        {
            directory_lookups lookups(&pool, fd, names, nullptr, nullptr, true);
            // Taking a name asks for the directories among the next ones that
            // are looked up already; give the workers time for the lookups,
            // then for the listings.
            ::usleep(1000000);
            EXPECT_EQ(pool.take_listing(lookups.take(0)), nullptr);   // "." is never listed
            ::usleep(1000000);
            int listed = 0;
            for (std::size_t i = 1; i < names.size(); ++i) {
                SCOPED_TRACE(names[i]);
                const link_lookup& a = lookups.take(i);
                std::unique_ptr<directory_listing> l = pool.take_listing(a);
                if (!S_ISDIR(a.st.st_mode) || names[i] == ".." || names[i] == "s5") {
                    EXPECT_EQ(l, nullptr);
                    continue;
                }
                if (!l) continue;   // asked for after the pause: a worker may not have started
                ++listed;
                struct stat own {};
                ASSERT_EQ(::fstat(dirfd(l->handle), &own), 0);
                EXPECT_EQ(own.st_ino, a.st.st_ino);
                std::vector<std::string> expected;
                for (const auto& e : fs::directory_iterator(top / names[i])) expected.push_back(e.path().filename());
                expected.push_back(".");
                expected.push_back("..");
                std::vector<std::string> got = l->names;
                std::sort(got.begin(), got.end());
                std::sort(expected.begin(), expected.end());
                EXPECT_EQ(got, expected);
                ASSERT_EQ(l->answers.size(), workers >= 3 ? l->names.size() : 0u);
                directory_lookups inner(&pool, dirfd(l->handle), l->names, nullptr,
                                        l->answers.empty() ? nullptr : &l->answers, true);
                expect_same_as_now(dirfd(l->handle), l->names, inner);
            }
            EXPECT_GE(listed, 4);   // s0 to s3 were asked for before the pause
        }
        {
            // A directory that ends with listings asked for leaves no worker
            // reading relative to its handle.
            directory_lookups lookups(&pool, fd, names, nullptr, nullptr, true);
            lookups.take(0);
            lookups.take(1);
        }
    }
    ::close(fd);
}

}  // namespace
}  // namespace talvane
