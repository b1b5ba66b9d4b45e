// What the web tests share: call indexes made with SQLite as callhaven
// --index writes them, spools recorded by the real callhaven, a running
// callhaven-web on 127.0.0.1 and requests to it.
#pragma once

#include "support/pcap_files.h"
#include "support/run_program.h"
#include "support/checks.h"
#include "support/frames.h"
#include "support/runs.h"
#include "web/call_index.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace web_test {

// The index's tables as the recorder creates them (schema version 1).
inline const char index_schema[] = R"sql(
PRAGMA journal_mode=WAL;
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT);
CREATE TABLE IF NOT EXISTS calls(
  id INTEGER PRIMARY KEY,
  file TEXT NOT NULL, part INTEGER NOT NULL DEFAULT 1, call_id TEXT NOT NULL,
  from_number TEXT, to_number TEXT, from_name TEXT, to_name TEXT,
  first_time INTEGER NOT NULL, last_time INTEGER NOT NULL, duration REAL NOT NULL,
  final_status INTEGER, end_reason TEXT NOT NULL,
  sip_messages INTEGER NOT NULL, media_packets INTEGER NOT NULL, media_bytes INTEGER NOT NULL,
  t38 INTEGER NOT NULL DEFAULT 0, worst_mos REAL, max_loss REAL,
  one_way INTEGER NOT NULL DEFAULT 0, removed INTEGER NOT NULL DEFAULT 0, removed_time INTEGER);
CREATE INDEX IF NOT EXISTS calls_first_time ON calls(first_time);
CREATE INDEX IF NOT EXISTS calls_from_number ON calls(from_number);
CREATE INDEX IF NOT EXISTS calls_to_number ON calls(to_number);
CREATE INDEX IF NOT EXISTS calls_worst_mos ON calls(worst_mos);
CREATE INDEX IF NOT EXISTS calls_file ON calls(file);
CREATE TABLE IF NOT EXISTS streams(
  id INTEGER PRIMARY KEY, call INTEGER NOT NULL REFERENCES calls(id),
  src TEXT NOT NULL, src_port INTEGER NOT NULL, dst TEXT NOT NULL, dst_port INTEGER NOT NULL,
  ssrc INTEGER NOT NULL, payload_type INTEGER, codec TEXT, clock_rate INTEGER,
  packets INTEGER NOT NULL, lost INTEGER NOT NULL, out_of_order INTEGER NOT NULL,
  max_jitter_ms REAL, mean_jitter_ms REAL, max_gap_ms REAL, first_time INTEGER, last_time INTEGER,
  events INTEGER NOT NULL DEFAULT 0, mos REAL);
CREATE INDEX IF NOT EXISTS streams_call ON streams(call);
)sql";

// A call index being written by the test.
class test_index {
public:
    test_index(const std::string &path, const std::string &spool_dir)
    {
        EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
        exec(index_schema);
        exec("INSERT OR IGNORE INTO meta VALUES('schema_version','1'),('program','callhaven')");
        if (!spool_dir.empty())
            exec("INSERT OR REPLACE INTO meta VALUES('spool_dir','" + spool_dir + "')");
    }
    ~test_index() { sqlite3_close(db_); }

    void exec(const std::string &sql)
    {
        char *message = nullptr;
        EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
            << (message ? message : "") << " in " << sql;
        sqlite3_free(message);
    }

