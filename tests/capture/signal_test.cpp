// SIGTERM and SIGINT on a running capture fed slowly through a FIFO: the
// message, status 1, and every open call's file closed with every record
// written so far; also while the program still waits for the source to open
// or for its next packet.
#include "support/calls.h"
#include "support/pcap_files.h"
#include "support/run_program.h"
#include "support/runs.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <thread>

namespace {

using namespace call_frames;

struct signal_case {
    int number;
    const char *message;
};

void PrintTo(const signal_case &c, std::ostream *os)
{
    *os << c.message;
}

class stop_signal : public testing::TestWithParam<signal_case> {};

std::string finished_message(const signal_case &c)
{
    return std::string(c.message) + " received, terminating\n";
}

const std::string sentinel_line = "Skipping udp packet 192.0.2.7:9998->192.0.2.8:9999\n";

// Calls open, the program blocked reading its next packet from the FIFO.
TEST_P(stop_signal, closes_every_open_call_and_ends_with_status_1)
{
    const signal_case &c = GetParam();
    temp_dir dir;
    fifo_feed feed(dir / "in.fifo");
    const std::vector<pcap_record> call = {
        record_at(1000, invite("call-signal")), record_at(1000, rtp(1), 20000),
        record_at(1000, rtp(2), 40000), record_at(1000, rtp(3), 60000),
        record_at(1001, invite("call-other")),
    };
    std::vector<pcap_record> records = call;
    // A datagram of no call, which -v 3 reports: once its line is out, every
    // record before it has been handled.
    records.push_back(record_at(1001, noise()));
    pcap_pieces pieces = pcap_file_pieces(1, records);
    ASSERT_EQ(pieces.records.size(), records.size());

    running_callhaven run =
        start_callhaven({"-f", "-v", "3", "-d", dir / "spool", "-r", feed.path});
    run_guard stop_on_failure{run};
    ASSERT_TRUE(feed.open_writer(10000));
    ASSERT_TRUE(feed.write_bytes(pieces.header));
    for (const bytes_t &record : pieces.records) {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        ASSERT_TRUE(feed.write_bytes(record));
    }
    ASSERT_TRUE(read_callhaven_until(run, sentinel_line, 10000)) << run.out;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(signal_callhaven(run, c.number));
    // It ends promptly although the FIFO stays open and no more data comes.
    run_result r = wait_callhaven(run, 3);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.ends_with(sentinel_line + finished_message(c))) << r.out;

    std::vector<std::string> files = list_files(dir / "spool");
    ASSERT_EQ(files.size(), 2u);
    for (const std::string &name : files) {
        SCOPED_TRACE(name);
        const bool first = name.find("call-signal") != std::string::npos;
        const std::vector<size_t> expected = first ? std::vector<size_t>{0, 1, 2, 3}
                                                   : std::vector<size_t>{4};
        pcap_contents contents = read_pcap(dir / "spool/" + name);
        ASSERT_TRUE(contents.ok) << contents.error;
        ASSERT_EQ(contents.records.size(), expected.size());
        for (size_t i = 0; i < expected.size(); i++) {
            EXPECT_EQ(contents.records[i].bytes, call[expected[i]].bytes) << i;
            EXPECT_EQ(contents.records[i].ts_usec, call[expected[i]].ts_usec) << i;
        }
    }
}

// Before any packet: while the program waits for a writer to open the FIFO,
// and while it waits for the file header.
TEST_P(stop_signal, ends_the_run_while_the_source_is_being_opened)
{
    const signal_case &c = GetParam();
    for (bool writer_open : {false, true}) {
        SCOPED_TRACE(writer_open ? "waiting for the file header" : "waiting for a writer");
        temp_dir dir;
        fifo_feed feed(dir / "in.fifo");
        running_callhaven run = start_callhaven({"-f", "-d", dir / "spool", "-r", feed.path});
        run_guard stop_on_failure{run};
        ASSERT_TRUE(read_callhaven_until(run, "Reading file: " + feed.path + "\n", 10000));
        if (writer_open) {
            ASSERT_TRUE(feed.open_writer(10000));
        }
        // Time to get into the blocking open or read.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ASSERT_TRUE(signal_callhaven(run, c.number));
        run_result r = wait_callhaven(run, 3);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "Reading file: " + feed.path + "\n" + finished_message(c));
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(list_files(dir / "spool").empty());
    }
}

INSTANTIATE_TEST_SUITE_P(signals, stop_signal,
                         testing::Values(signal_case{SIGTERM, "SIGTERM"},
                                         signal_case{SIGINT, "SIGINT"}),
                         [](const testing::TestParamInfo<signal_case> &case_info) {
                             return std::string(case_info.param.message);
                         });

} // namespace
