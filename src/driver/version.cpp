/*
 * Builds the two texts of the version lines; the cpu and system parts are picked by the compiler's
 * predefined macros, so they describe the target of the build and not the machine the program
 * happens to run on.
 */
#include "driver/version.h"

namespace talvane {

namespace {

#if defined(__x86_64__)
constexpr const char* cpu_name = "x86_64-pc";
#elif defined(__i386__)
constexpr const char* cpu_name = "i686-pc";
#elif defined(__aarch64__)
constexpr const char* cpu_name = "aarch64-unknown";
#elif defined(__arm__)
constexpr const char* cpu_name = "arm-unknown";
#elif defined(__powerpc64__)
constexpr const char* cpu_name = "powerpc64-unknown";
#elif defined(__riscv)
constexpr const char* cpu_name = "riscv64-unknown";
#elif defined(__s390x__)
constexpr const char* cpu_name = "s390x-ibm";
#else
constexpr const char* cpu_name = "unknown-unknown";
#endif

#if defined(__linux__)
constexpr const char* system_name = "linux-gnu";
#elif defined(__FreeBSD__)
constexpr const char* system_name = "freebsd";
#elif defined(__APPLE__)
constexpr const char* system_name = "darwin";
#else
constexpr const char* system_name = "unknown";
#endif

}  // namespace

const std::string& version_text() {
    // Built on the first call and kept, so the returned reference stays valid for later callers.
    static const std::string text = std::string("talvane ") + TALVANE_VERSION;
    return text;
}

const std::string& host_description() {
    static const std::string text = std::string(cpu_name) + "-" + system_name;
    return text;
}

}  // namespace talvane
