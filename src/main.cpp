#include "capture/capture_loop.h"
#include "capture/settings.h"

#include <cstdio>

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // Static: the compiled filters live until the process ends.
    static capture_settings settings = parse_command_line(argc, argv);
    prepare_process(settings);
    capture_state state = open_capture(settings);
    detach_if_asked(settings);
    int status = run_capture_loop(settings, state);
    std::fflush(stdout);
    return status;
}
