// Reading a call index back in tests.
#pragma once

#include <string>
#include <vector>

// Rows of a query on the database at path, as text ("NULL" for null),
// columns joined by '|'. A database that cannot be opened gives the one row
// "cannot open PATH", a query that cannot be prepared a row "error: ...".
std::vector<std::string> query(const std::string &path, const std::string &sql);
