// Zero-sector fragments: the pad to the end of the session's system area,
// the pad to a multiple of 16 sectors before the Sun boot images, and the
// 150 sectors that end a padded image.
#pragma once

#include <memory>

#include "core/fragment.h"

namespace talvane {

std::unique_ptr<output_fragment> make_initial_padblock_fragment();
std::unique_ptr<output_fragment> make_intermediate_padblock_fragment();
std::unique_ptr<output_fragment> make_ending_padblock_fragment();

constexpr uint32_t ENDING_PAD_SECTORS = 150;

}  // namespace talvane
