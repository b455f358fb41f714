// Apple file headers and mapping lines: any bytes, any length, through
// every parser (AppleDouble in each of its formats, AppleSingle, MacBinary,
// CAP, EtherShare/UShare, SFM, PC Exchange and SGI info files, mapping-file
// lines and host names); none may read past the input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "hfs/apple_headers.h"
#include "hfs/apple_map.h"
#include "hfs/apple_names.h"

using namespace talvane;

namespace {

// The fixed-size buffers the readers fill from a file: zero beyond the bytes read.
template <std::size_t N>
long fill(const uint8_t* data, std::size_t size, uint8_t (&buf)[N]) {
    std::memset(buf, 0, N);
    const std::size_t n = size < N ? size : N;
    if (n) std::memcpy(buf, data, n);
    return static_cast<long>(n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    // Exact-size copies, so that the sanitizer sees any read past the input.
    const std::vector<uint8_t> input(data, data + size);
    memory_source src(input.data(), input.size());
    for (int format : {2, 3, 10, 12}) {
        apple_fields f = parse_apple_double(src, format, false);
        if (f.has_name) (void)apple_real_name(f.real_name);
        (void)parse_apple_double(src, format, true);
    }

    uint8_t header[512];
    const long got = fill(input.data(), input.size(), header);
    std::vector<apple_entry> table;
    if (probe_apple_single(header, got, table)) {
        apple_fields f = read_apple_single(src, table, 0x00020000);
        if (f.has_name) (void)apple_real_name(f.real_name);
        (void)clamp_fork(f.data_offset, f.data_length, input.size());
        (void)clamp_fork(f.resource_offset, f.resource_length, input.size());
    }
    if (probe_macbinary(header, got)) {
        const macbinary_info m = parse_macbinary(header);
        (void)clamp_fork(m.resource_offset, m.resource_length, input.size());
    }
    uint8_t cap[CAP_INFO_SIZE];
    (void)parse_cap_info(cap, fill(input.data(), input.size(), cap));
    (void)parse_ethershare(header, got);
    uint8_t sfm[SFM_INFO_SIZE];
    (void)parse_sfm_info(sfm, fill(input.data(), input.size(), sfm));

    std::vector<dir_info_record> records;
    const int cluster = size >= 2 ? (input[0] << 8 | input[1]) : 512;
    read_exchange_records(src, cluster, records);
    read_sgi_records(src, records);

    const std::string text(input.begin(), input.end());
    std::string extension;
    char creator[4], type[4];
    (void)parse_map_line(text, extension, creator, type);
    char name[32];
    hfs_name_from_host(name, text, 31, nullptr, nullptr);
    hfs_name_copy(name, text, 31);
    return 0;
}
