// Where the previous session is read from: the image file (or disc device)
// given with -M, or bytes in memory.  Sector s lies at byte s * 2048.  A
// read never goes past the end of the source: it reports what was missing
// instead, so that a truncated image is an error, never a short buffer.
#pragma once

#include <cstdint>
#include <string>

namespace talvane {

constexpr uint32_t OLD_SECTOR = 2048;

class sector_source {
public:
    virtual ~sector_source() = default;
    // Whole sectors the source holds; UINT64_MAX when that cannot be told
    // (a device that does not report its size).
    virtual uint64_t sector_count() const = 0;
    // Reads `count` sectors from `sector` into `out` (count * 2048 bytes).
    // False with a description of the failure in `why`.
    virtual bool read(uint32_t sector, uint32_t count, uint8_t* out, std::string& why) = 0;

    // True when sectors [sector, sector + count) all lie inside the source.
    bool holds(uint64_t sector, uint64_t count) const {
        const uint64_t n = sector_count();
        return sector <= n && count <= n - sector;
    }
};

// The source over an open file descriptor (owned, closed on destruction).
class file_sector_source final : public sector_source {
public:
    // Opens the path for reading; nullptr-like failure is reported by ok().
    explicit file_sector_source(const std::string& path);
    ~file_sector_source() override;
    file_sector_source(const file_sector_source&) = delete;
    file_sector_source& operator=(const file_sector_source&) = delete;

    bool ok() const { return fd_ >= 0; }
    int open_error() const { return open_error_; }   // errno of a failed open
    uint64_t sector_count() const override { return sectors_; }
    bool read(uint32_t sector, uint32_t count, uint8_t* out, std::string& why) override;

private:
    int fd_ = -1;
    int open_error_ = 0;
    uint64_t sectors_ = 0;
};

// The source over bytes in memory (not owned); a partial last sector does
// not count.
class memory_sector_source final : public sector_source {
public:
    memory_sector_source(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    uint64_t sector_count() const override { return size_ / OLD_SECTOR; }
    bool read(uint32_t sector, uint32_t count, uint8_t* out, std::string& why) override;

private:
    const uint8_t* data_;
    std::size_t size_;
};

}  // namespace talvane
