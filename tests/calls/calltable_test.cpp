// The call table on a table of its own: element reuse, Call-ID and endpoint
// matching, media slots, the recorder's sweeps and their closing steps; and a
// long random comparison with a plain scan of the elements.
#include "calls/calltable.h"
#include "calls/recorder.h"
#include "support/pcap_files.h"
#include "support/run_program.h"
#include "support/test_recorder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pcap/pcap.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

int add_call(calltable &table, const std::string &call_id, int64_t time)
{
    return table.add(reinterpret_cast<const uint8_t *>(call_id.data()), call_id.size(), time);
}

int find_call(const calltable &table, const std::string &call_id)
{
    return table.find_by_call_id(reinterpret_cast<const uint8_t *>(call_id.data()),
                                 call_id.size());
}

bool all_zero(const calltable_element &element)
{
    static const calltable_element zero_bytes = [] {
        calltable_element e;
        std::memset(&e, 0, sizeof e);
        return e;
    }();
    return std::memcmp(&element, &zero_bytes, sizeof element) == 0;
}

struct lookup {
    int found = -1;
    int index = -1;
    int slot = -1;
};

lookup find_media(calltable &table, uint32_t address, uint16_t port, uint32_t ssrc)
{
    lookup l;
    l.found = table.find_ip_port_ssrc(address, port, ssrc, &l.index, &l.slot);
    return l;
}

const uint32_t addr_a = 0x0100000a;  // 10.0.0.1 as it stands in a packet
const uint32_t addr_b = 0x0200000a;

TEST(calltable, empty_table)
{
    test_recorder calls;
    calltable &table = calls.table();
    EXPECT_FALSE(calls.settings.opt_t38_only);
    EXPECT_EQ(table.size(), 0);
    EXPECT_EQ(find_call(table, "call-1"), -1);
    EXPECT_EQ(find_call(table, ""), -1);
    lookup l = find_media(table, addr_a, 40000, 7);
    EXPECT_EQ(l.found, 0);
    EXPECT_EQ(find_media(table, 0, 0, 0).found, 0);
    calls.rec.do_cleanup(1000000);
    calls.rec.close_all();
    EXPECT_EQ(table.size(), 0);
    EXPECT_EQ(add_call(table, "call-1", 5), 0);
    EXPECT_EQ(table.size(), 1);
}

TEST(calltable, add_fills_the_element)
{
    calltable table;
    const int i = add_call(table, "abc@host", 1234);
    const calltable_element &e = table.at(i);
    EXPECT_TRUE(e.in_use);
    EXPECT_FALSE(e.bye_seen);
    EXPECT_FALSE(e.t38_seen);
    EXPECT_EQ(e.call_id_length, 8u);
    EXPECT_EQ(std::memcmp(e.call_id, "abc@host", 8), 0);
    for (size_t b = 8; b < sizeof e.call_id; b++)
        EXPECT_EQ(e.call_id[b], 0) << b;
    EXPECT_EQ(e.media_count, 0);
    EXPECT_EQ(e.last_activity, 1234);
    EXPECT_EQ(e.dumper, nullptr);
    EXPECT_EQ(e.file_path[0], '\0');
}