    int64_t add_call(const call_row &c)
    {
        sqlite3_stmt *s = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db_,
                                     "INSERT INTO calls(file, part, call_id, from_number, to_number, "
                                     "from_name, to_name, first_time, last_time, duration, "
                                     "final_status, end_reason, sip_messages, media_packets, "
                                     "media_bytes, t38, worst_mos, max_loss, one_way, removed, "
                                     "removed_time) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                                     -1, &s, nullptr),
                  SQLITE_OK);
        int n = 0;
        text(s, ++n, c.file);
        sqlite3_bind_int64(s, ++n, c.part);
        text(s, ++n, c.call_id);
        text(s, ++n, c.from_number);
        text(s, ++n, c.to_number);
        optional_text(s, ++n, c.from_name);
        optional_text(s, ++n, c.to_name);
        sqlite3_bind_int64(s, ++n, c.first_time);
        sqlite3_bind_int64(s, ++n, c.last_time);
        sqlite3_bind_double(s, ++n, c.duration);
        optional_integer(s, ++n, c.final_status);
        text(s, ++n, c.end_reason);
        sqlite3_bind_int64(s, ++n, c.sip_messages);
        sqlite3_bind_int64(s, ++n, c.media_packets);
        sqlite3_bind_int64(s, ++n, c.media_bytes);
        sqlite3_bind_int64(s, ++n, c.t38);
        optional_real(s, ++n, c.worst_mos);
        optional_real(s, ++n, c.max_loss);
        sqlite3_bind_int64(s, ++n, c.one_way);
        sqlite3_bind_int64(s, ++n, c.removed);
        optional_integer(s, ++n, c.removed_time);
        EXPECT_EQ(sqlite3_step(s), SQLITE_DONE) << sqlite3_errmsg(db_);
        sqlite3_finalize(s);
        return sqlite3_last_insert_rowid(db_);
    }

    int64_t add_stream(const stream_row &r)
    {
        sqlite3_stmt *s = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db_,
                                     "INSERT INTO streams(call, src, src_port, dst, dst_port, ssrc, "
                                     "payload_type, codec, clock_rate, packets, lost, out_of_order, "
                                     "max_jitter_ms, mean_jitter_ms, max_gap_ms, first_time, "
                                     "last_time, events, mos) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                                     -1, &s, nullptr),
                  SQLITE_OK);
        int n = 0;
        sqlite3_bind_int64(s, ++n, r.call);
        text(s, ++n, r.src);
        sqlite3_bind_int64(s, ++n, r.src_port);
        text(s, ++n, r.dst);
        sqlite3_bind_int64(s, ++n, r.dst_port);
        sqlite3_bind_int64(s, ++n, r.ssrc);
        optional_integer(s, ++n, r.payload_type);
        optional_text(s, ++n, r.codec);
        optional_integer(s, ++n, r.clock_rate);
        sqlite3_bind_int64(s, ++n, r.packets);
        sqlite3_bind_int64(s, ++n, r.lost);
        sqlite3_bind_int64(s, ++n, r.out_of_order);
        optional_real(s, ++n, r.max_jitter_ms);
        optional_real(s, ++n, r.mean_jitter_ms);
        optional_real(s, ++n, r.max_gap_ms);
        optional_integer(s, ++n, r.first_time);
        optional_integer(s, ++n, r.last_time);
        sqlite3_bind_int64(s, ++n, r.events);
        optional_real(s, ++n, r.mos);
        EXPECT_EQ(sqlite3_step(s), SQLITE_DONE) << sqlite3_errmsg(db_);
        sqlite3_finalize(s);
        return sqlite3_last_insert_rowid(db_);
    }

private:
    static void text(sqlite3_stmt *s, int n, const std::string &v)
    {
        sqlite3_bind_text(s, n, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    }
    static void optional_text(sqlite3_stmt *s, int n, const std::optional<std::string> &v)
    {
        v ? text(s, n, *v) : static_cast<void>(sqlite3_bind_null(s, n));
    }
    static void optional_integer(sqlite3_stmt *s, int n, const std::optional<int64_t> &v)
    {
        v ? static_cast<void>(sqlite3_bind_int64(s, n, *v)) : static_cast<void>(sqlite3_bind_null(s, n));
    }
    static void optional_real(sqlite3_stmt *s, int n, const std::optional<double> &v)
    {
        v ? static_cast<void>(sqlite3_bind_double(s, n, *v)) : static_cast<void>(sqlite3_bind_null(s, n));
    }
    sqlite3 *db_ = nullptr;
};

