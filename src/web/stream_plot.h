// Plots of one RTP stream over the call's time: interarrival jitter and the
// cumulative count of lost packets, as inline SVG.
#pragma once

#include "web/call_reader.h"

#include <string>

inline constexpr size_t max_plot_points = 600;  // points per line; more are merged

enum class plot_kind { jitter, lost };

// Times are offsets from zero_us. Merged points keep the highest jitter and
// the last count of their run.
std::string stream_plot_svg(const stream_series &stream, int64_t zero_us, plot_kind kind);