// Freed elements are reused lowest index first, before the array grows.
TEST(calltable, reuse_order)
{
    test_recorder calls;
    calltable &table = calls.table();
    EXPECT_EQ(add_call(table, "a", 100), 0);
    EXPECT_EQ(add_call(table, "b", 100), 1);
    EXPECT_EQ(add_call(table, "c", 100), 2);
    table.at(1).last_activity = 300;  // media keeps b alive
    calls.rec.do_cleanup(401);
    EXPECT_FALSE(table.at(0).in_use);
    EXPECT_TRUE(table.at(1).in_use);
    EXPECT_FALSE(table.at(2).in_use);
    EXPECT_EQ(table.size(), 3);
    EXPECT_EQ(add_call(table, "d", 402), 0);
    EXPECT_EQ(add_call(table, "e", 402), 2);
    EXPECT_EQ(add_call(table, "f", 402), 3);
    EXPECT_EQ(table.size(), 4);
    EXPECT_EQ(find_call(table, "b"), 1);
    EXPECT_EQ(find_call(table, "d"), 0);
    EXPECT_EQ(find_call(table, "e"), 2);
    EXPECT_EQ(find_call(table, "f"), 3);
    EXPECT_EQ(find_call(table, "a"), -1);
    EXPECT_EQ(find_call(table, "c"), -1);

    // Freed out of order, still reused lowest first.
    table.at(1).last_activity = 0;
    table.at(3).last_activity = 0;
    calls.rec.do_cleanup(403);
    EXPECT_EQ(add_call(table, "g", 404), 1);
    EXPECT_EQ(add_call(table, "h", 404), 3);
    EXPECT_EQ(add_call(table, "i", 404), 4);
}

// A Call-ID is its length and its first 32 bytes.
TEST(calltable, call_id_matched_by_length_and_first_32_bytes)
{
    const std::string prefix = "0123456789abcdefghijklmnopqrstuv";  // 32 bytes
    ASSERT_EQ(prefix.size(), 32u);
    calltable table;
    const std::string id40 = prefix + "@host.ex";
    const int i = add_call(table, id40, 1);
    const calltable_element &e = table.at(i);
    EXPECT_EQ(e.call_id_length, 40u);
    EXPECT_EQ(std::memcmp(e.call_id, prefix.data(), 32), 0);

    struct id_case {
        std::string call_id;
        int expected;
    };
    const id_case cases[] = {
        {id40, i},
        {prefix + "@other.x", i},         // same length, same first 32 bytes
        {prefix + "@host.exy", -1},       // 41 bytes
        {prefix + "@host.e", -1},         // 39 bytes
        {prefix, -1},                     // 32 bytes
        {"X" + prefix.substr(1) + "@host.ex", -1},
        {prefix.substr(0, 31) + "X@host.ex", -1},  // differs at byte 31
    };
    for (const id_case &c : cases)
        EXPECT_EQ(find_call(table, c.call_id), c.expected) << c.call_id;
}

TEST(calltable, short_and_empty_call_ids)
{
    calltable table;
    const int abc = add_call(table, "abc", 1);
    EXPECT_EQ(find_call(table, "ab"), -1);
    EXPECT_EQ(find_call(table, "abcd"), -1);
    EXPECT_EQ(find_call(table, "abd"), -1);
    EXPECT_EQ(find_call(table, ""), -1);
    const int empty = add_call(table, "", 1);
    EXPECT_EQ(find_call(table, ""), empty);
    EXPECT_EQ(find_call(table, "abc"), abc);
    // The bytes are not what makes a zero-length Call-ID.
    EXPECT_EQ(table.find_by_call_id(reinterpret_cast<const uint8_t *>("zz"), 0), empty);
}

// add does not look for the Call-ID: two elements may hold it, and the
// lower index is found until it is freed.
TEST(calltable, same_call_id_twice_lowest_index_found)
{
    test_recorder calls;
    calltable &table = calls.table();
    EXPECT_EQ(add_call(table, "dup", 100), 0);
    EXPECT_EQ(add_call(table, "dup", 200), 1);
    EXPECT_EQ(find_call(table, "dup"), 0);
    calls.rec.do_cleanup(450);  // frees element 0 only
    EXPECT_EQ(find_call(table, "dup"), 1);
    EXPECT_EQ(add_call(table, "dup", 460), 0);
    EXPECT_EQ(find_call(table, "dup"), 0);
}

