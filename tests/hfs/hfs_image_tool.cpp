// Test harness of the HFS engine: builds a plain HFS volume image from a
// manifest, the way the hybrid builder lays one out (header buffer, the
// forks' bytes on allocation-block boundaries, tail buffer after them), so
// that real readers can check what the engine made.
//
//   hfs_image_tool MANIFEST OUTPUT
//
// Manifest lines, fields separated by tabs (names are raw HFS bytes; a path
// is names joined by "/"):
//   volume NAME BLOCK_SIZE EXTENTS_CLUMP CATALOG_FACTOR [locked]
//   time UNIX_SECONDS                  the run's time (default 1700000000)
//   folder PATH
//   file PATH TYPE CREATOR FINDER_FLAGS CREATED MODIFIED DATA_FILE RESOURCE_FILE
//                                      ("-" for an empty fork)
//   names INPUT_CHARSET OUTPUT_HFS_CHARSET
//                                      the names of later lines are host names,
//                                      each made an HFS name as the scanner does
//                                      (hfs_name_from_host through those tables)
// Prints "depth=D nodes=N records=R files=F folders=G" on success.  Exit
// status 3 with "overflow" when the catalog outgrows its first extent, 2
// with "error: TEXT" for any other engine failure, 1 for usage errors.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "charset/charset.h"
#include "charset/charset_state.h"
#include "core/run_context.h"
#include "hfs/apple_names.h"
#include "hfs/hfs_entry.h"
#include "hfs/hfs_volume.h"
#include "../lib/test_context.h"

using namespace talvane;

namespace {

struct item {
    bool folder = false;
    std::string path;
    std::string type, creator;
    uint16_t flags = 0;
    long long created = 0, modified = 0;
    std::string data_file, resource_file;
    uint64_t data_size = 0, resource_size = 0;
    int64_t data_start = 0, resource_start = 0;   // 512-byte blocks
};

std::vector<std::string> split(const std::string& line, char sep) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (true) {
        const std::size_t at = line.find(sep, pos);
        out.push_back(line.substr(pos, at == std::string::npos ? std::string::npos : at - pos));
        if (at == std::string::npos) break;
        pos = at + 1;
    }
    return out;
}

uint64_t file_size(const std::string& path) {
    if (path == "-") return 0;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        std::cerr << "cannot read " << path << "\n";
        std::exit(1);
    }
    return static_cast<uint64_t>(st.st_size);
}

[[noreturn]] void engine_failed(const hfs_control& ctl, const std::string& what) {
    if (ctl.error.code == HFS_CATALOG_OVERFLOW) {
        std::cout << "overflow: " << ctl.error.text << " (" << what << ")\n";
        std::exit(3);
    }
    std::cout << "error: " << ctl.error.text << " (" << what << ")\n";
    std::exit(2);
}

// Enters the folder that holds `path` (from the root); returns the leaf.
std::string enter_parent(hfs_control& ctl, hfs_volume& vol, const std::string& path) {
    std::vector<std::string> parts = split(path, '/');
    if (folder_set_current(vol, HFS_ROOT_ID) != 0) engine_failed(ctl, "root");
    for (std::size_t i = 0; i + 1 < parts.size(); ++i)
        if (folder_enter(vol, parts[i]) != 0) engine_failed(ctl, "enter " + parts[i]);
    return parts.back();
}

// Host names to HFS names, component by component, when a "names" line
// chose the tables.
struct name_converter {
    test_context ctx;
    bool active = false;

    std::string operator()(const std::string& path) {
        if (!active) return path;
        std::string out;
        for (const std::string& part : split(path, '/')) {
            char name[HFS_NAME_MAX + 1];
            const charset_state& cs = ctx.state<charset_state>();
            hfs_name_from_host(name, part, HFS_NAME_MAX, cs.input, cs.hfs_output);
            if (!out.empty()) out += '/';
            out += name;
        }
        return out;
    }
};

