#include "capture/hep_setup.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>

namespace {

bool parse_port(const std::string &text, uint16_t *port)
{
    if (text.empty() || text.size() > 5)
        return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value < 1 || value > 65535)
        return false;
    *port = static_cast<uint16_t>(value);
    return true;
}

step_outcome resolve_collector(const std::string &text, hep_transport transport,
                               hep_collector &out)
{
    std::string host;
    uint16_t port = 0;
    split_hep_collector(text.c_str(), &host, &port); // checked when the option was read
    out.label = text;
    sockaddr_in v4{};
    sockaddr_in6 v6{};
    if (inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        std::memcpy(&out.address, &v4, sizeof v4);
        out.address_size = sizeof v4;
        return step_outcome::go_on();
    }
    if (inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        std::memcpy(&out.address, &v6, sizeof v6);
        out.address_size = sizeof v6;
        return step_outcome::go_on();
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = transport == hep_transport::tcp ? SOCK_STREAM : SOCK_DGRAM;
    addrinfo *found = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0 || !found) {
        return step_outcome::end(2, format_message("Couldn't resolve HEP collector '%s': %s\n",
                                                   text.c_str(),
                                                   rc == EAI_SYSTEM ? std::strerror(errno)
                                                                    : gai_strerror(rc)));
    }
    std::memcpy(&out.address, found->ai_addr, found->ai_addrlen);
    out.address_size = found->ai_addrlen;
    if (found->ai_family == AF_INET)
        reinterpret_cast<sockaddr_in *>(&out.address)->sin_port = htons(port);
    else
        reinterpret_cast<sockaddr_in6 *>(&out.address)->sin6_port = htons(port);
    freeaddrinfo(found);
    return step_outcome::go_on();
}

// The first line of the file, without its line end.
step_outcome read_password_file(const char *path, std::string &out)
{
    FILE *file = std::fopen(path, "re");
    if (!file)
        return step_outcome::end(2, format_message("Couldn't read HEP password file '%s': %s\n",
                                                   path, std::strerror(errno)));
    char buffer[max_hep_password + 3];
    const size_t n = std::fread(buffer, 1, sizeof buffer, file);
    const bool failed = std::ferror(file);
    const int error = errno;
    std::fclose(file);
    if (failed)
        return step_outcome::end(2, format_message("Couldn't read HEP password file '%s': %s\n",
                                                   path, std::strerror(error)));
    size_t length = 0;
    while (length < n && buffer[length] != '\n')
        ++length;
    if (length > 0 && buffer[length - 1] == '\r')
        --length;
    if (length > max_hep_password)
        return step_outcome::end(
            2, format_message("HEP password file '%s': the first line is longer than %zu bytes\n",
                              path, max_hep_password));
    if (length == 0)
        return step_outcome::end(
            2, format_message("HEP password file '%s': the first line is empty\n", path));
    out.assign(buffer, length);
    return step_outcome::go_on();
}

} // namespace

bool split_hep_collector(const char *text, std::string *host, uint16_t *port)
{
    const std::string all = text;
    std::string port_text;
    if (!all.empty() && all[0] == '[') {
        const size_t close = all.find(']');
        if (close == std::string::npos || close + 1 >= all.size() || all[close + 1] != ':')
            return false;
        *host = all.substr(1, close - 1);
        in6_addr ignored;
        if (inet_pton(AF_INET6, host->c_str(), &ignored) != 1)
            return false;
        port_text = all.substr(close + 2);
    } else {
        const size_t colon = all.find(':');
        // An IPv6 address needs its brackets: its colons are not the port's.
        if (colon == std::string::npos || colon == 0 || all.find(':', colon + 1) != std::string::npos)
            return false;
        *host = all.substr(0, colon);
        port_text = all.substr(colon + 1);
    }
    return parse_port(port_text, port);
}

bool hep_collector_syntax_ok(const char *text)
{
    std::string host;
    uint16_t port;
    return split_hep_collector(text, &host, &port);
}

step_outcome open_hep_export(const capture_settings &settings, std::unique_ptr<hep_sender> &out)
{
    if (settings.opt_hep_collectors.empty())
        return step_outcome::go_on();
    hep_sender_config config;
    config.transport = settings.opt_hep_tcp ? hep_transport::tcp : hep_transport::udp;
    config.capture_id = settings.opt_hep_id;
    config.auth_key = settings.opt_hep_password;
    if (settings.opt_hep_password_file) {
        if (step_outcome read = read_password_file(settings.opt_hep_password_file, config.auth_key);
            !read.proceed)
            return read;
    }
    for (const std::string &text : settings.opt_hep_collectors) {
        hep_collector collector;
        if (step_outcome resolved = resolve_collector(text, config.transport, collector);
            !resolved.proceed)
            return resolved;
        config.collectors.push_back(collector);
    }
    // Reading a file, the replay waits for the sender rather than lose messages.
    config.wait_when_full = settings.opt_input_file != nullptr && settings.opt_interface == nullptr;
    out = std::make_unique<hep_sender>(std::move(config));
    return step_outcome::go_on();
}

std::string hep_summary(const hep_sender &sender)
{
    std::string text;
    for (const hep_collector_counts &c : sender.counts()) {
        text += format_message("HEP to %s over %s: %llu sent, %llu dropped\n", c.label.c_str(),
                               hep_transport_name(sender.transport()),
                               static_cast<unsigned long long>(c.sent),
                               static_cast<unsigned long long>(c.dropped));
    }
    return text;
}
