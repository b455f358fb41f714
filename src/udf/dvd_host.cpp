// The DVD-Video title layout over the host's VIDEO_TS directory, and the
// hooks through which the scanner and the file layout use it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/messages.h"
#include "core/run_context.h"
#include "tree/scan_state.h"
#include "udf/dvd_layout.h"
#include "writer/writer_state.h"

namespace talvane {

namespace {

// Gives the DVD layout code access to a title's files on the host and hands the result to the rest
// of the program. A host_directory opens files by name, each as a host_file that owns its
// descriptor and closes it when destroyed. dvd_open_layout computes a layout from such a
// directory, and title_layout keeps it to answer padding queries. install_dvd_video sets the hooks
// that lead here, so it must run before they are used.
class host_file final : public dvd_file_source {
public:
    explicit host_file(int fd) : fd_(fd) {}
    ~host_file() override { ::close(fd_); }
    host_file(const host_file&) = delete;
    host_file& operator=(const host_file&) = delete;

    bool read_at(uint64_t offset, uint8_t* out, std::size_t n) override {
        std::size_t got = 0;
        // pread may return fewer bytes than asked, so the loop goes on until n are read. End of
        // file before that counts as failure, and out may then be partly filled.
        while (got < n) {
            // An offset past INT64_MAX would not fit the signed 64-bit range.
            if (offset + got > static_cast<uint64_t>(INT64_MAX)) return false;
            ssize_t r = ::pread(fd_, out + got, n - got, static_cast<off_t>(offset + got));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            got += static_cast<std::size_t>(r);
        }
        return true;
    }

private:
    int fd_;
};

class host_directory final : public dvd_directory {
public:
    // Takes the directory above VIDEO_TS: "disc" gives the prefix "disc/VIDEO_TS/", to which file
    // names are simply appended.
    explicit host_directory(std::string path) : dir_(std::move(path) + "/VIDEO_TS/") {}

    bool file_size(const std::string& name, uint64_t& size, std::string& error) override {
        struct stat st {};
        if (::stat((dir_ + name).c_str(), &st) != 0) {
            error = std::strerror(errno);
            return false;
        }
        size = static_cast<uint64_t>(st.st_size);
        return true;
    }

    std::unique_ptr<dvd_file_source> open(const std::string& name) override {
        int fd = ::open((dir_ + name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return nullptr;
        return std::make_unique<host_file>(fd);
    }

private:
    std::string dir_;
};

class title_layout final : public video_title_layout {
public:
    explicit title_layout(dvd_layout layout) : layout_(std::move(layout)) {}
    int32_t file_pad(const std::string& name) const override { return dvd_file_pad(layout_, name); }

private:
    dvd_layout layout_;
};

}  // namespace

std::optional<dvd_layout> dvd_open_layout(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // Fetched before the first message, since later calls may change errno.
        const char* error = std::strerror(errno);
        message("Can't stat %s\n%s\n", path.c_str(), error);
        message("Can't open device\n");
        return std::nullopt;
    }
    if (!S_ISDIR(st.st_mode)) {
        message("Could not open %s\n", path.c_str());
        message("Can't open device\n");
        return std::nullopt;
    }
    host_directory dir(path);
    std::string messages;
    std::optional<dvd_layout> layout = compute_dvd_layout(dir, path, messages);
    // Printed whether or not a layout came back. The "%s" keeps percent signs in the text from
    // being read as conversions.
    if (!messages.empty()) message("%s", messages.c_str());
    return layout;
}

void install_dvd_video(run_context& ctx) {
    ctx.state<scan_state>().dvd_sort_weight = dvd_sort_weight;
    ctx.state<writer_state>().open_video_layout = [](run_context&, const std::string& path)
        -> std::unique_ptr<video_title_layout> {
        std::optional<dvd_layout> layout = dvd_open_layout(path);
        // A null result tells the caller that no layout could be made; the reason has already been
        // printed.
        if (!layout) return nullptr;
        return std::make_unique<title_layout>(std::move(*layout));
    };
}

}  // namespace talvane
