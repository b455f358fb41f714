/*
 * Fills gaps in the image with zero sectors through three fragments that have a size step and a
 * write step but nothing to generate. The size step only moves next_free_sector; the zeros go out
 * later, in the write step. Both steps have to arrive at the same sector, or whatever follows
 * lands off its assigned extent.
 */
#include "writer/padding.h"

#include "core/passes.h"
#include "core/run_context.h"
#include "core/output_sink.h"

namespace talvane {

namespace {

class initial_padblock final : public output_fragment {
public:
    const char* name() const override { return "Initial Padblock"; }
    bool has_size_step() const override { return true; }
    bool has_write_step() const override { return true; }
    int size_step(run_context& ctx, int32_t) override {
        // Set outright, not advanced from start: the system area ends 16 sectors past the
        // session's first extent.
        ctx.next_free_sector = ctx.session_first_extent + 16;
        return 0;
    }
    int write_step(run_context& ctx, output_sink& sink) override {
        // Fills whatever the system-area fragments left unwritten.
        uint32_t end = ctx.session_first_extent + 16;
        // Without this test, a write_extent past the end would wrap the unsigned difference to a
        // huge count.
        if (ctx.write_extent < end) write_zero_sectors(ctx, sink, end - ctx.write_extent);
        return 0;
    }
};

class intermediate_padblock final : public output_fragment {
public:
    const char* name() const override { return "Intermediate Padblock"; }
    bool has_size_step() const override { return true; }
    bool has_write_step() const override { return true; }
    int size_step(run_context& ctx, int32_t start) override {
        // A start of 33 becomes 48, and 48 stays 48. The 64-bit sum keeps the + 15 from wrapping.
        set_next_free_sector(ctx, (uint64_t(static_cast<uint32_t>(start)) + 15u) & ~uint64_t(15));
        return 0;
    }
    int write_step(run_context& ctx, output_sink& sink) override {
        // Rounds the actual write position, so it matches the size step only if write_extent has
        // reached that step's start.
        uint32_t end = (ctx.write_extent + 15u) & ~15u;
        write_zero_sectors(ctx, sink, end - ctx.write_extent);
        return 0;
    }
};

class ending_padblock final : public output_fragment {
public:
    const char* name() const override { return "Ending Padblock"; }
    bool has_size_step() const override { return true; }
    bool has_write_step() const override { return true; }
    int size_step(run_context& ctx, int32_t start) override {
        set_next_free_sector(ctx, uint64_t(static_cast<uint32_t>(start)) + ENDING_PAD_SECTORS);
        return 0;
    }
    int write_step(run_context& ctx, output_sink& sink) override {
        write_zero_sectors(ctx, sink, ENDING_PAD_SECTORS);
        return 0;
    }
};

}  // namespace

std::unique_ptr<output_fragment> make_initial_padblock_fragment() { return std::make_unique<initial_padblock>(); }
std::unique_ptr<output_fragment> make_intermediate_padblock_fragment() {
    return std::make_unique<intermediate_padblock>();
}
std::unique_ptr<output_fragment> make_ending_padblock_fragment() { return std::make_unique<ending_padblock>(); }

}  // namespace talvane
