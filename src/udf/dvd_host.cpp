// The DVD-Video title layout over the image tree's VIDEO_TS directory, and
// the hooks through which the scanner and the file layout use it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <unordered_map>

#include "core/image_tree.h"
#include "core/messages.h"
#include "core/run_context.h"
#include "tree/scan_state.h"
#include "udf/dvd_layout.h"
#include "writer/writer_state.h"

namespace talvane {

namespace {

// The data of one entry: `length` bytes from `base` in its host file.
class host_file final : public dvd_file_source {
public:
    host_file(int fd, uint64_t base, uint64_t length) : fd_(fd), base_(base), length_(length) {}
    ~host_file() override { ::close(fd_); }
    host_file(const host_file&) = delete;
    host_file& operator=(const host_file&) = delete;

    bool read_at(uint64_t offset, uint8_t* out, std::size_t n) override {
        if (offset > length_ || length_ - offset < n) return false;
        std::size_t got = 0;
        while (got < n) {
            const uint64_t at = base_ + offset + got;
            if (at > static_cast<uint64_t>(INT64_MAX)) return false;
            ssize_t r = ::pread(fd_, out + got, n - got, static_cast<off_t>(at));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            got += static_cast<std::size_t>(r);
        }
        return true;
    }

private:
    int fd_;
    uint64_t base_;
    uint64_t length_;
};

// The files of the image's VIDEO_TS directory: what the image will hold,
// read from the host files the entries were made from (wherever those are:
// a grafted directory or single grafted files).
class tree_directory final : public dvd_directory {
public:
    explicit tree_directory(const dir_node& d) {
        for (const file_node* e = d.entries; e != nullptr; e = e->next)
            if (!e->is_dir() && e->name != "." && e->name != "..") files_.try_emplace(e->name, e);
    }

    bool file_size(const std::string& name, uint64_t& size, std::string& error) override {
        const file_node* e = find(name);
        if (!e) {
            error = std::strerror(ENOENT);
            return false;
        }
        size = e->data_length();
        return true;
    }

    std::unique_ptr<dvd_file_source> open(const std::string& name) override {
        const file_node* e = find(name);
        if (!e || e->inode == GENERATED_INODE) return nullptr;
        const std::string path = e->whole_name();
        if (path.empty()) return nullptr;
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return nullptr;
        return std::make_unique<host_file>(fd, e->hfs_fork_offset(), e->data_length());
    }

private:
    const file_node* find(const std::string& name) const {
        auto it = files_.find(name);
        return it == files_.end() ? nullptr : it->second;
    }

    std::unordered_map<std::string, const file_node*> files_;
};

class title_layout final : public video_title_layout {
public:
    explicit title_layout(dvd_layout layout) : layout_(std::move(layout)) {}
    int32_t file_pad(const std::string& name) const override { return dvd_file_pad(layout_, name); }
    bool file_offset(const std::string& name, int64_t& offset) const override {
        return dvd_file_offset(layout_, name, offset);
    }

private:
    dvd_layout layout_;
};

}  // namespace

std::optional<dvd_layout> dvd_open_layout(const dir_node& video_ts) {
    // Messages name the files as "<dir>/VIDEO_TS/<file>": with the host
    // directory that holds VIDEO_TS when the directory was scanned from one
    // of that name, otherwise by their place in the image.
    const std::string& w = video_ts.whole_name;
    const std::size_t at = w.rfind("VIDEO_TS");
    const std::string path = at != std::string::npos && at + 8 == w.size() ? w.substr(0, at) : std::string();
    tree_directory dir(video_ts);
    std::string messages;
    std::optional<dvd_layout> layout = compute_dvd_layout(dir, path, messages);
    if (!messages.empty()) message("%s", messages.c_str());
    return layout;
}

namespace {

// The scan puts the DVD's files in disc order.
class dvd_scan_observer : public scan_observer {
public:
    int32_t sort_weight(const run_context& ctx, const std::string& name, const dir_node& dir, int32_t weight) override {
        return dvd_sort_weight(ctx, name, dir, weight);
    }
};

}  // namespace

void install_dvd_video(run_context& ctx) {
    add_scan_observer(ctx, std::make_unique<dvd_scan_observer>());
}

namespace {

class dvd_layout_source final : public video_layout_source {
public:
    std::unique_ptr<video_title_layout> open(run_context&, const dir_node& video_ts) override {
        std::optional<dvd_layout> layout = dvd_open_layout(video_ts);
        if (!layout) return nullptr;
        return std::make_unique<title_layout>(std::move(*layout));
    }
};

}  // namespace

std::unique_ptr<video_layout_source> make_dvd_layout_source() { return std::make_unique<dvd_layout_source>(); }

}  // namespace talvane
