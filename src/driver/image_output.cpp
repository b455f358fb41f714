/*
 * Carries the output through a run, from opening it to the closing statistics. open_image_output
 * leaves the sink in writer_state, and write_image dereferences it there, so the first must have
 * run; finish_image also accepts an empty pointer. lay_out_image comes before the write pass and
 * before print_size_only, which reads the sector counters of the run context.
 */
#include "driver/fatal.h"
#include "driver/image_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "core/messages.h"
#include "core/run_context.h"
#include "driver/startup.h"
#include "core/passes.h"
#include "driver/registration.h"
#include "writer/writer_state.h"

namespace talvane {

namespace {

// A run that ends before the image is complete leaves no partial file in
// place of the old one.
void abandon_on_exit(int, void* argument) { static_cast<output_sink*>(argument)->abandon(); }

}  // namespace

void open_image_output(run_context& ctx) {
    const settings& o = ctx.opts;
    auto sink = std::make_unique<output_sink>();
    // Tested first, so that -print-size leaves a file named with -o untouched.
    if (o.print_size) {
        int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (fd < 0) fatal_plain(1, "Unable to open /dev/null\n");
        sink->attach(fd, "");
    } else if (o.output_given && o.output == "-") {
        sink->attach(STDOUT_FILENO, "");
    } else if (o.output_given && o.split_output) {
        sink->open_split(o.output);
    } else if (o.output_given) {
        if (!sink->open_file(o.output))
            fatal_because(1, o.output, errno, "Unable to open disc image file '%s'.\n", o.output.c_str());
    } else {
        if (isatty(STDOUT_FILENO)) fatal_plain(1, "image not written to a terminal.\nUse -o - to force the output.\n");
        sink->attach(STDOUT_FILENO, "");
    }
    if (o.sector_type == "xa1") sink->set_form(output_sink::form::xa1);
    ctx.state<writer_state>().sink = std::move(sink);
    // Moving the unique_ptr leaves the object where it is; writer_state must keep it alive until
    // the exit callbacks have run.
    register_exit_callback(abandon_on_exit, ctx.state<writer_state>().sink.get());
}

result<> lay_out_image(run_context& ctx) {
    register_image_fragments(ctx);
    TALVANE_TRY(layout_pass(ctx));
    TALVANE_TRY(generate_pass(ctx));
    return register_late_fragments(ctx);
}

bool print_size_only(run_context& ctx) {
    if (!ctx.opts.print_size) return false;
    // Counts this session alone: with a first extent of 12000 and the next free sector at 12500
    // the result is 500.
    uint32_t sectors = ctx.next_free_sector - ctx.session_first_extent;
    if (ctx.opts.verbose > 0) message("Total extents scheduled to be written = %u\n", sectors);
    std::printf("%u\n", sectors);
    std::fflush(stdout);
    return true;
}

result<> write_image(run_context& ctx) { return write_pass(ctx, *ctx.state<writer_state>().sink); }

result<> finish_image(run_context& ctx) {
    if (ctx.state<writer_state>().sink) TALVANE_TRY(ctx.state<writer_state>().sink->close());
    if (ctx.opts.verbose > 0) {
        message("Max brk space used %x\n", static_cast<unsigned>(heap_growth(ctx)));
        // A sector has 2048 bytes, so 512 make one MB; the division rounds down. Unlike
        // print_size_only this counts from sector 0.
        message("%u extents written (%u MB)\n", ctx.next_free_sector, ctx.next_free_sector / 512);
    }
    return {};
}

}  // namespace talvane
