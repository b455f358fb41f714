// The driver's refusals: the text as the message calls print it, the
// status, and the exit callbacks run last registered first.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>

#include "core/messages.h"
#include "driver/fatal.h"

namespace talvane {
namespace {

// Both callbacks print the status and their argument, so the order of the calls and the values
// passed can be read from stderr.
void first_callback(int status, void* argument) {
    std::fprintf(stderr, "first(%d,%s)\n", status, static_cast<const char*>(argument));
}
void second_callback(int status, void* argument) {
    std::fprintf(stderr, "second(%d,%s)\n", status, static_cast<const char*>(argument));
}

TEST(FatalDeathTest, StatusPrefixAndCallbacks) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    static char one[] = "one";
    static char two[] = "two";
    // An exit status keeps only the low eight bits, so -1 becomes 255, while the callbacks still
    // receive -1. The second one prints first because the last registered runs first.
    EXPECT_EXIT(
        {
            set_program_name("talvane");
            register_exit_callback(first_callback, one);
            register_exit_callback(second_callback, two);
            fatal_error(-1, "conflict\n");
        },
        testing::ExitedWithCode(255), "talvane: conflict\nsecond\\(-1,two\\)\nfirst\\(-1,one\\)\n");
    // The error number becomes the exit status as well as the words in the text. The callbacks
    // above were registered in the other child only.
    EXPECT_EXIT(
        {
            set_program_name("talvane");
            errno = ENOSPC;
            fatal_system_error("write failed\n");
        },
        testing::ExitedWithCode(ENOSPC), "talvane: No space left on device. write failed\n");
    // The anchors rule out a program name before the text.
    EXPECT_EXIT(fatal_plain(1, "plain %d\n", 7), testing::ExitedWithCode(1), "^plain 7\n$");
}

TEST(FatalDeathTest, ReasonLines) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    set_program_name("talvane");
    // The status 1 is independent of ENOENT, which only picks the words of the reason line.
    EXPECT_EXIT(fatal_because(1, "/no/dir", ENOENT, "Invalid node - '%s'.\n", "/no/dir"), testing::ExitedWithCode(1),
                "^Invalid node - '/no/dir'.\ntalvane: /no/dir: No such file or directory\n$");
    EXPECT_EXIT(fatal_with_hint(255, "look here", "Gone.\n"), testing::ExitedWithCode(255), "^Gone.\ntalvane: look here\n$");
    // Undoes the name set above for the tests that follow in this process.
    set_program_name("");
}

}  // namespace
}  // namespace talvane
