// The call index as the program writes it with --index: a row for every way a
// call ends, T.38, display names, streams, the caps, unusable databases
// (recording goes on), a stop request and kill -9.
#include "calls/index_feed.h"
#include "support/index_rows.h"
#include "support/calls.h"
#include "support/frames.h"
#include "support/pcap_files.h"
#include "support/run_program.h"
#include "support/runs.h"
#include "support/spool_dir.h"
#include "support/test_recorder.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr int64_t t0 = 1'798'106'400;   // 2026-12-24 10:00:00 UTC
const char *const caller = "192.0.2.10";
const char *const callee = "198.51.100.20";

// Caller and callee signal on sip_port (the same on both sides).
pcap_record sip_at(int64_t sec, int64_t usec, bool from_caller, const sip_message &m, uint16_t sip_port = 5060)
{
    bytes_t frame = from_caller ? udp_frame(caller, sip_port, callee, sip_port, to_bytes(sip_text(m)))
                                : udp_frame(callee, sip_port, caller, sip_port, to_bytes(sip_text(m)));
    return record_at(sec, frame, usec);
}

sip_message request(const std::string &call_id, const std::string &line, const std::string &cseq)
{
    sip_message m;
    m.start_line = line;
    m.call_id = call_id;
    m.cseq = cseq;
    m.from = "";
    m.to = "";
    m.extra_headers = "From: \"Alice Example\" <sip:5551234@a.example>;tag=1\r\n"
                      "To: Bob <sip:200@b.example>\r\n";
    return m;
}

sip_message with_sdp(sip_message m, const char *address, uint16_t port, bool t38 = false)
{
    m.content_type = "application/sdp";
    m.body = sdp_body(address, port, t38);
    return m;
}

void rtp_both_ways(std::vector<pcap_record> &out, int64_t sec, int packets, uint16_t offset)
{
    for (int i = 0; i < packets; i++) {
        int64_t us = i * 20000;
        out.push_back(record_at(sec + us / 1000000,
                                udp_frame(caller, uint16_t(10000 + offset), callee, uint16_t(20000 + offset),
                                          rtp_packet(0, uint16_t(100 + i), uint32_t(160 * i), 0x1111)),
                                us % 1000000));
        out.push_back(record_at(sec + us / 1000000,
                                udp_frame(callee, uint16_t(20000 + offset), caller, uint16_t(10000 + offset),
                                          rtp_packet(0, uint16_t(900 + i), uint32_t(160 * i), 0x2222)),
                                us % 1000000 + 500));
    }
}

// One call's records, by how it ends, starting at t0 + start; offset moves
// its media ports.
std::vector<pcap_record> call_ending(const std::string &how, const std::string &id, int64_t start,
                                     uint16_t offset = 0, uint16_t sip_port = 5060)
{
    const uint16_t caller_port = uint16_t(10000 + offset), callee_port = uint16_t(20000 + offset);
    std::vector<pcap_record> r;
    int64_t s = t0 + start;
    auto sip_at = [sip_port](int64_t sec, int64_t usec, bool from_caller, const sip_message &m) {
        return ::sip_at(sec, usec, from_caller, m, sip_port);
    };
    r.push_back(sip_at(s, 0, true, with_sdp(request(id, "INVITE sip:200@b.example SIP/2.0", "1 INVITE"),
                                             caller, caller_port, how == "t38")));
    r.push_back(sip_at(s, 1000, false, request(id, "SIP/2.0 100 Trying", "1 INVITE")));
    if (how == "rejected") {
        r.push_back(sip_at(s, 2000, false, request(id, "SIP/2.0 486 Busy Here", "1 INVITE")));
        r.push_back(sip_at(s, 3000, true, request(id, "ACK sip:200@b.example SIP/2.0", "1 ACK")));
        return r;
    }
    r.push_back(sip_at(s, 2000, false, request(id, "SIP/2.0 180 Ringing", "1 INVITE")));
    if (how == "cancel") {
        r.push_back(sip_at(s + 1, 0, true, request(id, "CANCEL sip:200@b.example SIP/2.0", "1 CANCEL")));
        r.push_back(sip_at(s + 1, 1000, false, request(id, "SIP/2.0 200 OK", "1 CANCEL")));
        r.push_back(sip_at(s + 1, 2000, false, request(id, "SIP/2.0 487 Request Terminated", "1 INVITE")));
        return r;
    }
    if (how == "unanswered")
        return r;
    // A challenge first: the call's status is that of the end, not of the 407.
    r.push_back(sip_at(s, 3000, false, request(id, "SIP/2.0 407 Proxy Authentication Required", "1 INVITE")));
    r.push_back(sip_at(s, 4000, true, with_sdp(request(id, "INVITE sip:200@b.example SIP/2.0", "2 INVITE"),
                                                caller, caller_port, how == "t38")));
    r.push_back(sip_at(s + 1, 0, false, with_sdp(request(id, "SIP/2.0 200 OK", "2 INVITE"), callee, callee_port,
                                                 how == "t38")));
    r.push_back(sip_at(s + 1, 1000, true, request(id, "ACK sip:200@b.example SIP/2.0", "2 ACK")));
    if (how != "t38")
        rtp_both_ways(r, s + 2, 50, offset);
    if (how == "bye" || how == "t38") {
        r.push_back(sip_at(s + 4, 0, true, request(id, "BYE sip:200@b.example SIP/2.0", "3 BYE")));
        r.push_back(sip_at(s + 4, 1000, false, request(id, "SIP/2.0 200 OK", "3 BYE")));
    }
    return r;
}

