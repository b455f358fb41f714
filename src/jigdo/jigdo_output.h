// An output file of the jigdo exporter (the template or the .jigdo file):
// buffered writes to a descriptor, every failure detected.  A failed write
// or close fails with "cannot write <what> '<path>': <reason>\n" and
// status 1 (the file is closed then; later writes do nothing), so a
// template or .jigdo file cut short by a full disk is never taken for a
// finished one.  The file is written under a temporary name and
// takes its own name only at commit(), after the image itself is complete:
// a failed run leaves a file that was there before as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/failure.h"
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
    // Fails when a write of the buffer fails.
    result<> write(const void* data, std::size_t size);
    // Writes what is buffered; fails as write.
    result<> flush();
    // Flushes and closes; fails as write, or when the close fails.
    result<> close();
    // Gives the closed file its name; fails ("Cannot replace '<path>':
    // <reason>\n", status 1) when the rename fails.
    result<> commit();
    bool is_open() const { return fd_ >= 0; }
    const std::string& path() const { return path_; }

private:
    failure fail(int error);

    std::string what_;
    std::string path_;
    replaced_file file_;
    int fd_ = -1;
    std::vector<uint8_t> buffer_;
};

}  // namespace talvane
