#include "fuzz/fuzz_world.h"


#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <ftw.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

namespace {

std::string spool_path;

int remove_entry(const char *path, const struct stat *, int, struct FTW *ftw)
{
    if (ftw->level > 0)
        remove(path);
    return 0;
}

void remove_spool()
{
    if (spool_path.empty())
        return;
    nftw(spool_path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    rmdir(spool_path.c_str());
}

fuzz_world *make_world()
{
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/callhaven-fuzz-XXXXXX";
    if (!mkdtemp(pattern.data()) || chdir(pattern.c_str()) != 0) {
        std::perror("fuzz spool directory");
        std::abort();
    }
    spool_path = pattern;
    std::atexit(remove_spool);

    int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd >= 0) {
        dup2(null_fd, 1);
        close(null_fd);
    }
    // The program's messages on standard error (a call file that cannot be
    // opened, for one) would flood the fuzzer's log: unless asked for, they
    // go nowhere. libFuzzer keeps the stream it took at start-up, and the
    // sanitizers write their reports to file descriptor 2 themselves.
    if (!std::getenv("CALLHAVEN_FUZZ_MESSAGES")) {
        if (FILE *nowhere = std::fopen("/dev/null", "w"))
            stderr = nowhere;
    }
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }

    auto *world = new fuzz_world;
    init_settings(world->settings);
    return world;
}

} // namespace

fuzz_world &fuzz_world_get()
{
    static fuzz_world *world = make_world();
    return *world;
}

fuzz_source fuzz_configure(fuzz_world &world, uint8_t config)
{
    const int rest = config / 3;
    capture_settings &s = world.settings;
    s.opt_media_mode = static_cast<media_mode>(rest % 4);
    s.opt_t38_only = (rest / 4) & 1;
    s.opt_flush_each_packet = (rest / 8) & 1;
    s.opt_verbosity = (rest / 16) & 1 ? 3 : 0;
    s.opt_every_nth = 1 + rest / 32;
    s.opt_extended = config >= fuzz_extended_from;
    if (s.opt_extended) {
        static const int extended_link_types[10] = {0, 1, 12, 14, 101, 108, 113, 228, 229, 276};
        const int link_type = extended_link_types[config % 10];
        // The call files of a file of link type 101 are written as raw IP.
        const int file_link_type = link_type == 101 ? DLT_RAW : link_type;
        return fuzz_source{link_layer{link_type, 0}, call_file_template{file_link_type, 65535},
                           true};
    }
    static const int link_types[3] = {DLT_EN10MB, DLT_RAW, DLT_LINUX_SLL};
    const int link_type = link_types[config % 3];
    return fuzz_source{*link_layer_for(link_type), call_file_template{link_type, 65535}, false};
}

extended_decoder fuzz_extended_decoder(const fuzz_source &source)
{
    fragment_limits limits;
    limits.max_datagrams = 16;
    limits.max_fragments = 32;
    limits.max_held_bytes = 256 * 1024;
    return extended_decoder(source.link.link_type, limits);
}

void fuzz_clear_spool()
{
    if (!spool_path.empty())
        nftw(spool_path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}
