/*
 * Supplies three zero-filled stretches of the image, each as a fragment that moves
 * next_free_sector in its size step and later writes zero sectors from write_extent in its write
 * step. The two steps compute their amounts separately, so they have to agree: sectors handed out
 * after a pad are reached on output only if the pad writes what it reserved.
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
    result<> size_step(run_context& ctx) override {
        // Sets an absolute position instead of adding to the current one: a session starting at
        // sector 1000 continues at 1016.
        ctx.next_free_sector = ctx.session_first_extent + 16;
        return {};
    }
    result<> write_step(run_context& ctx, output_sink& sink) override {
        // Fills whatever the system-area fragments left unwritten.
        uint32_t end = ctx.session_first_extent + 16;
        // The test also protects the unsigned subtraction, which would wrap to a huge count if
        // write_extent were already past the end.
        if (ctx.write_extent < end) write_zero_sectors(ctx, sink, end - ctx.write_extent);
        return {};
    }
};

class intermediate_padblock final : public output_fragment {
public:
    const char* name() const override { return "Intermediate Padblock"; }
    result<> size_step(run_context& ctx) override {
        // Rounds up in 64 bits so that a value near the 32-bit limit does not wrap before it is
        // passed on; 33 becomes 48, and 48 stays 48.
        TALVANE_TRY(set_next_free_sector(ctx, (uint64_t(ctx.next_free_sector) + 15u) & ~uint64_t(15)));
        return {};
    }
    result<> write_step(run_context& ctx, output_sink& sink) override {
        uint32_t end = (ctx.write_extent + 15u) & ~15u;
        write_zero_sectors(ctx, sink, end - ctx.write_extent);
        return {};
    }
};

class ending_padblock final : public output_fragment {
public:
    const char* name() const override { return "Ending Padblock"; }
    result<> size_step(run_context& ctx) override {
        TALVANE_TRY(set_next_free_sector(ctx, uint64_t(ctx.next_free_sector) + ENDING_PAD_SECTORS));
        return {};
    }
    result<> write_step(run_context& ctx, output_sink& sink) override {
        write_zero_sectors(ctx, sink, ENDING_PAD_SECTORS);
        return {};
    }
};

}  // namespace

std::unique_ptr<output_fragment> make_initial_padblock_fragment() { return std::make_unique<initial_padblock>(); }
std::unique_ptr<output_fragment> make_intermediate_padblock_fragment() {
    return std::make_unique<intermediate_padblock>();
}
std::unique_ptr<output_fragment> make_ending_padblock_fragment() { return std::make_unique<ending_padblock>(); }

}  // namespace talvane
