// Call files as the binary leaves them: where they lie, what they are named,
// and that they hold the call's packets exactly as captured.
#include "calls/call_file.h"
#include "support/in_directory.h"
#include "calls/calltable.h"
#include "support/checks.h"
#include "support/frames.h"
#include "support/runs.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace {

// 2014-07-05 09:00:00 UTC.
constexpr int64_t t0 = 1404550800;

pcap_record at(int64_t sec, int64_t usec, const bytes_t &bytes)
{
    return record_at(sec, bytes, usec);
}

// The record with its captured bytes cut to keep of them; the wire length
// stays that of the whole frame.
pcap_record cut(pcap_record record, size_t keep)
{
    record.wire_length = static_cast<uint32_t>(record.bytes.size());
    record.bytes.resize(keep);
    return record;
}

struct link_case {
    const char *name;
    link_kind link;
    int snaplen;
};

void PrintTo(const link_case &c, std::ostream *os)
{
    *os << c.name;
}

class call_file_contents : public testing::TestWithParam<link_case> {};

// Two calls that start in the same second, with their messages and media
// interleaved: each file holds its own call's packets, in capture order and
// unchanged (a datagram cut at the snapshot length included), under the
// capture's link type and snapshot length.
TEST_P(call_file_contents, every_packet_of_a_call_in_its_file_in_order)
{
    const link_case &c = GetParam();
    const frame_options link{.link = c.link};
    const std::string other_host = "192.0.2.11";
    const std::vector<pcap_record> input = {
        at(t0, 100, sip_frame(with_sdp(sip_request("INVITE", "c-1"), caller_host, 4000), link)),
        at(t0, 200,
           sip_frame(with_sdp(sip_request("INVITE", "c-2", "3003", "4004"), other_host, 4100),
                     link)),
        at(t0, 300, sip_frame(sip_response("100 Trying", "c-1"), link)),
        at(t0 + 1, 0, rtp_from(caller_host, 4000, 1, 0x1234, link)),
        at(t0 + 1, 500000,
           sip_frame(with_sdp(sip_response("200 OK", "c-1"), callee_host, 5000), link)),
        at(t0 + 2, 0, rtp_from(other_host, 4100, 1, 0x4321, link)),
        at(t0 + 2, 100000, rtp_from(callee_host, 5000, 1, 0x5678, link)),
        at(t0 + 2, 200000, sip_frame(sip_request("ACK", "c-1"), link)),
        cut(at(t0 + 3, 999999, rtp_from(caller_host, 4000, 2, 0x1234, link, 320)), 120),
        at(t0 + 10, 0, sip_frame(sip_request("BYE", "c-1"), link)),
        at(t0 + 10, 1, sip_frame(sip_response("200 OK", "c-1"), link)),
        at(t0 + 11, 0, sip_frame(sip_request("BYE", "c-2", "3003", "4004"), link)),
    };
    temp_dir dir;
    const spool_run run = run_on_records(dir, input, {}, dlt_of(c.link), c.snaplen);
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    EXPECT_EQ(run.result.err, "");

    const std::string first = "20140705/09/20140705-090000-1001-2002-c-1.pcap";
    const std::string second = "20140705/09/20140705-090000-3003-4004-c-2.pcap";
    ASSERT_EQ(run.files, (std::vector<std::string>{first, second}));
    EXPECT_TRUE(call_file_holds(run, first,
                                {input[0], input[2], input[3], input[4], input[6], input[7],
                                 input[8], input[9], input[10]},
                                dlt_of(c.link), c.snaplen));
    EXPECT_TRUE(call_file_holds(run, second, {input[1], input[5], input[11]}, dlt_of(c.link),
                                c.snaplen));
}

INSTANTIATE_TEST_SUITE_P(links, call_file_contents,
                         testing::Values(link_case{"ethernet", link_kind::ethernet, 65535},
                                         link_case{"raw_ip", link_kind::raw_ip, 1400}),
                         [](const testing::TestParamInfo<link_case> &case_info) {
                             return std::string(case_info.param.name);
                         });

struct zone_case {
    const char *name;
    const char *tz;
    int64_t utc_offset;  // seconds east of UTC
};

void PrintTo(const zone_case &c, std::ostream *os)
{
    *os << c.name;
}

class call_file_day_change : public testing::TestWithParam<zone_case> {};

