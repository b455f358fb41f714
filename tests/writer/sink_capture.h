// An output sink on an anonymous in-memory file, with the bytes read back.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <vector>

#include "core/output_sink.h"

namespace talvane::test {

struct captured_sink {
    int fd;
    output_sink sink;
    captured_sink() : fd(memfd_create("talvane-test", 0)) { sink.attach(dup(fd), "memory"); }
    ~captured_sink() { ::close(fd); }
    std::vector<uint8_t> bytes() {
        sink.flush();
        std::vector<uint8_t> out(static_cast<std::size_t>(lseek(fd, 0, SEEK_END)));
        if (!out.empty() && pread(fd, out.data(), out.size(), 0) < 0) out.clear();
        return out;
    }
};

}  // namespace talvane::test
