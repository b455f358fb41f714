// The defaults-file reader over a whole file's bytes: lines in pieces of at
// most 255 bytes, any bytes in them, never a read past a piece.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/line_reader.h"
#include "core/settings.h"
#include "driver/defaults_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    talvane::line_reader lines(std::string_view(reinterpret_cast<const char*>(data), size), talvane::DEFAULTS_PIECE);
    talvane::settings opts;
    talvane::apply_defaults_text(opts, lines, "fuzz");
    return 0;
}