// A call created at 23:59:59 local time stays in that day's file when its
// media go on after midnight; a call created a second later opens the next
// day's directory. The names follow the local time of the process.
TEST_P(call_file_day_change, calls_filed_under_the_local_time_of_their_first_message)
{
    const zone_case &c = GetParam();
    const int64_t last_second = 1404604799 - c.utc_offset;  // 2014-07-05 23:59:59 local
    const std::vector<pcap_record> input = {
        at(last_second, 0,
           sip_frame(with_sdp(sip_request("INVITE", "day-end"), caller_host, 4000))),
        at(last_second, 600000, rtp_from(caller_host, 4000, 1)),
        at(last_second + 1, 0, sip_frame(sip_request("INVITE", "day-start", "3003", "4004"))),
        at(last_second + 1, 20000, rtp_from(caller_host, 4000, 2)),
        at(last_second + 250, 0, rtp_from(caller_host, 4000, 3)),
        at(last_second + 251, 0, sip_frame(sip_request("BYE", "day-end"))),
    };
    temp_dir dir;
    const spool_run run = run_on_records(dir, input, {}, 1, 65535, {std::string("TZ=") + c.tz});
    ASSERT_EQ(run.result.status, 0) << run.result.err;

    const std::string day_end = "20140705/23/20140705-235959-1001-2002-day-end.pcap";
    const std::string day_start = "20140706/00/20140706-000000-3003-4004-day-start.pcap";
    ASSERT_EQ(run.files, (std::vector<std::string>{day_end, day_start}));
    EXPECT_TRUE(call_file_holds(run, day_end, {input[0], input[1], input[3], input[4], input[5]}));
    EXPECT_TRUE(call_file_holds(run, day_start, {input[2]}));
}

INSTANTIATE_TEST_SUITE_P(zones, call_file_day_change,
                         testing::Values(zone_case{"utc", "UTC", 0},
                                         zone_case{"two_hours_east", "XST-2", 7200}),
                         [](const testing::TestParamInfo<zone_case> &case_info) {
                             return std::string(case_info.param.name);
                         });

struct name_case {
    const char *name;
    sip_message invite;
    std::string file;  // below 20140705/09/
};

sip_message with_from_header(sip_message message, const std::string &line)
{
    message.from.clear();
    message.extra_headers = line;
    return message;
}

const name_case name_cases[] = {
    {"slash_in_call_id", sip_request("INVITE", "a/b/../c@host"),
     "20140705-090000-1001-2002-a_b_.._c@host.pcap"},
    {"slash_in_numbers", sip_request("INVITE", "c", "10/01", "/2002/"),
     "20140705-090000-10_01-_2002_-c.pcap"},
    {"dots_in_call_id", sip_request("INVITE", "a.b.pcap.x"),
     "20140705-090000-1001-2002-a.b.pcap.x.pcap"},
    // A zero byte and other control bytes are replaced like "/": what
    // follows them still tells two Call-IDs apart.
    {"zero_byte_replaced", sip_request("INVITE", std::string("abc\0def", 7)),
     "20140705-090000-1001-2002-abc_def.pcap"},
    {"newline_and_escape_replaced", sip_request("INVITE", "a\nb\x1b[2Jc"),
     "20140705-090000-1001-2002-a_b_[2Jc.pcap"},
    {"from_without_a_number",
     with_from_header(sip_request("INVITE", "c"), "From: <sip:a.example>;tag=1\r\n"),
     "20140705-090000-empty-2002-c.pcap"},
    {"no_from_header", with_from_header(sip_request("INVITE", "c"), ""),
     "20140705-090000-empty-2002-c.pcap"},
};

void PrintTo(const name_case &c, std::ostream *os)
{
    *os << c.name;
}

class call_file_name : public testing::TestWithParam<name_case> {};

// The numbers and the Call-ID go into the name whole, "/" replaced, and the
// name ends in ".pcap" right after the Call-ID.
TEST_P(call_file_name, numbers_and_call_id_in_the_name)
{
    const name_case &c = GetParam();
    sip_message bye = c.invite;
    bye.start_line = "BYE sip:x@b.example SIP/2.0";
    bye.cseq = "2 BYE";
    const std::vector<pcap_record> input = {at(t0, 0, sip_frame(c.invite)),
                                            at(t0 + 5, 0, sip_frame(bye))};
    temp_dir dir;
    const spool_run run = run_on_records(dir, input);
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    EXPECT_EQ(run.result.err, "");
    const std::string file = "20140705/09/" + c.file;
    ASSERT_EQ(run.files, std::vector<std::string>{file});
    EXPECT_TRUE(call_file_holds(run, file, input));
}

