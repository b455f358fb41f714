/*
 * Opens a host file and hands out its bytes in pieces of the caller's size, padding with zeros
 * once the data runs out. The object owns the descriptor from open to destruction, and a move
 * passes it on. Failures carry the path and the system's error text.
 */
#include "boot/host_boot_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace talvane {

failure boot_file_failure(const char* format, const std::string& path, int error) {
    // system_failure works from errno, so the saved number is put back first.
    errno = error != 0 ? error : EIO;
    return system_failure(format, path.c_str());
}

failure boot_system_failure(const char* format, const std::string& path) {
    failure f = system_failure(format, path.c_str());
    f.status = 1;
    return f;
}

std::string in_image_hint(const std::string& option) {
    return option + " names a file inside the image, relative to its root, not a host path";
}

result<host_boot_file> host_boot_file::open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return boot_file_failure("Cannot open '%s'.\n", path, errno);
    return host_boot_file(path, fd);
}

host_boot_file::host_boot_file(host_boot_file&& other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_), ended_(other.ended_) {
    // Leaves the source without a descriptor, so only one destructor closes it.
    other.fd_ = -1;
}

host_boot_file::~host_boot_file() {
    if (fd_ >= 0) ::close(fd_);
}

result<> host_boot_file::read_zero_filled(uint8_t* buffer, std::size_t size) {
    std::size_t got = 0;
    while (!ended_ && got < size) {
        const ssize_t n = ::read(fd_, buffer + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return boot_file_failure("Read error on '%s'.\n", path_, errno);
        // Remembered across calls: later pieces are all zeros without another read.
        if (n == 0) ended_ = true;
        got += static_cast<std::size_t>(n);
    }
    std::memset(buffer + got, 0, size - got);
    return {};
}

}  // namespace talvane
