#include "capture/capture_loop.h"

#include "capture/dispatch.h"
#include "capture/stop_signals.h"
#include "sip/sdp_reader.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <stdio_ext.h>
#include <unistd.h>

namespace {

constexpr int live_snaplen = 9000;
constexpr int live_timeout_ms = 1000;
// Packets recorded between two looks at the clock while draining after a stop.
constexpr int drain_batch = 256;

void close_source(capture_state &state)
{
    state.reader.close();
    if (state.capture_handle) {
        watch_capture(nullptr);
        pcap_close(state.capture_handle);
        state.capture_handle = nullptr;
    }
    pcap_freecode(&state.filter);
}

// The final close: every open call closed, the closing figures, the source closed.
// Under --extended, what became of the IP fragments, when there were any.
void report_fragments(const capture_state &state)
{
    if (!state.extended)
        return;
    const fragment_counters &c = state.extended->fragments().counters();
    if (c.fragments == 0)
        return;
    std::fprintf(stderr,
                 "%llu IP fragments: %llu datagrams reassembled, %llu timed out, "
                 "%llu dropped as overlapping or inconsistent, %llu as too large, "
                 "%llu for room, %llu fragments unusable\n",
                 static_cast<unsigned long long>(c.fragments),
                 static_cast<unsigned long long>(c.reassembled),
                 static_cast<unsigned long long>(c.expired),
                 static_cast<unsigned long long>(c.inconsistent),
                 static_cast<unsigned long long>(c.too_large),
                 static_cast<unsigned long long>(c.evicted),
                 static_cast<unsigned long long>(c.unusable));
}

// Under --extended, media endpoints that SDP named beyond the caps.
void report_refused_endpoints(const capture_state &state, const recorder &rec)
{
    if (!state.extended)
        return;
    const uint64_t refused = rec.calls().media().refused();
    if (refused == 0)
        return;
    std::fprintf(stderr,
                 "%llu media endpoints refused: beyond %zu streams per SDP body, %zu endpoints "
                 "per call or %zu in all\n",
                 static_cast<unsigned long long>(refused), max_sdp_streams,
                 max_endpoints_per_call, max_endpoints_total);
}

// Under --extended, what became of SIP over TCP, when there was any.
void report_tcp(const capture_state &state)
{
    if (!state.tcp)
        return;
    const tcp_counters &c = state.tcp->counters();
    if (c.connections != 0 || state.tcp->tls_segments() != 0) {
        std::fprintf(stderr,
                     "%llu SIP messages over %llu TCP connections: %llu cut at the buffer cap, "
                     "%llu holes given up, %llu bytes skipped, %llu connections forgotten for room; "
                     "%llu TLS segments not readable\n",
                     static_cast<unsigned long long>(c.messages),
                     static_cast<unsigned long long>(c.connections),
                     static_cast<unsigned long long>(c.truncated),
                     static_cast<unsigned long long>(c.holes),
                     static_cast<unsigned long long>(c.skipped_bytes),
                     static_cast<unsigned long long>(c.evicted),
                     static_cast<unsigned long long>(state.tcp->tls_segments()));
    }
    const uint64_t fragmented = state.tcp->fragmented_segments(),
                   forgotten = state.tcp->forgotten_segments();
    if (fragmented + c.out_of_window + forgotten == 0)
        return;
    std::fprintf(stderr,
                 "%llu TCP segments not followed: %llu in IP fragments, %llu too far ahead of "
                 "their stream, %llu of messages handled more than %zu messages before\n",
                 static_cast<unsigned long long>(fragmented + c.out_of_window + forgotten),
                 static_cast<unsigned long long>(fragmented),
                 static_cast<unsigned long long>(c.out_of_window),
                 static_cast<unsigned long long>(forgotten), sip_over_tcp::recent_count);
}

// Under --extended, what became of the calls that waited for an answer.
void report_waiting(const recorder &rec)
{
    const recorder_totals t = rec.totals();
    if (t.pending_written == 0 && t.pending_unwritten == 0 && t.pending_dropped == 0)
        return;
    std::fprintf(stderr,
                 "%llu unanswered calls written, %llu not written for the rate cap, "
                 "%llu dropped from the full queue\n",
                 static_cast<unsigned long long>(t.pending_written),
                 static_cast<unsigned long long>(t.pending_unwritten),
                 static_cast<unsigned long long>(t.pending_dropped));
}

// SIP messages that would have started a call the full call table did not
// take, when there were any.
void report_refused_calls(const recorder &rec)
{
    const recorder_totals t = rec.totals();
    if (t.calls_refused_call_id != 0)
        std::fprintf(stderr, "%llu SIP messages of new calls not recorded: the open calls' Call-IDs "
                     "held %llu bytes past their first %d\n",
                     static_cast<unsigned long long>(t.calls_refused_call_id),
                     static_cast<unsigned long long>(rec.calls().tail_budget_bytes()),
                     call_id_stored_bytes);
    if (t.calls_refused == 0)
        return;
    std::fprintf(stderr, "%llu SIP messages of new calls not recorded: the call table was full "
                 "(%d calls)\n",
                 static_cast<unsigned long long>(t.calls_refused),
                 static_cast<int>(rec.settings().opt_max_calls));
}

void finish_capture(capture_state &state, recorder &rec,
                    call_end_cause cause = call_end_cause::end_of_input)
{
    if (state.tcp)
        state.tcp->finish(rec);
    rec.close_all(cause);
    report_waiting(rec);
    if (state.capture_handle)
        progress_finish(state.progress, state.capture_handle, rec);
    report_refused_calls(rec);
    report_fragments(state);
    report_refused_endpoints(state, rec);
    report_tcp(state);
    close_source(state);
}

int end_on_signal(capture_state &state, recorder &rec)
{
    progress_end_line(state.progress);
    std::fputs(stop_message(), stdout);
    std::fflush(stdout);
    finish_capture(state, rec, call_end_cause::stop);
    return 1;
}

void handle_packet(capture_state &state, recorder &rec, const pcap_pkthdr *header,
                   const u_char *bytes)
{
    rec.sweep_if_due(header->ts.tv_sec);
    if (state.extended)
        dispatch_extended_packet(rec, *state.extended, header, bytes, state.tcp.get());
    else
        dispatch_packet(rec, state.link, header, bytes);
    progress_tick(state.progress, state.capture_handle, rec);
}

// A live capture hands its packets over with pcap_dispatch: they are read in
// place in the kernel's ring, where pcap_next_ex would first copy each one
// out of it. A stop request ends the dispatch after the packet at hand
// (the signal handler breaks the loop), as it would end the loop between
// two reads.
struct live_packets {
    capture_state *state;
    recorder *rec;
};

void handle_live_packet(u_char *user, const pcap_pkthdr *header, const u_char *bytes)
{
    live_packets *to = reinterpret_cast<live_packets *>(user);
    handle_packet(*to->state, *to->rec, header, bytes);
}

int64_t monotonic_ms()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

// Packets that the kernel has taken but not yet handed over. Its counts also
// hold what the loopback device shows twice and libpcap hands over once, so
// "pending" can be a false alarm there; the drain's deadline bounds it.
bool packets_pending(const capture_state &state)
{
    pcap_stat stats{};
    if (pcap_stats(state.capture_handle, &stats) != 0)
        return false;
    const uint32_t delivered = stats.ps_recv - stats.ps_drop;
    return delivered != static_cast<uint32_t>(state.progress.packets);
}

// On a live interface the kernel hands packets over in blocks, up to about a
// read time-out late: record what was captured before the stop request, for
// at most a little longer than one read time-out.
void drain_captured(capture_state &state, recorder &rec)
{
    pcap_t *handle = state.capture_handle;
    char errbuf[PCAP_ERRBUF_SIZE];
    if (pcap_setnonblock(handle, 1, errbuf) != 0)
        return;
    live_packets to_live{&state, &rec};
    const int64_t deadline = monotonic_ms() + live_timeout_ms + 200;
    while (monotonic_ms() < deadline) {
        const int result = pcap_dispatch(handle, drain_batch, handle_live_packet,
                                         reinterpret_cast<u_char *>(&to_live));
        if (result == 0) {
            if (!packets_pending(state))
                break;
            usleep(5000);
        } else if (result < 0 && result != PCAP_ERROR_BREAK) { // not the stop request's own wake-up
            break;
        }
    }
}

int stop_capture(const capture_settings &settings, capture_state &state, recorder &rec)
{
    if (settings.opt_interface)
        drain_captured(state, rec);
    return end_on_signal(state, rec);
}

step_outcome interface_failure(const char *interface, const char *step, pcap_t *handle)
{
    step_outcome failed = step_outcome::end(
        2, format_message("Couldn't open interface '%s': %s%s\n", interface, step,
                          pcap_geterr(handle)));
    pcap_close(handle);
    return failed;
}

step_outcome open_interface(const capture_settings &settings, pcap_t **opened)
{
    const char *name = settings.opt_interface;
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    pcap_t *handle = pcap_create(name, errbuf);
    if (!handle)
        return step_outcome::end(
            2, format_message("Couldn't open interface '%s': pcap_create(): %s\n", name, errbuf));
    if (pcap_set_snaplen(handle, live_snaplen) != 0)
        return interface_failure(name, "pcap_set_snaplen(9000): ", handle);
    if (pcap_set_promisc(handle, settings.opt_promisc ? 1 : 0) != 0)
        return interface_failure(name, "pcap_set_promisc(opt_promisc): ", handle);
    if (pcap_set_timeout(handle, live_timeout_ms) != 0)
        return interface_failure(name, "pcap_set_timeout(1000):) ", handle);
    std::printf("Capturing on interface: %s\n", name);
    std::fflush(stdout);
    if (settings.opt_buffer_size != 0 && pcap_set_buffer_size(handle, settings.opt_buffer_size) != 0)
        return interface_failure(name, "pcap_set_buffer_size(): ", handle);
    if (pcap_activate(handle) != 0)
        return interface_failure(name, "pcap_activate(): ", handle);
    *opened = handle;
    return step_outcome::go_on();
}

// The file is read through a stream of our own: no stream locking (the loop
// is the only reader), and, unless the records are read straight from the
// file's pages, a large buffer (few reads of the file or the pipe); then it
// is handed to libpcap. Opened as libpcap opens it ("-" is standard input),
// with libpcap's words when it cannot be.
FILE *open_input_stream(const char *name, capture_state &state, char *errbuf)
{
    FILE *stream = std::strcmp(name, "-") == 0 ? stdin : std::fopen(name, "rb");
    if (!stream) {
        std::snprintf(errbuf, PCAP_ERRBUF_SIZE, "%s: %s", name, std::strerror(errno));
        return nullptr;
    }
    __fsetlocking(stream, FSETLOCKING_BYCALLER);
    if (!state.reader.attach(stream)) {
        if (!state.input_buffer)
            state.input_buffer = std::make_unique<char[]>(input_buffer_size);
        std::setvbuf(stream, state.input_buffer.get(), _IOFBF, input_buffer_size);
    }
    return stream;
}

step_outcome open_file(const capture_settings &settings, capture_state &state, pcap_t **opened)
{
    std::printf("Reading file: %s\n", settings.opt_input_file);
    std::fflush(stdout);
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    pcap_t *handle = nullptr;
    if (FILE *stream = open_input_stream(settings.opt_input_file, state, errbuf)) {
        handle = pcap_fopen_offline(stream, errbuf);
        if (!handle && stream != stdin)
            std::fclose(stream);
    }
    if (!handle) {
        // A signal that interrupted the opening (a FIFO that waits for its
        // writer or its header) ends the run as it would at any later point.
        if (stop_requested())
            return step_outcome::end(1, stop_message(), message_stream::standard_output);
        return step_outcome::end(2, format_message("Couldn't open pcap file '%s': %s\n",
                                                   settings.opt_input_file, errbuf));
    }
    // Only this thread reads the file: no lock per read, also when other
    // threads (the HEP sender) run in the process.
    if (FILE *file = pcap_file(handle))
        __fsetlocking(file, FSETLOCKING_BYCALLER);
    *opened = handle;
    return step_outcome::go_on();
}

step_outcome install_filter(const capture_settings &settings, pcap_t *handle,
                            bpf_program &program)
{
    const char *expression = settings.capture_filter.c_str();
    if (pcap_compile(handle, &program, expression, 0, PCAP_NETMASK_UNKNOWN) == -1) {
        std::string reason = pcap_geterr(handle);
        // The default lets tagged Ethernet frames through; other link types
        // carry no tag, and libpcap refuses "vlan" on them. A filter the user
        // typed is never replaced.
        if (settings.capture_filter_given ||
            pcap_compile(handle, &program, fallback_filter(settings, pcap_datalink(handle)), 0,
                         PCAP_NETMASK_UNKNOWN) == -1)
            return step_outcome::end(2, format_message("Couldn't parse filter '%s': %s\n",
                                                       expression, reason.c_str()));
    }
    const bool installed = pcap_setfilter(handle, &program) != -1;
    if (!installed)
        return step_outcome::end(2, format_message("Couldn't install filter '%s': %s\n",
                                                   expression, pcap_geterr(handle)));
    return step_outcome::go_on();
}

// A stop request that came while the capture was being opened.
step_outcome stopped_while_opening(capture_state &state)
{
    close_source(state);
    return step_outcome::end(1, stop_message(), message_stream::standard_output);
}

step_outcome open_steps(const capture_settings &settings, capture_state &state)
{
    if (settings.opt_verbosity > 2) {
        std::printf("Using pcap filter: '%s'\n", settings.capture_filter.c_str());
        std::fflush(stdout);
    }
    pcap_t *handle = nullptr;
    step_outcome opened =
        settings.opt_interface ? open_interface(settings, &handle) : open_file(settings, state, &handle);
    if (!opened.proceed)
        return opened;
    state.capture_handle = handle;
    watch_capture(handle);
    if (stop_requested())
        return stopped_while_opening(state);
    if (step_outcome filtered = install_filter(settings, handle, state.filter); !filtered.proceed)
        return filtered;
    if (!settings.opt_interface)
        state.reader.start(handle, &state.filter);
    const int link_type = pcap_datalink(handle);
    if (settings.opt_extended) {
        if (!extended_link_supported(link_type))
            return step_outcome::end(3, format_message("Unknown interface type (%d).\n", link_type));
        state.extended = std::make_unique<extended_decoder>(link_type);
        state.tcp = std::make_unique<sip_over_tcp>();
    } else {
        const std::optional<link_layer> link = link_layer_for(link_type);
        if (!link)
            return step_outcome::end(3, format_message("Unknown interface type (%d).\n", link_type));
        state.link = *link;
    }
    if (stop_requested())
        return stopped_while_opening(state);
    return step_outcome::go_on();
}

} // namespace