// A calls row for a call file that callhaven wrote: numbers and Call-ID from
// its name, first and last packet times from its contents.
inline call_row row_for_file(const std::string &spool, const std::string &relative)
{
    call_row c;
    c.file = relative;
    const std::string name = relative.substr(relative.rfind('/') + 1);
    // YYYYMMDD-HHMMSS-FROM-TO-CALLID.pcap
    size_t at = 16;
    const size_t from_end = name.find('-', at);
    c.from_number = name.substr(at, from_end - at);
    at = from_end + 1;
    const size_t to_end = name.find('-', at);
    c.to_number = name.substr(at, to_end - at);
    c.call_id = name.substr(to_end + 1, name.size() - 5 - (to_end + 1));
    const pcap_contents contents = read_pcap(spool + "/" + relative);
    EXPECT_TRUE(contents.ok) << contents.error;
    if (!contents.records.empty()) {
        const pcap_record &first = contents.records.front(), &last = contents.records.back();
        c.first_time = first.ts_sec * 1000000 + first.ts_usec;
        c.last_time = last.ts_sec * 1000000 + last.ts_usec;
    }
    c.duration = double(c.last_time - c.first_time) / 1e6;
    c.final_status = 200;
    c.end_reason = "bye";
    // SIP messages are the packets with "SIP/2.0" in them; the rest is media.
    for (const pcap_record &r : contents.records) {
        const std::string bytes(r.bytes.begin(), r.bytes.end());
        if (bytes.find("SIP/2.0") != std::string::npos) {
            ++c.sip_messages;
        } else {
            ++c.media_packets;
            c.media_bytes += static_cast<int64_t>(r.bytes.size());
        }
    }
    return c;
}

// A running callhaven-web, stopped with SIGTERM when the test ends.
class web_server_run {
public:
    explicit web_server_run(const std::vector<std::string> &args, int timeout_ms = 20000)
    {
        std::vector<std::string> argv = {CALLHAVEN_WEB_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        run_ = start_program(argv);
        if (read_callhaven_until(run_, "/\n", timeout_ms)) {
            static const std::regex serving(R"re(on http://[^ ]*:([0-9]+)/\n)re");
            std::smatch m;
            if (std::regex_search(run_.out, m, serving))
                port = std::stoi(m[1]);
        }
    }
    ~web_server_run()
    {
        if (!run_.exited) {
            signal_callhaven(run_, SIGTERM);
            if (!wait_callhaven_exit(run_, 10000))
                stop_callhaven(run_);
        }
    }
    web_server_run(const web_server_run &) = delete;
    web_server_run &operator=(const web_server_run &) = delete;

    // The exit status after SIGTERM.
    int stop()
    {
        signal_callhaven(run_, SIGTERM);
        wait_callhaven_exit(run_, 10000);
        return run_.status;
    }
    bool started() const { return port > 0; }
    const running_callhaven &process() const { return run_; }

    httplib::Result get(const std::string &path, const httplib::Headers &headers = {}) const
    {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(30);
        return client.Get(path.c_str(), headers);
    }

    int port = -1;

private:
    running_callhaven run_;
};

// The bundled sample recorded by callhaven into dir/spool, with an index
// dir/spool/calls.sqlite that has one row per call file.
struct sample_spool {
    temp_dir dir;
    std::string spool;
    std::vector<std::string> files;  // relative, sorted
    std::vector<int64_t> ids;        // the row of each file, same order
    run_result recording;

    explicit sample_spool(const std::string &capture = test_data("sample.pcap"))
    {
        spool = dir / "spool";
        recording = run_callhaven({"-f", "-r", capture, "-d", spool});
        files = list_files(spool);
        test_index index(spool + "/calls.sqlite", spool);
        for (const std::string &f : files)
            ids.push_back(index.add_call(row_for_file(spool, f)));
    }
};

// A GET of target exactly as given (no client normalising it): the status
// code and the body; status -1 when no answer came.
inline std::pair<int, std::string> raw_get(int port, const std::string &target)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        if (fd >= 0)
            close(fd);
        return {-1, ""};
    }
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
        close(fd);
        return {-1, ""};
    }
    std::string answer;
    char buffer[8192];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        answer.append(buffer, static_cast<size_t>(n));
    close(fd);
    if (answer.compare(0, 9, "HTTP/1.1 ") != 0 || answer.size() < 12)
        return {-1, answer};
    const size_t body = answer.find("\r\n\r\n");
    return {std::stoi(answer.substr(9, 3)), body == std::string::npos ? "" : answer.substr(body + 4)};
}

inline std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every match of the first group of pattern in text.
inline std::vector<std::string> all_matches(const std::string &text, const std::string &pattern)
{
    std::vector<std::string> out;
    const std::regex re(pattern);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
        out.push_back((*it)[1]);
    return out;
}

} // namespace web_test
