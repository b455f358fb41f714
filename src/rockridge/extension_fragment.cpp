/*
 * Takes one sector from the running counter during sizing and puts the Rock Ridge extension
 * reference record there during writing. The root's CE entry receives the sector number before the
 * counter moves on, so both steps agree on one place.
 */
#include "rockridge/extension_fragment.h"

#include "core/run_context.h"
#include "rockridge/susp.h"
#include "core/output_sink.h"
#include "rockridge/rockridge_state.h"

namespace talvane {

namespace {

class extension_record_fragment : public output_fragment {
public:
    const char* name() const override { return "Extension record"; }

    result<> size_step(run_context& ctx) override {
        point_root_at_extension_record(ctx, ctx.next_free_sector);
        ctx.next_free_sector += 1;
        return {};
    }

    result<> write_step(run_context& ctx, output_sink& sink) override {
        std::vector<uint8_t>& sector = ctx.state<rockridge_state>().extension_record;
        // A record that was never built is empty here; growing it to 2048 zero bytes gives the
        // write a full sector.
        if (sector.size() != 2048) sector.resize(2048, 0);
        write_image_sectors(ctx, sink, sector.data(), 1);
        return {};
    }
};

}  // namespace

std::unique_ptr<output_fragment> make_extension_record_fragment() {
    return std::make_unique<extension_record_fragment>();
}

}  // namespace talvane
