#include "web/web_server.h"

#include <httplib.h>

#include <fstream>
#include <unistd.h>

bool read_token_file(const std::string &path, std::string &token, std::string &error)
{
    std::ifstream in(path);
    if (!in) {
        error = "cannot read the token file '" + path + "'";
        return false;
    }
    std::string line;
    std::getline(in, line);
    const size_t start = line.find_first_not_of(" \t\r");
    const size_t end = line.find_last_not_of(" \t\r");
    token = start == std::string::npos ? std::string() : line.substr(start, end - start + 1);
    if (token.size() < min_token_length) {
        error = "the token in '" + path + "' is shorter than " + std::to_string(min_token_length) +
                " characters";
        return false;
    }
    for (const char c : token) {
        if (c <= ' ' || c > '~' || c == ';' || c == ',' || c == '"' || c == '\\' || c == '%') {
            error = "the token in '" + path +
                    "' holds a character other than printable ASCII (no space, ; , \" \\ or %)";
            return false;
        }
    }
    return true;
}

namespace {

// Compares without stopping at the first difference.
bool same_secret(const std::string &a, const std::string &b)
{
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decode(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i] == '+' ? ' ' : s[i];
        }
    }
    return out;
}

std::string cookie_value(const std::string &header, const std::string &name)
{
    size_t at = 0;
    while (at < header.size()) {
        size_t end = header.find(';', at);
        if (end == std::string::npos)
            end = header.size();
        std::string part = header.substr(at, end - at);
        const size_t start = part.find_first_not_of(' ');
        part = start == std::string::npos ? std::string() : part.substr(start);
        if (part.size() > name.size() && part.compare(0, name.size(), name) == 0 &&
            part[name.size()] == '=')
            return part.substr(name.size() + 1);
        at = end + 1;
    }
    return {};
}

} // namespace

bool plain_request_path(const std::string &raw_target)
{
    const std::string path = raw_target.substr(0, raw_target.find('?'));
    if (path.empty() || path[0] != '/' || path.find('%') != std::string::npos ||
        path.find('\\') != std::string::npos)
        return false;
    if (path == "/")
        return true;
    size_t at = 1;
    while (at <= path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string::npos)
            end = path.size();
        const std::string segment = path.substr(at, end - at);
        if (segment.empty() || segment == "." || segment == "..")
            return false;
        at = end + 1;
    }
    return true;
}

access_verdict check_access(const std::string &token, const access_request &request,
                            std::string &location)
{
    if (token.empty())
        return access_verdict::allow;
    const std::string bearer = "Bearer ";
    if (request.authorization.compare(0, bearer.size(), bearer) == 0 &&
        same_secret(request.authorization.substr(bearer.size()), token))
        return access_verdict::allow;
    const std::string cookie = cookie_value(request.cookie, token_cookie_name);
    if (!cookie.empty() && same_secret(cookie, token))
        return access_verdict::allow;
    const size_t question = request.raw_target.find('?');
    if (question == std::string::npos)
        return access_verdict::deny;
    // A ?token= that is right: the address without it, every other value kept.
    std::string kept;
    bool given = false;
    const std::string query = request.raw_target.substr(question + 1);
    size_t at = 0;
    while (at <= query.size()) {
        size_t end = query.find('&', at);
        if (end == std::string::npos)
            end = query.size();
        const std::string pair = query.substr(at, end - at);
        if (pair.compare(0, 6, "token=") == 0) {
            if (!same_secret(percent_decode(pair.substr(6)), token))
                return access_verdict::deny;
            given = true;
        } else if (!pair.empty()) {
            kept += (kept.empty() ? "" : "&") + pair;
        }
        at = end + 1;
    }
    if (!given)
        return access_verdict::deny;
    location = request.raw_target.substr(0, question) + (kept.empty() ? "" : "?" + kept);
    return access_verdict::redirect;
}

