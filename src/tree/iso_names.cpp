#include "tree/iso_names.h"

#include <cstring>

#include "driver/run_context.h"

namespace talvane {

// Placeholder until the names module lands: the host name, cut to 31.
int make_iso_name(run_context&, const std::string& host_name, file_node& entry, bool) {
    size_t n = std::min<size_t>(host_name.size(), 31);
    std::memcpy(entry.isorec.name, host_name.data(), n);
    entry.isorec.name[n] = 0;
    if (entry.priority == 0) entry.priority = 32767;
    return static_cast<int>(n);
}

}  // namespace talvane
