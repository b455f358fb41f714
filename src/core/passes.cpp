/*
 * Turns the run's output list into an image by walking it in the same order for sizing, generating
 * and writing. Sizing moves next_free_sector forward and notes where each piece begins; writing
 * moves write_extent over the same range, and the two counters must agree at the end. Layout has
 * to come first, since it resets next_free_sector, and late fragments have to be added before
 * writing. The first failure ends a pass and is handed to the caller.
 */
#include "core/passes.h"

#include "core/failure.h"
#include "core/messages.h"
#include "core/run_context.h"
#include "core/output_sink.h"

namespace talvane {

output_piece& register_fragment(run_context& ctx, std::unique_ptr<output_fragment> fragment) {
    output_piece piece;
    piece.fragment = std::move(fragment);
    piece.start_extent = 0;
    ctx.output_list.push_back(std::move(piece));
    return ctx.output_list.back();
}

failure image_too_large() {
    return plain_failure(1, "Image too large: it would need more than %llu sectors of 2048 bytes.\n",
                         static_cast<unsigned long long>(LAST_IMAGE_SECTOR));
}

result<> set_next_free_sector(run_context& ctx, uint64_t sector) {
    if (sector > LAST_IMAGE_SECTOR) return image_too_large();
    ctx.next_free_sector = static_cast<uint32_t>(sector);
    return {};
}

result<> advance_next_free_sector(run_context& ctx, uint64_t sectors) {
    // Tested before the addition, because a huge count could wrap the 64-bit sum: with the counter
    // at 16, adding 2^64 - 8 would give 8 and pass the next check.
    if (sectors > LAST_IMAGE_SECTOR) return image_too_large();
    return set_next_free_sector(ctx, uint64_t(ctx.next_free_sector) + sectors);
}

result<> fixed_size_fragment::size_step(run_context& ctx) { return advance_next_free_sector(ctx, sectors_); }

namespace {

// A step that moved the counter backwards has wrapped it: the image would
// pass the last sector.
result<> check_no_wrap(const run_context& ctx, uint32_t before) {
    // Catches steps that add to the 32-bit counter directly: from 4294967290, ten more sectors
    // give 4, which is below `before`.
    if (ctx.next_free_sector < before) return image_too_large();
    return {};
}

}  // namespace

result<> layout_pass(run_context& ctx) {
    ctx.next_free_sector = ctx.session_first_extent;
    for (output_piece& piece : ctx.output_list) {
        const uint32_t before = ctx.next_free_sector;
        // Taken before the size step, which moves the counter past this fragment.
        piece.start_extent = before;
        TALVANE_TRY(piece.fragment->size_step(ctx));
        TALVANE_TRY(check_no_wrap(ctx, before));
    }
    return {};
}

result<> generate_pass(run_context& ctx) {
    // Generate steps may not register fragments; index so a late append
    // could never invalidate the walk.
    for (std::size_t i = 0; i < ctx.output_list.size(); ++i) {
        output_fragment& f = *ctx.output_list[i].fragment;
        const uint32_t before = ctx.next_free_sector;
        TALVANE_TRY(f.generate_step(ctx));
        TALVANE_TRY(check_no_wrap(ctx, before));
    }
    return {};
}

result<> add_late_fragment(run_context& ctx, output_piece& piece) {
    // Zero marks the start as unknown, so write_pass skips its start check for this piece.
    piece.start_extent = 0;
    const uint32_t before = ctx.next_free_sector;
    TALVANE_TRY(piece.fragment->size_step(ctx));
    return check_no_wrap(ctx, before);
}

result<> write_pass(run_context& ctx, output_sink& sink) {
    ctx.write_extent = ctx.session_first_extent;
    for (std::size_t i = 0; i < ctx.output_list.size(); ++i) {
        output_piece& piece = ctx.output_list[i];
        output_fragment& f = *piece.fragment;
        if (piece.start_extent != 0 && piece.start_extent != ctx.write_extent)
            return error_failure(-1, "Implementation botch: %s should start at %u but starts at %u.\n", f.name(),
                                 piece.start_extent, ctx.write_extent);
        uint32_t before = ctx.write_extent;
        if (ctx.opts.verbose > 1) message("Writing:   %-40sStart Block %u\n", f.name(), ctx.write_extent);
        TALVANE_TRY(f.write_step(ctx, sink));
        // A write of the step failed (or a file it copied): the run ends
        // with that failure once the step is done.
        TALVANE_TRY(sink.status());
        if (ctx.opts.verbose > 1) message("Done with: %-40sBlock(s)    %u\n", f.name(), ctx.write_extent - before);
    }
    // Finds a wrong size in the last fragment, which no later start check would notice: sized 490
    // to 500 but writing nine sectors, it ends at 499.
    if (ctx.next_free_sector != ctx.write_extent)
        return error_failure(-1, "Implementation botch: FS should end at %u but ends at %u.\n", ctx.next_free_sector,
                             ctx.write_extent);
    // Buffered bytes may fail only now, so the status is asked once more.
    sink.flush();
    return sink.status();
}

}  // namespace talvane
