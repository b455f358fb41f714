// MD5 lists: any bytes, split into two pieces anywhere, parse without
// reading past the input; every entry parsed is found again through the
// index under its size and base name, and the first entry found is the
// earliest of them in the list.  The exporter reads the same bytes as its
// list file: it starts exactly when they parse (else it returns the
// message the run ends with) and then finishes its files.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "jigdo/jigdo_exporter.h"
#include "jigdo/md5_list.h"

namespace {

// The exporter over the list `text`; both of its outputs go to the null
// device.
void export_with_list(const char* text, std::size_t size, bool parses, std::size_t entries) {
    using namespace talvane;
    const int fd = memfd_create("md5-list", 0);
    if (fd < 0) return;
    std::size_t written = 0;
    while (written < size) {
        const ssize_t n = ::write(fd, text + written, size - written);
        if (n <= 0) {
            ::close(fd);
            return;
        }
        written += static_cast<std::size_t>(n);
    }
    jigdo_settings s;
    s.template_path = "/dev/null";
    s.jigdo_path = "/dev/null";
    s.md5_list_path = "/proc/self/fd/" + std::to_string(fd);
    s.image_name = "fuzz.iso";
    s.verbose = 0;
    {
        jigdo_exporter e(s);
        if (e.create_files()) {
            const result<> started = e.start();
            if (started.ok() != parses) std::abort();
            if (!started) {
                if (started.error().status != 1 ||
                    started.error().text != "cannot parse MD5 file '" + s.md5_list_path + "'\n")
                    std::abort();
            } else {
                if (e.md5_entries() != entries) std::abort();
                if (!e.finish().ok()) std::abort();
            }
        }
    }
    ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    using namespace talvane;
    if (size == 0) return 0;
    std::size_t split = data[0] % (size + 1);
    const char* text = reinterpret_cast<const char*>(data);
    std::vector<md5_list_entry> entries;
    md5_list_parser parser(entries);
    bool ok = parser.feed(text, split) && parser.feed(text + split, size - split) && parser.end();
    if (ok && parser.lines() != entries.size()) std::abort();

    // The same bytes in one piece give the same entries.
    std::vector<md5_list_entry> whole;
    md5_list_parser one(whole);
    bool ok_whole = one.feed(text, size) && one.end();
    if (ok != ok_whole || whole.size() != entries.size()) std::abort();

    md5_list_index index;
    index.build(entries);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const md5_list_entry& e = entries[i];
        std::string_view base = base_name_of(e.name);
        if (e.name.size() - base.size() != e.base_offset) std::abort();
        const md5_list_entry* first = nullptr;
        bool seen = false;
        index.find(e.size, base, [&](const md5_list_entry& found) {
            if (!first) first = &found;
            if (&found == &e) seen = true;
            return false;
        });
        if (!seen || first > &e) std::abort();
    }
    export_with_list(text, size, ok_whole, whole.size());
    return 0;
}