INSTANTIATE_TEST_SUITE_P(names, call_file_name, testing::ValuesIn(name_cases),
                         [](const testing::TestParamInfo<name_case> &case_info) {
                             return std::string(case_info.param.name);
                         });

// A path over 1023 characters: no file, and one line on standard error for
// the call, however many of its messages follow.
TEST(call_file_failures, names_too_long_open_nothing_and_are_reported_once)
{
    const std::string fixed = "20140705/09/20140705-090000-1001-2002-";
    struct {
        const char *name;
        size_t call_id_length;
    } const cases[] = {{"over_1023_characters", 1000}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string call_id(c.call_id_length, 'x');
        const std::vector<pcap_record> input = {
            at(t0, 0, sip_frame(with_sdp(sip_request("INVITE", call_id), caller_host, 4000))),
            at(t0 + 1, 0, rtp_from(caller_host, 4000, 1)),
            at(t0 + 2, 0, sip_frame(sip_response("200 OK", call_id))),
            at(t0 + 3, 0, sip_frame(sip_request("BYE", call_id))),
        };
        temp_dir dir;
        const spool_run run = run_on_records(dir, input);
        EXPECT_EQ(run.result.status, 0);
        EXPECT_TRUE(run.files.empty()) << run.files.front();

        const std::string full = fixed + call_id + ".pcap";
        const std::vector<std::string> lines = text_lines(run.result.err);
        ASSERT_EQ(lines.size(), 1u) << run.result.err;
        const std::string head = "Can't open call file '", tail = "': File name too long";
        const std::string &line = lines[0];
        ASSERT_GT(line.size(), head.size() + tail.size()) << line;
        EXPECT_EQ(line.substr(0, head.size()), head) << line;
        EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << line;
        // The file is named by its path, or as much of it as the limit allows.
        const std::string named =
            line.substr(head.size(), line.size() - head.size() - tail.size());
        EXPECT_GE(named.size(), fixed.size()) << named;
        EXPECT_LE(named.size(), size_t{max_call_path});
        EXPECT_EQ(full.compare(0, named.size(), named), 0) << named;
        if (full.size() <= size_t{max_call_path}) {
            EXPECT_EQ(named, full);
        }
    }
}

// A name over the file system's 255 bytes is recorded under a shortened
// name, whole: every packet of the call, nothing on standard error. Two such
// calls that differ only beyond the cut (here in length: the table tells
// Call-IDs apart by their first 32 bytes and their length) get two files.
TEST(call_file_names, long_call_ids_are_recorded_under_shortened_names)
{
    const std::string first(300, 'x'), second(301, 'x');
    std::vector<pcap_record> input;
    for (const std::string *id : {&first, &second}) {
        input.push_back(at(t0, 0, sip_frame(with_sdp(sip_request("INVITE", *id), caller_host,
                                                     id == &first ? 4000 : 4100))));
        input.push_back(at(t0 + 1, 0, rtp_from(caller_host, id == &first ? 4000 : 4100, 1)));
        input.push_back(at(t0 + 3, 0, sip_frame(sip_request("BYE", *id))));
    }
    temp_dir dir;
    const spool_run run = run_on_records(dir, input);
    EXPECT_EQ(run.result.status, 0);
    EXPECT_EQ(run.result.err, "");
    ASSERT_EQ(run.files.size(), 2u);
    for (const std::string &file : run.files) {
        const std::string name = file.substr(file.rfind('/') + 1);
        EXPECT_EQ(name.size(), 255u) << name;
        EXPECT_EQ(name.substr(0, 26), "20140705-090000-1001-2002-") << name;
        const bool holds_first = call_file_holds(run, file, {input[0], input[1], input[2]});
        const bool holds_second = call_file_holds(run, file, {input[3], input[4], input[5]});
        EXPECT_TRUE(holds_first != holds_second) << file;
    }
}

// The longest path allowed has 1023 characters: one more and nothing is
// opened. (A name over 255 bytes within it is shortened.)
TEST(call_file_path, at_most_1023_characters)
{
    const std::string fixed = "20140705/09/20140705-090000-1001-2002-";
    const std::string call_id(1023 - fixed.size() - 5, 'y');
    char path[2048];
    const int length = call_file_path(path, sizeof path, t0, "1001", "2002",
                                      reinterpret_cast<const uint8_t *>(call_id.data()),
                                      call_id.size());
    EXPECT_EQ(length, 12 + 255);
    EXPECT_EQ(std::string(path).substr(0, fixed.size() + 10), fixed + "yyyyyyyyyy");

    const std::string longer = call_id + "y";
    EXPECT_EQ(call_file_path(path, sizeof path, t0, "1001", "2002",
                             reinterpret_cast<const uint8_t *>(longer.data()), longer.size()),
              -1);
    // A longer number counts the same as a longer Call-ID.
    EXPECT_EQ(call_file_path(path, sizeof path, t0, "10011", "2002",
                             reinterpret_cast<const uint8_t *>(call_id.data()), call_id.size()),
              -1);
}