pcap_record noise_at(int64_t sec)
{
    return record_at(sec, udp_frame("203.0.113.1", 40000, "203.0.113.2", 53, to_bytes("noise")));
}

struct ending_case {
    const char *how;
    const char *status;      // final_status as text
    const char *reason;
    bool later_traffic;      // packets long after the call, so that the idle sweep ends it
};

const ending_case endings[] = {
    {"bye", "200", "bye", false},
    {"rejected", "486", "rejected", false},
    {"cancel", "487", "cancel", false},
    {"unanswered", "NULL", "unanswered", true},
    {"idle", "200", "idle", true},
    {"end", "200", "end", false},
    {"t38", "200", "bye", false},
};

TEST(RecordedIndex, EveryEndingHasItsRow)
{
    for (const ending_case &c : endings) {
        SCOPED_TRACE(c.how);
        temp_dir dir;
        std::vector<pcap_record> records = call_ending(c.how, std::string("call-") + c.how, 0);
        if (c.later_traffic)
            records.push_back(noise_at(t0 + 100));
        spool_run run = run_on_records(dir, records, {"--index", "--idle-timeout=30"});
        ASSERT_EQ(run.result.status, 0) << run.result.err;
        EXPECT_EQ(run.result.err, "");
        std::string db = run.spool + "/calls.sqlite";
        std::vector<std::string> rows =
            query(db, "SELECT call_id, from_number, to_number, from_name, to_name, final_status, end_reason,"
                      " t38, part, removed FROM calls");
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0], std::string("call-") + c.how + "|5551234|200|Alice Example|Bob|" + c.status + "|" +
                               c.reason + "|" + (std::string(c.how) == "t38" ? "1" : "0") + "|1|0");
        // The file of the row is the call's file, relative to the spool directory.
        std::vector<std::string> files = query(db, "SELECT file FROM calls");
        ASSERT_EQ(files.size(), 1u);
        EXPECT_TRUE(std::ifstream(run.spool + "/" + files[0]).good()) << files[0];
        EXPECT_EQ(query(db, "SELECT value FROM meta WHERE key = 'spool_dir'"),
                  std::vector<std::string>{run.spool});
    }
}

