// Who may use the server: the command line's rules for the listen address
// and the token, and the token on each request.
#include "web/web_fixture.h"

#include "web/web_server.h"

#include <netinet/in.h>
#include <sys/socket.h>

using namespace web_test;

namespace {

const char token[] = "s3cret-token-0123456789";

} // namespace

TEST(WebAccess, EveryRequestNeedsTheToken)
{
    sample_spool sample;
    const std::string token_file = sample.dir / "token";
    std::ofstream(token_file) << token << "\n";
    web_server_run web({"-d", sample.spool, "--listen", "127.0.0.1:0", "--token-file=" + token_file});
    ASSERT_TRUE(web.started()) << web.process().err;
    const std::string call = "/call/" + std::to_string(sample.ids[0]);

    struct request_case {
        std::string target;
        httplib::Headers headers;
        int status;
    };
    const std::vector<request_case> cases = {
        {"/", {}, 401},
        {call + "/pcap", {}, 401},
        {"/api/calls", {}, 401},
        {"/static/app.js", {}, 401},
        {"/", {{"Authorization", std::string("Bearer ") + token}}, 200},
        {call + "/pcap", {{"Authorization", std::string("Bearer ") + token}}, 200},
        {"/", {{"Authorization", std::string("Bearer ") + token + "x"}}, 401},
        {"/", {{"Authorization", "Bearer s3cret-token-012345678"}}, 401},
        {"/", {{"Authorization", std::string("Basic ") + token}}, 401},
        {"/", {{"Cookie", std::string("a=b; callhaven_token=") + token}}, 200},
        {"/", {{"Cookie", "callhaven_token=wrong-token-0123456789"}}, 401},
        {"/?token=wrong-token-0123456789", {}, 401},
        {"/?token=", {}, 401},
    };
    for (const request_case &c : cases) {
        const auto res = web.get(c.target, c.headers);
        ASSERT_TRUE(res) << c.target;
        EXPECT_EQ(res->status, c.status) << c.target;
        if (c.status == 401) {
            EXPECT_EQ(res->body.find("<svg"), std::string::npos);
            EXPECT_EQ(res->body.find("\"calls\""), std::string::npos);
        }
    }

    // ?token= once: a cookie, and the same address without the token.
    const auto exchange = web.get(call + "?m=2&token=" + token + "&x=1");
    ASSERT_TRUE(exchange);
    EXPECT_EQ(exchange->status, 303);
    EXPECT_EQ(exchange->get_header_value("Location"), call + "?m=2&x=1");
    const std::string cookie = exchange->get_header_value("Set-Cookie");
    EXPECT_EQ(cookie, std::string("callhaven_token=") + token + "; Path=/; HttpOnly; SameSite=Strict");
    const auto followed = web.get(call + "?m=2&x=1", {{"Cookie", cookie.substr(0, cookie.find(';'))}});
    ASSERT_TRUE(followed);
    EXPECT_EQ(followed->status, 200);
    EXPECT_NE(followed->body.find("<svg class=\"ladder\""), std::string::npos);
}

