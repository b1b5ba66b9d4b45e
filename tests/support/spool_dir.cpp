#include "support/spool_dir.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Once per process: a mount namespace of its own, nothing shared back.
bool private_mounts()
{
    static const bool done = unshare(CLONE_NEWNS) == 0 &&
                             mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    return done;
}

} // namespace

spool_dir::spool_dir(uint64_t tmpfs_bytes)
{
    char pattern[] = "/tmp/callhaven-spool-XXXXXX";
    if (!mkdtemp(pattern))
        return;
    root = pattern;
    if (tmpfs_bytes != 0) {
        const std::string options = "size=" + std::to_string(tmpfs_bytes) + ",mode=0755";
        if (!private_mounts() || mount("tmpfs", root.c_str(), "tmpfs", 0, options.c_str()) != 0)
            return;
        mounted = true;
    }
    fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

spool_dir::~spool_dir()
{
    if (fd >= 0)
        close(fd);
    if (root.empty())
        return;
    if (mounted)
        umount2(root.c_str(), MNT_DETACH);
    std::error_code ignored;
    fs::remove_all(root, ignored);
}

bool spool_dir::put(const std::string &relative, uint64_t size, time_t mtime) const
{
    const fs::path full = fs::path(root) / relative;
    std::error_code ignored;
    fs::create_directories(full.parent_path(), ignored);
    FILE *f = std::fopen(full.c_str(), "wb");
    if (!f)
        return false;
    std::vector<char> block(65536, 'x');
    uint64_t left = size;
    bool whole = true;
    while (left > 0 && whole) {
        const size_t n = left < block.size() ? static_cast<size_t>(left) : block.size();
        whole = std::fwrite(block.data(), 1, n, f) == n;
        left -= n;
    }
    whole = std::fclose(f) == 0 && whole;
    if (mtime != 0) {
        const timespec times[2] = {{mtime, 0}, {mtime, 0}};
        utimensat(AT_FDCWD, full.c_str(), times, 0);
    }
    return whole;
}

bool spool_dir::exists(const std::string &relative) const
{
    struct stat st {};
    return lstat((root + "/" + relative).c_str(), &st) == 0;
}

uint64_t spool_dir::call_bytes() const
{
    uint64_t sum = 0;
    for (const auto &entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file() && !entry.is_symlink() &&
            entry.path().extension() == ".pcap")
            sum += entry.file_size();
    }
    return sum;
}

std::string call_path(time_t t, const std::string &rest)
{
    struct tm local {};
    localtime_r(&t, &local);
    char text[64];
    std::strftime(text, sizeof text, "%Y%m%d/%H/%Y%m%d-%H%M%S-", &local);
    return std::string(text) + rest + ".pcap";
}
