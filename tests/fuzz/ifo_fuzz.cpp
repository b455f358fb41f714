// DVD-Video IFO files: any bytes as the video manager and title set IFOs and
// any file sizes give a layout or a message, never a read past the bytes.
//
// Input: a 16-byte header of little-endian sizes (in 2048-byte sectors, low
// 12 bits each) for VIDEO_TS.VOB, VTS_01_0.VOB, VTS_01_1.VOB and
// VTS_02_1.VOB (0: the file is absent), then the bytes of VIDEO_TS.IFO,
// VTS_01_0.IFO and VTS_02_0.IFO separated by the four bytes "\xffIFO".
// Bits 0 to 2 of header byte 3 give each IFO its backup (.BUP), as large as
// the IFO plus header byte 7 bytes.
//
// Every layout keeps its files within the largest DVD.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "udf/dvd_layout.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 16) return 0;
    talvane::memory_dvd_directory d;
    const char* vobs[4] = {"VIDEO_TS.VOB", "VTS_01_0.VOB", "VTS_01_1.VOB", "VTS_02_1.VOB"};
    for (int i = 0; i < 4; ++i) {
        uint32_t v = uint32_t(data[4 * i]) | uint32_t(data[4 * i + 1]) << 8;
        if (v & 0xfff) d.set_size(vobs[i], uint64_t(v & 0xfff) * 2048 + (data[4 * i + 2] & 0x7f));
    }
    const char* names[3] = {"VIDEO_TS.IFO", "VTS_01_0.IFO", "VTS_02_0.IFO"};
    std::size_t pos = 16;
    for (int k = 0; k < 3 && pos <= size; ++k) {
        std::size_t end = pos;
        while (end < size && !(end + 4 <= size && std::memcmp(data + end, "\xffIFO", 4) == 0)) ++end;
        d.add_file(names[k], std::vector<uint8_t>(data + pos, data + end));
        pos = end + 4;
    }
    const char* backups[3] = {"VIDEO_TS.BUP", "VTS_01_0.BUP", "VTS_02_0.BUP"};
    for (int k = 0; k < 3; ++k) {
        uint64_t ifo = 0;
        std::string error;
        if ((data[3] >> k) & 1 && d.file_size(names[k], ifo, error)) d.set_size(backups[k], ifo + data[7]);
    }
    std::string messages;
    std::optional<talvane::dvd_layout> layout = talvane::compute_dvd_layout(d, "/fuzz/", messages);
    if (layout) {
        for (const char* name : {"VIDEO_TS.IFO", "VIDEO_TS.VOB", "VIDEO_TS.BUP", "VTS_01_0.IFO", "VTS_01_0.VOB",
                                 "VTS_01_1.VOB", "VTS_01_0.BUP", "VTS_02_0.IFO", "VTS_02_1.VOB", "VTS_99_1.VOB"})
            (void)talvane::dvd_file_pad(*layout, name);
        if (layout->records.size() != static_cast<std::size_t>(layout->title_set_count) + 1) __builtin_trap();
        for (const auto& [name, place] : layout->files)
            if (place.offset < 0 || place.offset > 4173824 || int64_t(place.offset) + place.pad > 4173824)
                __builtin_trap();
    }
    return 0;
}
