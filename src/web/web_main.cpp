// callhaven-web: a read-only web view of the calls that callhaven recorded,
// found through its call index. The only place that ends the process.
#include "base/settings.h"
#include "web/call_index.h"
#include "web/web_options.h"
#include "web/web_server.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace {

[[noreturn]] void fail(int status, const std::string &message)
{
    std::fprintf(stderr, "callhaven-web: %s\n", message.c_str());
    std::exit(status);
}

} // namespace

int main(int argc, char **argv)
{
    const parse_result parsed = parse_web_command_line(argc, argv);
    switch (parsed.outcome) {
    case parse_outcome::usage:
        std::fputs(web_usage_text, stdout);
        return 1;
    case parse_outcome::version:
        std::printf("callhaven-web version %s\n", callhaven_version);
        return 0;
    case parse_outcome::error:
        std::fprintf(stderr, "callhaven-web: %s\n", parsed.message.c_str());
        std::fputs(web_usage_text, stderr);
        return 1;
    case parse_outcome::run:
        break;
    }
    const web_settings &settings = parsed.settings;

    web_context context;
    context.search_limit_ms = settings.search_limit_ms;
    context.index_path = settings.index_path.empty()
                             ? settings.spool_dir + "/" + web_default_index_name
                             : settings.index_path;
    {
        call_index index;
        if (!index.open(context.index_path))
            fail(2, "cannot open the call index '" + context.index_path + "': " + index.error());
        context.spool_dir = settings.spool_dir.empty() ? index.spool_dir() : settings.spool_dir;
    }
    if (context.spool_dir.empty())
        fail(2, "the call index '" + context.index_path +
                    "' records no spool directory: give it with -d");
    const int spool = open(context.spool_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (spool < 0)
        fail(2, "cannot open the spool directory '" + context.spool_dir + "'");
    close(spool);

    std::string token;
    if (!settings.token_file.empty()) {
        std::string error;
        if (!read_token_file(settings.token_file, token, error))
            fail(2, error);
    }

    // The signals that stop the server are taken by one thread, which asks
    // the server to stop; every other thread has them blocked.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    web_server server(context, token);
    const int port = server.bind(settings.listen_host, settings.listen_port);
    if (port < 0)
        fail(2, "cannot listen on " + settings.listen_host + ":" +
                    std::to_string(settings.listen_port) + " (in use, or not an address of this host)");
    const bool v6 = settings.listen_host.find(':') != std::string::npos;
    std::printf("callhaven-web: serving %s on http://%s%s%s:%d/\n",
                 context.spool_dir.c_str(), v6 ? "[" : "", settings.listen_host.c_str(),
                 v6 ? "]" : "", port);
    std::fflush(stdout);

    std::atomic<int> stopped_by{0};
    std::atomic<bool> ended{false};
    std::thread waiter([&] {
        int signal_number = 0;
        if (sigwait(&stop_signals, &signal_number) == 0 && !ended)
            stopped_by = signal_number;
        // A stop asked before the server runs its loop is lost: ask until
        // the loop has ended.
        while (!ended) {
            server.stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const bool served = server.serve();
    const bool on_its_own = !stopped_by;
    ended = true;
    if (on_its_own) {
        // The server ended without a signal: wake the waiting thread.
        pthread_kill(waiter.native_handle(), SIGTERM);
    }
    waiter.join();
    if (on_its_own || !served)
        fail(2, "the server stopped: cannot accept connections");
    std::fprintf(stderr, "callhaven-web: stopped by signal %d\n", stopped_by.load());
    return 1;
}
