// The E-model's MOS for the cases a support engineer meets.
#include "quality/mos.h"

#include <gtest/gtest.h>

namespace {

struct mos_case {
    const char *codec;
    double max_jitter_ms;
    double loss_percent;
    double mos;    // worked out by hand from G.107 and G.113's Ie, Bpl
};

TEST(Mos, EModelTable)
{
    const mos_case cases[] = {
        {"PCMU", 0, 0, 4.409},      // R 93.2
        {"PCMA", 0, 0, 4.409},
        {"PCMU", 0, 1, 4.328},      // Ie,eff 95 * 1 / 26.1
        {"PCMA", 0, 10, 3.411},     // Ie,eff 95 * 10 / 35.1: poor
        {"G729", 0, 0, 4.104},      // Ie 11
        {"PCMU", 100, 0, 4.226},    // 200 ms: Id 0.024 * 200 + 0.11 * 22.7
        {"G722", 0, 0, 4.409},
        {"opus", 0, 0, 4.409},
        {"PCMU", 0, 100, 1.177},    // everything lost: R 93.2 - 95 * 100 / 125.1
    };
    for (const mos_case &c : cases) {
        SCOPED_TRACE(std::string(c.codec) + " " + std::to_string(c.max_jitter_ms) + " " +
                     std::to_string(c.loss_percent));
        EXPECT_NEAR(estimate_mos(c.codec, c.max_jitter_ms, c.loss_percent), c.mos, 0.001);
    }
}

TEST(Mos, WorseNetworkNeverScoresBetter)
{
    double last = 5;
    for (double loss = 0; loss <= 50; loss += 0.5) {
        double m = estimate_mos("PCMA", 5, loss);
        EXPECT_LE(m, last);
        EXPECT_GE(m, 1.0);
        last = m;
    }
    last = 5;
    for (double jitter = 0; jitter <= 500; jitter += 10) {
        double m = estimate_mos("G729", jitter, 0);
        EXPECT_LE(m, last);
        last = m;
    }
}

TEST(Mos, RatingToMosEnds)
{
    EXPECT_DOUBLE_EQ(mos_of_rating(-5), 1.0);
    EXPECT_DOUBLE_EQ(mos_of_rating(0), 1.0);
    EXPECT_DOUBLE_EQ(mos_of_rating(100), 4.5);
    EXPECT_NEAR(mos_of_rating(50), 2.58, 0.01);
}

} // namespace
