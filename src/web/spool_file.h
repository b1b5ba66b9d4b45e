// Opening a call file named by the index. The name in the database is as
// untrusted as the packets it came from: it is taken only as a path below the
// spool directory, component by component, never following a link.
#pragma once

#include <string>

// A read-only descriptor of the regular file at relative below spool_dir, or
// -1 with the reason in error. Refused: an empty or absolute path, an empty,
// "." or ".." component, a NUL byte, a symbolic link anywhere below the spool
// directory, and anything but a regular file at the end.
int open_in_spool(const std::string &spool_dir, const std::string &relative, std::string &error);

// The last component of a relative path.
std::string base_name(const std::string &relative);
