#include "support/descriptors.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

std::vector<std::string> descriptor_targets(const std::string &dir)
{
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return out;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        char target[4096];
        const ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (n > 0)
            out.emplace_back(target, static_cast<size_t>(n));
    }
    closedir(d);
    return out;
}

std::vector<std::string> other_tasks()
{
    std::vector<std::string> out;
    const std::string self = std::to_string(syscall(SYS_gettid));
    DIR *d = opendir("/proc/self/task");
    if (!d)
        return out;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] != '.' && self != e->d_name)
            out.emplace_back(e->d_name);
    }
    closedir(d);
    return out;
}
