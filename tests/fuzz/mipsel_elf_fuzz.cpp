// The DEC boot loader's ELF reader: any bytes, any length.  The reader is
// given the input as a file whose reads fail outside it, and what it returns
// for a valid loader must describe a segment inside the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "boot/mipsel_elf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    // A copy of exactly `size` bytes, so that a read past the input is seen.
    std::vector<uint8_t> file(data, data + size);
    talvane::mipsel_loader loader;
    const auto status = talvane::parse_mipsel_loader(file.data(), file.size(), loader);
    if (status == talvane::mipsel_elf_status::ok) {
        const uint64_t end = uint64_t(loader.offset_blocks) * 512 + uint64_t(loader.count_blocks) * 512;
        if (end > file.size() + 511) std::abort();
    }
    return 0;
}
