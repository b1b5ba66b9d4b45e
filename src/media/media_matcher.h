// Attribution of a datagram to a tracked call's media stream.
#pragma once

#include "calls/recorder.h"
#include "decode/packet_decoder.h"

// True when the datagram was taken as media of a call (written or not).
bool match_media_packet(recorder &rec, const decoded_packet &packet);

// What follows a media datagram written to a call's file: its RTCP to the
// HEP export, its figures to the call index.
void note_media_written(recorder &rec, int index, const decoded_packet &packet);
