/*
 * Helpers for the run's early stages, called one by one by the driver; the state they hand on is
 * the heap end stored in driver_state, against which heap_growth measures later.
 */
#include "driver/startup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "core/messages.h"
#include "driver/version.h"
#include "driver/driver_state.h"

namespace talvane {

namespace {

uintptr_t heap_end() { return reinterpret_cast<uintptr_t>(::sbrk(0)); }

}  // namespace

void ensure_standard_descriptors() {
    // A closed standard descriptor would be handed to the next file opened
    // (the image), and messages or the size report would land in it.
    for (int fd = 0; fd <= 2; ++fd) {
        // An error other than EBADF does not show the descriptor to be closed, so it is left
        // alone.
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened < 0) std::_Exit(1);   // nowhere to report it; nothing opened yet
        // The lower descriptors are open by now, so open normally returns fd itself and nothing
        // has to be moved.
        if (opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

bool is_former_name(std::string_view name) {
    constexpr std::string_view former = "wendal";
    // "/usr/bin/wendal" matches; "wendal-wendal" does not, as its first occurrence is not at the
    // end.
    std::size_t at = name.find(former);
    return at != std::string_view::npos && at + former.size() == name.size();
}

void drop_privileges_and_mark_heap(run_context& ctx) {
    if (::setuid(::getuid()) < 0) {
        system_error_message("Panic cannot set back effective uid.");
        exit_run(1);
    }
    ctx.state<driver_state>().heap_start = heap_end();
}

uintptr_t heap_growth(const run_context& ctx) {
    uintptr_t now = heap_end();
    // The heap end can also move down, and the unsigned difference would then wrap.
    return now > ctx.state<driver_state>().heap_start ? now - ctx.state<driver_state>().heap_start : 0;
}

void print_version_line() { message("%s (%s)\n", version_text().c_str(), host_description().c_str()); }

void echo_command_line() {
    for (const auto& argument : saved_arguments()) message("%s ", argument.c_str());
    message("\n%s (%s)\n", version_text().c_str(), host_description().c_str());
}

void open_log_file(const run_context& ctx) {
    if (!ctx.opts.log_file_given) return;
    if (!redirect_messages_to(ctx.opts.log_file)) exit_run(1);
}

}  // namespace talvane
