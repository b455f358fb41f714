#include "boot/host_boot_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/messages.h"

namespace talvane {

void boot_file_failure(const char* format, const std::string& path, int error) {
    errno = error != 0 ? error : EIO;
    fatal_system_error(format, path.c_str());
}

std::string in_image_hint(const std::string& option) {
    return option + " names a file inside the image, relative to its root, not a host path";
}

host_boot_file::host_boot_file(const std::string& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) boot_file_failure("Cannot open '%s'.\n", path_, errno);
}

host_boot_file::~host_boot_file() {
    if (fd_ >= 0) ::close(fd_);
}

void host_boot_file::read_zero_filled(uint8_t* buffer, std::size_t size) {
    std::size_t got = 0;
    while (!ended_ && got < size) {
        const ssize_t n = ::read(fd_, buffer + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) boot_file_failure("Read error on '%s'.\n", path_, errno);
        if (n == 0) ended_ = true;
        got += static_cast<std::size_t>(n);
    }
    std::memset(buffer + got, 0, size - got);
}

}  // namespace talvane