// Under the extended rules, with SIP on a port that is not 5060: the same
// row for every ending as under the classic rules on 5060.
TEST(RecordedIndex, ExtendedRulesGiveTheSameRowOnAnyPort)
{
    const char *columns = "SELECT call_id, from_number, to_number, from_name, to_name, final_status, end_reason,"
                          " t38, part, sip_messages, media_packets, media_bytes, first_time, last_time FROM calls";
    for (const ending_case &c : endings) {
        SCOPED_TRACE(c.how);
        const std::string id = std::string("call-") + c.how;
        std::vector<pcap_record> classic = call_ending(c.how, id, 0);
        std::vector<pcap_record> other_port = call_ending(c.how, id, 0, 0, 5080);
        if (c.later_traffic) {
            classic.push_back(noise_at(t0 + 100));
            other_port.push_back(noise_at(t0 + 100));
        }
        temp_dir dir_classic, dir_extended;
        spool_run a = run_on_records(dir_classic, classic, {"--index", "--idle-timeout=30"});
        spool_run b = run_on_records(dir_extended, other_port, {"--extended", "--index", "--idle-timeout=30"});
        ASSERT_EQ(a.result.status, 0) << a.result.err;
        ASSERT_EQ(b.result.status, 0) << b.result.err;
        std::vector<std::string> expected = query(a.spool + "/calls.sqlite", columns);
        ASSERT_EQ(expected.size(), 1u);
        EXPECT_EQ(expected[0].rfind(id + "|5551234|200|Alice Example|Bob|" + c.status + "|" + c.reason + "|", 0), 0u)
            << expected[0];
        EXPECT_EQ(query(b.spool + "/calls.sqlite", columns), expected);
        EXPECT_EQ(query(b.spool + "/calls.sqlite", "SELECT src, dst, ssrc, codec, packets, lost FROM streams"),
                  query(a.spool + "/calls.sqlite", "SELECT src, dst, ssrc, codec, packets, lost FROM streams"));
    }
}

// Captures both rule sets record whole: the extended rules index them as the
// classic rules do, every column of every row.
TEST(RecordedIndex, ExtendedRulesIndexRealCapturesAsTheClassicRules)
{
    const char *calls = "SELECT file, part, call_id, from_number, to_number, from_name, to_name, first_time,"
                        " last_time, duration, final_status, end_reason, sip_messages, media_packets, media_bytes,"
                        " t38, worst_mos, max_loss, one_way FROM calls ORDER BY call_id";
    const char *streams = "SELECT c.call_id, s.src, s.src_port, s.dst, s.dst_port, s.ssrc, s.payload_type, s.codec,"
                          " s.clock_rate, s.packets, s.lost, s.out_of_order, s.max_jitter_ms, s.mean_jitter_ms,"
                          " s.max_gap_ms, s.first_time, s.last_time, s.events, s.mos"
                          " FROM streams s JOIN calls c ON c.id = s.call ORDER BY c.call_id, s.src, s.ssrc";
    for (const char *name : {"sample.pcap", "sipp-calls.pcap", "ndpi-fax-t38-sip-call.pcap"}) {
        SCOPED_TRACE(name);
        const std::string input = std::string(CALLHAVEN_TEST_DATA) + "/" + name;
        temp_dir dir;
        run_result a = run_callhaven({"-f", "--index", "-r", input, "-d", dir / "classic"});
        run_result b = run_callhaven({"-f", "--extended", "--index", "-r", input, "-d", dir / "extended"});
        ASSERT_EQ(a.status, 0) << a.err;
        ASSERT_EQ(b.status, 0) << b.err;
        std::vector<std::string> rows = query(dir / "classic/calls.sqlite", calls);
        ASSERT_FALSE(rows.empty());
        EXPECT_EQ(query(dir / "extended/calls.sqlite", calls), rows);
        EXPECT_EQ(query(dir / "extended/calls.sqlite", streams), query(dir / "classic/calls.sqlite", streams));
    }
}

