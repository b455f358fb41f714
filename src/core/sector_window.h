// An extent built front to back (directory records) that is not held in
// memory whole: once the records have moved far enough on, the whole
// sectors behind the one being filled are handed to `flush` and dropped,
// so a directory of millions of entries needs no buffer of its size.
// Without a flush the window keeps everything (take() hands it over).
//
// The extent is `least` bytes at least; asking for room past its end makes
// it longer, to the next sector boundary, as a buffer resized to fit would
// be.  New bytes are zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

namespace talvane {

class sector_window {
public:
    static constexpr std::size_t SECTOR = 2048;
    using flush_fn = std::function<void(const uint8_t* data, std::size_t sectors)>;

    sector_window(std::size_t least, flush_fn flush = nullptr)
        : size_(round_up(least)), flush_(std::move(flush)) {
        if (!flush_) buffer_.assign(size_, 0);
    }

    // Room for bytes [from, to) of the extent.  `from` never goes back
    // before the sector of an earlier call's `from`.
    uint8_t* room(std::size_t from, std::size_t to) {
        if (flush_ && from - base_ >= HELD) drop_before(from / SECTOR * SECTOR);
        if (to > size_) size_ = round_up(to);
        if (to - base_ > buffer_.size()) buffer_.resize(round_up(to) - base_, 0);
        return buffer_.data() + (from - base_);
    }

    // Hands the rest of the extent (to its end) to the flush.
    void finish() {
        if (!flush_) return;
        buffer_.resize(size_ - base_, 0);
        if (!buffer_.empty()) flush_(buffer_.data(), buffer_.size() / SECTOR);
        base_ = size_;
        buffer_.clear();
    }

    // The whole extent (windows without a flush).
    std::vector<uint8_t> take() {
        buffer_.resize(size_, 0);
        return std::move(buffer_);
    }

    std::size_t size() const { return size_; }

private:
    static constexpr std::size_t HELD = 64 * SECTOR;   // bytes behind the record before they go
    static std::size_t round_up(std::size_t v) { return (v + SECTOR - 1) / SECTOR * SECTOR; }

    void drop_before(std::size_t at) {
        const std::size_t whole = at - base_;
        if (whole == 0) return;
        if (buffer_.size() < whole) buffer_.resize(whole, 0);
        flush_(buffer_.data(), whole / SECTOR);
        const std::size_t kept = buffer_.size() > whole ? buffer_.size() - whole : 0;
        if (kept != 0) std::memmove(buffer_.data(), buffer_.data() + whole, kept);
        buffer_.resize(kept);
        base_ = at;
    }

    std::size_t size_;
    std::size_t base_ = 0;   // extent offset of buffer_[0], a sector boundary
    std::vector<uint8_t> buffer_;
    flush_fn flush_;
};

}  // namespace talvane
