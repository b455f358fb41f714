// The character set mapping reader: any text makes a table or none; a table
// made converts every byte, and no byte may give a Joliet character that a
// Joliet name cannot hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "charset/charset.h"
#include "charset/charset_state.h"
#include "core/line_reader.h"
#include "core/run_context.h"
#include "joliet/joliet_names.h"
#include "../lib/test_context.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    talvane::line_reader lines(std::string_view(reinterpret_cast<const char*>(data), size), talvane::CHARSET_MAP_LINE);
    std::unique_ptr<talvane::charset_table> table = talvane::parse_charset_map(lines);
    if (!table) return 0;
    talvane::test_context ctx;
    talvane::charset_state& cs = ctx.state<talvane::charset_state>();
    talvane::register_builtin_charsets(cs);
    const talvane::charset_table* latin1 = talvane::find_charset(cs, "iso8859-1");
    for (int c = 0; c < 256; ++c) {
        const uint8_t b = static_cast<uint8_t>(c);
        talvane::convert_char(b, table.get(), latin1);
        talvane::convert_char(b, latin1, table.get());
        const uint16_t u = talvane::joliet_char(b, table.get());
        if (u == 0 || u == '/' || u == '\\' || u == '*' || u == ':' || u == ';' || u == '?' ||
            (u >= 0xD800 && u <= 0xDFFF))
            std::abort();
    }
    return 0;
}
