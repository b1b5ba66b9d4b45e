// A capture file that ends in the middle of a record is a read error: the
// program says what libpcap said, closes every open call file whole and ends
// with status 2. The plain end of a file is status 0.
#include "support/calls.h"
#include "support/checks.h"
#include "support/run_program.h"
#include "support/runs.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <utility>

namespace {

enum class cut_kind { none, in_record_header, in_record_data };

struct read_error_case {
    const char *name;
    cut_kind cut;
    int status;
};

// libpcap's own text for the read error of the file (empty when it reads to the end).
std::string libpcap_read_error(const std::string &path)
{
    char errbuf[PCAP_ERRBUF_SIZE] = "";
    pcap_t *handle = pcap_open_offline(path.c_str(), errbuf);
    if (!handle)
        return std::string("open: ") + errbuf;
    pcap_pkthdr *header;
    const u_char *bytes;
    int result;
    while ((result = pcap_next_ex(handle, &header, &bytes)) == 1) {
    }
    std::string error = result == PCAP_ERROR ? pcap_geterr(handle) : "";
    pcap_close(handle);
    return error;
}

void PrintTo(const read_error_case &c, std::ostream *os)
{
    *os << c.name;
}

class read_error : public testing::TestWithParam<read_error_case> {};

TEST_P(read_error, open_call_files_are_closed_whole_up_to_the_cut)
{
    const read_error_case &c = GetParam();
    temp_dir dir;
    const std::vector<generated_call> calls = {
        {.number = 1, .start = 1400000000, .rtp_packets = 8},
        {.number = 2, .start = 1400000002, .rtp_packets = 8},
    };
    // Every record with the call it belongs to, in time order.
    std::vector<std::pair<size_t, pcap_record>> owned;
    for (size_t i = 0; i < calls.size(); ++i)
        for (pcap_record &r : generated_call_records(calls[i]))
            owned.emplace_back(i, std::move(r));
    std::stable_sort(owned.begin(), owned.end(), [](const auto &a, const auto &b) {
        return a.second.ts_sec != b.second.ts_sec ? a.second.ts_sec < b.second.ts_sec
                                                  : a.second.ts_usec < b.second.ts_usec;
    });
    std::vector<pcap_record> records;
    for (const auto &o : owned)
        records.push_back(o.second);
    const std::string input = dir / "input.pcap";
    ASSERT_TRUE(write_pcap(input, DLT_EN10MB, records));

    // The cut lies in record 12, after both INVITEs and before both BYEs.
    size_t kept = records.size();
    if (c.cut != cut_kind::none) {
        kept = 12;
        off_t offset = 24;
        for (size_t j = 0; j < kept; ++j)
            offset += 16 + static_cast<off_t>(records[j].bytes.size());
        offset += c.cut == cut_kind::in_record_header
                      ? 7
                      : 16 + static_cast<off_t>(records[kept].bytes.size() / 2);
        ASSERT_EQ(truncate(input.c_str(), offset), 0);
    }
    const std::string error = libpcap_read_error(input);
    ASSERT_EQ(error.empty(), c.cut == cut_kind::none) << error;

    const run_result run = run_callhaven({"-f", "-r", input, "-d", dir / "spool"});
    EXPECT_EQ(run.status, c.status) << run.err;
    if (c.cut == cut_kind::none)
        EXPECT_EQ(run.err.find("Error reading packets"), std::string::npos) << run.err;
    else
        EXPECT_NE(run.err.find("Error reading packets: " + error + "\n"), std::string::npos)
            << run.err;

    EXPECT_EQ(list_files(dir / "spool").size(), calls.size());
    for (size_t i = 0; i < calls.size(); ++i) {
        std::vector<pcap_record> want;
        for (size_t j = 0; j < kept; ++j)
            if (owned[j].first == i)
                want.push_back(records[j]);
        const pcap_contents file = read_pcap(dir / ("spool/" + generated_call_path(calls[i])));
        EXPECT_TRUE(file.ok) << generated_call_path(calls[i]) << ": " << file.error;
        EXPECT_EQ(file.records.size(), want.size()) << generated_call_path(calls[i]);
        EXPECT_TRUE(same_records(file.records, want)) << generated_call_path(calls[i]);
    }
}

INSTANTIATE_TEST_SUITE_P(
    cuts, read_error,
    testing::Values(read_error_case{"plain_end", cut_kind::none, 0},
                    read_error_case{"cut_in_a_record_header", cut_kind::in_record_header, 2},
                    read_error_case{"cut_in_a_record_s_data", cut_kind::in_record_data, 2}),
    [](const testing::TestParamInfo<read_error_case> &case_info) { return std::string(case_info.param.name); });

} // namespace
