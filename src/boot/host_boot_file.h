// Reading a host boot file in whole pieces: the Sun boot images and the
// generic system area are copied sector by sector, zeros past the end.
// Failures are returned as "Cannot open '%s'.\n" / "Read error on
// '%s'.\n", the system's error text in the prefix and the error number as
// the status (never 0).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "core/failure.h"

namespace talvane {

// The line that follows a boot file not found in the image: OPTION takes a
// path inside the image, relative to its root, not a host path.
std::string in_image_hint(const std::string& option);

class host_boot_file {
public:
    // Fails ("Cannot open") when the file cannot be opened.
    static result<host_boot_file> open(const std::string& path);
    host_boot_file(host_boot_file&& other) noexcept;
    host_boot_file& operator=(host_boot_file&&) = delete;
    host_boot_file(const host_boot_file&) = delete;
    host_boot_file& operator=(const host_boot_file&) = delete;
    ~host_boot_file();

    // Fills `size` bytes: the file's next bytes, zeros once it has ended.
    // Fails ("Read error") when the file cannot be read.
    result<> read_zero_filled(uint8_t* buffer, std::size_t size);

private:
    host_boot_file(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
    std::string path_;
    int fd_ = -1;
    bool ended_ = false;
};

// The failure for the message and path, as a system error with that error
// number; an error number of 0 becomes EIO so that the status never says
// success.
failure boot_file_failure(const char* format, const std::string& path, int error);
// The failure for the message and path with errno's text in the prefix, as
// system_error_message prints it, and status 1.
failure boot_system_failure(const char* format, const std::string& path);

}  // namespace talvane