void copy_into(std::vector<char>& image, const std::string& path, int64_t block) {
    if (path == "-") return;
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::memcpy(image.data() + block * HFS_BLOCK, bytes.data(), bytes.size());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: hfs_image_tool MANIFEST OUTPUT\n";
        return 1;
    }
    std::ifstream manifest(argv[1], std::ios::binary);
    if (!manifest) {
        std::cerr << "cannot open " << argv[1] << "\n";
        return 1;
    }
    std::string volume_name = "Untitled";
    int32_t block_size = 2048, extents_clump = 0, factor = 2;
    bool locked = false;
    long long now = 1700000000;
    std::vector<item> items;
    name_converter convert;
    std::string line;
    while (std::getline(manifest, line)) {
        if (line.empty()) continue;
        const std::vector<std::string> f = split(line, '\t');
        if (f[0] == "volume" && f.size() >= 5) {
            volume_name = f[1];
            block_size = std::atoi(f[2].c_str());
            extents_clump = std::atoi(f[3].c_str());
            factor = std::atoi(f[4].c_str());
            locked = f.size() > 5 && f[5] == "locked";
        } else if (f[0] == "time" && f.size() == 2) {
            now = std::atoll(f[1].c_str());
        } else if (f[0] == "names" && f.size() == 3) {
            convert.ctx.opts.input_charset = f[1];
            convert.ctx.opts.output_hfs_charset = f[2];
            if (result<> selected = select_charsets(convert.ctx); !selected) {
                std::fputs(selected.error().text.c_str(), stderr);
                return selected.error().status;
            }
            convert.active = true;
        } else if (f[0] == "folder" && f.size() == 2) {
            item it;
            it.folder = true;
            it.path = convert(f[1]);
            items.push_back(it);
        } else if (f[0] == "file" && f.size() == 9) {
            item it;
            it.path = convert(f[1]);
            it.type = f[2];
            it.creator = f[3];
            it.flags = static_cast<uint16_t>(std::strtoul(f[4].c_str(), nullptr, 0));
            it.created = std::atoll(f[5].c_str());
            it.modified = std::atoll(f[6].c_str());
            it.data_file = f[7];
            it.resource_file = f[8];
            items.push_back(it);
        } else {
            std::cerr << "bad manifest line: " << line << "\n";
            return 1;
        }
    }

    // Data area: every fork on an allocation-block boundary, in order.
    const int64_t per = block_size / HFS_BLOCK;
    int64_t data_blocks = 0;
    for (item& it : items) {
        if (it.folder) continue;
        it.data_size = file_size(it.data_file);
        it.resource_size = file_size(it.resource_file);
        auto take = [&](uint64_t size) {
            const int64_t blocks = static_cast<int64_t>((size + block_size - 1) / block_size) * per;
            const int64_t at = data_blocks;
            data_blocks += blocks;
            return at;
        };
        it.data_start = it.data_size ? take(it.data_size) : -1;
        it.resource_start = it.resource_size ? take(it.resource_size) : -1;
    }

    hfs_control ctl;
    ctl.allocation_block_size = block_size;
    ctl.extents_clump = extents_clump;
    ctl.catalog_factor = factor;
    ctl.now = static_cast<std::time_t>(now);
    ctl.zone_offset = 0;
    ctl.map_blocks = 0;
    // The trees, the desktop clump and one allocation block (two 512-byte
    // blocks at least) that ends with the alternate MDB and a block.
    const int64_t tail_total = (static_cast<int64_t>(extents_clump) * (1 + factor) + 4 * block_size +
                                std::max<int64_t>(block_size, 2 * HFS_BLOCK)) / HFS_BLOCK;
    // The header's size depends on the bitmap's, which depends on the volume.
    int64_t header = per, volume = 0;
    for (int round = 0; round < 8; ++round) {
        volume = header + data_blocks + tail_total;
        if (volume < 1600) {
            data_blocks += (1600 - volume + per - 1) / per * per;
            volume = header + data_blocks + tail_total;
        }
        const int64_t bitmap = (volume / per + 4095) / 4096;
        const int64_t next = per * ((bitmap + 3 + per - 1) / per);
        if (next == header) break;
        header = next;
    }
    ctl.volume_blocks = static_cast<int32_t>(volume);
    if (volume_format(ctl, 0, volume_name) != 0) engine_failed(ctl, "format");
    if (ctl.header_blocks != header) {
        std::cerr << "header size " << ctl.header_blocks << " differs from " << header << "\n";
        return 1;
    }
    hfs_volume_ptr vol = volume_mount(ctl);
    if (!vol) engine_failed(ctl, "mount");

    for (const item& it : items) {
        const std::string leaf = enter_parent(ctl, *vol, it.path);
        if (it.folder) {
            if (catalog_make_folder(*vol, leaf) != 0) engine_failed(ctl, "folder " + it.path);
            continue;
        }
        if (catalog_create_file(*vol, leaf, it.type.c_str(), it.creator.c_str()) != 0)
            engine_failed(ctl, "file " + it.path);
        hfs_file* f = fork_open(*vol, leaf);
        if (!f) engine_failed(ctl, "open " + it.path);
        if (it.data_size && fork_account(*f, it.data_size) != 0) engine_failed(ctl, "data " + it.path);
        if (it.resource_size && (fork_select(*f, 1) != 0 || fork_account(*f, it.resource_size) != 0))
            engine_failed(ctl, "resource " + it.path);
        hfs_entry_info e;
        std::snprintf(e.type, sizeof e.type, "%s", it.type.c_str());
        std::snprintf(e.creator, sizeof e.creator, "%s", it.creator.c_str());
        e.finder_flags = it.flags;
        e.created = static_cast<std::time_t>(it.created);
        e.modified = static_cast<std::time_t>(it.modified);
        if (file_set_attrs(*f, e) != 0) engine_failed(ctl, "attributes " + it.path);
        const int64_t base = header;
        if (fork_close(*f, it.data_size ? base + it.data_start : 0, it.resource_size ? base + it.resource_start : 0) != 0)
            engine_failed(ctl, "close " + it.path);
    }
    const hfs_volume_info info = volume_info(*vol);
    const int64_t end = header + data_blocks;
    if (volume_flush(*vol) != 0) engine_failed(ctl, "flush");
    if (volume_unmount(*vol, end, locked) != 0) engine_failed(ctl, "unmount");

    std::vector<char> image(static_cast<std::size_t>(volume) * HFS_BLOCK, 0);
    std::memcpy(image.data(), ctl.header_buffer.data(), ctl.header_buffer.size());
    for (const item& it : items) {
        if (it.folder) continue;
        if (it.data_size) copy_into(image, it.data_file, header + it.data_start);
        if (it.resource_size) copy_into(image, it.resource_file, header + it.resource_start);
    }
    std::memcpy(image.data() + end * HFS_BLOCK, ctl.tail_buffer.data(), ctl.tail_buffer.size());
    std::ofstream out(argv[2], std::ios::binary);
    out.write(image.data(), static_cast<std::streamsize>(image.size()));
    if (!out) {
        std::cerr << "cannot write " << argv[2] << "\n";
        return 1;
    }
    std::cout << "depth=" << info.catalog_depth << " nodes=" << info.catalog_nodes << " records=" << info.catalog_records
              << " files=" << info.file_count << " folders=" << info.folder_count << " header=" << header
              << " end=" << end << " volume=" << volume << "\n";
    return 0;
}