TEST(calltable, add_ip_port_slots)
{
    calltable table;
    const int i = add_call(table, "call", 1);
    const calltable_element &e = table.at(i);
    EXPECT_EQ(table.add_ip_port(i, addr_a, 40000), 0);
    EXPECT_EQ(table.add_ip_port(i, addr_a, 40000), 0);
    EXPECT_EQ(e.media_count, 1);
    // Same address, other port; same port, other address: distinct endpoints.
    EXPECT_EQ(table.add_ip_port(i, addr_a, 40002), 0);
    EXPECT_EQ(table.add_ip_port(i, addr_b, 40000), 0);
    EXPECT_EQ(table.add_ip_port(i, 0, 0), 0);
    EXPECT_EQ(e.media_count, 4);
    const uint32_t addrs[4] = {addr_a, addr_a, addr_b, 0};
    const uint16_t ports[4] = {40000, 40002, 40000, 0};
    for (int s = 0; s < 4; s++) {
        EXPECT_EQ(e.media_addr[s], addrs[s]) << s;
        EXPECT_EQ(e.media_port[s], ports[s]) << s;
        EXPECT_EQ(e.media_ssrc[s], 0u) << s;
    }
    calltable_element before = e;
    // A fifth endpoint, and with four stored even a repeat, give -1.
    EXPECT_EQ(table.add_ip_port(i, addr_b, 50000), -1);
    EXPECT_EQ(table.add_ip_port(i, addr_a, 40000), -1);
    EXPECT_EQ(std::memcmp(&before, &e, sizeof e), 0);
    EXPECT_EQ(find_media(table, addr_b, 50000, 0).found, 0);
    // Every stored endpoint matches, at its slot.
    for (int s = 0; s < 4; s++) {
        lookup l = find_media(table, addrs[s], ports[s], 1);
        EXPECT_EQ(l.found, 1);
        EXPECT_EQ(l.index, i);
        EXPECT_EQ(l.slot, s);
    }
}

TEST(calltable, ssrc_rule_before_and_after_bye)
{
    calltable table;
    const int i = add_call(table, "call", 1);
    table.add_ip_port(i, addr_a, 40000);
    table.add_ip_port(i, addr_b, 40000);
    const calltable_element &e = table.at(i);

    EXPECT_EQ(find_media(table, addr_a, 40000, 7).found, 1);
    EXPECT_EQ(e.media_ssrc[0], 7u);
    EXPECT_EQ(find_media(table, addr_a, 40000, 9).found, 1);
    EXPECT_EQ(e.media_ssrc[0], 9u);
    EXPECT_EQ(e.media_ssrc[1], 0u);

    table.at(i).bye_seen = true;
    EXPECT_EQ(find_media(table, addr_a, 40000, 7).found, 0);
    EXPECT_EQ(e.media_ssrc[0], 9u);
    lookup l = find_media(table, addr_a, 40000, 9);
    EXPECT_EQ(l.found, 1);
    EXPECT_EQ(l.slot, 0);
    // A slot on which nothing ever matched holds SSRC 0.
    EXPECT_EQ(find_media(table, addr_b, 40000, 9).found, 0);
    l = find_media(table, addr_b, 40000, 0);
    EXPECT_EQ(l.found, 1);
    EXPECT_EQ(l.slot, 1);
}