TEST(WebAccess, CommandLineRules)
{
    sample_spool sample;
    temp_dir dir;
    const std::string good_token = dir / "token", short_token = dir / "short", spaced = dir / "spaced";
    std::ofstream(good_token) << token << "\n";
    std::ofstream(short_token) << "abc\n";
    std::ofstream(spaced) << "abc def ghi jkl mno pqr\n";
    const std::string foreign = dir / "foreign.sqlite", text = dir / "text.sqlite";
    {
        sqlite3 *db = nullptr;
        sqlite3_open(foreign.c_str(), &db);
        sqlite3_exec(db, "CREATE TABLE t(x); CREATE TABLE meta(key, value);", nullptr, nullptr, nullptr);
        sqlite3_close(db);
        std::ofstream(text) << "not a database at all, but long enough to look like one to SQLite? no\n";
    }
    const std::string no_spool = dir / "no-spool.sqlite";
    { test_index index(no_spool, ""); }
    const std::string version2 = dir / "v2.sqlite";
    {
        test_index index(version2, sample.spool);
        index.exec("UPDATE meta SET value = '2' WHERE key = 'schema_version'");
    }

    struct command_case {
        std::vector<std::string> args;
        int status;
        std::string message;  // on standard error
    };
    const std::vector<command_case> cases = {
        {{"-d", sample.spool, "--listen", "0.0.0.0:0"}, 1, "beyond loopback, needs --token-file=PATH"},
        {{"-d", sample.spool, "--listen", "[::]:0"}, 1, "beyond loopback, needs --token-file=PATH"},
        {{"-d", sample.spool, "--listen", "192.0.2.1:8060"}, 1, "needs --token-file=PATH (and TLS in front)"},
        {{"-d", sample.spool, "--listen", "localhost:8060"}, 1, "invalid listen address 'localhost:8060'"},
        {{"-d", sample.spool, "--listen", "127.0.0.1:65536"}, 1, "invalid listen address"},
        {{"-d", sample.spool, "--listen", "127.0.0.1"}, 1, "invalid listen address"},
        {{"-d", sample.spool, "--listen"}, 1, "option --listen needs a value"},
        {{"-d"}, 1, "option -d needs a value"},
        {{"--bogus"}, 1, "unknown argument '--bogus'"},
        {{"-d", sample.spool, "--search-limit=0"}, 1, "invalid --search-limit '0' (1 to 60000 ms)"},
        {{"-d", sample.spool, "--search-limit", "60001"}, 1, "invalid --search-limit '60001'"},
        {{"-d", sample.spool, "--search-limit=5s"}, 1, "invalid --search-limit '5s'"},
        {{"-d", dir / "missing"}, 2, "cannot open the call index '" + dir.path + "/missing/calls.sqlite'"},
        {{"--index", foreign}, 2, "not a call index (no schema version)"},
        {{"--index", text}, 2, "cannot open the call index"},
        {{"--index", version2}, 2, "schema version 2 of the call index is not one this program reads"},
        {{"--index", no_spool}, 2, "records no spool directory: give it with -d"},
        {{"--index", no_spool, "-d", dir / "missing"}, 2, "cannot open the spool directory"},
        {{"-d", sample.spool, "--token-file", dir / "missing-token"}, 2, "cannot read the token file"},
        {{"-d", sample.spool, "--token-file=" + short_token}, 2, "shorter than 16 characters"},
        {{"-d", sample.spool, "--token-file=" + spaced}, 2, "other than printable ASCII"},
    };
    for (const command_case &c : cases) {
        std::vector<std::string> argv = {CALLHAVEN_WEB_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const run_result r = run_program(argv, "", {}, 20);
        EXPECT_EQ(r.status, c.status) << c.args.back() << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.err.rfind("callhaven-web: ", 0), 0u) << r.err;
    }

    const run_result usage = run_program({CALLHAVEN_WEB_BIN, "-h"});
    EXPECT_EQ(usage.status, 1);
    EXPECT_EQ(usage.out.rfind("Usage: callhaven-web [-d <spool directory> | --index <database>]", 0), 0u);

    // A port in use.
    const int busy = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(busy, 1), 0);
    socklen_t length = sizeof addr;
    getsockname(busy, reinterpret_cast<sockaddr *>(&addr), &length);
    const run_result taken = run_program(
        {CALLHAVEN_WEB_BIN, "-d", sample.spool, "--listen", "127.0.0.1:" + std::to_string(ntohs(addr.sin_port))}, "", {}, 20);
    close(busy);
    EXPECT_EQ(taken.status, 2);
    EXPECT_NE(taken.err.find("cannot listen on 127.0.0.1:"), std::string::npos) << taken.err;

    // A token lets a server start beyond loopback only after the check; here
    // on loopback with a token, and stopped by SIGTERM: status 1.
    web_server_run web({"-d", sample.spool, "--listen", "127.0.0.1:0", "--token-file", good_token});
    ASSERT_TRUE(web.started()) << web.process().err;
    EXPECT_EQ(web.stop(), 1);
}

TEST(WebAccess, TokenRulesOfEachRequest)
{
    struct access_case {
        std::string target, authorization, cookie;
        access_verdict verdict;
        std::string location;
    };
    const std::string t = token;
    const std::vector<access_case> cases = {
        {"/", "", "", access_verdict::deny, ""},
        {"/", "Bearer " + t, "", access_verdict::allow, ""},
        {"/", "bearer " + t, "", access_verdict::deny, ""},
        {"/", "Bearer " + t + " ", "", access_verdict::deny, ""},
        {"/", "", "callhaven_token=" + t, access_verdict::allow, ""},
        {"/", "", "xcallhaven_token=" + t, access_verdict::deny, ""},
        {"/", "", "other=1;  callhaven_token=" + t + "; more=2", access_verdict::allow, ""},
        {"/?token=" + t, "", "", access_verdict::redirect, "/"},
        {"/call/7?token=" + t + "&m=3", "", "", access_verdict::redirect, "/call/7?m=3"},
        {"/?a=1&token=s3cret%2Dtoken-0123456789", "", "", access_verdict::redirect, "/?a=1"},
        {"/?a=1&token=" + t + "&token=nope", "", "", access_verdict::deny, ""},
        {"/?tokens=" + t, "", "", access_verdict::deny, ""},
    };
    for (const access_case &c : cases) {
        std::string location;
        EXPECT_EQ(check_access(t, {c.target, c.authorization, c.cookie}, location), c.verdict)
            << c.target << " " << c.authorization << " " << c.cookie;
        if (c.verdict == access_verdict::redirect) {
            EXPECT_EQ(location, c.location) << c.target;
        }
    }
    std::string location;
    EXPECT_EQ(check_access("", {"/", "", ""}, location), access_verdict::allow);
}