// SIP over TCP (an INVITE in three segments): the messages reassembled
// count one each, with the call's status, ending and display names.
TEST(RecordedIndex, SipOverTcpFeedsTheIndex)
{
    temp_dir dir;
    run_result r = run_callhaven({"-f", "--extended", "--index", "-r",
                                  CALLHAVEN_TEST_DATA "/pkts-sip-tcp-call-invite-in-3-segments.pcap", "-d",
                                  dir / "spool"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(query(dir / "spool/calls.sqlite",
                    "SELECT call_id, from_number, to_number, from_name, to_name, final_status, end_reason,"
                    " sip_messages, media_packets, first_time, last_time FROM calls"),
              std::vector<std::string>{"1-21538@10.192.243.79|sipp|service|sipp|sut|200|bye|6|0|"
                                       "1344656420477212|1344656420481628"});
}

TEST(RecordedIndex, CountsTimesAndStreams)
{
    temp_dir dir;
    spool_run run = run_on_records(dir, call_ending("bye", "counted", 0), {"--index"});
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    std::string db = run.spool + "/calls.sqlite";
    // 9 SIP messages; 100 RTP packets of 214 bytes on the wire.
    EXPECT_EQ(query(db, "SELECT sip_messages, media_packets, media_bytes, first_time, last_time, duration,"
                        " worst_mos > 4.4, max_loss, one_way FROM calls"),
              std::vector<std::string>{"9|100|21400|" + std::to_string(t0 * 1000000) + "|" +
                                       std::to_string((t0 + 4) * 1000000 + 1000) + "|4.001|1|0.0|0"});
    EXPECT_EQ(query(db, "SELECT src, src_port, dst, dst_port, ssrc, payload_type, codec, clock_rate, packets,"
                        " lost, out_of_order, max_jitter_ms, mean_jitter_ms, max_gap_ms, first_time, events"
                        " FROM streams ORDER BY id"),
              (std::vector<std::string>{
                  "192.0.2.10|10000|198.51.100.20|20000|4369|0|PCMU|8000|50|0|0|0.0|0.0|20.0|" +
                      std::to_string((t0 + 2) * 1000000) + "|0",
                  "198.51.100.20|20000|192.0.2.10|10000|8738|0|PCMU|8000|50|0|0|0.0|0.0|20.0|" +
                      std::to_string((t0 + 2) * 1000000 + 500) + "|0"}));
}

TEST(RecordedIndex, StopRequestEndsCallsAsStopped)
{
    temp_dir dir;
    fifo_capture feed(dir, {"--index"});
    ASSERT_TRUE(feed.ok);
    std::vector<pcap_record> records = call_ending("end", "stopped", 0);
    for (const pcap_record &r : records)
        ASSERT_TRUE(feed.write(r));
    ASSERT_TRUE(wait_until([&] { return !list_files(feed.run.spool).empty(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The program is the reader thread's child: find it by the FIFO it holds.
    std::string out = run_program({"/usr/bin/pgrep", "-f", "-n", "--", "-r " + feed.run.input}).out;
    ASSERT_FALSE(out.empty());
    const int pid = std::stoi(out);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    // It ends while its input is still open: the request reached the thread
    // that reads, not the index's writing thread.
    EXPECT_TRUE(wait_until([&] { return kill(pid, 0) != 0; }, 10));
    const spool_run &run = feed.finish();
    EXPECT_EQ(run.result.status, 1);
    EXPECT_EQ(query(run.spool + "/calls.sqlite", "SELECT call_id, end_reason FROM calls"),
              std::vector<std::string>{"stopped|stop"})
        << run.result.out << run.result.err;
}

TEST(RecordedIndex, T38OnlyModeIndexesOnlyTheFilesThatStay)
{
    temp_dir dir;
    std::vector<pcap_record> records =
        merge_records({call_ending("bye", "voice", 0), call_ending("t38", "fax", 10)});
    spool_run run = run_on_records(dir, records, {"--index", "-t"});
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    EXPECT_EQ(query(run.spool + "/calls.sqlite", "SELECT call_id, t38 FROM calls"),
              std::vector<std::string>{"fax|1"});
}

TEST(RecordedIndex, StreamCapCountsWhatItLeavesOut)
{
    temp_dir dir;
    std::vector<pcap_record> records = call_ending("bye", "many", 0);
    // Ten SSRCs from the caller: eight streams are kept, the rest counted.
    for (int k = 0; k < 10; k++)
        for (int i = 0; i < 3; i++)
            records.push_back(record_at(t0 + 3, udp_frame(caller, 10000, callee, 20000,
                                                          rtp_packet(0, uint16_t(i), uint32_t(160 * i),
                                                                     0xA000u + uint32_t(k))),
                                        100000 + k * 1000 + i));
    records = merge_records({records});
    spool_run run = run_on_records(dir, records, {"--index"});
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    EXPECT_EQ(query(run.spool + "/calls.sqlite", "SELECT count(*) FROM streams"), std::vector<std::string>{"8"});
    // 2 of the call's streams came first; 6 of the ten fit, 4 x 3 packets do not.
    EXPECT_NE(run.result.err.find("callhaven: call index: 12 RTP packets not measured (more than 8 streams in a call)"),
              std::string::npos) << run.result.err;
}

struct unusable_case {
    const char *name;
    std::string (*prepare)(const temp_dir &dir, std::vector<std::string> &options);
    const char *message;
};

TEST(RecordedIndex, UnusableDatabaseLeavesTheRecordingAlone)
{
    static sqlite3 *locker = nullptr;
    const unusable_case cases[] = {
        {"corrupt",
         [](const temp_dir &dir, std::vector<std::string> &options) {
             std::string db = dir / "corrupt.sqlite";
             std::ofstream(db) << std::string(4096, 'x');
             options.push_back("--index=" + db);
             return db;
         },
         "file is not a database"},
        {"locked",
         [](const temp_dir &dir, std::vector<std::string> &options) {
             std::string db = dir / "locked.sqlite";
             {
                 index_writer w(db, dir.path);
                 w.start();
             }
             sqlite3_open(db.c_str(), &locker);
             sqlite3_exec(locker, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
             options.push_back("--index=" + db);
             return db;
         },
         "database is locked"},
        {"no such directory",
         [](const temp_dir &dir, std::vector<std::string> &options) {
             std::string db = dir / "missing/calls.sqlite";
             options.push_back("--index=" + db);
             return db;
         },
         "unable to open database file"},
    };
    for (const unusable_case &c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        std::vector<std::string> options;
        std::string db = c.prepare(dir, options);
        spool_run run = run_on_records(dir, merge_records({call_ending("bye", "a", 0), call_ending("bye", "b", 20)}),
                                       options);
        if (locker) {
            sqlite3_exec(locker, "ROLLBACK", nullptr, nullptr, nullptr);
            sqlite3_close(locker);
            locker = nullptr;
        }
        EXPECT_EQ(run.result.status, 0);
        EXPECT_EQ(run.files.size(), 2u);   // both calls recorded
        EXPECT_EQ(std::count(run.result.err.begin(), run.result.err.end(), '\n'), 1) << run.result.err;
        EXPECT_NE(run.result.err.find("callhaven: call index " + db + ": "), std::string::npos) << run.result.err;
        EXPECT_NE(run.result.err.find(c.message), std::string::npos) << run.result.err;
    }
}

TEST(RecordedIndex, KillNineKeepsTheDatabaseWhole)
{
    temp_dir dir;
    std::string fifo = dir / "input.pcap";
    std::string spool = dir / "spool";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    signal(SIGPIPE, SIG_IGN);
    running_callhaven run = start_callhaven({"-f", "--index", "--idle-timeout=5", "-r", fifo, "-d", spool});
    ASSERT_GE(run.pid, 0) << run.start_error;
    int fd = -1;
    ASSERT_TRUE(wait_until([&] {
        fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return fd >= 0;
    }));
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    FILE *stream = fdopen(fd, "w");
    pcap_t *dead = pcap_open_dead(DLT_EN10MB, 65535);
    pcap_dumper_t *writer = pcap_dump_fopen(dead, stream);
    auto put = [&](const pcap_record &r) {
        pcap_pkthdr h{};
        h.ts.tv_sec = time_t(r.ts_sec);
        h.ts.tv_usec = suseconds_t(r.ts_usec);
        h.caplen = h.len = bpf_u_int32(r.bytes.size());
        pcap_dump(reinterpret_cast<u_char *>(writer), &h, r.bytes.data());
        pcap_dump_flush(writer);
    };
    // Ten calls that end, a sweep that closes them, then one call in progress.
    for (int k = 0; k < 10; k++)
        for (const pcap_record &r : call_ending("bye", "done-" + std::to_string(k), k * 6, uint16_t(2 * k)))
            put(r);
    put(noise_at(t0 + 100));
    std::string db = spool + "/calls.sqlite";
    EXPECT_TRUE(wait_until([&] { return query(db, "SELECT count(*) FROM calls") == std::vector<std::string>{"10"}; }));
    for (const pcap_record &r : call_ending("end", "in-progress", 101, 40))
        put(r);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(kill(run.pid, SIGKILL), 0);
    wait_callhaven(run, 20);
    pcap_dump_close(writer);
    pcap_close(dead);

    EXPECT_EQ(query(db, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    EXPECT_EQ(query(db, "SELECT count(*), count(DISTINCT call_id) FROM calls"), std::vector<std::string>{"10|10"});
    EXPECT_EQ(query(db, "SELECT count(*) FROM streams"), std::vector<std::string>{"20"});
    // The next run appends to it.
    temp_dir other;
    spool_run again = run_on_records(other, call_ending("bye", "next-run", 500), {"--index=" + db});
    EXPECT_EQ(again.result.status, 0) << again.result.err;
    EXPECT_EQ(query(db, "SELECT count(*) FROM calls"), std::vector<std::string>{"11"});
}

TEST(RecordedIndex, IndexPathIsTakenFromWhereTheProgramStarts)
{
    temp_dir dir;
    ASSERT_TRUE(write_pcap(dir / "input.pcap", 1, call_ending("bye", "where", 0)));
    run_result r = run_callhaven({"-f", "--index=sub.sqlite", "-r", dir / "input.pcap", "-d", dir / "spool"}, dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(query(dir / "sub.sqlite", "SELECT call_id FROM calls"), std::vector<std::string>{"where"});
    EXPECT_FALSE(std::ifstream(dir / "spool/sub.sqlite").good());
    // Without --index there is no database at all.
    temp_dir plain;
    spool_run run = run_on_records(plain, call_ending("bye", "plain", 0));
    ASSERT_EQ(run.result.status, 0);
    EXPECT_EQ(run.files.size(), 1u);
}

TEST(RecordedIndex, TheFinderFindsTheComplaint)
{
    // The customer's call to 555-1234 at 10:05 with a caller stream that lost
    // five packets in fifty, next to a good call at the same time.
    temp_dir dir;
    std::vector<pcap_record> bad = call_ending("bye", "complaint", 300, 10);
    std::vector<pcap_record> kept;
    int caller_rtp = 0;
    for (pcap_record &r : bad) {
        bool is_caller_rtp = r.bytes.size() == 14 + 20 + 8 + 172 && r.bytes[34] == 0x27 && r.bytes[35] == 0x1a;
        if (is_caller_rtp && ++caller_rtp % 10 == 5)
            continue;
        kept.push_back(std::move(r));
    }
    ASSERT_EQ(caller_rtp, 50);
    spool_run run = run_on_records(dir, merge_records({kept, call_ending("bye", "fine", 310)}), {"--index"});
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    run_result found = run_program({CALLHAVEN_FIND_BIN, "-d", run.spool, "--number", "555", "--since",
                                    "2026-12-24 10:00", "--poor"}, "", {"TZ=UTC"});
    ASSERT_EQ(found.status, 0) << found.err;
    std::vector<std::string> files = query(run.spool + "/calls.sqlite", "SELECT file FROM calls WHERE call_id = 'complaint'");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(found.out.find(files[0]), std::string::npos) << found.out;
    EXPECT_NE(found.out.find("2026-12-24 10:05:00"), std::string::npos) << found.out;
    EXPECT_NE(found.out.find("10.0%"), std::string::npos) << found.out;
    EXPECT_EQ(std::count(found.out.begin(), found.out.end(), '\n'), 2) << found.out;   // header and the call
    EXPECT_EQ(query(run.spool + "/calls.sqlite", "SELECT lost, out_of_order FROM streams s JOIN calls c ON s.call = c.id"
                                                  " WHERE c.call_id = 'complaint' ORDER BY s.id"),
              (std::vector<std::string>{"5|0", "0|0"}));
}

TEST(RecordedIndex, RemovedFilesAreMarked)
{
    temp_dir dir;
    std::string db = dir / "calls.sqlite";
    index_writer writer(db, dir.path, nullptr);
    ASSERT_TRUE(writer.start());
    index_feed feed(writer);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    {
        test_recorder t;
        t.rec.attach_index(&feed);
        const uint8_t id[] = "gone";
        int index = t.rec.admit_call(id, 4, "INVITE", "1001", "2002", t0);
        ASSERT_GE(index, 0);
        t.rec.close_all();
        std::vector<std::string> files = query(db, "SELECT file FROM calls");
        writer.flush();
        files = query(db, "SELECT file FROM calls");
        ASSERT_EQ(files.size(), 1u);
        t.rec.mark_removed(files[0].c_str(), (t0 + 86400) * 1000000);
        writer.flush();
        EXPECT_EQ(query(db, "SELECT call_id, end_reason, removed, removed_time FROM calls"),
                  std::vector<std::string>{"gone|end|1|" + std::to_string((t0 + 86400) * 1000000)});
        t.rec.attach_index(nullptr);
    }
    ASSERT_EQ(chdir("/"), 0);
}

// The call files of a run whose names end in suffix + ".pcap".
std::string file_ending(const std::vector<std::string> &files, const std::string &suffix)
{
    for (const std::string &f : files)
        if (f.size() > suffix.size() + 5 && f.compare(f.size() - suffix.size() - 5, std::string::npos, suffix + ".pcap") == 0)
            return f;
    return "";
}

std::string time_of(const pcap_record &r)
{
    return std::to_string(int64_t(r.ts_sec) * 1000000 + int64_t(r.ts_usec));
}

// A call cut short by a full disk and continued in its "-2" file: a row for
// each file, parts 1 and 2, each with the packets, times and streams of its
// own file; what the signalling said (status, ending, names) in both.
TEST(RecordedIndex, CallContinuedAfterAFullDiskHasARowPerFile)
{
    spool_dir spool(4 * 1024 * 1024);
    if (!spool.ready())
        GTEST_SKIP() << "no tmpfs (not root?)";
    const time_t earlier = (time(nullptr) - 2 * 86400) / 3600 * 3600;
    for (int i = 0; i < 12; ++i)
        ASSERT_TRUE(spool.put(call_path(earlier + i * 60, "1001-2002-old" + std::to_string(i)), 256 * 1024,
                              earlier + i * 60 + 30));
    // About 1.5 MB of one call where about 1 MiB is free.
    std::vector<pcap_record> records = {
        sip_at(t0, 0, true, with_sdp(request("big", "INVITE sip:200@b.example SIP/2.0", "1 INVITE"), caller, 10000)),
        sip_at(t0, 1000, false, with_sdp(request("big", "SIP/2.0 200 OK", "1 INVITE"), callee, 20000))};
    constexpr int media = 1200;
    for (int p = 0; p < media; ++p)
        records.push_back(record_at(t0 + 1 + p / 50,
                                    udp_frame(callee, 20000, caller, 10000,
                                              rtp_packet(0, uint16_t(p), uint32_t(160 * p), 0x77, 1200)),
                                    (p % 50) * 20000));
    records.push_back(sip_at(t0 + 30, 0, true, request("big", "BYE sip:200@b.example SIP/2.0", "2 BYE")));
    records.push_back(sip_at(t0 + 30, 1000, false, request("big", "SIP/2.0 200 OK", "2 BYE")));
    temp_dir dir;
    ASSERT_TRUE(write_pcap(dir / "in.pcap", 1, records));
    const std::string db = dir / "calls.sqlite";
    run_result r = run_callhaven({"-f", "--index=" + db, "--spool-limit=1GiB", "-r", dir / "in.pcap", "-d", spool.path()});
    ASSERT_EQ(r.status, 0) << r.err;

    const std::vector<std::string> files = list_files(spool.path());
    const std::string first = file_ending(files, "big"), second = file_ending(files, "big-2");
    ASSERT_FALSE(first.empty()) << r.err;
    ASSERT_FALSE(second.empty()) << r.err;
    const pcap_contents a = read_pcap(spool.path() + "/" + first);
    const pcap_contents b = read_pcap(spool.path() + "/" + second);
    ASSERT_TRUE(a.ok && b.ok);
    ASSERT_GT(a.records.size(), 2u);
    ASSERT_GT(b.records.size(), 2u);

    EXPECT_EQ(query(db, "SELECT part, file, call_id, from_name, to_name, final_status, end_reason FROM calls ORDER BY part"),
              (std::vector<std::string>{"1|" + first + "|big|Alice Example|Bob|200|bye",
                                        "2|" + second + "|big|Alice Example|Bob|200|bye"}));
    // The second file: everything from the packet whose write failed on, exactly.
    const size_t media_b = b.records.size() - 2;
    EXPECT_EQ(query(db, "SELECT sip_messages, media_packets, first_time, last_time FROM calls WHERE part = 2"),
              std::vector<std::string>{"2|" + std::to_string(media_b) + "|" + time_of(b.records.front()) + "|" +
                                       time_of(b.records.back())});
    EXPECT_EQ(query(db, "SELECT s.packets, s.lost, s.first_time, s.ssrc FROM streams s JOIN calls c ON c.id = s.call"
                        " WHERE c.part = 2"),
              std::vector<std::string>{std::to_string(media_b) + "|0|" + time_of(b.records.front()) + "|119"});
    // The first: its start; the few packets of the writer's buffer that the
    // disk did not take are counted there.
    const size_t media_a = a.records.size() - 2;
    std::vector<std::string> one = query(db, "SELECT sip_messages, first_time, media_packets FROM calls WHERE part = 1");
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0], "2|" + time_of(records.front()) + "|" + std::to_string(media - media_b)) << media_a;
    EXPECT_LE(media - media_b - media_a, 4u);
    EXPECT_EQ(query(db, "SELECT s.packets, s.first_time FROM streams s JOIN calls c ON c.id = s.call WHERE c.part = 1"),
              std::vector<std::string>{std::to_string(media - media_b) + "|" + time_of(records[2])});
}

// A disk full from the start: the first file goes empty at a sweep's flush,
// so the call's only row is its "-2" file, part 1, with what that file holds.
TEST(RecordedIndex, EmptyFileGoneAfterAFullDiskHasNoRow)
{
    spool_dir spool(1024 * 1024);
    if (!spool.ready())
        GTEST_SKIP() << "no tmpfs (not root?)";
    const time_t earlier = (time(nullptr) - 2 * 86400) / 3600 * 3600;
    for (int i = 0;; ++i)
        if (!spool.put(call_path(earlier + i * 60, "1001-2002-old" + std::to_string(i)), 128 * 1024, earlier + i * 60 + 30))
            break;
    std::vector<pcap_record> records = {
        sip_at(t0, 0, true, with_sdp(request("small", "INVITE sip:200@b.example SIP/2.0", "1 INVITE"), caller, 10000))};
    for (int p = 0; p < 10; ++p)
        records.push_back(record_at(p < 5 ? t0 + 1 : t0 + 20,
                                    udp_frame(callee, 20000, caller, 10000,
                                              rtp_packet(0, uint16_t(p), uint32_t(160 * p), 0x77)),
                                    p * 20000));
    temp_dir dir;
    ASSERT_TRUE(write_pcap(dir / "in.pcap", 1, records));
    const std::string db = dir / "calls.sqlite";
    run_result r = run_callhaven({"-f", "--index=" + db, "--spool-limit=1GiB", "-r", dir / "in.pcap", "-d", spool.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string next = file_ending(list_files(spool.path()), "small-2");
    ASSERT_FALSE(next.empty()) << r.err;
    EXPECT_EQ(query(db, "SELECT part, file, sip_messages, media_packets, first_time, last_time, end_reason FROM calls"),
              std::vector<std::string>{"1|" + next + "|0|5|" + time_of(records[6]) + "|" + time_of(records[10]) + "|end"});
    EXPECT_EQ(query(db, "SELECT packets FROM streams"), std::vector<std::string>{"5"});
}

// More earlier files than are held: the oldest row is written at once, with
// what was known then, and counted; every file still has its row.
TEST(RecordedIndex, HeldPartsCapWritesTheOldestEarly)
{
    temp_dir dir;
    const std::string db = dir / "calls.sqlite";
    index_writer writer(db, dir.path, nullptr);
    ASSERT_TRUE(writer.start());
    index_feed feed(writer);
    const uint8_t id[] = "long";
    feed.call_opened(0, "1001", "2002", id, 4);
    sip_facts ringing;
    ringing.response = true;
    ringing.status = 180;
    ringing.cseq_invite = true;
    const int files = int(max_held_parts) + 2;
    for (int k = 1; k < files; k++) {
        feed.sip_written(0, ringing, (t0 + k) * 1000000, 100);
        feed.file_continued(0, ("f" + std::to_string(k) + ".pcap").c_str());
    }
    sip_facts bye;
    bye.bye = true;
    feed.sip_written(0, bye, (t0 + files) * 1000000, 100);
    feed.call_closed(0, ("f" + std::to_string(files) + ".pcap").c_str(), call_end_cause::end_of_input);
    writer.flush();
    EXPECT_EQ(feed.counters().parts_written_early, 1u);
    std::vector<std::string> rows = query(db, "SELECT part, file, end_reason, sip_messages, first_time FROM calls ORDER BY part");
    ASSERT_EQ(rows.size(), size_t(files));
    EXPECT_EQ(rows[0], "1|f1.pcap|end|1|" + std::to_string((t0 + 1) * 1000000));
    for (int k = 2; k <= files; k++)
        EXPECT_EQ(rows[size_t(k - 1)], std::to_string(k) + "|f" + std::to_string(k) + ".pcap|bye|1|" +
                                           std::to_string((t0 + k) * 1000000));
}

} // namespace
