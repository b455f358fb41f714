// The layout and write passes: start sectors, late fragments, padding, and
// the two consistency stops, a write failure the sink keeps.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <vector>

#include "core/run_context.h"
#include "sink_capture.h"
#include "core/output_sink.h"
#include "writer/padding.h"
#include "core/messages.h"
#include "core/passes.h"
#include "../lib/test_context.h"

using namespace talvane;
using talvane::test::captured_sink;

namespace {

// Claims `claimed` sectors, writes `written`.
class probe final : public output_fragment {
public:
    // The claimed and written counts are separate so that a test can make the layout and the
    // output disagree. The name is kept as a pointer, not copied, so it must outlive the fragment;
    // string literals do.
    probe(const char* n, uint32_t claimed, uint32_t written) : name_(n), claimed_(claimed), written_(written) {}
    const char* name() const override { return name_; }
    result<> size_step(run_context& ctx) override {
        // Noted before the claim is added, so it is the sector where this fragment's output is due
        // to begin.
        seen_start = ctx.next_free_sector;
        ctx.next_free_sector += claimed_;
        return {};
    }
    result<> generate_step(run_context&) override {
        ++generated;
        return {};
    }
    result<> write_step(run_context& ctx, output_sink& sink) override {
        write_zero_sectors(ctx, sink, written_);
        return {};
    }
    uint32_t seen_start = 0;
    int generated = 0;

private:
    const char* name_;
    uint32_t claimed_, written_;
};

// Overrides no step: it takes no sectors and writes nothing.
class bare final : public output_fragment {
public:
    const char* name() const override { return "Bare"; }
};

}  // namespace

TEST(Passes, LayoutAndWriteInOrder) {
    test_context ctx;
    // The progress lines checked at the end of the test are printed at this verbosity; tests that
    // do not look at them set 0.
    ctx.opts.verbose = 2;
    ctx.session_first_extent = 0;
    // The initial padblock takes 16 sectors, which puts A at 16 and B at 19, after A's three.
    register_fragment(ctx, make_initial_padblock_fragment());
    auto& a = static_cast<probe&>(*register_new_fragment<probe>(ctx, "A", 3, 3).fragment);
    auto& b = static_cast<probe&>(*register_new_fragment<probe>(ctx, "B", 2, 2).fragment);
    EXPECT_TRUE(layout_pass(ctx).ok());
    EXPECT_TRUE(generate_pass(ctx).ok());
    EXPECT_EQ(a.seen_start, 16u);
    EXPECT_EQ(b.seen_start, 19u);
    EXPECT_EQ(a.generated, 1);
    EXPECT_EQ(ctx.output_list[1].start_extent, 16u);
    // Registered after the layout pass has run, so that pass never sized it. add_late_fragment has
    // to claim its sectors, or the write pass would end beyond the planned total.
    output_piece& late = register_fragment(ctx, make_ending_padblock_fragment());
    EXPECT_TRUE(add_late_fragment(ctx, late).ok());
    // A late fragment keeps a start extent of 0, yet its 150 sectors are added to the 21 already
    // claimed.
    EXPECT_EQ(late.start_extent, 0u);
    EXPECT_EQ(ctx.next_free_sector, 21u + 150u);
    captured_sink out;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(write_pass(ctx, out.sink).ok());
    std::string err = testing::internal::GetCapturedStderr();
    // The total is 16 for the first padblock, 3 for A, 2 for B and 150 for the last padblock.
    EXPECT_EQ(out.bytes().size(), 171u * 2048);
    EXPECT_EQ(ctx.write_extent, 171u);
    EXPECT_NE(err.find("Writing:   Initial Padblock                        Start Block 0\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Done with: B                                       Block(s)    2\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Done with: Ending Padblock                         Block(s)    150\n"), std::string::npos) << err;
}

TEST(Passes, AppendedSessionStartsAtItsFirstSector) {
    test_context ctx;
    ctx.opts.verbose = 0;
    ctx.session_first_extent = 1000;
    register_fragment(ctx, make_initial_padblock_fragment());
    auto& a = static_cast<probe&>(*register_new_fragment<probe>(ctx, "A", 1, 1).fragment);
    EXPECT_TRUE(layout_pass(ctx).ok());
    // Start sectors count from the beginning of the session, 1000 plus the 16 of the padblock.
    EXPECT_EQ(a.seen_start, 1016u);
    captured_sink out;
    EXPECT_TRUE(write_pass(ctx, out.sink).ok());
    // The output holds just this session's own 17 sectors; the 1000 before it shift the addresses
    // but are not written.
    EXPECT_EQ(out.bytes().size(), 17u * 2048);
}

