// callhaven-web's reading of a call file on arbitrary bytes taken as a
// capture file: the SIP messages and RTP streams it finds, the ladder and the
// plots drawn from them. Nothing may crash, and no text from the file may
// reach the drawing unescaped.
#include "web/call_reader.h"
#include "web/ladder_svg.h"
#include "web/stream_plot.h"
#include "web/text_escape.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

bool has_markup(const std::string &text)
{
    return text.find_first_of("<>\"'") != std::string::npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const int fd = memfd_create("web_call_fuzz", MFD_CLOEXEC);
    if (fd < 0)
        return 0;
    if (write(fd, data, size) != static_cast<ssize_t>(size) || lseek(fd, 0, SEEK_SET) != 0) {
        close(fd);
        return 0;
    }
    const call_content content = read_call_file(fd);
    check(content.sip.size() <= max_ladder_messages);
    check(content.streams.size() <= max_streams_read);
    const int64_t zero = content.sip.empty() ? 0 : content.sip.front().time_us;
    const std::string ladder = ladder_svg(content.sip, zero);
    check(ladder.find("<script") == std::string::npos);
    for (const sip_entry &m : content.sip) {
        check(!has_markup(html_escape(m.text)));
        check(!has_markup(html_escape(message_label(m))));
    }
    for (const stream_series &s : content.streams) {
        const std::string jitter = stream_plot_svg(s, zero, plot_kind::jitter);
        const std::string lost = stream_plot_svg(s, zero, plot_kind::lost);
        check(jitter.find("nan") == std::string::npos && lost.find("nan") == std::string::npos);
    }
    return 0;
}
