// The path-list reader: lines of any length and bytes, each split at its
// graft separator and unescaped as an operand would be.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/line_reader.h"
#include "core/run_context.h"
#include "driver/graft.h"
#include "../lib/test_context.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    talvane::line_reader lines(std::string_view(reinterpret_cast<const char*>(data), size), talvane::PATH_LIST_PIECE);
    talvane::test_context ctx;
    ctx.opts.graft_points = 1;
    std::string operand;
    while (talvane::next_path_list_line(lines, operand)) {
        const std::size_t sep = talvane::find_graft_separator(operand);
        if (sep != std::string::npos) talvane::unescape_graft_text(ctx, operand.substr(0, sep));
        talvane::operand_host_path(ctx, operand);
    }
    return 0;
}