// A path that does not fit leaves a terminated text in the buffer, the part
// of the path that fits, so that it can name the file in the report.
TEST(call_file_path, too_long_leaves_the_part_that_fits)
{
    const std::string fixed = "20140705/09/20140705-090000-1001-2002-";
    const std::string call_id(2000, 'y');
    char path[max_call_path + 1];
    std::memset(path, 'Z', sizeof path);
    ASSERT_EQ(call_file_path(path, sizeof path, t0, "1001", "2002",
                             reinterpret_cast<const uint8_t *>(call_id.data()), call_id.size()),
              -1);
    ASSERT_NE(std::memchr(path, '\0', sizeof path), nullptr) << "not terminated";
    const std::string part(path);
    EXPECT_EQ((fixed + call_id).compare(0, part.size(), part), 0) << part;
}

// A call goes on in a next file after a full disk however long its name:
// a name shortened to the longest a file system takes, or one just short of
// it, still gets a next name (within 255 bytes, with the call's time first,
// the next file of a shortened name with its hash), and each continuation a
// new one, up to the cap of files a call goes on in.
TEST(call_file_continue, next_file_of_a_long_name_fits_the_file_system)
{
    const struct {
        size_t call_id_length;
        bool shortened;
    } cases[] = {{100, false}, {222, false}, {226, false}, {400, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.call_id_length);
        temp_dir dir;
        pcap_t *dead = pcap_open_dead(DLT_RAW, 1400);
        ASSERT_NE(dead, nullptr);
        call_file_place place{open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), {}};
        ASSERT_GE(place.spool_fd, 0);
        ASSERT_TRUE(make_pcap_file_template(dead, place.header));
        calltable table;
        const std::string call_id(c.call_id_length, 'q');
        const auto *id = reinterpret_cast<const uint8_t *>(call_id.data());
        calltable_element &element = table.at(table.add(id, call_id.size(), t0));
        ASSERT_TRUE(open_call_file(element, place, t0, "100", "200", id, call_id.size()));
        element.file_created = true;
        const pcap_record packet = at(t0, 1, sip_frame(sip_request("INVITE", "c"), {.link = link_kind::raw_ip}));
        pcap_pkthdr header{};
        header.ts.tv_sec = packet.ts_sec;
        header.caplen = static_cast<bpf_u_int32>(packet.bytes.size());
        header.len = packet.wire_length;

        std::vector<std::string> names{element.file_path};
        for (int next = 0; next < 2; ++next) {
            ASSERT_TRUE(write_call_packet(element, &header, packet.bytes.data(), true));
            char old_path[max_call_path + 1];
            int error = 0;
            ASSERT_TRUE(continue_call_file(element, place, old_path, &error)) << std::strerror(error);
            EXPECT_EQ(std::string(old_path), names.back());
            names.emplace_back(element.file_path);
        }
        // Up to the cap of files a call goes on in, then no more.
        for (unsigned next = 2; next < max_continued_files; ++next) {
            ASSERT_TRUE(write_call_packet(element, &header, packet.bytes.data(), true));
            char old_path[max_call_path + 1];
            int error = 0;
            ASSERT_TRUE(continue_call_file(element, place, old_path, &error)) << next;
        }
        char old_path[max_call_path + 1];
        int error = 0;
        EXPECT_FALSE(continue_call_file(element, place, old_path, &error));
        const std::string last = element.file_path;
        close_call_file(element);
        EXPECT_EQ(read_pcap(dir / last).records.size(), 0u) << "the last file keeps its writer";
        const std::string hour = "20140705/09/";
        for (size_t i = 0; i < names.size(); ++i) {
            SCOPED_TRACE(names[i]);
            ASSERT_EQ(names[i].compare(0, hour.size(), hour), 0);
            const std::string name = names[i].substr(hour.size());
            EXPECT_LE(name.size(), size_t{NAME_MAX});
            EXPECT_EQ(name.compare(0, 20, "20140705-090000-100-"), 0);
            EXPECT_EQ(name.compare(name.size() - 5, 5, ".pcap"), 0);
            EXPECT_EQ(access((dir / names[i]).c_str(), F_OK), 0) << "not on disk";
            if (c.shortened && i == 1) { // the first name's hash is still there
                EXPECT_NE(name.find(names[0].substr(names[0].size() - 18, 13)), std::string::npos);
            }
            for (size_t j = 0; j < i; ++j)
                EXPECT_NE(names[i], names[j]);
        }
        close(place.spool_fd);
        pcap_close(dead);
    }
}

