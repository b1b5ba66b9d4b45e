#include "support/spool_dir.h"

#include "support/frames.h"
#include "support/run_program.h"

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

std::string file_of(const std::vector<std::string> &files, const std::string &call_id)
{
    for (const std::string &f : files)
        if (f.size() > call_id.size() + 5 &&
            f.compare(f.size() - call_id.size() - 5, std::string::npos, call_id + ".pcap") == 0)
            return f;
    return "";
}

std::vector<std::string> put_earlier_calls(const spool_dir &spool, int count, uint64_t size)
{
    const time_t earlier = (time(nullptr) - 2 * 86400) / 3600 * 3600;
    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i) {
        paths.push_back(call_path(earlier + i * 60, "1001-2002-old" + std::to_string(i)));
        if (!spool.put(paths.back(), size, earlier + i * 60 + 30))
            return {};
    }
    return paths;
}

std::vector<pcap_record> disk_filling_call(int64_t t, bool offers_t38, int packets)
{
    const char *caller = "10.0.0.2", *callee = "10.0.0.1";
    sip_message m;
    m.start_line = "INVITE sip:2002@b.example SIP/2.0";
    m.call_id = "big";
    m.content_type = "application/sdp";
    m.body = sdp_body(caller, 30000, offers_t38);
    std::vector<pcap_record> records = {
        record_at(t, udp_frame(caller, 5060, callee, 5060, to_bytes(sip_text(m))))};
    for (int p = 0; p < packets; ++p)
        records.push_back(record_at(t + p / 250,
                                    udp_frame(callee, 50000, caller, 30000,
                                              rtp_packet(0, static_cast<uint16_t>(p), 0, 7, 1200)),
                                    (p % 250) * 4000));
    return records;
}

::testing::AssertionResult read_continued_call(const spool_dir &spool, continued_call *out)
{
    const std::vector<std::string> files = list_files(spool.path());
    out->first_name = file_of(files, "big");
    out->second_name = file_of(files, "big-2");
    if (out->first_name.empty() || out->second_name.empty())
        return ::testing::AssertionFailure() << "the call's first or second file is missing";
    if (!file_of(files, "big-3").empty())
        return ::testing::AssertionFailure() << "the call went on in a third file";
    out->first = read_pcap(spool.path() + "/" + out->first_name);
    out->second = read_pcap(spool.path() + "/" + out->second_name);
    for (const pcap_contents *c : {&out->first, &out->second}) {
        if (!c->ok)
            return ::testing::AssertionFailure() << c->error;
        if (c->records.empty())
            return ::testing::AssertionFailure() << "a file of the call holds no record";
    }
    return ::testing::AssertionSuccess();
}