// Calls that share an endpoint: the lowest index wins, with its own slot,
// whatever the order in which the endpoint was registered.
TEST(calltable, shared_endpoint_lowest_index_wins)
{
    test_recorder calls;
    calltable &table = calls.table();
    const int c0 = add_call(table, "c0", 100);
    const int c1 = add_call(table, "c1", 100);
    const int c2 = add_call(table, "c2", 100);
    table.add_ip_port(c2, addr_a, 40000);
    table.add_ip_port(c1, addr_b, 50000);
    table.add_ip_port(c1, addr_a, 40000);
    table.add_ip_port(c0, addr_b, 50002);

    lookup l = find_media(table, addr_a, 40000, 5);
    EXPECT_EQ(l.found, 1);
    EXPECT_EQ(l.index, c1);
    EXPECT_EQ(l.slot, 1);
    EXPECT_EQ(table.at(c1).media_ssrc[1], 5u);
    EXPECT_EQ(table.at(c2).media_ssrc[0], 0u);

    // After a BYE the lower call no longer takes another stream: the next one does.
    table.at(c1).bye_seen = true;
    l = find_media(table, addr_a, 40000, 6);
    EXPECT_EQ(l.found, 1);
    EXPECT_EQ(l.index, c2);
    EXPECT_EQ(l.slot, 0);
    l = find_media(table, addr_a, 40000, 5);
    EXPECT_EQ(l.index, c1);

    // Freed, the lower call leaves the endpoint to the higher one; a new call
    // that reuses its element and registers the endpoint last wins again.
    table.at(c2).last_activity = 200;
    table.at(c0).last_activity = 200;
    calls.rec.do_cleanup(401);
    ASSERT_FALSE(table.at(c1).in_use);
    l = find_media(table, addr_a, 40000, 1);
    EXPECT_EQ(l.index, c2);
    EXPECT_EQ(find_media(table, addr_b, 50000, 1).found, 0);
    EXPECT_EQ(add_call(table, "c3", 402), c1);
    table.add_ip_port(c1, addr_a, 40000);
    l = find_media(table, addr_a, 40000, 1);
    EXPECT_EQ(l.index, c1);
    EXPECT_EQ(l.slot, 0);
    EXPECT_EQ(find_media(table, addr_a, 40001, 1).found, 0);
    EXPECT_EQ(find_media(table, addr_b, 40000, 1).found, 0);
}

TEST(calltable, idle_sweep_more_than_300_seconds)
{
    test_recorder calls;
    calltable &table = calls.table();
    const int i = add_call(table, "call", 100);
    table.at(i).bye_seen = true;
    calls.rec.do_cleanup(400);
    EXPECT_TRUE(table.at(i).in_use);
    calls.rec.do_cleanup(50);  // the clock stepped back
    EXPECT_TRUE(table.at(i).in_use);
    calls.rec.do_cleanup(401);
    EXPECT_FALSE(table.at(i).in_use);
    EXPECT_TRUE(all_zero(table.at(i)));
    EXPECT_EQ(find_call(table, "call"), -1);
}

TEST(calltable, close_all_frees_every_call_and_leaves_zero_elements)
{
    test_recorder calls;
    calltable &table = calls.table();
    for (int n = 0; n < 5; n++) {
        const int i = add_call(table, "call-" + std::to_string(n) + std::string(40, 'x'), 1000);
        table.add_ip_port(i, addr_a, static_cast<uint16_t>(40000 + 2 * n));
        find_media(table, addr_a, static_cast<uint16_t>(40000 + 2 * n), 77);
        table.at(i).bye_seen = n % 2;
        table.at(i).t38_seen = n % 3;
    }
    table.at(4).last_activity = 2000;  // active in the last second
    calls.rec.do_cleanup(1999);            // frees 0 to 3 only
    for (int i = 0; i < 4; i++)
        EXPECT_TRUE(all_zero(table.at(i))) << i;
    EXPECT_TRUE(table.at(4).in_use);
    calls.rec.close_all();
    EXPECT_EQ(table.size(), 5);
    for (int i = 0; i < 5; i++)
        EXPECT_TRUE(all_zero(table.at(i))) << i;
    for (int n = 0; n < 5; n++)
        EXPECT_EQ(find_media(table, addr_a, static_cast<uint16_t>(40000 + 2 * n), 77).found, 0);
    EXPECT_EQ(add_call(table, "next", 3000), 0);
}

// The closing steps with call files: the writer closed (its records out on
// disk), and in T.38-only mode the file of a call without T.38 removed, if
// this process created it.
class closing_files : public testing::Test {
protected:
    void SetUp() override
    {
        dead = pcap_open_dead(DLT_EN10MB, 9000);
        ASSERT_NE(dead, nullptr);
    }
    void TearDown() override { pcap_close(dead); }

