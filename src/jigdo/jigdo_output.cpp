/*
 * Collects writes in a 1 MiB buffer and hands them to the descriptor when the next piece would not
 * fit. After a failure fd_ is negative, and later calls to write, flush and close then succeed
 * without doing anything, so the caller has to act on the first failure. Renaming is separate and
 * comes after close.
 */
#include "jigdo/jigdo_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>


namespace talvane {

namespace {

constexpr std::size_t BUFFER_BYTES = 1 << 20;

// Writes everything or returns the error number.
int write_all(int fd, const uint8_t* p, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        // A write that takes nothing and reports no error is treated as a full disk; retrying it
        // could loop forever.
        if (n == 0) return ENOSPC;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace

jigdo_output::~jigdo_output() {
    if (fd_ >= 0) ::close(fd_);
}

bool jigdo_output::create(const std::string& path) {
    path_ = path;
    fd_ = file_.open(path);
    if (fd_ < 0) return false;
    buffer_.reserve(BUFFER_BYTES);
    return true;
}

failure jigdo_output::fail(int error) {
    int fd = fd_;
    fd_ = -1;
    buffer_.clear();
    if (fd >= 0) ::close(fd);
    return plain_failure(1, "cannot write %s '%s': %s\n", what_.c_str(), path_.c_str(), std::strerror(error));
}

result<> jigdo_output::write(const void* data, std::size_t size) {
    if (fd_ < 0) return {};
    const uint8_t* p = static_cast<const uint8_t*>(data);
    // Flushing first keeps the bytes in order: with 1,000,000 buffered, 100,000 more would pass
    // 1,048,576, so the old ones go out before the new are added.
    if (buffer_.size() + size > BUFFER_BYTES) TALVANE_TRY(flush());
    if (size >= BUFFER_BYTES) {
        if (int error = write_all(fd_, p, size)) return fail(error);
        return {};
    }
    buffer_.insert(buffer_.end(), p, p + size);
    return {};
}

result<> jigdo_output::flush() {
    if (fd_ < 0 || buffer_.empty()) return {};
    int error = write_all(fd_, buffer_.data(), buffer_.size());
    buffer_.clear();
    if (error) return fail(error);
    return {};
}

result<> jigdo_output::close() {
    if (fd_ < 0) return {};
    TALVANE_TRY(flush());
    // fd_ is reset before closing, so the destructor does not close the same number again, even
    // when this close fails.
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
        int error = errno;
        return plain_failure(1, "cannot write %s '%s': %s\n", what_.c_str(), path_.c_str(), std::strerror(error));
    }
    return {};
}

result<> jigdo_output::commit() {
    if (!file_.commit()) return plain_failure(1, "Cannot replace '%s': %s\n", path_.c_str(), std::strerror(errno));
    return {};
}

}  // namespace talvane
