// MD5 lists: any bytes, split into two pieces anywhere, parse without
// reading past the input; every entry parsed is found again through the
// index under its size and base name, and the first entry found is the
// earliest of them in the list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "jigdo/md5_list.h"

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
    return 0;
}
