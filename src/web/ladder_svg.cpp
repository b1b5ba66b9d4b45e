#include "web/ladder_svg.h"

#include "base/saturating.h"
#include "web/text_escape.h"

#include <cstdio>
#include <map>

namespace {

constexpr int column_width = 190;
constexpr int left_margin = 90;
constexpr int header_height = 56;
constexpr int row_height = 30;
constexpr const char *other_ends = "other ends";

struct column_map {
    std::vector<std::string> names;
    std::map<std::string, size_t> index;
};

column_map map_columns(const std::vector<sip_entry> &messages)
{
    // Two passes: an end seen only when the columns are full goes to the last one.
    column_map columns;
    std::vector<std::string> order;
    std::map<std::string, bool> known;
    for (const sip_entry &m : messages)
        for (const std::string *end : {&m.src, &m.dst})
            if (known.emplace(*end, true).second)
                order.push_back(*end);
    const bool crowded = order.size() > max_ladder_columns;
    const size_t own = crowded ? max_ladder_columns - 1 : order.size();
    for (size_t i = 0; i < order.size(); ++i) {
        if (i < own) {
            columns.names.push_back(order[i]);
            columns.index.emplace(order[i], i);
        } else {
            if (columns.names.size() == own)
                columns.names.push_back(other_ends);
            columns.index.emplace(order[i], own);
        }
    }
    return columns;
}

int column_x(size_t column) { return left_margin + column_width / 2 + int(column) * column_width; }

} // namespace

std::vector<std::string> ladder_columns(const std::vector<sip_entry> &messages)
{
    return map_columns(messages).names;
}

std::string time_offset_text(int64_t time_us, int64_t zero_us)
{
    const int64_t offset = saturating_sub(time_us, zero_us);
    const uint64_t magnitude = offset < 0 ? 0 - static_cast<uint64_t>(offset) : static_cast<uint64_t>(offset);
    char text[48];
    std::snprintf(text, sizeof text, "%c%llu.%03llu s", offset < 0 ? '-' : '+',
                  static_cast<unsigned long long>(magnitude / 1000000),
                  static_cast<unsigned long long>((magnitude % 1000000) / 1000));
    return text;
}

std::string message_label(const sip_entry &m)
{
    std::string label = m.label;
    if (m.sdp == sdp_role::offer)
        label += " (SDP offer)";
    else if (m.sdp == sdp_role::answer)
        label += " (SDP answer)";
    return label;
}

std::string ladder_svg(const std::vector<sip_entry> &messages, int64_t zero_us)
{
    const column_map columns = map_columns(messages);
    const size_t count = columns.names.empty() ? 1 : columns.names.size();
    const int width = left_margin + int(count) * column_width;
    const int height = header_height + int(messages.size()) * row_height + 20;
    std::string svg;
    svg.reserve(512 + messages.size() * 420);
    svg += "<svg class=\"ladder\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
           std::to_string(width) + "\" height=\"" + std::to_string(height) +
           "\" viewBox=\"0 0 " + std::to_string(width) + " " + std::to_string(height) +
           "\" role=\"img\" aria-label=\"SIP ladder\">"
           "<defs><marker id=\"arrowhead\" viewBox=\"0 0 10 10\" refX=\"10\" refY=\"5\" "
           "markerWidth=\"8\" markerHeight=\"8\" orient=\"auto-start-reverse\">"
           "<path d=\"M0,0 L10,5 L0,10 z\" class=\"head\"/></marker></defs>";
    for (size_t c = 0; c < columns.names.size(); ++c) {
        const std::string x = std::to_string(column_x(c));
        svg += "<text class=\"end\" x=\"" + x + "\" y=\"24\" text-anchor=\"middle\">" +
               html_escape(columns.names[c]) + "</text>";
        svg += "<line class=\"lifeline\" x1=\"" + x + "\" y1=\"34\" x2=\"" + x + "\" y2=\"" +
               std::to_string(height - 6) + "\"/>";
    }
    for (size_t i = 0; i < messages.size(); ++i) {
        const sip_entry &m = messages[i];
        const size_t from = columns.index.at(m.src), to = columns.index.at(m.dst);
        const int y = header_height + int(i) * row_height + 18;
        const int x1 = column_x(from), x2 = column_x(to);
        const std::string n = std::to_string(i + 1);
        std::string classes = m.request ? "arrow request" : "arrow response";
        if (m.sdp != sdp_role::none)
            classes += " sdp";
        if (m.retransmission)
            classes += " retransmission";
        std::string label = message_label(m);
        if (m.retransmission)
            label += " (again)";
        svg += "<a href=\"?m=" + n + "#m" + n + "\" class=\"msg-link\"><g class=\"" + classes +
               "\" data-message=\"" + n + "\"><title>" + html_escape(n + ". " + m.src + " > " +
               m.dst + ": " + label) + "</title>";
        svg += "<text class=\"offset\" x=\"4\" y=\"" + std::to_string(y + 4) + "\">" +
               html_escape(time_offset_text(m.time_us, zero_us)) + "</text>";
        if (from == to) {
            // A message between two ends of one column: a small loop.
            svg += "<path class=\"line\" d=\"M" + std::to_string(x1) + "," + std::to_string(y - 6) +
                   " h30 v12 h-30\" fill=\"none\" marker-end=\"url(#arrowhead)\"/>";
            svg += "<text class=\"label\" x=\"" + std::to_string(x1 + 36) + "\" y=\"" +
                   std::to_string(y + 4) + "\">" + html_escape(label) + "</text>";
        } else {
            svg += "<line class=\"line\" x1=\"" + std::to_string(x1) + "\" y1=\"" +
                   std::to_string(y) + "\" x2=\"" + std::to_string(x2) + "\" y2=\"" +
                   std::to_string(y) + "\" marker-end=\"url(#arrowhead)\"/>";
            svg += "<text class=\"label\" x=\"" + std::to_string((x1 + x2) / 2) + "\" y=\"" +
                   std::to_string(y - 5) + "\" text-anchor=\"middle\">" + html_escape(label) +
                   "</text>";
        }
        svg += "</g></a>";
    }
    svg += "</svg>";
    return svg;
}
