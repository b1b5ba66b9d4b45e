// Runs in a directory and goes back to the previous one at the end of the
// scope (for code that works relative to the current directory).
#pragma once

#include <climits>
#include <cstdio>
#include <string>
#include <unistd.h>

struct in_directory {
    explicit in_directory(const std::string &path)
    {
        if (getcwd(previous, sizeof previous) && chdir(path.c_str()) == 0)
            entered = true;
    }
    ~in_directory()
    {
        if (entered && chdir(previous) != 0)
            std::perror("chdir");
    }
    in_directory(const in_directory &) = delete;
    in_directory &operator=(const in_directory &) = delete;
    char previous[PATH_MAX] = {};
    bool entered = false;
};
