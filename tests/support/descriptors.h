// What this process's threads hold open, read from /proc.
#pragma once

#include <string>
#include <vector>

// What the descriptors listed in dir (a /proc fd directory: /proc/self/fd,
// or /proc/self/task/TID/fd for one thread's table) point to.
std::vector<std::string> descriptor_targets(const std::string &dir);

// The thread IDs of this process's threads other than the calling one.
std::vector<std::string> other_tasks();
