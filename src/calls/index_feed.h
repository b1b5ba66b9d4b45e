// What the call index learns of each recorded call while it runs: SIP facts,
// the figures of each RTP stream written to its file, and at its close the
// rows handed to the index writer. Only a run with --index has one; the
// per-packet work is a short scan of the call's streams and a few operations
// on fixed records.
#pragma once

#include "base/byte_view.h"
#include "index/index_writer.h"
#include "quality/payload_types.h"
#include "quality/rtp_stats.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// How the recorder came to close a call.
enum class call_end_cause { idle, stop, end_of_input };

// What one SIP message tells the index; the views point into the message.
struct sip_facts {
    bool response = false;
    int status = 0;               // of a response
    bool cseq_invite = false;     // its CSeq method is INVITE
    bool bye = false;             // a BYE request
    bool cancel = false;          // a CANCEL request
    std::string_view from_name;   // display names; empty when none
    std::string_view to_name;
    std::string_view body;        // the message body (SDP), may be empty
    bool t38_offer = false;       // the body offers udptl t38
};

// A media datagram written to a call's file.
struct media_datagram {
    int64_t time_us = 0;
    byte_view payload;            // the captured UDP payload
    uint32_t wire_length = 0;     // the frame's length on the wire
    byte_view src_address;        // 4 bytes (IPv4) or 16 (IPv6)
    byte_view dst_address;
    uint32_t src_key = 0, dst_key = 0;
    uint16_t src_port = 0, dst_port = 0;
};

// RTP streams followed per call; packets of further streams are counted.
inline constexpr int max_indexed_streams = 8;
inline constexpr size_t max_display_name = 63;
// Rows of a call's earlier files (a call continued after a full disk) held
// until the call ends; past this many, the oldest is written at once with
// what is known of the call by then.
inline constexpr size_t max_held_parts = 16;

// One RTP stream of a call: its key and the figures that every packet of it
// reads or changes, in the one cache line that is all a packet of the stream
// touches (what only its first packet, a telephone event or a packet out of
// order changes is the call's). A slot is free while its packet count is 0.
//
// The figures follow rtp_stats_add (quality/rtp_stats.h) in a narrower
// record, with these limits: 2^32 - 1 packets per stream (the count then
// stays; the extended sequence numbers wrap there too), gaps up to 2^32 - 1
// microseconds (71 minutes; a longer gap counts as that long), clock rates
// below 256 kHz (a faster clock moves no jitter, as an unknown one), and the
// running jitter and its maximum held in single precision (a relative
// error of about 1e-7 ms per ms).
struct alignas(64) indexed_stream {
    uint32_t ssrc = 0, src_key = 0, dst_key = 0;
    uint16_t src_port = 0, dst_port = 0;
    uint32_t packets = 0;
    uint32_t max_extended = 0;       // the highest extended sequence number
    int64_t last_time_us = 0;
    double jitter_sum_ms = 0;        // the mean jitter times the packets but the first
    float jitter_ms = 0, max_jitter_ms = 0;
    // The media time of the last packet with a clock: its timestamp's
    // distance from the first, in units of its clock's kHz.
    uint32_t last_since_first = 0;
    uint32_t first_timestamp = 0;
    uint32_t max_gap_us = 0;
    uint8_t cached_payload_type = 0xFF;   // the last payload type looked up, its kHz and kind
    uint8_t cached_units_per_ms = 0;
    uint8_t last_units_per_ms = 1;
    uint8_t flags = 0;                    // stream_kind_mask: the cached kind; and the bits below
};
static_assert(sizeof(indexed_stream) == 64, "a stream's record is one cache line");
inline constexpr uint8_t stream_kind_mask = 0x07;
inline constexpr uint8_t stream_main_known = 0x08;      // the main payload type is an audio or video one
inline constexpr uint8_t stream_last_comfort_noise = 0x10;

// What a stream's packets rarely change: kept with the call, by slot.
struct indexed_stream_rest {
    int64_t first_time_us = 0;
    uint64_t out_of_order = 0;       // arrived after a higher sequence number (late or repeated)
    uint64_t events = 0;             // RFC 2833 telephone-event packets
    uint16_t base_sequence = 0;
    uint8_t main_payload_type = 0;   // the first audio or video payload type, else the first
};

// The slots of the streams of every call, in one block that grows by
// doubling (as calls open, never per packet). Every packet of a stream reads
// its slot somewhere in it; on small pages most of those reads would first
// walk the page tables, so a block of 2 MiB or more asks for huge pages.
// Slots come zero-filled: free.
class stream_slot_array {
public:
    stream_slot_array() = default;
    ~stream_slot_array();
    stream_slot_array(const stream_slot_array &) = delete;
    stream_slot_array &operator=(const stream_slot_array &) = delete;

