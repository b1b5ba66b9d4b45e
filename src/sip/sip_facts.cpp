#include "sip/sip_facts.h"

#include <cctype>

namespace {

// SIP's names and SDP's tokens are ASCII: a letter's case is one bit.
char fold(char c) { return c >= 'A' && c <= 'Z' ? char(c | 0x20) : c; }

bool equal_nocase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (fold(a[i]) != fold(b[i]))
            return false;
    return true;
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// needle: lower case, not empty.
bool contains_nocase(std::string_view text, std::string_view needle)
{
    if (needle.size() > text.size())
        return false;
    const char first = needle[0];
    for (size_t i = 0; i + needle.size() <= text.size(); i++)
        if (fold(text[i]) == first && equal_nocase(text.substr(i + 1, needle.size() - 1), needle.substr(1)))
            return true;
    return false;
}

} // namespace

std::string_view display_name_of(std::string_view value)
{
    value = trim(value);
    if (!value.empty() && value.front() == '"') {
        size_t end = value.find('"', 1);
        if (end == std::string_view::npos)
            return {};
        return trim(value.substr(1, end - 1));
    }
    size_t angle = value.find('<');
    if (angle == std::string_view::npos)
        return {};
    return trim(value.substr(0, angle));
}

sip_facts read_sip_facts(byte_view view)
{
    sip_facts f;
    std::string_view text(reinterpret_cast<const char *>(view.data), view.size);
    size_t head_end = text.find("\r\n\r\n");
    if (head_end != std::string_view::npos)
        f.body = text.substr(head_end + 4);
    std::string_view head = text.substr(0, head_end);

    size_t line_end = head.find("\r\n");
    std::string_view first = head.substr(0, line_end);
    if (first.size() >= 11 && first.substr(0, 8) == "SIP/2.0 " && std::isdigit(static_cast<unsigned char>(first[8])) &&
        std::isdigit(static_cast<unsigned char>(first[9])) && std::isdigit(static_cast<unsigned char>(first[10]))) {
        f.response = true;
        f.status = (first[8] - '0') * 100 + (first[9] - '0') * 10 + (first[10] - '0');
    } else {
        std::string_view method = first.substr(0, first.find(' '));
        f.bye = method == "BYE";
        f.cancel = method == "CANCEL";
    }

    size_t from = line_end == std::string_view::npos ? head.size() : line_end + 2;
    while (from < head.size()) {
        size_t end = head.find("\r\n", from);
        if (end == std::string_view::npos)
            end = head.size();
        std::string_view line = head.substr(from, end - from);
        from = end + 2;
        size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        std::string_view name = trim(line.substr(0, colon));
        std::string_view value = line.substr(colon + 1);
        if (equal_nocase(name, "From") || equal_nocase(name, "f")) {
            if (f.from_name.empty())
                f.from_name = display_name_of(value);
        } else if (equal_nocase(name, "To") || equal_nocase(name, "t")) {
            if (f.to_name.empty())
                f.to_name = display_name_of(value);
        } else if (equal_nocase(name, "CSeq")) {
            std::string_view v = trim(value);
            size_t space = v.find_first_of(" \t");
            if (space != std::string_view::npos)
                f.cseq_invite = trim(v.substr(space)) == "INVITE";
        }
    }
    f.t38_offer = contains_nocase(f.body, "udptl t38");
    return f;
}
