// SIP over TCP: per-connection stream reassembly and message framing.
//
// Each tracked connection keeps both directions: the next sequence number
// expected, the in-order bytes of the message being framed, and copies of the
// captured frames that carry bytes not yet delivered (in order, or held ahead
// of a hole within a bounded window). Messages are framed by Content-Length;
// several in one segment and one across many come out alike, keep-alive line
// breaks between messages are passed over, and data that cannot be framed is
// skipped to the next start line. With every message the caller receives the
// captured frames that carry its bytes, so it can write them as they were
// captured.
//
// Bounded everywhere: tracked connections, bytes and frames held per
// direction, bytes held by all connections together, the time a hole is
// waited for and the idle time of a connection. Each bound reached is
// counted. Only a connection whose data begins with a SIP start line is
// tracked at all. In steady state nothing is allocated: connection slots are
// made once and their buffers keep their size between uses.
#pragma once

#include "base/byte_view.h"
#include "base/siphash.h"
#include "decode/extended_decoder.h"
#include "decode/sip_framing.h"

#include <array>
#include <cstdint>
#include <pcap/pcap.h>
#include <vector>

struct tcp_limits {
    uint32_t max_connections = 4096;
    uint32_t max_buffered_bytes = 256 * 1024;  // per direction: message bytes held
    uint32_t max_held_frames = 1024;           // per direction: frame copies held
    uint64_t max_total_bytes = 128u << 20;     // all connections: bytes and frame copies
    int64_t idle_seconds = 300;                // a connection without segments is forgotten
    int64_t hole_seconds = 10;                 // a hole in a stream is given up after this
    sip_frame_limits frame{};                  // header section and Content-Length bounds
};

struct tcp_counters {
    uint64_t segments = 0;             // offered
    uint64_t not_sip = 0;              // of connections not tracked (no SIP start line)
    uint64_t messages = 0;             // framed and delivered
    uint64_t truncated = 0;            // delivered with part of the body counted, not held
    uint64_t body_bytes_counted = 0;   // body bytes past the cap: counted, not held
    uint64_t retransmitted = 0;        // segments without a new byte
    uint64_t out_of_order = 0;         // segments held ahead of a hole
    uint64_t out_of_window = 0;        // segments too far ahead: dropped
    uint64_t holes = 0;                // holes given up on (time, caps, cut segments)
    uint64_t unframeable = 0;          // times the data was skipped to a start line
    uint64_t skipped_bytes = 0;        // bytes passed over that way, or lost with a
                                       // message that could not be completed
    uint64_t keepalive_bytes = 0;      // CR LF between messages
    uint64_t connections = 0;          // connections tracked
    uint64_t evicted = 0;              // forgotten to make room (table full, byte cap)
    uint64_t expired = 0;              // forgotten after the idle time
    uint64_t closed = 0;               // forgotten on FIN (both ways) or RST
};

// One captured frame: the one just offered, or a copy held by the stream.
// Valid during the sink call that hands it out. Numbers count the segments
// offered, so the caller can tell a frame that two messages share.
struct tcp_frame {
    const pcap_pkthdr *header = nullptr;
    const uint8_t *bytes = nullptr;
    uint64_t number = 0;
};

// A TCP segment as the decoder found it.
struct tcp_segment {
    uint8_t ip_version = 4;
    byte_view src_address;   // 4 or 16 bytes
    byte_view dst_address;
    uint16_t src_port = 0;   // host order
    uint16_t dst_port = 0;
    uint32_t seq = 0;
    uint8_t flags = 0;       // the TCP flags byte
    byte_view payload;       // as captured
    uint64_t payload_length = 0;  // as the headers announce (more when the capture was cut)
    int64_t time = 0;        // seconds of packet time
    const pcap_pkthdr *header = nullptr;  // the whole frame as captured
    const uint8_t *frame = nullptr;
};

// The segment a decoded TCP packet carries, at packet time `time`.
tcp_segment tcp_segment_of(const extended_packet &packet, int64_t time);

inline constexpr uint8_t tcp_fin = 0x01;
inline constexpr uint8_t tcp_syn = 0x02;
inline constexpr uint8_t tcp_rst = 0x04;

class tcp_streams;

// A framed message, valid during the sink call.
struct tcp_message {
    uint64_t id = 0;          // distinct for every message delivered
    byte_view bytes;          // start line, headers and the body held
    uint64_t length = 0;      // the whole message by Content-Length
    bool truncated = false;   // bytes holds less than length: the rest is counted
    const tcp_segment *segment = nullptr;  // the segment that completed it (its addresses
                                           // are the sender's unless flushed at close)
    bool from_lower = false;  // sent by the connection's lower endpoint
    // The sender's and the receiver's address and port, also for what is
    // flushed at a close (4 or 16 bytes, ports in host order).
    uint8_t ip_version = 4;
    byte_view src_address;
    byte_view dst_address;
    uint16_t src_port = 0;
    uint16_t dst_port = 0;

    size_t frame_count() const { return frames_size; }
    const tcp_frame &frame(size_t index) const { return frames_data[index]; }

    const tcp_frame *frames_data = nullptr;
    size_t frames_size = 0;
};