const char *fallback_filter(const capture_settings &settings, int link_type)
{
    if (!settings.opt_extended)
        return "udp";
    if (link_type == link_null || link_type == link_loop)
        return "";
    return extended_fallback_filter;
}

step_outcome open_capture(const capture_settings &settings, capture_state &state)
{
    step_outcome outcome = open_steps(settings, state);
    if (!outcome.proceed)
        close_source(state);
    return outcome;
}

call_file_template call_file_template_of(const capture_state &state)
{
    return call_file_template{pcap_datalink(state.capture_handle),
                              pcap_snapshot(state.capture_handle)};
}

int run_capture_loop(const capture_settings &settings, capture_state &state, recorder &rec)
{
    pcap_t *handle = state.capture_handle;
    state.progress = progress_start(handle, settings.opt_interface != nullptr, rec);
    state.progress.reader = &state.reader;
    // On a live interface the loop waits for packets itself, for at most a
    // read time-out: the kernel hands a block of packets over only once it
    // holds one, so a blocking read on a quiet link would never return, and
    // what was captured would stay in the call files' buffers.
    int live_fd = -1;
    if (settings.opt_interface) {
        char errbuf[PCAP_ERRBUF_SIZE];
        if (pcap_setnonblock(handle, 1, errbuf) == 0)
            live_fd = pcap_get_selectable_fd(handle);
    }
    live_packets to_live{&state, &rec};
    int result;
    for (;;) {
        if (stop_requested())
            return stop_capture(settings, state, rec);
        if (live_fd >= 0) {
            result = pcap_dispatch(handle, -1, handle_live_packet,
                                   reinterpret_cast<u_char *>(&to_live));
        } else {
            pcap_pkthdr *header;
            const u_char *bytes;
            result = state.reader.reading() ? state.reader.next(&header, &bytes)
                                            : pcap_next_ex(handle, &header, &bytes);
            if (result == 1)
                handle_packet(state, rec, header, bytes);
        }
        if (result < 0)
            break;
        if (result == 0) { // nothing captured now
            if (live_fd >= 0) {
                pollfd wait_for{live_fd, POLLIN, 0};
                if (poll(&wait_for, 1, live_timeout_ms) == 0) // the link is quiet
                    rec.quiet_time_out(monotonic_ms());
            } else {
                rec.quiet_time_out(monotonic_ms());
            }
            // The spool's limits by the wall clock, on a link with nothing to read.
            rec.spool_clock_tick(time(nullptr));
        }
    }
    if (stop_requested())
        return stop_capture(settings, state, rec);
    int status = 0;
    if (result == PCAP_ERROR) {
        // A read error loses whatever the source still had: not a clean end.
        progress_end_line(state.progress);
        std::fprintf(stderr, "Error reading packets: %s\n", pcap_geterr(handle));
        status = 2;
    }
    finish_capture(state, rec);
    return status;
}
