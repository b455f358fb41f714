#include "driver/run.h"

#include <cstdio>

#include "driver/messages.h"
#include "driver/run_context.h"

namespace talvane {

int run_program(int argc, char** argv) {
    save_arguments(argc, argv);
    run_context ctx;
    (void)ctx;
    std::fprintf(stderr, "talvane: image writing is not built yet.\n");
    return 1;
}

}  // namespace talvane