    // A call with an open file holding one record.
    int call_with_file(calltable &table, const std::string &name, bool t38)
    {
        const int i = add_call(table, name, 100);
        calltable_element &e = table.at(i);
        const std::string path = dir / (name + ".pcap");
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
        EXPECT_GE(fd, 0);
        struct stat st {};
        fstat(fd, &st);
        pcap_file_template header_bytes;
        EXPECT_TRUE(make_pcap_file_template(dead, header_bytes));
        e.dumper = new call_writer;
        writer_start(*e.dumper, fd, header_bytes);
        std::snprintf(e.file_path, sizeof e.file_path, "%s", path.c_str());
        e.file_created = true;
        e.file_device = st.st_dev;
        e.file_inode = st.st_ino;
        e.t38_seen = t38;
        pcap_pkthdr header{};
        header.ts.tv_sec = 100;
        header.caplen = header.len = static_cast<bpf_u_int32>(frame.size());
        EXPECT_EQ(writer_append(*e.dumper, &header, frame.data()), 0);
        return i;
    }

    // A call whose file never opened, named like a file someone else wrote.
    int call_without_own_file(calltable &table, const std::string &name)
    {
        const int i = add_call(table, name, 100);
        const std::string path = dir / (name + ".pcap");
        std::ofstream(path) << "someone else's";
        std::snprintf(table.at(i).file_path, sizeof table.at(i).file_path, "%s", path.c_str());
        return i;
    }

    void expect_file(const std::string &name, bool kept)
    {
        const std::string path = dir / (name + ".pcap");
        if (!kept) {
            EXPECT_NE(access(path.c_str(), F_OK), 0) << name << " was kept";
            return;
        }
        pcap_contents contents = read_pcap(path);
        ASSERT_TRUE(contents.ok) << name << ": " << contents.error;
        ASSERT_EQ(contents.records.size(), 1u) << name;
        EXPECT_EQ(contents.records[0].bytes, frame);
    }

    void sweep(test_recorder &calls, bool final)
    {
        calltable &table = calls.table();
        if (final)
            calls.rec.close_all();
        else
            calls.rec.do_cleanup(401);
        for (int i = 0; i < table.size(); i++)
            EXPECT_TRUE(all_zero(table.at(i))) << i;
    }

    temp_dir dir;
    pcap_t *dead = nullptr;
    const bytes_t frame = to_bytes("a captured frame of some sort");
};

TEST_F(closing_files, t38_only_keeps_t38_calls_and_removes_the_others)
{
    for (bool final : {false, true}) {
        SCOPED_TRACE(final ? "close_all" : "do_cleanup");
        const std::string tag = final ? "final-" : "idle-";
        test_recorder calls;
        calltable &table = calls.table();
        calls.settings.opt_t38_only = true;
        call_with_file(table, tag + "fax", true);
        call_with_file(table, tag + "voice", false);
        call_without_own_file(table, tag + "foreign");
        add_call(table, tag + "no-file", 100);
        sweep(calls, final);
        expect_file(tag + "fax", true);
        expect_file(tag + "voice", false);
        EXPECT_EQ(read_pcap(dir / (tag + "foreign.pcap")).ok, false);
        std::ifstream foreign(dir / (tag + "foreign.pcap"));
        std::string text;
        std::getline(foreign, text);
        EXPECT_EQ(text, "someone else's");
    }
}

TEST_F(closing_files, without_t38_only_no_file_is_removed)
{
    for (bool final : {false, true}) {
        SCOPED_TRACE(final ? "close_all" : "do_cleanup");
        const std::string tag = final ? "final-" : "idle-";
        test_recorder calls;
        calltable &table = calls.table();
        call_with_file(table, tag + "fax", true);
        call_with_file(table, tag + "voice", false);
        sweep(calls, final);
        expect_file(tag + "fax", true);
        expect_file(tag + "voice", true);
    }
}

