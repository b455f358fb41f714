// The program's version text and a description of the host it was built
// for, as printed by -version and the verbose start-up lines.
#pragma once

#include <string>

namespace talvane {

// "talvane 1.1.9"
const std::string& version_text();
// The build host in the usual cpu-vendor-system form, e.g. "x86_64-pc-linux-gnu".
const std::string& host_description();

}  // namespace talvane
