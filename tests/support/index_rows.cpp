#include "support/index_rows.h"

#include <sqlite3.h>

std::vector<std::string> query(const std::string &path, const std::string &sql)
{
    std::vector<std::string> rows;
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return {"cannot open " + path};
    }
    sqlite3_stmt *s = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK)
        rows.push_back(std::string("error: ") + sqlite3_errmsg(db));
    while (s && sqlite3_step(s) == SQLITE_ROW) {
        std::string row;
        for (int i = 0; i < sqlite3_column_count(s); i++) {
            if (i)
                row += '|';
            const unsigned char *t = sqlite3_column_text(s, i);
            row += t ? reinterpret_cast<const char *>(t) : "NULL";
        }
        rows.push_back(row);
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
    return rows;
}