TEST(Passes, IntermediatePadblockRoundsToSixteen) {
    test_context ctx;
    ctx.opts.verbose = 0;
    // 21 is not a multiple of 16, so the padblock has real work to do: it adds 11 sectors to reach
    // 32.
    register_new_fragment<probe>(ctx, "A", 21, 21);
    EXPECT_TRUE(layout_pass(ctx).ok());
    EXPECT_TRUE(add_late_fragment(ctx, register_fragment(ctx, make_intermediate_padblock_fragment())).ok());
    EXPECT_EQ(ctx.next_free_sector, 32u);
    captured_sink out;
    EXPECT_TRUE(write_pass(ctx, out.sink).ok());
    EXPECT_EQ(ctx.write_extent, 32u);
}

TEST(Passes, FragmentWithoutStepsKeepsItsPlace) {
    test_context ctx;
    ctx.opts.verbose = 0;
    register_new_fragment<probe>(ctx, "A", 2, 2);
    register_new_fragment<bare>(ctx);
    auto& b = static_cast<probe&>(*register_new_fragment<probe>(ctx, "B", 1, 1).fragment);
    EXPECT_TRUE(layout_pass(ctx).ok());
    EXPECT_TRUE(generate_pass(ctx).ok());
    EXPECT_EQ(ctx.output_list[1].start_extent, 2u);
    // The fragment without steps starts at 2 and takes nothing, so B starts at the same sector.
    EXPECT_EQ(b.seen_start, 2u);
    captured_sink out;
    EXPECT_TRUE(write_pass(ctx, out.sink).ok());
    EXPECT_EQ(out.bytes().size(), 3u * 2048);
}

TEST(Passes, MisplacedFragmentStops) {
    test_context ctx;
    ctx.opts.verbose = 0;
    // Greedy claims sector 0 but writes two, so the output stands at 2 when Next is due at 1. The
    // pass compares the two positions before Next writes.
    register_new_fragment<probe>(ctx, "Greedy", 1, 2);
    register_new_fragment<probe>(ctx, "Next", 1, 1);
    EXPECT_TRUE(layout_pass(ctx).ok());
    captured_sink out;
    result<> r = write_pass(ctx, out.sink);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status & 0xff, 255);
    EXPECT_EQ(r.error().text, program_name() + ": Implementation botch: Next should start at 1 but starts at 2.\n");
}

TEST(Passes, WrongEndStops) {
    test_context ctx;
    ctx.opts.verbose = 0;
    // With no fragment after it, the missing sector cannot show up as a wrong start; it is caught
    // by the check at the end of the pass, 2 written against 3 claimed.
    register_new_fragment<probe>(ctx, "Short", 3, 2);
    EXPECT_TRUE(layout_pass(ctx).ok());
    captured_sink out;
    result<> r = write_pass(ctx, out.sink);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status & 0xff, 255);
    EXPECT_EQ(r.error().text, program_name() + ": Implementation botch: FS should end at 3 but ends at 2.\n");
}

namespace {

// Writes `sectors` sectors, counting its write steps.
class counted final : public fixed_size_fragment {
public:
    // The same count goes to the base class, which claims the sectors, and to the write step, so
    // the position checks cannot be what stops the pass.
    counted(const char* n, uint32_t sectors) : fixed_size_fragment(sectors), name_(n), sectors_(sectors) {}
    const char* name() const override { return name_; }
    result<> write_step(run_context& ctx, output_sink& sink) override {
        // Counted before the write, so a step whose output fails still shows as run.
        ++written;
        write_zero_sectors(ctx, sink, sectors_);
        return {};
    }
    int written = 0;

private:
    const char* name_;
    uint32_t sectors_;
};

}  // namespace

TEST(Passes, KeptWriteFailureEndsThePassAfterItsStep) {
    // The sink keeps its first failure; the pass returns it once the step
    // that met it is done, says nothing more and runs no later step.
    struct stat full {};
    // Opening this Linux device works but writes to it fail as if the disk were full. Where it is
    // missing or is not a character device, the test is skipped.
    if (::stat("/dev/full", &full) != 0 || !S_ISCHR(full.st_mode)) GTEST_SKIP() << "/dev/full is not the full device";
    test_context ctx;
    ctx.opts.verbose = 2;
    // 600 sectors are 1228800 bytes, far more than the 32-sector write named in the expected
    // error, so the failure is met while this step is still producing output.
    auto& first = static_cast<counted&>(*register_new_fragment<counted>(ctx, "First", 600).fragment);
    auto& next = static_cast<counted&>(*register_new_fragment<counted>(ctx, "Next", 1).fragment);
    EXPECT_TRUE(layout_pass(ctx).ok());
    output_sink sink;
    sink.attach(::open("/dev/full", O_WRONLY | O_CLOEXEC), "/dev/full");
    testing::internal::CaptureStderr();
    result<> r = write_pass(ctx, sink);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 1);
    EXPECT_EQ(r.error().text, "cannot fwrite 2048*32\n");
    EXPECT_EQ(first.written, 1);
    EXPECT_EQ(next.written, 0);
    // The start line is there but no "Done with" line follows, and nothing is printed for Next.
    EXPECT_EQ(err, "Writing:   First                                   Start Block 0\n");
}
