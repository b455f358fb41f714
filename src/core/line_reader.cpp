/*
 * Both readers take bytes one at a time from get(), which hides whether they come from memory or a
 * stream, and a stored stream error makes every later read return false.
 */
#include "core/line_reader.h"

#include <cerrno>

namespace talvane {

line_reader::line_reader(std::string_view bytes, std::size_t limit) : bytes_(bytes), limit_(limit ? limit : 1) {}

line_reader::line_reader(std::FILE* stream, std::size_t limit) : stream_(stream), limit_(limit ? limit : 1) {}

int line_reader::get() {
    // The cast turns byte 0xFF into 255, keeping it apart from the -1 that marks the end.
    if (!stream_) return at_ < bytes_.size() ? static_cast<unsigned char>(bytes_[at_++]) : -1;
    if (error_) return -1;
    errno = 0;
    const int c = getc_unlocked(stream_);
    if (c == EOF) {
        if (std::ferror(stream_)) error_ = errno ? errno : EIO;
        return -1;
    }
    return c;
}

bool line_reader::next_piece(std::string& piece) {
    piece.clear();
    while (piece.size() < limit_) {
        const int c = get();
        if (c < 0) break;
        piece.push_back(static_cast<char>(c));
        if (c == '\n') break;
    }
    return !piece.empty() && !error_;
}

bool line_reader::next_cut_line(std::string& line) {
    line.clear();
    bool any = false;
    for (;;) {
        const int c = get();
        if (c < 0) break;
        // Set before the line feed test, so a lone "\n" yields true with an empty line.
        any = true;
        if (c == '\n') break;
        if (line.size() < limit_) line.push_back(static_cast<char>(c));
    }
    return any && !error_;
}

}  // namespace talvane