class tcp_sink {
public:
    // A message framed, with the frames that carry its bytes in capture order.
    virtual void message(const tcp_message &message) = 0;
    // A frame that carries more bytes of a message already delivered (the
    // body past the cap, or a retransmission of its bytes).
    virtual void more(uint64_t message_id, const tcp_frame &frame) = 0;

protected:
    ~tcp_sink() = default;
};

class tcp_streams {
public:
    // hash_seed 0: a random key for the buckets; another value fixes it (tests, fuzzing).
    explicit tcp_streams(const tcp_limits &limits = {}, uint64_t hash_seed = 0);

    // Takes one segment; calls the sink for what it completes.
    void add(const tcp_segment &segment, tcp_sink &sink);

    // Gives up holes waited for too long and forgets idle connections (packet
    // time now); what they held is delivered as at a close.
    void expire(int64_t now, tcp_sink &sink);

    // Delivers what every connection holds, as at a close, and forgets them.
    void flush_all(tcp_sink &sink);

    size_t tracked() const { return in_use_; }
    uint64_t held_bytes() const { return held_bytes_; }
    const tcp_counters &counters() const { return counters_; }
    const tcp_limits &limits() const { return limits_; }

private:
    enum class mode : uint8_t { unsynced, framing, resync, body };

    struct frame_record {
        pcap_pkthdr header;
        uint32_t at;          // of the frame copy in the store
        uint32_t payload_at;  // of the payload in the frame copy
        uint32_t seq;         // of the payload's first byte
        uint32_t length;      // payload bytes captured
        uint64_t number;
    };

    struct direction {
        mode state = mode::unsynced;
        bool line_start = true;     // resync: the next byte begins a line
        bool fin = false;
        uint32_t next_seq = 0;      // the next in-order byte expected
        uint32_t stream_seq = 0;    // of stream's first byte
        std::vector<uint8_t> stream;        // in-order bytes not yet delivered
        std::vector<uint8_t> store;         // frame copies
        std::vector<frame_record> frames;   // in arrival order
        uint64_t body_left = 0;     // body: bytes still to count
        uint64_t body_id = 0;       // body: the message they belong to
        bool has_last = false;      // the last message delivered, for retransmissions
        uint32_t last_begin = 0;
        uint32_t last_end = 0;
        uint64_t last_id = 0;
        bool hole_open = false;     // bytes are missing before held ones
        int64_t hole_since = 0;     // packet time the hole opened
    };

    struct key {
        uint8_t version = 0;
        std::array<uint8_t, 16> lower_address{};
        std::array<uint8_t, 16> upper_address{};
        uint16_t lower_port = 0;
        uint16_t upper_port = 0;
        bool operator==(const key &) const = default;
    };

    struct connection {
        key k;
        bool in_use = false;
        int64_t last_seen = 0;
        int32_t hash_next = -1;
        int32_t older = -1;   // recency list
        int32_t newer = -1;
        direction side[2];    // [0]: sent by the lower endpoint
    };

    // Who a run of bytes is handled for.
    struct context {
        const tcp_segment *segment;  // the segment offered (nullptr at a close)
        bool from_lower;
        tcp_sink &sink;
        const key &endpoints;        // of the connection
    };
    // The frame a run of bytes comes from: the segment offered, or a copy.
    struct offered {
        tcp_frame frame;
        uint32_t seq = 0;
        uint32_t length = 0;
        bool held = true;   // already among the copies (or no frame at all)
        const uint8_t *payload = nullptr;  // the payload's first byte in the frame
    };

    static key make_key(const tcp_segment &s, bool *from_lower);
    uint32_t bucket_of(const key &k) const;
    int32_t find(const key &k, uint32_t bucket) const;
    int32_t take_slot(const key &k, uint32_t bucket, tcp_sink &sink);
    void release(int32_t index, tcp_sink &sink);
    void unlink_recency(int32_t index);
    void push_newest(int32_t index);
    void make_room(int32_t keep, tcp_sink &sink);

    void take_bytes(direction &d, const context &ctx, offered &current);
    void frame_bytes(direction &d, byte_view fresh, uint32_t fresh_seq, offered &source,
                     const context &ctx);
    void drain_held(direction &d, const context &ctx);
    void settle_partial(direction &d, const offered *source, const context &ctx,
                        bool keep_counting_body);
    void give_up_hole(direction &d, const offered *source, const context &ctx);
    void flush(direction &d, const context &ctx);
    void deliver(direction &d, byte_view bytes, uint32_t seq, uint64_t length, bool truncated,
                 const offered *source, const context &ctx);
    bool hold(direction &d, offered &source);
    void drop_frames_before(direction &d, uint32_t seq);
    bool has_ahead(const direction &d) const;
    void reset_direction(direction &d);
    void account(int64_t delta)
    {
        held_bytes_ = static_cast<uint64_t>(static_cast<int64_t>(held_bytes_) + delta);
    }
    static uint64_t direction_bytes(const direction &d) { return d.stream.size() + d.store.size(); }

    tcp_limits limits_;
    tcp_counters counters_;
    std::vector<connection> slots_;
    std::vector<int32_t> buckets_;
    std::vector<int32_t> free_;
    int32_t oldest_ = -1;
    int32_t newest_ = -1;
    size_t in_use_ = 0;
    uint64_t held_bytes_ = 0;
    siphash_key hash_key_;
    uint64_t frame_numbers_ = 0;
    uint64_t message_ids_ = 0;
    std::vector<tcp_frame> scratch_;   // the frames of the message being delivered
};