    indexed_stream *data() { return slots; }
    size_t size() const { return count; }
    // At least n slots; those added are free.
    void grow_to(size_t n);

private:
    indexed_stream *slots = nullptr;
    size_t count = 0;
    size_t mapped_bytes = 0;
};

// What the index keeps of a call beside its streams (the streams' packets
// and bytes are added in at the close).
struct call_quality {
    bool open = false;
    bool any_packet = false;      // a SIP message or a media packet was written
    bool answered = false, bye = false, cancel = false, t38 = false;
    bool names_known = false;
    int final_status = 0;         // 0: none yet
    uint64_t sip_messages = 0;
    uint64_t media_packets = 0;   // media outside the streams
    uint64_t media_bytes = 0;     // all media, the streams' too (at the close; the feed counts them per call)
    int64_t first_us = 0, last_us = 0;             // last_us: outside the streams' last times
    uint8_t from_name_length = 0, to_name_length = 0;
    char from_name[max_display_name], to_name[max_display_name];
    int stream_count = 0;
    uint8_t stream_order[max_indexed_streams] = {};   // slots in the order the streams began
    char stream_src[max_indexed_streams][46], stream_dst[max_indexed_streams][46];
    indexed_stream_rest stream_rest[max_indexed_streams];   // by slot
    payload_map map{};
    std::string call_id, from_number, to_number;   // set when the call opens
    // The figures above are those of the call's current file, its part
    // number part; the rows of its earlier files wait for the call's end.
    int part = 1;
    std::vector<index_call_row> earlier_parts;
};

struct index_feed_counters {
    uint64_t packets_beyond_stream_cap = 0;
    uint64_t parts_written_early = 0;   // earlier files' rows written before their call ended
};

class index_feed {
public:
    explicit index_feed(index_writer &output);

    void call_opened(int index, const char *from_number, const char *to_number,
                     const uint8_t *call_id, uint64_t call_id_length);
    void sip_written(int index, const sip_facts &facts, int64_t time_us, uint32_t wire_length);
    // Taken a few packets later, after the stream's slot has been fetched
    // ahead (anything else that reads or changes the call takes it first).
    void media_written(int index, const media_datagram &datagram);
    // The call's file stays (file relative to the spool directory): its row goes to the writer.
    void call_closed(int index, const char *file, call_end_cause cause);
    // The call's file was cut short (a full disk) and the call goes on in a
    // new one: the figures from here on are the new file's. old_file
    // (relative to the spool directory) is the earlier file, which gets its
    // own row when the call closes; null when it is gone (it held nothing).
    void file_continued(int index, const char *old_file);
    // The call leaves no file (it was never created or has been removed).
    void call_dropped(int index);
    // The rows queued so far go to the database (each sweep, and by the wall clock live).
    void commit() { writer.commit(); }
    // A call file that has been removed since (by whoever removes old files).
    void file_removed(const std::string &file, int64_t time_us) { writer.queue_removed(file, time_us); }

    index_feed_counters counters()
    {
        take_pending();
        return totals;
    }
    index_writer &index() { return writer; }

private:
    // A media datagram waiting to be taken: what is read of it, copied.
    struct pending_media {
        int index;
        uint32_t wire_length;
        uint32_t src_key, dst_key;
        uint16_t src_port, dst_port;
        bool rtp;
        uint8_t first_probe;
        uint8_t src_size, dst_size;
        rtp_packet_fields fields;   // time_us always; the rest when rtp
        uint8_t src_address[16], dst_address[16];
    };
    static constexpr int pending_depth = 8;

    void take(const pending_media &m);
    void take_pending()
    {
        while (pending_count) {
            take(pending[pending_first]);
            pending_first = (pending_first + 1) % pending_depth;
            pending_count--;
        }
    }
    call_quality *slot(int index);
    indexed_stream *streams_of(int index) { return streams.data() + size_t(index) * max_indexed_streams; }
    // Where a stream's search for its slot begins in the call's slots.
    unsigned first_probe(uint32_t ssrc, const media_datagram &d) const;
    // A media datagram that is not a packet of a known stream.
    void other_media(const pending_media &m);
    void clear_streams(int index);

    index_writer &writer;
    std::vector<call_quality> calls;
    // max_indexed_streams slots per call, placed by a keyed hash of the
    // stream's key (a short linear probe; streams never leave a call).
    stream_slot_array streams;
    // The bytes on the wire of each call's media (its current file), apart
    // from the call's record: every media packet adds to it.
    std::vector<uint64_t> media_bytes;
    uint64_t probe_multiplier = 0;
    pending_media pending[pending_depth];
    int pending_first = 0, pending_count = 0;
    index_feed_counters totals;
};

// The row of a closed call, its streams in slots (exposed for the tests).
index_call_row make_call_row(const call_quality &call, const indexed_stream *streams, const char *file,
                             call_end_cause cause);
