#include "calls/call_file.h"

#include "base/wire_text.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr mode_t directory_mode = 0777; // as reduced by the file-creation mask
constexpr mode_t file_mode = 0666;

bool ours(const struct stat &st)
{
    return st.st_uid == geteuid();
}

// Says on standard error that something at path, not made by this program,
// is left alone and the call goes elsewhere.
void report_planted(const char *path, const char *what)
{
    char escaped[escaped_size(max_call_path) + 1];
    escape_wire_text(path, escaped, sizeof escaped);
    std::fprintf(stderr, "Not using '%s': %s; the call goes to the next free name\n", escaped,
                 what);
}

// Appends text to path (terminated). False when it does not fit.
bool append(char (&path)[max_call_path + 1], size_t *used, const char *text, size_t length)
{
    if (*used + length > max_call_path)
        return false;
    std::memcpy(path + *used, text, length);
    *used += length;
    path[*used] = '\0';
    return true;
}

// Opens the directory called name (or, when that name is taken by something
// that is not a directory, name-2, name-3, ...) below parent, making it when
// missing, and appends the name used and "/" to path. Returns the descriptor,
// or -1 with errno set.
int open_directory_level(int parent, const char *name, char (&path)[max_call_path + 1],
                         size_t *used)
{
    const size_t start = *used;
    for (unsigned copy = 1; copy <= max_call_file_copies; ++copy) {
        char level[32];
        if (copy == 1)
            std::snprintf(level, sizeof level, "%s", name);
        else
            std::snprintf(level, sizeof level, "%s-%u", name, copy);
        *used = start;
        path[start] = '\0';
        if (!append(path, used, level, std::strlen(level))) {
            errno = ENAMETOOLONG;
            return -1;
        }
        for (int attempt = 0; attempt < 2; ++attempt) {
            const int fd = openat(parent, level, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) {
                append(path, used, "/", 1);
                return fd;
            }
            if (errno == ENOENT && attempt == 0) {
                if (mkdirat(parent, level, directory_mode) != 0 && errno != EEXIST)
                    return -1;
                continue; // made now, or by someone else meanwhile
            }
            if (errno != ENOTDIR && errno != ELOOP)
                return -1;
            // A link, or something of another user's: planted, left alone.
            // Something else of this user's in the way is a failure.
            const int open_errno = errno;
            struct stat st {};
            if (fstatat(parent, level, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                (!S_ISLNK(st.st_mode) && ours(st))) {
                errno = open_errno;
                return -1;
            }
            report_planted(path, S_ISLNK(st.st_mode) ? "a symbolic link"
                                                     : "another user's, not a directory");
            break;
        }
    }
    errno = EEXIST;
    return -1;
}

// Splits "DAY/HOUR/NAME" at its two separators (which numbers and Call-IDs
// cannot add to). False when the path has no such shape.
bool split_path(char *path, char **hour, char **file)
{
    char *first = std::strchr(path, '/');
    if (!first)
        return false;
    char *second = std::strchr(first + 1, '/');
    if (!second)
        return false;
    *first = '\0';
    *second = '\0';
    *hour = first + 1;
    *file = second + 1;
    return true;
}

} // namespace

int call_file_path(char *out, size_t out_size, int64_t time, const char *from_number,
                   const char *to_number, const uint8_t *call_id, uint64_t call_id_length)
{
    return compose_call_path(out, out_size, time, from_number, to_number, call_id,
                             call_id_length, 1);
}

