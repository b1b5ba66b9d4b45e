// Checks of what a run left behind: the lines of its output, and call files
// compared record by record with what they must hold.
#pragma once

#include "support/pcap_files.h"
#include "support/runs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
