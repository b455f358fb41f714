// Reading a host boot file in whole pieces: the Sun boot images and the
// generic system area are copied sector by sector, zeros past the end.
// Failures stop the run with "Cannot open '%s'.\n" / "Read error on
// '%s'.\n", the system's error text in the prefix and the error number as
// the status (never 0).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace talvane {

// The line that follows a boot file not found in the image: OPTION takes a
// path inside the image, relative to its root, not a host path.
std::string in_image_hint(const std::string& option);

class host_boot_file {
public:
    explicit host_boot_file(const std::string& path);   // stops the run when it cannot be opened
    ~host_boot_file();
    host_boot_file(const host_boot_file&) = delete;
    host_boot_file& operator=(const host_boot_file&) = delete;

    // Fills `size` bytes: the file's next bytes, zeros once it has ended.
    void read_zero_filled(uint8_t* buffer, std::size_t size);

private:
    std::string path_;
    int fd_ = -1;
    bool ended_ = false;
};

// Stops the run through fatal_system_error with the message and path; an
// error number of 0 becomes EIO so that the status never says success.
[[noreturn]] void boot_file_failure(const char* format, const std::string& path, int error);

}  // namespace talvane
