// Bounded line reading for the program's text inputs (defaults file, list
// and sort files, the path list, character set maps).
//
// A line_reader hands out the input in pieces the way a fixed line buffer
// does: a piece ends after a line feed, after `limit` bytes, or at the end of
// the input, so no line, however long, needs more than `limit` bytes of
// memory.  The same reader works over bytes held in memory (tests and fuzz
// targets) and over an open stream, so a reader's parsing core is the same
// code whatever the input comes from.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace talvane {

class line_reader {
public:
    // Over bytes in memory (not copied: they must outlive the reader).
    line_reader(std::string_view bytes, std::size_t limit);
    // Over an open stream (not owned, not closed).
    line_reader(std::FILE* stream, std::size_t limit);

    // The next piece, line feed kept; false at the end of the input or after
    // a read error (see failed()).
    bool next_piece(std::string& piece);
    // The next whole line without its line feed, cut to `limit` bytes (the
    // rest of a longer line is read and dropped); false as next_piece.
    bool next_cut_line(std::string& line);

    bool failed() const { return error_ != 0; }
    int error() const { return error_; }

private:
    int get();   // next byte, or -1 at the end or on an error

    std::string_view bytes_;
    std::size_t at_ = 0;
    std::FILE* stream_ = nullptr;
    std::size_t limit_;
    int error_ = 0;
};

// The text up to its first zero byte (what a C string of the piece holds).
inline std::string_view up_to_nul(std::string_view text) { return text.substr(0, text.find('\0')); }

}  // namespace talvane
