// A scratch spool directory for the keeper's tests: a temporary directory,
// or a small tmpfs mounted in a mount namespace of this test process (so that
// it goes away with the process, whatever happens).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "support/pcap_files.h"

#include <gtest/gtest.h>

class spool_dir {
public:
    // tmpfs_bytes 0: a plain temporary directory.
    explicit spool_dir(uint64_t tmpfs_bytes = 0);
    ~spool_dir();
    spool_dir(const spool_dir &) = delete;
    spool_dir &operator=(const spool_dir &) = delete;

    // False when the tmpfs could not be mounted (not root): the test skips.
    bool ready() const { return fd >= 0; }
    const std::string &path() const { return root; }
    int dir_fd() const { return fd; }

    // Writes a file of size bytes at the relative path (directories made),
    // its modification time set to mtime when that is not 0. False when the
    // write fell short (a full file system).
    bool put(const std::string &relative, uint64_t size, time_t mtime = 0) const;
    bool exists(const std::string &relative) const;
    // Sum of the sizes of the regular files whose names end in ".pcap".
    uint64_t call_bytes() const;

private:
    std::string root;
    bool mounted = false;
    int fd = -1;
};

// "YYYYMMDD/HH/YYYYMMDD-HHMMSS-<rest>.pcap" for the local time t.
std::string call_path(time_t t, const std::string &rest);

// The call file of a Call-ID among the files of a tree, or "".
std::string file_of(const std::vector<std::string> &files, const std::string &call_id);

// For a full disk: count call files of size bytes from two days before now,
// a minute apart, oldest first (what the recorder makes room from). Their
// paths, or none when one could not be written.
std::vector<std::string> put_earlier_calls(const spool_dir &spool, int count, uint64_t size);

// The call that fills the disk: an INVITE with Call-ID "big" at t (media at
// 10.0.0.2:30000, T.38 offered when asked), then RTP packets of 1,200 bytes,
// 250 a second (1,200 of them: about 1.5 MB of call file in 5 seconds).
std::vector<pcap_record> disk_filling_call(int64_t t, bool offers_t38 = false, int packets = 1200);

// The disk-filling call's files read back after the run: "big", then
// "big-2", and no third. A failure names what is missing or unreadable.
struct continued_call {
    std::string first_name, second_name;
    pcap_contents first, second;
};
::testing::AssertionResult read_continued_call(const spool_dir &spool, continued_call *out);
