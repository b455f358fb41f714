// Defaults-file lines: any bytes, any length, never a read past the line.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/settings.h"
#include "driver/defaults_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::string line(reinterpret_cast<const char*>(data), size);
    talvane::settings opts;
    talvane::apply_defaults_line(opts, line.c_str(), "fuzz", 1);
    return 0;
}