// With -U every record is on disk as soon as it is written: the file reads
// back complete after each write while the writer is still open. Without
// it, the first record is still in the writer's buffer.
TEST(call_file_writer, flush_after_each_packet_keeps_the_open_file_complete)
{
    for (const bool flush : {true, false}) {
        SCOPED_TRACE(flush ? "flushed" : "buffered");
        temp_dir dir;
        in_directory here(dir.path);
        ASSERT_TRUE(here.entered);
        pcap_t *dead = pcap_open_dead(DLT_RAW, 1400);
        ASSERT_NE(dead, nullptr);
        calltable table;

        const std::string call_id = flush ? "flushed" : "buffered";
        const auto *id = reinterpret_cast<const uint8_t *>(call_id.data());
        calltable_element &element = table.at(table.add(id, call_id.size(), t0));
        open_call_file(element, t0, "1001", "2002", id, call_id.size(), dead);
        ASSERT_NE(element.dumper, nullptr);
        const std::string path = dir / element.file_path;
        EXPECT_EQ(path, dir / ("20140705/09/20140705-090000-1001-2002-" + call_id + ".pcap"));

        const frame_options raw{.link = link_kind::raw_ip};
        const std::vector<pcap_record> records = {
            at(t0, 1, sip_frame(sip_request("INVITE", call_id), raw)),
            cut(at(t0 + 1, 2, rtp_from(caller_host, 4000, 1, 7, raw)), 50),
            at(t0 + 2, 3, sip_frame(sip_request("BYE", call_id), raw)),
        };
        std::vector<pcap_record> written;
        for (const pcap_record &record : records) {
            pcap_pkthdr header{};
            header.ts.tv_sec = record.ts_sec;
            header.ts.tv_usec = record.ts_usec;
            header.caplen = static_cast<bpf_u_int32>(record.bytes.size());
            header.len = record.wire_length;
            ASSERT_TRUE(write_call_packet(element, &header, record.bytes.data(), flush));
            written.push_back(record);
            const pcap_contents on_disk = read_pcap(path);
            if (flush) {
                ASSERT_TRUE(on_disk.ok) << on_disk.error;
                EXPECT_EQ(on_disk.link_type, DLT_RAW);
                EXPECT_EQ(on_disk.snaplen, 1400);
                EXPECT_TRUE(same_records(on_disk.records, written));
            } else if (written.size() == 1) {
                EXPECT_TRUE(on_disk.records.empty());
            }
        }
        close_call_file(element);
        const pcap_contents closed = read_pcap(path);
        ASSERT_TRUE(closed.ok) << closed.error;
        EXPECT_TRUE(same_records(closed.records, records));
        pcap_close(dead);
    }
}

// The same through the binary, fed one packet at a time while it runs:
// under -U the call's file reads back complete after each of its packets.
TEST(call_file_writer, with_U_the_file_of_a_running_capture_is_complete)
{
    const std::vector<pcap_record> input = {
        at(t0, 10, sip_frame(with_sdp(sip_request("INVITE", "live"), caller_host, 4000))),
        at(t0 + 1, 20, rtp_from(caller_host, 4000, 1)),
        cut(at(t0 + 1, 30, rtp_from(caller_host, 4000, 2)), 60),
        at(t0 + 2, 40, sip_frame(sip_response("200 OK", "live"))),
    };
    temp_dir dir;
    fifo_capture capture(dir, {"-U"});
    ASSERT_TRUE(capture.ok);
    const std::string name = "20140705/09/20140705-090000-1001-2002-live.pcap";
    std::vector<pcap_record> written;
    for (const pcap_record &record : input) {
        ASSERT_TRUE(capture.write(record));
        written.push_back(record);
        ASSERT_TRUE(wait_until([&] {
            const pcap_contents file = read_pcap(capture.run.spool + "/" + name);
            return file.ok && file.records.size() == written.size();
        })) << "the file does not hold " << written.size() << " records";
        EXPECT_TRUE(call_file_holds(capture.run, name, written));
    }
    const spool_run &run = capture.finish();
    EXPECT_EQ(run.result.status, 0) << run.result.err;
    EXPECT_TRUE(call_file_holds(run, name, input));
}

} // namespace