int create_call_file(int spool_fd, const call_file_name &name, unsigned first_copy,
                     char (&path)[max_call_path + 1], uint64_t *device, uint64_t *inode,
                     int *error_number)
{
    char composed[max_call_path + 1];
    const bool fits = compose_call_path(composed, sizeof composed, name.time, name.from_number,
                                        name.to_number, name.call_id, name.call_id_length,
                                        first_copy) >= 0;
    char full[max_call_path + 1]; // names the file in a report
    std::memcpy(full, composed, sizeof full);
    std::memcpy(path, composed, sizeof path);
    // The day and hour directories are made even when the whole path turns
    // out too long (its part that fits always holds them).
    char *hour = nullptr, *file = nullptr;
    if (!split_path(composed, &hour, &file)) {
        *error_number = ENAMETOOLONG;
        return -1;
    }
    size_t used = 0;
    int fail = 0;
    const int day_fd = open_directory_level(spool_fd, composed, path, &used);
    int hour_fd = -1;
    if (day_fd < 0) {
        fail = errno;
    } else {
        hour_fd = open_directory_level(day_fd, hour, path, &used);
        if (hour_fd < 0)
            fail = errno;
        close(day_fd);
    }
    if (!fits || hour_fd < 0) {
        if (hour_fd >= 0)
            close(hour_fd);
        std::memcpy(path, full, sizeof path);
        *error_number = fits ? fail : ENAMETOOLONG;
        return -1;
    }
    const size_t directories = used;
    for (unsigned copy = first_copy; copy < first_copy + max_call_file_copies; ++copy) {
        char name_path[max_call_path + 1];
        if (compose_call_path(name_path, sizeof name_path, name.time, name.from_number,
                              name.to_number, name.call_id, name.call_id_length, copy) < 0)
            break;
        const char *file_name = std::strrchr(name_path, '/') + 1;
        used = directories;
        path[used] = '\0';
        if (!append(path, &used, file_name, std::strlen(file_name))) {
            *error_number = ENAMETOOLONG;
            close(hour_fd);
            return -1;
        }
        const int fd = openat(hour_fd, file_name,
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, file_mode);
        if (fd >= 0) {
            struct stat st {};
            fstat(fd, &st);
            *device = st.st_dev;
            *inode = st.st_ino;
            close(hour_fd);
            return fd;
        }
        if (errno != EEXIST) {
            *error_number = errno;
            close(hour_fd);
            return -1;
        }
        // Taken: by another call's file (quietly), or by something that
        // someone else put there (reported).
        struct stat st {};
        if (fstatat(hour_fd, file_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            (!S_ISREG(st.st_mode) || !ours(st)))
            report_planted(path, S_ISLNK(st.st_mode) ? "a symbolic link"
                                 : !S_ISREG(st.st_mode) ? "not a regular file"
                                                        : "another user's file");
    }
    close(hour_fd);
    // Every name tried is taken: the report names the call's own.
    std::memcpy(path, full, sizeof path);
    *error_number = EEXIST;
    return -1;
}

bool open_call_file(calltable_element &element, const call_file_place &place, int64_t time,
                    const char *from_number, const char *to_number, const uint8_t *call_id,
                    uint64_t call_id_length)
{
    const call_file_name name{time, from_number, to_number, call_id, call_id_length};
    char path[max_call_path + 1];
    uint64_t device = 0, inode = 0;
    int error = 0;
    const int fd = create_call_file(place.spool_fd, name, 1, path, &device, &inode, &error);
    if (fd < 0) {
        // A path too long to open is not kept; one that failed otherwise is.
        if (error == ENAMETOOLONG)
            set_call_file_path(element, nullptr);
        else
            set_call_file_path(element, path);
        report_call_file_error(element, "open", path, error ? error : EIO);
        return false;
    }
    call_writer *writer = new call_writer;
    writer_start(*writer, fd, place.header);
    set_call_file_path(element, path);
    element.dumper = writer;
    element.file_created = true;
    element.file_device = device;
    element.file_inode = inode;
    return true;
}

bool open_call_file(calltable_element &element, int64_t time, const char *from_number,
                    const char *to_number, const uint8_t *call_id, uint64_t call_id_length,
                    pcap_t *file_template)
{
    call_file_place place{AT_FDCWD, {}};
    if (!make_pcap_file_template(file_template, place.header)) {
        report_call_file_error(element, "open", "", EIO);
        return false;
    }
    return open_call_file(element, place, time, from_number, to_number, call_id,
                          call_id_length);
}

bool write_call_packet(calltable_element &element, const pcap_pkthdr *header,
                       const uint8_t *bytes, bool flush_each_packet, int *full_disk)
{
    call_writer *writer = element.dumper;
    if (!writer)
        return false;
    int error = writer_append(*writer, header, bytes);
    if (!error && flush_each_packet)
        error = writer_flush(*writer);
    if (error && full_disk && (error == ENOSPC || error == EDQUOT))
        *full_disk = error;
    else if (error)
        report_call_file_error(element, "write", call_file_path_of(element), error);
    return true;
}

namespace {

// The name of a call's next file: the old name's stem (without ".pcap") with
// "-N.pcap". A stem too long for that (a long name, or one already shortened
// to the longest a file system takes) loses the bytes just before its last
// 13, so that the new name starts with the call's time as every call file
// does, keeps a shortened name's "-" and hash, and fits. Returns its length.
int continued_name(char (&name)[NAME_MAX + 1], const char *stem, unsigned copy)
{
    char suffix[16];
    const int suffix_length = std::snprintf(suffix, sizeof suffix, "-%u.pcap", copy);
    const size_t stem_length = std::strlen(stem);
    const size_t room = NAME_MAX - static_cast<size_t>(suffix_length);
    constexpr size_t kept_tail = 1 + shortened_name_hash_digits;
    if (stem_length <= room)
        return std::snprintf(name, sizeof name, "%s%s", stem, suffix);
    const size_t head = room - kept_tail;
    std::memcpy(name, stem, head);
    std::memcpy(name + head, stem + stem_length - kept_tail, kept_tail);
    std::memcpy(name + room, suffix, static_cast<size_t>(suffix_length) + 1);
    return static_cast<int>(NAME_MAX);
}

} // namespace

bool continue_call_file(calltable_element &element, const call_file_place &place,
                        char (&old_path)[max_call_path + 1], int *error_number)
{
    call_writer *writer = element.dumper;
    *error_number = EIO;
    if (!writer || !element.file_created)
        return false;
    if (element.files_continued >= max_continued_files) {
        *error_number = EMLINK;
        return false;
    }
    const char *current = call_file_path_of(element);
    std::snprintf(old_path, sizeof old_path, "%s", current);
    char parts[max_call_path + 1];
    std::snprintf(parts, sizeof parts, "%s", current);
    char *hour = nullptr, *file = nullptr;
    const size_t name_length = std::strlen(current);
    if (!split_path(parts, &hour, &file) || name_length < 5 ||
        std::strcmp(current + name_length - 5, ".pcap") != 0)
        return false;
    file[std::strlen(file) - 5] = '\0'; // the stem, without ".pcap"
    char path[max_call_path + 1] = {};
    size_t used = 0;
    const int day_fd = open_directory_level(place.spool_fd, parts, path, &used);
    if (day_fd < 0) {
        *error_number = errno;
        return false;
    }
    const int hour_fd = open_directory_level(day_fd, hour, path, &used);
    *error_number = errno;
    close(day_fd);
    if (hour_fd < 0)
        return false;
    const size_t directories = used;
    int fd = -1;
    *error_number = EEXIST;
    for (unsigned copy = 2; copy <= max_call_file_copies && fd < 0; ++copy) {
        char name[NAME_MAX + 1];
        const int n = continued_name(name, file, copy);
        used = directories;
        path[used] = '\0';
        if (n < 0 || static_cast<size_t>(n) >= sizeof name ||
            !append(path, &used, name, static_cast<size_t>(n))) {
            *error_number = ENAMETOOLONG;
            break;
        }
        fd = openat(hour_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, file_mode);
        if (fd < 0 && errno != EEXIST) {
            *error_number = errno;
            break;
        }
    }
    if (fd < 0) {
        close(hour_fd);
        return false;
    }
    // What the old buffer still holds is the rest of a record whose start
    // could not be written: dropped, and the file cut to whole records. A
    // file left without any record goes (it is this call's own: the same
    // file as created).
    writer->used = 0;
    const off_t kept = cut_to_whole_records(writer->fd);
    struct stat old_st {};
    if (kept >= 0 && kept <= static_cast<off_t>(pcap_file_header_size) &&
        fstat(writer->fd, &old_st) == 0 && old_st.st_ino == element.file_inode &&
        old_st.st_dev == element.file_device) {
        const char *old_name = std::strrchr(old_path, '/') + 1;
        struct stat there {};
        if (fstatat(hour_fd, old_name, &there, AT_SYMLINK_NOFOLLOW) == 0 &&
            there.st_ino == old_st.st_ino && there.st_dev == old_st.st_dev)
            unlinkat(hour_fd, old_name, 0);
    }
    close(hour_fd);
    writer_close(*writer);
    writer_start(*writer, fd, place.header);
    ++element.files_continued;
    struct stat st {};
    fstat(fd, &st);
    element.file_device = st.st_dev;
    element.file_inode = st.st_ino;
    set_call_file_path(element, path);
    return true;
}

void report_call_file_error(calltable_element &element, const char *what, const char *path,
                            int error_number)
{
    if (element.write_error_reported)
        return;
    element.write_error_reported = true;
    report_file_error(what, path, error_number);
}

void report_file_error(const char *what, const char *path, int error_number)
{
    char escaped[escaped_size(max_call_path) + 1];
    escape_wire_text(path, escaped, sizeof escaped);
    std::fprintf(stderr, "Can't %s call file '%s': %s\n", what, escaped,
                 std::strerror(error_number));
}

bool flush_call_writer(calltable_element &element, int *full_disk)
{
    if (!element.dumper)
        return true;
    const int error = writer_flush(*element.dumper);
    if (error && full_disk && (error == ENOSPC || error == EDQUOT)) {
        *full_disk = error;
        return false;
    }
    if (error) {
        report_call_file_error(element, "write", call_file_path_of(element), error);
        return false;
    }
    return true;
}

void close_call_file(calltable_element &element)
{
    if (!element.dumper)
        return;
    const int error = writer_close(*element.dumper);
    if (error)
        report_call_file_error(element, "write", call_file_path_of(element), error);
    delete element.dumper;
    element.dumper = nullptr;
}

namespace {

// The descriptor of the directory that holds path (below spool_fd, one level
// at a time, no link followed; spool_fd itself for a name without "/"), and
// in *name the last component, within copy; -1 when a level cannot be opened.
int open_holding_directory(int spool_fd, const char *path, char (&copy)[max_call_path + 1],
                           char **name)
{
    std::snprintf(copy, sizeof copy, "%s", path);
    char *component = copy;
    int dir_fd = spool_fd;
    if (*component == '/') {
        dir_fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        while (*component == '/')
            ++component;
    }
    for (char *slash; dir_fd != -1 && (slash = std::strchr(component, '/'));) {
        *slash = '\0';
        const int next = openat(dir_fd, component, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dir_fd != spool_fd)
            close(dir_fd);
        dir_fd = next;
        component = slash + 1;
        while (*component == '/')
            ++component;
    }
    *name = component;
    return dir_fd;
}

// Whether name in dir_fd is the regular file device/inode (its size then in *size).
bool same_file(int dir_fd, const char *name, uint64_t device, uint64_t inode, uint64_t *size)
{
    struct stat st {};
    if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_dev != device || st.st_ino != inode)
        return false;
    if (size)
        *size = static_cast<uint64_t>(st.st_size);
    return true;
}

} // namespace

bool remove_created_file(int spool_fd, const char *path, uint64_t device, uint64_t inode,
                         uint64_t *size)
{
    char copy[max_call_path + 1];
    char *name = nullptr;
    const int dir_fd = open_holding_directory(spool_fd, path, copy, &name);
    if (dir_fd == -1)
        return false;
    const bool removed =
        same_file(dir_fd, name, device, inode, size) && unlinkat(dir_fd, name, 0) == 0;
    if (dir_fd != spool_fd)
        close(dir_fd);
    return removed;
}

bool is_created_file(int spool_fd, const char *path, uint64_t device, uint64_t inode)
{
    char copy[max_call_path + 1];
    char *name = nullptr;
    const int dir_fd = open_holding_directory(spool_fd, path, copy, &name);
    if (dir_fd == -1)
        return false;
    const bool same = same_file(dir_fd, name, device, inode, nullptr);
    if (dir_fd != spool_fd)
        close(dir_fd);
    return same;
}

bool remove_call_file(const calltable_element &element, int spool_fd)
{
    if (!element.file_created)
        return false;
    return remove_created_file(spool_fd, call_file_path_of(element), element.file_device,
                               element.file_inode);
}
