// The reporting operations: prefixes, exit statuses, exit callbacks and the
// out-of-memory exit.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <limits>

#include "core/failure.h"
#include "core/messages.h"

namespace talvane {
namespace {

// Gives what error_message prints for one code and checks on the way that the code comes back
// unchanged. The text goes in through "%s", so a percent sign in it would not be read as a format.
std::string captured(int code, const char* text) {
    testing::internal::CaptureStderr();
    int returned = error_message(code, "%s", text);
    EXPECT_EQ(returned, code);
    return testing::internal::GetCapturedStderr();
}

// A negative code gives the program name and the text. A positive one puts the system's words for
// that error number between them, or "Error N" when the system has none.
TEST(Messages, PrefixRule) {
    set_program_name("/usr/local/bin/talvane");
    EXPECT_EQ(captured(-1, "msg\n"), "/usr/local/bin/talvane: msg\n");
    EXPECT_EQ(captured(-7, "msg\n"), "/usr/local/bin/talvane: msg\n");
    EXPECT_EQ(captured(ENOENT, "msg\n"), "/usr/local/bin/talvane: No such file or directory. msg\n");
    EXPECT_EQ(captured(987654, "msg\n"), "/usr/local/bin/talvane: Error 987654. msg\n");
    errno = EACCES;
    testing::internal::CaptureStderr();
    EXPECT_EQ(system_error_message("open %s\n", "f"), EACCES);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "/usr/local/bin/talvane: Permission denied. open f\n");
    EXPECT_EQ(errno, EACCES);  // reporting leaves the error number alone
    // Looking up the words for an unknown number may itself set errno on some systems, so this
    // case is checked apart from the known EACCES.
    errno = 987654;
    captured(987654, "x");
    EXPECT_EQ(errno, 987654);
    // The name is shared by the whole process. An empty one takes the override away, so later
    // tests do not inherit it.
    set_program_name("");
}

// A failure's text is what the matching message call prints.
TEST(Failures, TextsMatchTheMessageCalls) {
    set_program_name("talvane");
    EXPECT_EQ(plain_failure(10, "Damaged %s.\n", "x").text, "Damaged x.\n");
    EXPECT_EQ(plain_failure(10, "x").status, 10);
    failure e = error_failure(ENOENT, "msg %d\n", 3);
    EXPECT_EQ(e.status, ENOENT);
    // The failure only builds its text and prints nothing, so the same text is printed through the
    // message call to compare the two.
    EXPECT_EQ(e.text, captured(ENOENT, "msg 3\n"));
    EXPECT_EQ(error_failure(-1, "m\n").text, "talvane: m\n");
    errno = EACCES;
    failure s = system_failure("open %s\n", "f");
    EXPECT_EQ(s.status, EACCES);
    EXPECT_EQ(s.text, "talvane: Permission denied. open f\n");
    // ENOENT only supplies the words of the second line; the exit status is the separate first
    // argument, 1.
    EXPECT_EQ(failure_because(1, "/no/dir", ENOENT, "Invalid node - '%s'.\n", "/no/dir").text,
              "Invalid node - '/no/dir'.\ntalvane: /no/dir: No such file or directory\n");
    EXPECT_EQ(failure_with_hint(255, "look here", "Gone.\n").text, "Gone.\ntalvane: look here\n");
    result<int> v = 5;
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(*v, 5);
    result<int> f = plain_failure(2, "no\n");
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().status, 2);
    // With no value to carry, a default-made result means success; only a failure put into it
    // turns it into an error.
    result<> done;
    EXPECT_TRUE(done.ok());
    result<> bad = plain_failure(3, "bad\n");
    EXPECT_EQ(bad.error().text, "bad\n");
    set_program_name("");
}

TEST(MessagesDeathTest, EndRunPrintsAndExitsWithTheStatus) {
    // The anchors matter: nothing may come before the text, so a plain failure ends the run
    // without the program name.
    EXPECT_EXIT(end_run(plain_failure(10, "Damaged.\n")), testing::ExitedWithCode(10), "^Damaged.\n$");
}

TEST(Messages, SavedNameIsCopiedInFull) {
    char a0[] = "./some/dir/talvane";
    char a1[] = "-R";
    char* argv[] = {a0, a1, nullptr};
    save_arguments(2, argv);
    EXPECT_EQ(program_name(), "./some/dir/talvane");
    ASSERT_EQ(saved_arguments().size(), 2u);
    EXPECT_EQ(saved_arguments()[1], "-R");
    set_program_name("other");
    EXPECT_EQ(program_name(), "other");
    // An empty name falls back to the saved argv[0], directories included, and not to an empty
    // prefix.
    set_program_name("");
    EXPECT_EQ(program_name(), "./some/dir/talvane");
}

void first_callback(int status, void* argument) {
    std::fprintf(stderr, "first(%d,%s)\n", status, static_cast<const char*>(argument));
}

// A thread that works beside the run keeps its messages for the run's
// thread, which prints them exactly as they would have been.
TEST(Messages, CaptureKeepsTheText) {
    set_program_name("talvane");
    static char one[] = "one";
    // The callback writes to stderr, so a reporting call that ran it by mistake would show up in
    // the captured output below.
    register_exit_callback(first_callback, one);
    testing::internal::CaptureStderr();
    std::string kept;
    {
        message_capture capture;
        message("plain %s\n", "text");
        error_message(-1, "prefixed\n");
        {
            // The inner capture takes the messages while it lives, and the outer one takes over
            // again after it. That is why "inner" is missing from the kept text.
            message_capture inner;
            message("inner\n");
            EXPECT_EQ(inner.text, "inner\n");
        }
        message("%s\n", std::string(1000, 'x').c_str());   // past any small buffer
        // The text belongs to the capture object and has to be copied out before the block ends.
        kept = capture.text;
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");   // nothing printed, no callback run
    EXPECT_EQ(kept, "plain text\ntalvane: prefixed\n" + std::string(1000, 'x') + "\n");
    testing::internal::CaptureStderr();
    print_captured(kept);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), kept);
    // Function and argument together name the registration. Left in place, it would still be
    // registered for whatever runs next in this process.
    unregister_exit_callback(first_callback, one);
}

TEST(MessagesDeathTest, AllocateOrDie) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_TRUE(allocate_or_die(0).empty());
    auto block = allocate_or_die(100);
    ASSERT_EQ(block.size(), 100u);
    for (auto byte : block) EXPECT_EQ(byte, 0);
    // No allocator can meet a request for the largest size_t, so this reaches the failure path
    // without using up memory.
    EXPECT_EXIT(allocate_or_die(std::numeric_limits<std::size_t>::max()), testing::ExitedWithCode(1),
                "^Not enough memory\n$");
}

}  // namespace
}  // namespace talvane
