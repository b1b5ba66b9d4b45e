// A recorded call's capture file: its place in the day/hour tree, its opening
// and the packets appended to it.
//
// Files are created below the spool directory's descriptor, one level at a
// time, never through a symbolic link and never over an existing file: a
// name that is taken (by another call's file, or by something planted there)
// moves the call on to the same name with "-2", "-3", ... before ".pcap" (a
// day or hour directory that is taken by something that is no directory, to
// the directory's name with "-2", ...). Whatever was planted is left alone and
// reported on standard error.
#pragma once

#include "calls/call_name.h"
#include "calls/calltable.h"
#include "calls/pcap_writer.h"

#include <cstdint>
#include <fcntl.h>
#include <pcap/pcap.h>

// The most names tried for one call file (and for one directory level).
inline constexpr unsigned max_call_file_copies = 100;
// The most files a call goes on in after a full disk; past them it loses its
// packets as a call does without a spool limit.
inline constexpr unsigned max_continued_files = 64;

// Where a run's call files go and what they start with.
struct call_file_place {
    int spool_fd; // the spool directory (AT_FDCWD: the working directory)
    pcap_file_template header;
};

// Composes the path of a call's file into out (size out_size). Returns the
// path's length, or -1 when it would exceed the longest allowed path (out
// then holds the part of the path that fits, terminated).
int call_file_path(char *out, size_t out_size, int64_t time, const char *from_number,
                   const char *to_number, const uint8_t *call_id, uint64_t call_id_length);

// What names a call's file.
struct call_file_name {
    int64_t time;
    const char *from_number;
    const char *to_number;
    const uint8_t *call_id;
    uint64_t call_id_length;
};

// A new, empty file for a call, created under the first free name from copy
// first_copy on (1: the call's own name), in the day and hour directories of
// the call's start (made when missing). Returns its descriptor and fills path
// (relative to the spool directory), device and inode; or -1 with the reason
// in *error_number (path then holds what names the file in a report).
int create_call_file(int spool_fd, const call_file_name &name, unsigned first_copy,
                     char (&path)[max_call_path + 1], uint64_t *device, uint64_t *inode,
                     int *error_number);

// Creates the call's file (and its day and hour directories) and gives the
// element its writer and path. True when the file was created; a failure is
// reported.
bool open_call_file(calltable_element &element, const call_file_place &place, int64_t time,
                    const char *from_number, const char *to_number, const uint8_t *call_id,
                    uint64_t call_id_length);

// The same below the working directory, the header made from file_template.
bool open_call_file(calltable_element &element, int64_t time, const char *from_number,
                    const char *to_number, const uint8_t *call_id, uint64_t call_id_length,
                    pcap_t *file_template);

// Appends the packet to the call's file, flushed at once when asked. False
// when the call has no writer. A failed write is reported; with full_disk
// given, a write that failed for lack of space is not, but stored there
// (ENOSPC or EDQUOT) for the caller to deal with.
bool write_call_packet(calltable_element &element, const pcap_pkthdr *header,
                       const uint8_t *bytes, bool flush_each_packet, int *full_disk = nullptr);

// After a write failed for lack of space: the call's file is cut back to its
// last whole record and closed, and the call goes on in a new file in the
// same directory, named as the old one with "-2", "-3", ... before ".pcap"
// (the first that is free; a name that would grow beyond 255 bytes loses the
// bytes before its last 13); an old file left without any packet is removed.
// old_path receives the old file's path. False when no new file could be
// made, or the call went on in max_continued_files already (the call keeps
// its old writer).
bool continue_call_file(calltable_element &element, const call_file_place &place,
                        char (&old_path)[max_call_path + 1], int *error_number);

// Flushes the call's writer; a failed write is reported. False when it failed.
// With full_disk given, a failure for lack of space is stored there instead
// of reported, as write_call_packet does.
bool flush_call_writer(calltable_element &element, int *full_disk = nullptr);

// Flushes and closes the call's writer, if it has one.
void close_call_file(calltable_element &element);

// Removes the call's file, only when it is still the file this process
// created for the call (looked up below spool_fd without following links).
// True when it was removed.
bool remove_call_file(const calltable_element &element, int spool_fd = AT_FDCWD);

// The same for any file that this process created: removed only while path
// (below spool_fd, no link followed) is still that regular file, device and
// inode. With size given, it gets the file's size. True when it was removed.
bool remove_created_file(int spool_fd, const char *path, uint64_t device, uint64_t inode,
                         uint64_t *size = nullptr);
// Whether path is still that regular file (looked up the same way).
bool is_created_file(int spool_fd, const char *path, uint64_t device, uint64_t inode);

// Reports, once per call, on standard error that the call's recording lost
// data: what failed ("open" or "write"), the file (escaped) and the system's
// reason.
void report_call_file_error(calltable_element &element, const char *what, const char *path,
                            int error_number);
// The same report for a file no call holds any more.
void report_file_error(const char *what, const char *path, int error_number);