// ---------------------------------------------------------------------------
// The table against a plain model written from its rules: an array of
// records, every lookup a scan in index order, the first free element reused
// before the array grows.

struct model_element {
    bool in_use = false;
    bool bye_seen = false;
    bool t38_seen = false;
    uint8_t call_id[32] = {};
    uint64_t call_id_length = 0;
    uint32_t media_addr[4] = {};
    uint16_t media_port[4] = {};
    uint32_t media_ssrc[4] = {};
    int32_t media_count = 0;
    int64_t last_activity = 0;
};

struct model_table {
    std::vector<model_element> elements;

    int add(const uint8_t *call_id, uint64_t length, int64_t time)
    {
        size_t i = 0;
        while (i < elements.size() && elements[i].in_use)
            i++;
        if (i == elements.size())
            elements.emplace_back();
        model_element &e = elements[i];
        e.in_use = true;
        e.bye_seen = false;
        e.t38_seen = false;
        std::memcpy(e.call_id, call_id, length < 32 ? length : 32);
        e.call_id_length = length;
        e.media_count = 0;
        e.last_activity = time;
        return static_cast<int>(i);
    }

    int find_by_call_id(const uint8_t *call_id, uint64_t length) const
    {
        for (size_t i = 0; i < elements.size(); i++) {
            const model_element &e = elements[i];
            if (e.in_use && e.call_id_length == length &&
                std::memcmp(e.call_id, call_id, length < 32 ? length : 32) == 0)
                return static_cast<int>(i);
        }
        return -1;
    }

    int add_ip_port(int index, uint32_t address, uint16_t port)
    {
        model_element &e = elements[static_cast<size_t>(index)];
        if (e.media_count >= 4)
            return -1;
        for (int s = 0; s < e.media_count; s++)
            if (e.media_addr[s] == address && e.media_port[s] == port)
                return 0;
        e.media_addr[e.media_count] = address;
        e.media_port[e.media_count] = port;
        e.media_count++;
        return 0;
    }

    int find_ip_port_ssrc(uint32_t address, uint16_t port, uint32_t ssrc, int *index, int *slot)
    {
        for (size_t i = 0; i < elements.size(); i++) {
            model_element &e = elements[i];
            for (int s = 0; s < e.media_count; s++) {
                if (e.media_port[s] == port && e.media_addr[s] == address &&
                    (!e.bye_seen || e.media_ssrc[s] == ssrc)) {
                    e.media_ssrc[s] = ssrc;
                    *index = static_cast<int>(i);
                    *slot = s;
                    return 1;
                }
            }
        }
        return 0;
    }

    void do_cleanup(int64_t now)
    {
        for (model_element &e : elements)
            if (e.in_use && now - e.last_activity > 300)
                e = model_element{};
    }

    void close_all()
    {
        for (model_element &e : elements)
            if (e.in_use)
                e = model_element{};
    }
};

// The first difference between the table and the model, or "".
std::string difference(const calltable &table, const model_table &model)
{
    if (table.size() != static_cast<int>(model.elements.size()))
        return "size " + std::to_string(table.size()) + " vs " +
               std::to_string(model.elements.size());
    for (int i = 0; i < table.size(); i++) {
        const calltable_element &r = table.at(i);
        const model_element &m = model.elements[static_cast<size_t>(i)];
        const char *field = nullptr;
        if (r.in_use != m.in_use)
            field = "in_use";
        else if (r.bye_seen != m.bye_seen)
            field = "bye_seen";
        else if (r.t38_seen != m.t38_seen)
            field = "t38_seen";
        else if (std::memcmp(r.call_id, m.call_id, sizeof m.call_id) != 0)
            field = "call_id";
        else if (r.call_id_length != m.call_id_length)
            field = "call_id_length";
        else if (std::memcmp(r.media_addr, m.media_addr, sizeof m.media_addr) != 0)
            field = "media_addr";
        else if (std::memcmp(r.media_port, m.media_port, sizeof m.media_port) != 0)
            field = "media_port";
        else if (std::memcmp(r.media_ssrc, m.media_ssrc, sizeof m.media_ssrc) != 0)
            field = "media_ssrc";
        else if (r.media_count != m.media_count)
            field = "media_count";
        else if (r.last_activity != m.last_activity)
            field = "last_activity";
        else if (r.dumper != nullptr || r.file_path[0] != '\0' || r.file_created ||
                 r.write_error_reported)
            field = "file fields";
        if (field)
            return std::string("element ") + std::to_string(i) + ": " + field;
    }
    return "";
}

