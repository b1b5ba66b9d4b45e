// Estimated listening quality of a stream: the ITU-T G.107 E-model reduced to
// what a recorder can measure (no echo, no noise figures: the defaults of
// G.107 for those), with the codec impairment Ie and the packet-loss
// robustness Bpl of G.113, the loss of the stream taken as random loss, and
// its jitter taken as the delay a jitter buffer adds.
#pragma once

#include <string_view>

struct codec_impairment {
    double ie;        // equipment impairment factor
    double bpl;       // packet-loss robustness factor
};

// Ie and Bpl by codec name (as in a=rtpmap or the static table):
//   PCMU, PCMA (G.711 with concealment)   Ie 0,  Bpl 25.1
//   G729, G729A, ...                       Ie 11, Bpl 19.0
//   G722, opus                             Ie 0,  Bpl 25.1
//   anything else                          Ie 0,  Bpl 25.1
// Everything is rated on G.107's narrowband scale (R up to 93.2). G.113 rates
// G.722 only on the wideband scale and Opus not at all; on this scale they
// count as G.711 (no codec impairment, concealment like G.711's).
codec_impairment impairment_of_codec(std::string_view codec);

// The transmission rating R for a one-way delay in ms and a loss in percent,
// 0 to 100.
double emodel_rating(const codec_impairment &codec, double delay_ms, double loss_percent);

// G.107's conversion of R to a MOS between 1 and 4.5.
double mos_of_rating(double rating);

// The MOS of a stream: delay = twice the maximum interarrival jitter.
double estimate_mos(std::string_view codec, double max_jitter_ms, double loss_percent);
