// The sector window: an extent written out in pieces as it fills must be
// byte for byte the extent a window that keeps everything builds, with the
// same length (its least size, or more where room past it was asked for).
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/sector_window.h"

using namespace talvane;

namespace {

constexpr std::size_t S = sector_window::SECTOR;

// Records of `length` bytes placed as the directory writers place them
// (none crosses a sector), each filled with its number.
template <class Window>
void place(Window& w, std::size_t records, std::size_t length, std::size_t gap_every) {
    std::size_t position = 0;
    for (std::size_t i = 0; i < records; ++i) {
        if (position % S + length >= S) position = (position + S - 1) / S * S;
        if (gap_every != 0 && i % gap_every == gap_every - 1) position += 3 * S;   // sectors left empty
        uint8_t* p = w.room(position, position + length);
        for (std::size_t k = 0; k < length; ++k) p[k] = static_cast<uint8_t>(i + 1);
        position += length;
    }
}

}  // namespace

TEST(SectorWindow, PiecesMakeTheWholeExtent) {
    struct shape {
        std::size_t least, records, length, gap_every;
    };
    const shape shapes[] = {
        {0, 0, 40, 0},                 // nothing asked for: nothing written
        {4 * S, 10, 40, 0},            // less than the least size
        {S, 20000, 97, 0},             // far past the least size, many pieces
        {300 * S, 5000, 200, 7},       // empty sectors between records
        {2 * S, 3, S - 1, 0},          // records that fill their sectors
    };
    for (const shape& sh : shapes) {
        SCOPED_TRACE(sh.records);
        sector_window whole(sh.least);
        place(whole, sh.records, sh.length, sh.gap_every);
        const std::vector<uint8_t> expected = whole.take();
        ASSERT_EQ(expected.size() % S, 0u);

        std::vector<uint8_t> written;
        std::size_t calls = 0;
        sector_window pieces(sh.least, [&](const uint8_t* data, std::size_t sectors) {
            written.insert(written.end(), data, data + sectors * S);
            ++calls;
        });
        place(pieces, sh.records, sh.length, sh.gap_every);
        pieces.finish();
        EXPECT_EQ(written, expected);
        EXPECT_EQ(pieces.size(), expected.size());
        if (expected.size() > 200 * S) {
            EXPECT_GT(calls, 2u);   // never held whole
        }
    }
}
