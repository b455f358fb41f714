// An output file of the jigdo exporter (the template or the .jigdo file):
// buffered writes to a descriptor, every failure detected.  A failed write
// or close ends the run with "cannot write <what> '<path>': <reason>\n" and
// status 1, so a template or .jigdo file cut short by a full disk is never
// taken for a finished one.  The file is written under a temporary name and
// takes its own name only at commit(), after the image itself is complete:
// a failed run leaves a file that was there before as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/replaced_file.h"

namespace talvane {

class jigdo_output {
public:
    // what: the kind of file in messages ("jigdo template file", ...).
    explicit jigdo_output(std::string what) : what_(std::move(what)) {}
    ~jigdo_output();
    jigdo_output(const jigdo_output&) = delete;
    jigdo_output& operator=(const jigdo_output&) = delete;

    // Creates the file (under its temporary name); false when that fails.
    bool create(const std::string& path);
    void write(const void* data, std::size_t size);
    // Writes what is buffered (fatal on failure).
    void flush();
    // Flushes and closes (fatal on failure).
    void close();
    // Gives the closed file its name (fatal on failure).
    void commit();
    bool is_open() const { return fd_ >= 0; }
    const std::string& path() const { return path_; }

private:
    [[noreturn]] void fail(int error);

    std::string what_;
    std::string path_;
    replaced_file file_;
    int fd_ = -1;
    std::vector<uint8_t> buffer_;
};

}  // namespace talvane
