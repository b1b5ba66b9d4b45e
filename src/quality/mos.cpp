#include "quality/mos.h"

#include <cctype>

namespace {

bool same_name(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

bool starts_with_name(std::string_view a, std::string_view prefix)
{
    return a.size() >= prefix.size() && same_name(a.substr(0, prefix.size()), prefix);
}

// G.107's basic signal-to-noise ratio less the simultaneous impairment, with
// every default.
constexpr double r_max = 93.2;

// G.107's delay impairment Id for the absolute delay Ta (ms), echo left out.
double delay_impairment(double delay_ms)
{
    double id = 0.024 * delay_ms;
    if (delay_ms > 177.3)
        id += 0.11 * (delay_ms - 177.3);
    return id;
}

} // namespace

codec_impairment impairment_of_codec(std::string_view codec)
{
    if (starts_with_name(codec, "G729"))
        return {11, 19.0};
    // G.711, G.722, Opus and the rest.
    return {0, 25.1};
}

double emodel_rating(const codec_impairment &codec, double delay_ms, double loss_percent)
{
    if (loss_percent < 0)
        loss_percent = 0;
    if (loss_percent > 100)
        loss_percent = 100;
    if (delay_ms < 0)
        delay_ms = 0;
    // Ie,eff = Ie + (95 - Ie) * Ppl / (Ppl / BurstR + Bpl), random loss (BurstR 1).
    double ie_eff = codec.ie + (95 - codec.ie) * loss_percent / (loss_percent + codec.bpl);
    double r = r_max - delay_impairment(delay_ms) - ie_eff;
    if (r < 0)
        r = 0;
    if (r > 100)
        r = 100;
    return r;
}

double mos_of_rating(double r)
{
    if (r <= 0)
        return 1.0;
    if (r >= 100)
        return 4.5;
    double mos = 1 + 0.035 * r + r * (r - 60) * (100 - r) * 7e-6;
    return mos < 1 ? 1.0 : mos;
}

double estimate_mos(std::string_view codec, double max_jitter_ms, double loss_percent)
{
    return mos_of_rating(emodel_rating(impairment_of_codec(codec), 2 * max_jitter_ms, loss_percent));
}
