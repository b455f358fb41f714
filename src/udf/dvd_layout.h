// DVD-Video title layout.  A player finds every menu and title VOB of a
// DVD through the sector offsets in the IFO files of VIDEO_TS, not by name;
// with -dvd-video the files of the top-level VIDEO_TS directory are put in
// disc order (by their sort weights) and followed by zero "pad" sectors, so
// that every file starts where the IFO tables say.
//
// The IFO files are outside input: the reading core works on an abstract
// directory (the image tree's VIDEO_TS directory, whatever host files it was
// made from, or bytes in memory for the fuzz harness), checks every offset
// against the file it reads, keeps no more than the title table, and reports
// bad input with a message and no layout.  A file occupies its size rounded
// up to whole sectors; a file that is absent or empty (a missing .BUP, say)
// leaves its span to the pad of the file before it, so that every later
// file still starts where the IFO tables say; and no file may be placed
// beyond the sectors of the largest DVD (IFO tables that ask for more are
// refused, whatever pads they would need).  The layout records where each file must start, so that the
// file layout can check, once every file has its sectors, that each one
// starts there.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace talvane {

struct dir_node;
struct run_context;
class video_layout_source;

// The values read from one IFO file (sector numbers relative to the first
// sector of the video manager or title set; big-endian in the file).
struct ifo_info {
    uint32_t set_last_sector = 0;    // byte 12
    uint32_t ifo_last_sector = 0;    // byte 28
    uint16_t title_set_count = 0;    // byte 62 (video manager)
    uint32_t menu_vob_start = 0;     // byte 192
    uint32_t title_vob_start = 0;    // byte 196 (title set)
    // Video manager: the start sector and the title set number of every
    // title of the title search pointer table (its sector is at byte 196).
    std::vector<uint32_t> title_starts;
    std::vector<uint8_t> title_set_numbers;
};

// One file of an IFO reader's directory.
class dvd_file_source {
public:
    virtual ~dvd_file_source() = default;
    // Exactly n bytes at offset; false when fewer are there.
    virtual bool read_at(uint64_t offset, uint8_t* out, std::size_t n) = 0;
};

// The VIDEO_TS directory of a DVD.
class dvd_directory {
public:
    virtual ~dvd_directory() = default;
    // Size of a file of VIDEO_TS; false (and the system's error text) when
    // its status cannot be read.
    virtual bool file_size(const std::string& name, uint64_t& size, std::string& error) = 0;
    // The file opened for reading; null when it cannot be opened.
    virtual std::unique_ptr<dvd_file_source> open(const std::string& name) = 0;
};

// A VIDEO_TS directory held in memory: IFO files with their bytes, the
// other files by size only.
class memory_dvd_directory : public dvd_directory {
public:
    void add_file(const std::string& name, std::vector<uint8_t> bytes);
    void set_size(const std::string& name, uint64_t size);
    void remove(const std::string& name);
    std::vector<uint8_t>& bytes(const std::string& name) { return files_[name]; }

    bool file_size(const std::string& name, uint64_t& size, std::string& error) override;
    std::unique_ptr<dvd_file_source> open(const std::string& name) override;

private:
    std::map<std::string, std::vector<uint8_t>> files_;
    std::map<std::string, uint64_t> sizes_;
};

// Pad sectors after the files of the video manager (record 0) or of a
// title set.
struct dvd_set_pads {
    int32_t ifo_pad = 0;
    int32_t menu_pad = 0;
    int32_t title_pad = 0;
    int32_t bup_pad = 0;
    int title_vob_count = 0;   // title VOB parts VTS_tt_1.VOB ... found
};

struct dvd_layout {
    int title_set_count = 0;
    std::vector<dvd_set_pads> records;   // title_set_count + 1
    // Every file of the DVD that has data: where it starts (sectors after
    // the first sector of VIDEO_TS.IFO) and the pad sectors after it (the
    // record's pad, plus the spans of the files without data that follow).
    struct file_place {
        int32_t offset = 0;
        int32_t pad = 0;
    };
    std::map<std::string, file_place> files;
};

// Reads the IFO of title set t (0: VIDEO_TS.IFO).  On failure appends its
// messages to `messages` and returns none.
std::optional<ifo_info> read_ifo(dvd_directory& dir, int t, std::string& messages);

// The layout of a DVD from its VIDEO_TS directory; `path` is the directory
// that holds VIDEO_TS, as it appears in messages.  On failure the messages
// say why and the result is none.
std::optional<dvd_layout> compute_dvd_layout(dvd_directory& dir, const std::string& path, std::string& messages);

// The same for the top-level VIDEO_TS directory of the image tree, over the
// host files its entries come from; prints its messages to the error stream.
std::optional<dvd_layout> dvd_open_layout(const dir_node& video_ts);

// Pad sectors after the file of that name (0 for names outside the DVD's).
int32_t dvd_file_pad(const dvd_layout& layout, const std::string& name);

// Where the file of that name must start (sectors after the start of
// VIDEO_TS.IFO); false for names the layout does not place.
bool dvd_file_offset(const dvd_layout& layout, const std::string& name, int64_t& offset);

// Sort weight of an entry of `dir` (disc order of the DVD files of the
// top-level VIDEO_TS directory; the default for everything else).
int32_t dvd_sort_weight(const run_context& ctx, const std::string& name, const dir_node& dir, int32_t default_weight);

// -dvd-video: lets the scanner ask for the sort weights.
void install_dvd_video(run_context& ctx);
// The file layout's source of title layouts (registered with the DVD-Video
// fragments).
std::unique_ptr<video_layout_source> make_dvd_layout_source();

}  // namespace talvane