class web_server_impl {
public:
    web_server_impl(web_context context, std::string token)
        : context_(std::move(context)), token_(std::move(token))
    {
        httplib::Headers defaults;
        for (const auto &[name, value] : security_headers())
            defaults.emplace(name, value);
        server_.set_default_headers(defaults);
        server_.set_payload_max_length(64 * 1024);
        server_.set_keep_alive_timeout(5);
        server_.set_read_timeout(10);
        server_.set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &res) {
            return before_route(req, res);
        });
        server_.set_error_handler([](const httplib::Request &, httplib::Response &res) {
            if (!res.body.empty())
                return;
            if (res.status == 404) {
                const page_response page = not_found_page();
                res.set_content(page.body, page.content_type);
            } else {
                res.set_content("request refused\n", "text/plain; charset=utf-8");
            }
        });
        server_.set_exception_handler([](const httplib::Request &, httplib::Response &res, std::exception_ptr) {
            res.status = 500;
            res.set_content("internal error\n", "text/plain; charset=utf-8");
        });
        server_.Get("/", [this](const httplib::Request &req, httplib::Response &res) {
            send(res, list_page(context_, req.params));
        });
        server_.Get(R"(/call/([0-9]{1,18}))", [this](const httplib::Request &req, httplib::Response &res) {
            send(res, call_page(context_, parse_call_id(req.matches[1]), req.params));
        });
        server_.Get(R"(/call/([0-9]{1,18})/pcap)", [this](const httplib::Request &req, httplib::Response &res) {
            send(res, call_pcap(context_, parse_call_id(req.matches[1])));
        });
        server_.Get("/api/calls", [this](const httplib::Request &req, httplib::Response &res) {
            send(res, api_calls(context_, req.params));
        });
        server_.Get(R"(/api/call/([0-9]{1,18}))", [this](const httplib::Request &req, httplib::Response &res) {
            send(res, api_call(context_, parse_call_id(req.matches[1])));
        });
        server_.Get(R"(/static/(style\.css|app\.js))", [](const httplib::Request &req, httplib::Response &res) {
            send(res, static_file(req.matches[1]));
            res.set_header("Cache-Control", "max-age=3600");
        });
    }

    httplib::Server server_;

private:
    httplib::Server::HandlerResponse before_route(const httplib::Request &req, httplib::Response &res)
    {
        if (!plain_request_path(req.target)) {
            send(res, not_found_page());
            return httplib::Server::HandlerResponse::Handled;
        }
        std::string location;
        const access_request request{req.target, req.get_header_value("Authorization"),
                                     req.get_header_value("Cookie")};
        switch (check_access(token_, request, location)) {
        case access_verdict::allow:
            return httplib::Server::HandlerResponse::Unhandled;
        case access_verdict::redirect:
            res.status = 303;
            res.set_header("Location", location);
            res.set_header("Set-Cookie", std::string(token_cookie_name) + "=" + token_ +
                                             "; Path=/; HttpOnly; SameSite=Strict");
            return httplib::Server::HandlerResponse::Handled;
        case access_verdict::deny:
            break;
        }
        res.status = 401;
        res.set_header("WWW-Authenticate", "Bearer realm=\"callhaven\"");
        res.set_content("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>"
                        "Token needed</title></head><body><h1>Token needed</h1><p>Open this "
                        "address with ?token=... once, or send the header Authorization: Bearer "
                        "...</p></body></html>\n",
                        "text/html; charset=utf-8");
        return httplib::Server::HandlerResponse::Handled;
    }

    static void send(httplib::Response &res, const page_response &page)
    {
        res.status = page.status;
        for (const auto &[name, value] : page.headers)
            res.set_header(name, value);
        if (page.file_fd < 0) {
            res.set_content(page.body, page.content_type);
            return;
        }
        const int fd = page.file_fd;
        res.set_content_provider(
            page.file_size, page.content_type,
            [fd](size_t offset, size_t length, httplib::DataSink &sink) {
                char buffer[65536];
                const size_t want = length < sizeof buffer ? length : sizeof buffer;
                const ssize_t got = pread(fd, buffer, want, static_cast<off_t>(offset));
                if (got <= 0)
                    return false;  // the file shrank: the response ends short
                return sink.write(buffer, static_cast<size_t>(got));
            },
            [fd](bool) { close(fd); });
    }

    web_context context_;
    std::string token_;
};

web_server::web_server(web_context context, std::string token)
    : impl_(std::make_unique<web_server_impl>(std::move(context), std::move(token)))
{
}

web_server::~web_server() = default;

int web_server::bind(const std::string &host, uint16_t port)
{
    if (port == 0)
        return impl_->server_.bind_to_any_port(host);
    return impl_->server_.bind_to_port(host, port) ? port : -1;
}

bool web_server::serve() { return impl_->server_.listen_after_bind(); }

void web_server::stop() { impl_->server_.stop(); }
