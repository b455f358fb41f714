// The sort-file reader: any text becomes rules (or format messages), and
// the weights are then looked up for paths taken from the same text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/line_reader.h"
#include "core/run_context.h"
#include "tree/rules.h"
#include "../lib/test_context.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    talvane::test_context ctx;
    talvane::line_reader lines(text, talvane::RULE_LINE_PIECE);
    talvane::add_sort_lines(ctx, lines);
    talvane::line_reader paths(text, 256);
    std::string path;
    for (int i = 0; i < 16 && paths.next_cut_line(path); ++i) talvane::sort_weight_of(ctx, path, 7);
    talvane::sort_weight_of(ctx, "/src/main.txt", 0);
    return 0;
}
