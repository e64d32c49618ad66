// RawDb: a connection of the test's own to a state database file, for what the Store does not
// offer: writing records of any form and looking at the raw table.
//
//   RawDb(config.data_dir / "kelvane.db").put("manifest:1", "not json");
#pragma once

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::test {

class RawDb {
public:
    explicit RawDb(const std::filesystem::path& path) {
        EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        sqlite3_busy_timeout(db_, 10'000);
    }
    ~RawDb() { sqlite3_close_v2(db_); }
    RawDb(const RawDb&) = delete;
    RawDb& operator=(const RawDb&) = delete;

    void exec(const char* sql) {
        ASSERT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), SQLITE_OK)
            << sql << ": " << sqlite3_errmsg(db_);
    }
    void put(std::string_view key, std::string_view value) {
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO kv VALUES (?1, ?2)", -1, &stmt, nullptr);
        sqlite3_bind_text(stmt, 1, key.data(), int(key.size()), SQLITE_TRANSIENT);
        sqlite3_bind_blob(stmt, 2, value.data(), int(value.size()), SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE) << sqlite3_errmsg(db_);
        sqlite3_finalize(stmt);
    }
    // Every row as "key=value", in key order.
    std::vector<std::string> rows() {
        std::vector<std::string> out;
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db_, "SELECT key, value FROM kv ORDER BY key", -1, &stmt, nullptr);
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            std::string row(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                            sqlite3_column_bytes(stmt, 0));
            row += '=';
            row.append(static_cast<const char*>(sqlite3_column_blob(stmt, 1)),
                       sqlite3_column_bytes(stmt, 1));
            out.push_back(std::move(row));
        }
        sqlite3_finalize(stmt);
        return out;
    }
    std::vector<std::string> keys() {
        std::vector<std::string> out;
        for (const std::string& row : rows()) out.push_back(row.substr(0, row.find('=')));
        return out;
    }

private:
    sqlite3* db_ = nullptr;
};

}  // namespace kelvane::test