// Call-IDs built to collide: a few lengths around 32, and first 32 bytes from
// three prefixes, two of which differ only in their last byte, with a call
// number from a pool in bytes 8 and 9; the bytes behind the first 32 vary and
// do not count.
struct call_id_source {
    uint8_t prefixes[3][32];
    uint8_t bytes[64];
    unsigned pool;

    explicit call_id_source(unsigned pool_size) : pool(pool_size)
    {
        for (int i = 0; i < 32; i++)
            prefixes[0][i] = static_cast<uint8_t>('a' + i % 26);
        std::memcpy(prefixes[1], prefixes[0], 32);
        prefixes[1][31] = '#';
        std::memcpy(prefixes[2], prefixes[0], 32);
        prefixes[2][0] = '#';
    }

    uint64_t next(std::mt19937_64 &random)
    {
        static const uint64_t lengths[] = {0, 1, 5, 10, 31, 32, 33, 40, 41, 64};
        const uint64_t length = lengths[random() % std::size(lengths)];
        std::memcpy(bytes, prefixes[random() % 3], 32);
        const unsigned number = static_cast<unsigned>(random() % pool);
        bytes[8] = static_cast<uint8_t>(number >> 8);
        bytes[9] = static_cast<uint8_t>(number);
        for (size_t i = 32; i < sizeof bytes; i++)
            bytes[i] = static_cast<uint8_t>("xy"[random() % 2]);
        return length;
    }
};

class calltable_model : public testing::TestWithParam<int> {};

