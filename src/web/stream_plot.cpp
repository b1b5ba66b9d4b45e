#include "web/stream_plot.h"

#include "base/saturating.h"
#include "web/text_escape.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

constexpr double width = 520, height = 170;
constexpr double left = 58, right = 14, top = 26, bottom = 30;

struct point {
    double x, y;  // seconds, value
};

std::vector<point> merged_points(const stream_series &s, int64_t zero_us, plot_kind kind)
{
    std::vector<point> out;
    const size_t n = s.points.size();
    if (n == 0)
        return out;
    const size_t run = (n + max_plot_points - 1) / max_plot_points;
    for (size_t start = 0; start < n; start += run) {
        const size_t end = std::min(n, start + run);
        double value = kind == plot_kind::jitter ? 0 : double(s.points[end - 1].lost);
        if (kind == plot_kind::jitter)
            for (size_t i = start; i < end; ++i)
                value = std::max(value, s.points[i].jitter_ms);
        out.push_back(point{double(saturating_sub(s.points[end - 1].time_us, zero_us)) / 1e6, value});
    }
    return out;
}

// A round number at or above value: 1, 2 or 5 times a power of ten.
double nice_ceiling(double value)
{
    if (value <= 0)
        return 1;
    const double power = std::pow(10.0, std::floor(std::log10(value)));
    for (const double step : {1.0, 2.0, 5.0, 10.0})
        if (step * power >= value)
            return step * power;
    return 10 * power;
}

std::string number(double v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", v);
    return text;
}

std::string value_label(double v)
{
    char text[32];
    if (std::fabs(v - std::round(v)) < 1e-9)
        std::snprintf(text, sizeof text, "%.0f", v);
    else
        std::snprintf(text, sizeof text, "%.2f", v);
    return text;
}

std::string seconds_label(double s)
{
    char text[32];
    std::snprintf(text, sizeof text, "%+.2f s", s);
    return text;
}

} // namespace

std::string stream_plot_svg(const stream_series &s, int64_t zero_us, plot_kind kind)
{
    const std::vector<point> points = merged_points(s, zero_us, kind);
    const bool jitter = kind == plot_kind::jitter;
    double x0 = 0, x1 = 1, y0 = 0, y1 = 1;
    if (!points.empty()) {
        x0 = points.front().x;
        x1 = points.back().x;
        if (x1 <= x0)
            x1 = x0 + 1;
        double low = 0, high = 0;
        for (const point &p : points) {
            low = std::min(low, p.y);
            high = std::max(high, p.y);
        }
        y1 = nice_ceiling(high);
        y0 = low < 0 ? -nice_ceiling(-low) : 0;
    }
    const double plot_w = width - left - right, plot_h = height - top - bottom;
    const auto px = [&](double x) { return left + (x - x0) / (x1 - x0) * plot_w; };
    const auto py = [&](double y) { return top + (y1 - y) / (y1 - y0) * plot_h; };

    const std::string cls = jitter ? "jitter" : "lost";
    std::string svg = "<svg class=\"plot " + cls + "\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
                      number(width) + "\" height=\"" + number(height) + "\" viewBox=\"0 0 " +
                      number(width) + " " + number(height) + "\" role=\"img\" aria-label=\"" +
                      (jitter ? "jitter" : "lost packets") + " over time\">";
    svg += "<text class=\"title\" x=\"" + number(left) + "\" y=\"16\">" +
           std::string(jitter ? "interarrival jitter (ms)" : "lost packets (cumulative)") +
           "</text>";
    svg += "<line class=\"axis\" x1=\"" + number(left) + "\" y1=\"" + number(top) + "\" x2=\"" +
           number(left) + "\" y2=\"" + number(top + plot_h) + "\"/>";
    svg += "<line class=\"axis\" x1=\"" + number(left) + "\" y1=\"" + number(py(0)) + "\" x2=\"" +
           number(left + plot_w) + "\" y2=\"" + number(py(0)) + "\"/>";
    svg += "<text class=\"tick\" x=\"" + number(left - 6) + "\" y=\"" + number(top + 4) +
           "\" text-anchor=\"end\">" + value_label(y1) + "</text>";
    svg += "<text class=\"tick\" x=\"" + number(left - 6) + "\" y=\"" + number(top + plot_h + 4) +
           "\" text-anchor=\"end\">" + value_label(y0) + "</text>";
    svg += "<text class=\"tick\" x=\"" + number(left) + "\" y=\"" + number(height - 8) + "\">" +
           html_escape(seconds_label(x0)) + "</text>";
    svg += "<text class=\"tick\" x=\"" + number(left + plot_w) + "\" y=\"" + number(height - 8) +
           "\" text-anchor=\"end\">" + html_escape(seconds_label(x1)) + "</text>";
    if (!points.empty()) {
        std::string d = "M";
        d += number(px(points[0].x));
        d += ",";
        d += number(py(points[0].y));
        for (size_t i = 1; i < points.size(); ++i) {
            if (jitter)
                d += " L" + number(px(points[i].x)) + "," + number(py(points[i].y));
            else  // a count holds until the next point: a step line
                d += " H" + number(px(points[i].x)) + " V" + number(py(points[i].y));
        }
        svg += "<path class=\"series " + cls + "\" fill=\"none\" d=\"" + d + "\"/>";
    }
    svg += "</svg>";
    return svg;
}
