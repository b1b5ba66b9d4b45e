#include "calls/endpoint_index.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

// A slot as the table holds it, and the scan that the index stands for.
struct model_slot {
    bool used = false, bye = false;
    uint32_t address = 0, ssrc = 0;
    uint16_t port = 0;
};

int scan(std::vector<model_slot> &slots, uint32_t address, uint16_t port, uint32_t ssrc)
{
    for (size_t i = 0; i < slots.size(); ++i) {
        const model_slot &s = slots[i];
        if (s.used && s.address == address && s.port == port && (!s.bye || s.ssrc == ssrc))
            return static_cast<int>(i);
    }
    return -1;
}

class endpoint_index_model : public testing::TestWithParam<int> {};

// Random inserts, removals, BYEs and lookups with few distinct endpoints
// and SSRCs (long groups, slots inserted in every order): the index answers
// what the scan answers at every step.
TEST_P(endpoint_index_model, answers_as_a_scan)
{
    std::mt19937_64 random(static_cast<uint64_t>(GetParam()));
    const size_t count = GetParam() % 2 ? 64 : 2000;
    std::vector<model_slot> slots(count);
    endpoint_index index;
    index.reset(count, GetParam() % 3 == 0 ? 1 : 8, siphash_key{random(), random()});
    const uint32_t addresses[] = {1, 2};
    const uint16_t ports[] = {4000, 4002};
    const uint32_t ssrcs[] = {0, 7, 9};
    auto after_bye = [&](int slot, uint32_t *ssrc) {
        *ssrc = slots[static_cast<size_t>(slot)].ssrc;
        return slots[static_cast<size_t>(slot)].bye;
    };
    for (int step = 0; step < 30000; ++step) {
        const size_t i = static_cast<size_t>(random() % count);
        model_slot &s = slots[i];
        const unsigned op = static_cast<unsigned>(random() % 10);
        if (op < 3 && !s.used) {
            s = model_slot{true, false, addresses[random() % 2], 0, ports[random() % 2]};
            if (random() % 4 == 0) { // added after its call's BYE
                s.bye = true;
                s.ssrc = ssrcs[random() % 3];
                index.insert_after_bye(static_cast<int>(i), s.address, s.port, s.ssrc);
            } else {
                index.insert(static_cast<int>(i), s.address, s.port);
            }
        } else if (op < 4 && s.used) {
            index.remove(static_cast<int>(i));
            s = model_slot{};
        } else if (op < 5 && s.used) {
            s.bye = true;
        } else {
            const uint32_t address = addresses[random() % 2], ssrc = ssrcs[random() % 3];
            const uint16_t port = ports[random() % 2];
            const int expected = scan(slots, address, port, ssrc);
            ASSERT_EQ(index.find(address, port, ssrc, after_bye), expected) << "step " << step;
            if (expected >= 0) // a match takes the packet's SSRC
                slots[static_cast<size_t>(expected)].ssrc = ssrc;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(seeds, endpoint_index_model, testing::Range(0, 6));

} // namespace
