#include "web/spool_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t max_path_length = 4095;
constexpr size_t max_components = 32;

struct descriptor {
    int fd = -1;
    ~descriptor()
    {
        if (fd >= 0)
            close(fd);
    }
    int release()
    {
        const int out = fd;
        fd = -1;
        return out;
    }
};

bool split_relative(const std::string &relative, std::vector<std::string> &parts,
                    std::string &error)
{
    if (relative.empty() || relative.size() > max_path_length) {
        error = "not a file name below the spool directory";
        return false;
    }
    if (relative.find('\0') != std::string::npos || relative[0] == '/') {
        error = "not a relative file name";
        return false;
    }
    size_t start = 0;
    while (start <= relative.size()) {
        size_t end = relative.find('/', start);
        if (end == std::string::npos)
            end = relative.size();
        const std::string part = relative.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") {
            error = "a file name that leaves the spool directory";
            return false;
        }
        parts.push_back(part);
        if (parts.size() > max_components) {
            error = "a file name too deep below the spool directory";
            return false;
        }
        start = end + 1;
    }
    return true;
}

} // namespace

std::string base_name(const std::string &relative)
{
    const size_t slash = relative.rfind('/');
    return slash == std::string::npos ? relative : relative.substr(slash + 1);
}

int open_in_spool(const std::string &spool_dir, const std::string &relative, std::string &error)
{
    std::vector<std::string> parts;
    if (!split_relative(relative, parts, error))
        return -1;
    descriptor dir;
    dir.fd = open(spool_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir.fd < 0) {
        error = std::string("spool directory: ") + std::strerror(errno);
        return -1;
    }
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        descriptor next;
        next.fd = openat(dir.fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next.fd < 0) {
            error = std::strerror(errno);
            return -1;
        }
        close(dir.release());
        dir.fd = next.release();
    }
    // Non-blocking, so that a FIFO put there cannot hold the request.
    descriptor file;
    file.fd = openat(dir.fd, parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (file.fd < 0) {
        error = std::strerror(errno);
        return -1;
    }
    struct stat st{};
    if (fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = "not a regular file";
        return -1;
    }
    const int flags = fcntl(file.fd, F_GETFL);
    if (flags >= 0)
        fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK);
    return file.release();
}