TEST_P(calltable_model, same_answers_and_elements_at_every_step)
{
    const int seed = GetParam();
    std::mt19937_64 random(static_cast<uint64_t>(seed));
    test_recorder calls;
    calltable &table = calls.table();
    model_table model;
    calls.settings.opt_t38_only = seed % 2;
    // Few distinct Call-IDs (many collisions, duplicates) up to many (large tables).
    const unsigned pools[] = {1, 16, 1024};
    call_id_source ids(pools[seed % 3]);
    // Small pools, so that calls share endpoints and streams share SSRCs.
    const uint32_t addresses[] = {addr_a, addr_b, 0};
    const uint16_t ports[] = {0, 5060, 40000, 40001};
    const uint32_t ssrcs[] = {0, 7, 9, 0xffffffff};
    // The clock's pace, in seconds per 100 steps, sets how many calls are
    // open at once: up to about a thousand at the slowest.
    const int64_t paces[] = {10, 40, 100, 250};
    const int64_t pace = paces[seed % 4];
    int64_t now = 1000;
    size_t in_use_seen = 0, found_media = 0, found_calls = 0, reused = 0;

    auto random_in_use = [&]() -> int {
        std::vector<int> in_use;
        for (size_t i = 0; i < model.elements.size(); i++)
            if (model.elements[i].in_use)
                in_use.push_back(static_cast<int>(i));
        in_use_seen = std::max(in_use_seen, in_use.size());
        return in_use.empty() ? -1 : in_use[random() % in_use.size()];
    };

    for (int step = 0; step < 20000; step++) {
        now += pace / 100 + (static_cast<int64_t>(random() % 100) < pace % 100);
        const unsigned op = static_cast<unsigned>(random() % 100);
        std::string what;
        if (op < 30) {
            const uint64_t length = ids.next(random);
            // Mostly as SIP handling does (a new call only for an unknown
            // Call-ID), sometimes a second element for the same Call-ID.
            const int known = model.find_by_call_id(ids.bytes, length);
            if (known >= 0 && op % 3 != 0) {
                what = "find before add";
                ASSERT_EQ(table.find_by_call_id(ids.bytes, length), known) << what;
            } else {
                what = "add";
                const size_t length_before = model.elements.size();
                const int index = model.add(ids.bytes, length, now);
                reused += static_cast<size_t>(index) < length_before;
                ASSERT_EQ(table.add(ids.bytes, length, now), index) << "step " << step;
            }
        } else if (op < 50) {
            const int index = random_in_use();
            if (index < 0)
                continue;
            what = "add_ip_port";
            const uint32_t address = addresses[random() % std::size(addresses)];
            const uint16_t port = ports[random() % std::size(ports)];
            ASSERT_EQ(table.add_ip_port(index, address, port),
                      model.add_ip_port(index, address, port))
                << "step " << step;
        } else if (op < 65) {
            what = "find_by_call_id";
            const uint64_t length = ids.next(random);
            const int expected = model.find_by_call_id(ids.bytes, length);
            found_calls += expected >= 0;
            ASSERT_EQ(table.find_by_call_id(ids.bytes, length), expected) << "step " << step;
        } else if (op < 85) {
            what = "find_ip_port_ssrc";
            const uint32_t address = addresses[random() % std::size(addresses)];
            const uint16_t port = ports[random() % std::size(ports)];
            const uint32_t ssrc = ssrcs[random() % std::size(ssrcs)];
            lookup expected, got;
            expected.found = model.find_ip_port_ssrc(address, port, ssrc, &expected.index,
                                                     &expected.slot);
            got.found = table.find_ip_port_ssrc(address, port, ssrc, &got.index, &got.slot);
            ASSERT_EQ(got.found, expected.found) << "step " << step;
            if (expected.found) {
                found_media++;
                ASSERT_EQ(got.index, expected.index) << "step " << step;
                ASSERT_EQ(got.slot, expected.slot) << "step " << step;
                // Media written to the call's file refreshes it.
                if (random() % 2) {
                    model.elements[static_cast<size_t>(expected.index)].last_activity = now;
                    table.at(expected.index).last_activity = now;
                }
            }
        } else if (op < 92) {
            const int index = random_in_use();
            if (index < 0)
                continue;
            const bool bye = op < 90;
            what = bye ? "bye_seen" : "t38_seen";
            if (bye) {
                model.elements[static_cast<size_t>(index)].bye_seen = true;
                table.at(index).bye_seen = true;
            } else {
                model.elements[static_cast<size_t>(index)].t38_seen = true;
                table.at(index).t38_seen = true;
            }
        } else if (op < 99) {
            // Sweeps at the loop's cadence, and now and then on a clock
            // that stepped back.
            what = "do_cleanup";
            const int64_t at = op == 98 ? now - static_cast<int64_t>(random() % 400) : now;
            if (op < 97 && random() % 8 != 0)
                continue;
            model.do_cleanup(at);
            calls.rec.do_cleanup(at);
        } else {
            if (random() % 10 != 0)
                continue;
            what = "close_all";
            model.close_all();
            calls.rec.close_all();
        }
        const std::string diff = difference(table, model);
        ASSERT_EQ(diff, "") << "seed " << seed << ", step " << step << " after " << what;
    }
    // The run was one that exercises the table.
    EXPECT_GT(in_use_seen, 40u);
    EXPECT_GT(found_media, 1000u);
    EXPECT_GT(found_calls, 300u);
    EXPECT_GT(reused, 1000u);
}

INSTANTIATE_TEST_SUITE_P(seeds, calltable_model, testing::Range(1, 21));

} // namespace
