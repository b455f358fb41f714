/*
 * Sizing and writing share the Rock Ridge state: the first step records the sector number there
 * and takes the record length from it, the second sends out the buffer kept beside them.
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
    bool has_size_step() const override { return true; }
    bool has_write_step() const override { return true; }

    int size_step(run_context& ctx, int32_t start) override {
        // The stored record length goes into the CE entry here, so build_extension_record has to
        // run before sizing.
        point_root_at_extension_record(ctx, static_cast<uint32_t>(start));
        ctx.next_free_sector += 1;
        return 0;
    }

    int write_step(run_context& ctx, output_sink& sink) override {
        std::vector<uint8_t>& sector = ctx.state<rockridge_state>().extension_record;
        // A buffer never built becomes 2048 zero bytes, matching the single sector reserved.
        if (sector.size() != 2048) sector.resize(2048, 0);
        write_image_sectors(ctx, sink, sector.data(), 1);
        return 0;
    }
};

}  // namespace

std::unique_ptr<output_fragment> make_extension_record_fragment() {
    return std::make_unique<extension_record_fragment>();
}

}  // namespace talvane
