/*
 * Reads a digest list into entries and builds a sorted index over them. File data arrives in
 * arbitrary pieces; the parser joins lines split between pieces and stops for good at the first
 * bad one. The index holds only entry numbers and a pointer to the caller's list, so it has to be
 * built after reading is complete and rebuilt when the list changes.
 */
#include "jigdo/md5_list.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "jigdo/checksum.h"

namespace talvane {

namespace {

constexpr std::size_t LIST_SIZE_COLUMN = 34;
constexpr std::size_t LIST_SIZE_DIGITS = 12;
constexpr std::size_t LIST_NAME_COLUMN = 48;

}  // namespace

std::string_view base_name_of(std::string_view path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool parse_md5_line(std::string_view line, md5_list_entry& entry) {
    // The digest parser stops at the end of the text: give it a terminated
    // copy of the first 32 characters (a NUL byte ends the text as well).
    char digits[33] = {};
    std::size_t n = line.size() < 32 ? line.size() : 32;
    std::memcpy(digits, line.data(), n);
    if (parse_md5_hex(digits, entry.md5) != 0) return false;
    uint64_t size = 0;
    for (std::size_t i = LIST_SIZE_COLUMN; i < LIST_SIZE_COLUMN + LIST_SIZE_DIGITS; ++i) {
        // Multiplies for non-digits too, so the column alone decides a digit's weight: a blank
        // between 1 and 2 gives 102. Twelve digits stay below 10^12, far inside 64 bits.
        size *= 10;
        if (i < line.size() && line[i] >= '0' && line[i] <= '9') size += static_cast<uint64_t>(line[i] - '0');
    }
    entry.size = size;
    // A line of 48 characters or fewer still yields an entry, with an empty name.
    if (line.size() > LIST_NAME_COLUMN) {
        std::string_view name = line.substr(LIST_NAME_COLUMN);
        // The name is text: it ends at a NUL byte.
        std::size_t nul = name.find('\0');
        if (nul != std::string_view::npos) name = name.substr(0, nul);
        entry.name.assign(name);
    } else {
        entry.name.clear();
    }
    // Stored as an offset rather than a view, because a view could dangle when the entry is moved
    // into the list. For pool/a.deb it is 10 - 5 = 5.
    entry.base_offset = entry.name.size() - base_name_of(entry.name).size();
    return true;
}

bool md5_list_parser::line(std::string_view text) {
    // Counted before parsing, so after a failure the total is the number of the bad line.
    ++lines_;
    md5_list_entry entry;
    if (!parse_md5_line(text, entry)) {
        failed_ = true;
        return false;
    }
    entries_.push_back(std::move(entry));
    return true;
}

bool md5_list_parser::feed(const char* data, std::size_t size) {
    if (failed_) return false;
    std::string_view rest(data, size);
    while (!rest.empty()) {
        std::size_t lf = rest.find('\n');
        if (lf == std::string_view::npos) {
            // No line end yet: the bytes are copied, since the caller may reuse its buffer before
            // the next call.
            partial_.append(rest);
            return true;
        }
        bool ok;
        // A line that lies wholly within this piece is parsed in place; only one begun in an
        // earlier piece goes through the copy.
        if (partial_.empty()) {
            ok = line(rest.substr(0, lf));
        } else {
            partial_.append(rest.substr(0, lf));
            ok = line(partial_);
            partial_.clear();
        }
        if (!ok) return false;
        rest.remove_prefix(lf + 1);
    }
    return true;
}

bool md5_list_parser::end() {
    if (failed_) return false;
    // Text ending in a line feed leaves nothing over, so no empty last line is parsed and
    // rejected.
    if (partial_.empty()) return true;
    bool ok = line(partial_);
    partial_.clear();
    return ok;
}

bool read_md5_list_file(const std::string& path, std::vector<md5_list_entry>& entries, std::string& error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot read from MD5 list file '" + path + "'\n";
        return false;
    }
    md5_list_parser parser(entries);
    std::vector<char> buffer(1 << 16);
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        // A read interrupted by a signal is repeated and not taken for a failure.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            error = "cannot read from MD5 list file '" + path + "'\n";
            return false;
        }
        if (n == 0) break;
        if (!parser.feed(buffer.data(), static_cast<std::size_t>(n))) {
            ok = false;
            break;
        }
    }
    ::close(fd);
    if (ok) ok = parser.end();
    // Entries parsed before the bad line remain in the caller's list, so a false result does not
    // mean an empty one.
    if (!ok) {
        error = "cannot parse MD5 file '" + path + "'\n";
        return false;
    }
    return true;
}

void md5_list_index::build(const std::vector<md5_list_entry>& entries) {
    // Borrowed, not copied: the list has to outlive the index.
    entries_ = &entries;
    order_.resize(entries.size());
    for (std::size_t i = 0; i < order_.size(); ++i) order_[i] = i;
    auto base = [&entries](std::size_t i) {
        return std::string_view(entries[i].name).substr(entries[i].base_offset);
    };
    std::sort(order_.begin(), order_.end(), [&](std::size_t x, std::size_t y) {
        if (entries[x].size != entries[y].size) return entries[x].size < entries[y].size;
        int c = base(x).compare(base(y));
        if (c != 0) return c < 0;
        // Entries with equal keys fall back to their number, which gives list order although
        // std::sort is not stable. Sizes and names (5, b), (3, a), (5, a) are ordered 1, 2, 0.
        return x < y;
    });
}

std::pair<std::size_t, std::size_t> md5_list_index::range(uint64_t size, std::string_view base) const {
    // Before build there is no list, and the empty range makes a search find nothing.
    if (!entries_) return {0, 0};
    const std::vector<md5_list_entry>& entries = *entries_;
    // Has to order by size and then base name exactly as the sort in build does, or the binary
    // search would land in the wrong place.
    auto less_than_key = [&](std::size_t i) {
        if (entries[i].size != size) return entries[i].size < size;
        return std::string_view(entries[i].name).substr(entries[i].base_offset) < base;
    };
    auto equals_key = [&](std::size_t i) {
        return entries[i].size == size && std::string_view(entries[i].name).substr(entries[i].base_offset) == base;
    };
    auto first = std::partition_point(order_.begin(), order_.end(), less_than_key);
    // Equal keys are adjacent after sorting, so the end is found by stepping over the matches.
    // Without a match both ends coincide.
    auto last = first;
    while (last != order_.end() && equals_key(*last)) ++last;
    return {static_cast<std::size_t>(first - order_.begin()), static_cast<std::size_t>(last - order_.begin())};
}

}  // namespace talvane
