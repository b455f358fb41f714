// The output fragments of the UDF bridge.  The volume recognition area
// follows the ISO 9660 descriptor set; the volume descriptor sequences, the
// integrity sequence, the first anchor, the file set descriptor and the
// directory and file entries follow the version block, so that the ISO 9660
// path tables, directories and all file data lie inside the UDF partition;
// the end anchor (and, with padding, 150 more anchors) ends the image.
#pragma once

#include <memory>

#include "core/fragment.h"

namespace talvane {

struct run_context;

// "UDF volume recognition area".
std::unique_ptr<output_fragment> make_udf_recognition_fragment();
// "UDF pad to sector 32" .. "UDF file entries", in image order.
void register_udf_fragments(run_context& ctx);
// After the generate pass: "UDF Anchor end volume" and, with padding,
// "UDF Pad end", each laid out at once.
result<> register_udf_end_fragments(run_context& ctx);
// The sectors those two fragments take (the end anchor, and the pad).
uint32_t udf_end_sectors(const run_context& ctx);

// The volume descriptor sequence (16 sectors) written at ctx.write_extent;
// exposed for the tests.
void build_udf_volume_sequence(run_context& ctx, uint8_t* sectors16);

}  // namespace talvane
