// A scratch spool directory for the keeper's tests: a temporary directory,
// or a small tmpfs mounted in a mount namespace of this test process (so that
// it goes away with the process, whatever happens).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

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
