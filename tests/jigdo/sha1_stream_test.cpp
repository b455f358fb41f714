// The image SHA-1 on its worker thread against the same steps taken in
// place: pieces beyond the ring's size, candidates adopted and dropped, and
// a stream used again after its result.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "jigdo/sha1_stream.h"
#include "digest_helpers.h"

using namespace talvane;
using namespace talvane::test;

namespace {

std::string finished_hex(sha1_state s) {
    uint8_t out[20];
    s.finish(out);
    return *hex_dump(out, 20);
}

struct step {
    char kind;   // 'a' add, 'f' fork, 'c' add to the candidate, 'o' adopt
    std::size_t size;
};

}  // namespace

TEST(Sha1Stream, StepsGiveTheInPlaceDigest) {
    const std::size_t ring = sha1_stream::RING_SLOTS * sha1_stream::SLOT_BYTES;
    const std::vector<std::vector<step>> cases = {
        {},
        {{'a', 1}},
        {{'a', ring * 3 + 17}},
        {{'a', 100}, {'f', 0}, {'c', ring + 5}, {'o', 0}, {'a', 2048}},
        {{'a', 100}, {'f', 0}, {'c', 4096}, {'a', 300}},                          // dropped
        {{'f', 0}, {'c', 7}, {'f', 0}, {'c', sha1_stream::SLOT_BYTES}, {'o', 0}},  // the second one counts
        {{'a', 0}, {'c', 0}, {'o', 0}, {'a', 64}},
    };
    std::mt19937 random(7);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        sha1_state running, candidate;
        running.start();
        candidate.start();
        sha1_stream stream;
        for (const step& s : cases[i]) {
            std::vector<uint8_t> bytes(s.size);
            for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
            switch (s.kind) {
                case 'a': running.add(bytes.data(), bytes.size()); stream.add(bytes.data(), bytes.size()); break;
                case 'f': candidate = running; stream.fork(); break;
                case 'c':
                    candidate.add(bytes.data(), bytes.size());
                    stream.add_candidate(bytes.data(), bytes.size());
                    break;
                case 'o': running = candidate; stream.adopt(); break;
            }
        }
        EXPECT_EQ(finished_hex(stream.result()), finished_hex(running));
    }
}

TEST(Sha1Stream, UsedAgainAfterItsResult) {
    const std::string a(300000, 'a'), b(5, 'b');
    sha1_stream stream;
    stream.add(reinterpret_cast<const uint8_t*>(a.data()), a.size());
    EXPECT_EQ(finished_hex(stream.result()), sha1_hex(a));
    stream.add(reinterpret_cast<const uint8_t*>(b.data()), b.size());
    EXPECT_EQ(finished_hex(stream.result()), sha1_hex(a + b));
}
