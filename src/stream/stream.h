// Stream mode: an image of exactly -stream-media-size sectors that holds
// standard input as one file.  The input is copied as it arrives, without
// knowing its length and without keeping it; the root directory, placed
// after the data area, is written last, when the length is known, so the
// output never has to be repositioned.
//
// Layout: system area and descriptors, one sector each for the L and M path
// tables (the root alone), the data area, zero sectors up to the 50th
// sector when the header is shorter, the root directory sector, and with
// padding the 150 ending sectors.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/failure.h"

namespace talvane {

struct run_context;
class output_fragment;
class output_sink;

constexpr uint32_t STREAM_HEADER_SECTORS = 50;

struct stream_plan {
    uint32_t file_extent = 0;
    int64_t data_sectors = 0;     // below 1: the medium is too small
    uint32_t extra_sectors = 0;
};

// The data area for a medium of media_size sectors when the data would
// start at sector `start`.
stream_plan plan_stream_file(uint32_t start, int64_t media_size, bool pad);
// The smallest medium that leaves one data sector.
int64_t smallest_stream_medium(uint32_t start, bool pad);
// Before the output is opened: fails (status 1) when -stream-media-size
// leaves no data sector for the image this run builds.
result<> check_stream_media_size(const run_context& ctx);
// Bytes of input the data area takes: one sector fewer than the area, and
// never more than a file's 32-bit length.
uint32_t stream_capacity(int64_t data_sectors);

// The root directory sector: ".", ".." and the one file.
void build_stream_directory(uint8_t* sector, uint32_t root_extent, uint32_t file_extent, uint32_t file_bytes,
                            const uint8_t* date, int volume_sequence_number, const std::string& name);

// Copies the input of fd into the image in whole sectors (the last one
// zero-filled) and returns the bytes taken.  Fails on input beyond
// `capacity` (status 1) and on a read error (errno as the status).
result<uint32_t> copy_stream_input(run_context& ctx, output_sink& sink, int fd, uint32_t capacity);

std::unique_ptr<output_fragment> make_stream_path_table_fragment();   // "Stream File Path table"
std::unique_ptr<output_fragment> make_stream_file_fragment();         // "Stream File"
std::unique_ptr<output_fragment> make_stream_directory_fragment();    // "Stream File Directory"

}  // namespace talvane
