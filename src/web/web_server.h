// The HTTP side: routes of the pages over cpp-httplib, the access token, and
// the security headers.
#pragma once

#include "web/pages.h"

#include <memory>
#include <string>

inline constexpr const char *token_cookie_name = "callhaven_token";
inline constexpr size_t min_token_length = 16;

// The token of a token file: its first line without surrounding white space.
// False with the reason when it cannot be read or is not a usable token
// (shorter than min_token_length, or with characters outside printable ASCII).
bool read_token_file(const std::string &path, std::string &token, std::string &error);

// Where a request stands with the token: let through, turned away, or sent on
// (a ?token= that is right: the cookie is set and the address without it
// follows).
enum class access_verdict { allow, deny, redirect };

struct access_request {
    std::string raw_target;      // the request target as sent
    std::string authorization;   // the Authorization header
    std::string cookie;          // the Cookie header
};

// With an empty token every request is let through. For a redirect,
// location is the target without its token parameter.
access_verdict check_access(const std::string &token, const access_request &request,
                            std::string &location);

// True when the target's path (before any '?') is one a route may answer:
// no percent-encoding, no "." or ".." segment, no empty segment.
bool plain_request_path(const std::string &raw_target);

class web_server_impl;

class web_server {
public:
    web_server(web_context context, std::string token);
    ~web_server();
    web_server(const web_server &) = delete;
    web_server &operator=(const web_server &) = delete;

    // Binds to host:port (port 0: a free one); the port bound, or -1.
    int bind(const std::string &host, uint16_t port);
    // Serves until stop() is called (from another thread).
    bool serve();
    void stop();

private:
    std::unique_ptr<web_server_impl> impl_;
};
