// The exclude, hide and hidden-attribute list readers: the first byte picks
// the list, the rest is the list file; names and paths from the same text
// are then matched against it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/line_reader.h"
#include "core/run_context.h"
#include "tree/rules.h"
#include "../lib/test_context.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const int list = data[0] % 6;   // 5: a list number that is ignored
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    talvane::test_context ctx;
    talvane::line_reader lines(text, talvane::RULE_LINE_PIECE);
    talvane::add_match_lines(ctx, lines, list);
    talvane::line_reader names(text, 256);
    std::string name;
    for (int i = 0; i < 16 && names.next_cut_line(name); ++i)
        talvane::match_name_or_path(ctx, name, "/host/" + name, list);
    talvane::has_patterns(ctx, list);
    talvane::release_all_rules(ctx);
    return 0;
}
