// Runs of the binary over a capture file that a test writes, and checks of
// the call files it leaves in the spool directory.
#pragma once

#include "support/frames.h"
#include "support/pcap_files.h"
#include "support/run_program.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

struct spool_run {
    run_result result;
    std::string input;               // the capture file that was read
    std::string spool;               // the spool directory
    std::vector<std::string> files;  // every file below spool, relative, sorted
};

// Writes records to dir/input.pcap with the link type and snapshot length
// given, and runs "callhaven -f <options> -r input -d dir/spool".
inline spool_run run_on_records(const temp_dir &dir, const std::vector<pcap_record> &records,
                                const std::vector<std::string> &options = {},
                                int link_type = 1, int snaplen = 65535,
                                const std::vector<std::string> &env = {})
{
    spool_run run;
    run.input = dir / "input.pcap";
    run.spool = dir / "spool";
    if (!write_pcap(run.input, link_type, records, snaplen)) {
        run.result.err = "cannot write " + run.input;
        return run;
    }
    std::vector<std::string> args = {"-f"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"-r", run.input, "-d", run.spool});
    run.result = run_callhaven(args, "", env);
    run.files = list_files(run.spool);
    return run;
}

// Standard output without the "Reading file: ..." line of an offline run.
inline std::string output_after_reading_line(const spool_run &run)
{
    const std::string line = "Reading file: " + run.input + "\n";
    std::string out = run.result.out;
    const size_t at = out.find(line);
    if (at != std::string::npos)
        out.erase(at, line.size());
    return out;
}

// The lines of a text, each without its line feed.
inline std::vector<std::string> text_lines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Records equal in time, captured bytes and wire length, in the same order.
inline testing::AssertionResult same_records(const std::vector<pcap_record> &got,
                                             const std::vector<pcap_record> &want)
{
    if (got.size() != want.size())
        return testing::AssertionFailure()
               << got.size() << " records where " << want.size() << " were expected";
    for (size_t i = 0; i < got.size(); ++i) {
        const pcap_record &g = got[i], &w = want[i];
        const uint32_t want_wire = w.wire_length ? w.wire_length : uint32_t(w.bytes.size());
        if (g.ts_sec != w.ts_sec || g.ts_usec != w.ts_usec)
            return testing::AssertionFailure() << "record " << i << ": time " << g.ts_sec << "."
                                               << g.ts_usec << ", expected " << w.ts_sec << "."
                                               << w.ts_usec;
        if (g.wire_length != want_wire)
            return testing::AssertionFailure() << "record " << i << ": wire length "
                                               << g.wire_length << ", expected " << want_wire;
        if (g.bytes != w.bytes)
            return testing::AssertionFailure()
                   << "record " << i << ": " << g.bytes.size() << " captured bytes differ from the "
                   << w.bytes.size() << " expected";
    }
    return testing::AssertionSuccess();
}

// The call file at spool/relative: readable, with the given link type and
// snapshot length and exactly the records given.
inline testing::AssertionResult call_file_holds(const spool_run &run, const std::string &relative,
                                                const std::vector<pcap_record> &want,
                                                int link_type = 1, int snaplen = 65535)
{
    const pcap_contents file = read_pcap(run.spool + "/" + relative);
    if (!file.ok)
        return testing::AssertionFailure() << relative << ": " << file.error;
    if (file.link_type != link_type || file.snaplen != snaplen)
        return testing::AssertionFailure() << relative << ": link type " << file.link_type
                                           << " snaplen " << file.snaplen << ", expected "
                                           << link_type << " and " << snaplen;
    testing::AssertionResult same = same_records(file.records, want);
    if (!same)
        return testing::AssertionFailure() << relative << ": " << same.message();
    return same;
}

// Addresses of the two SIP hosts and the media host used by the tests.
inline constexpr const char *caller_host = "192.0.2.10";
inline constexpr const char *callee_host = "192.0.2.20";

// A SIP message over UDP from the caller's port 5060 to the callee's.
inline bytes_t sip_frame(const sip_message &message, const frame_options &options = {})
{
    return udp_frame(caller_host, 5060, callee_host, 5060, to_bytes(sip_text(message)), options);
}

// An RTP packet sent from the media endpoint host:port to a port that is not
// any call's endpoint, so only the source can match.
inline bytes_t rtp_from(const std::string &host, uint16_t port, uint16_t seq,
                        uint32_t ssrc = 0x1234, const frame_options &options = {},
                        size_t payload_size = 160)
{
    return udp_frame(host, port, "198.51.100.99", 7010, rtp_packet(0, seq, seq * 160u, ssrc,
                                                                   payload_size), options);
}

// A request of the given method from the From number to the To number.
inline sip_message sip_request(const std::string &method, const std::string &call_id,
                               const std::string &from = "1001", const std::string &to = "2002")
{
    sip_message message;
    message.start_line = method + " sip:" + to + "@b.example SIP/2.0";
    message.from = from;
    message.to = to;
    message.call_id = call_id;
    message.cseq = "1 " + method;
    return message;
}

// A response ("200 OK") within the call.
inline sip_message sip_response(const std::string &status, const std::string &call_id,
                                const std::string &from = "1001", const std::string &to = "2002")
{
    sip_message message = sip_request("INVITE", call_id, from, to);
    message.start_line = "SIP/2.0 " + status;
    return message;
}

// The message with an SDP body announcing host:port (audio, or T.38 image).
inline sip_message with_sdp(sip_message message, const std::string &host, uint16_t port,
                            bool image_t38 = false)
{
    message.content_type = "application/sdp";
    message.body = sdp_body(host, port, image_t38);
    return message;
}
