#pragma once

// A thin RAII layer over the sqlite3 C API: a connection that closes itself and
// prepared statements that finalise themselves. Failures raise SqliteError with
// SQLite's own code, so callers can tell a damaged file from a busy one.

#include <sqlite3.h>
#include <QByteArray>
#include <QString>
#include <memory>
#include <stdexcept>
#include <string>

namespace quorvel::sqlite {

class SqliteError : public std::runtime_error {
public:
    SqliteError(int code, const std::string& what) : std::runtime_error(what), code_(code) {}
    int code() const { return code_; }
    // The file is not a database or its pages do not hold together.
    bool damaged() const {
        const int primary = code_ & 0xff;
        return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
    }
    bool interrupted() const { return (code_ & 0xff) == SQLITE_INTERRUPT; }

private:
    int code_;
};

struct DbCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using DbPtr = std::unique_ptr<sqlite3, DbCloser>;

[[noreturn]] inline void fail(sqlite3* db, int rc, const char* what) {
    throw SqliteError(db ? sqlite3_extended_errcode(db) : rc,
                      std::string(what) + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
}

// Opens (and with `create`, creates) the database file.
inline DbPtr openDb(const QString& path, bool create) {
    sqlite3* raw = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) |
                      SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
    const int rc = sqlite3_open_v2(path.toUtf8().constData(), &raw, flags, nullptr);
    DbPtr db(raw);
    if (rc != SQLITE_OK) {
        fail(db.get(), rc, "open");
    }
    return db;
}

inline void exec(sqlite3* db, const char* sql) {
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        fail(db, rc, sql);
    }
}

class Statement {
public:
    Statement(sqlite3* db, const char* sql) : db_(db) {
        const int rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr);
        if (rc != SQLITE_OK) {
            fail(db, rc, sql);
        }
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int i, qint64 value) {
        check(sqlite3_bind_int64(stmt_, i, value));
        return *this;
    }
    Statement& bind(int i, const QString& value) { return bind(i, value.toUtf8()); }
    Statement& bind(int i, const QByteArray& utf8) {
        check(sqlite3_bind_text(stmt_, i, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT));
        return *this;
    }
    Statement& bindNull(int i) {
        check(sqlite3_bind_null(stmt_, i));
        return *this;
    }
    // True while there is a row to read.
    bool step() {
        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) {
            return true;
        }
        if (rc == SQLITE_DONE) {
            return false;
        }
        const int code = sqlite3_extended_errcode(db_);
        sqlite3_reset(stmt_);
        fail(db_, code, "step");
    }
    // Runs a statement that returns no rows, then makes it ready for the next use.
    void run() {
        step();
        reset();
    }
    void reset() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    qint64 int64(int column) const { return sqlite3_column_int64(stmt_, column); }
    QString text(int column) const {
        const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
        return QString::fromUtf8(data, sqlite3_column_bytes(stmt_, column));
    }
    bool isNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

private:
    void check(int rc) {
        if (rc != SQLITE_OK) {
            fail(db_, rc, "bind");
        }
    }
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

// Reads the value of a one-row, one-column query.
inline qint64 scalar(sqlite3* db, const char* sql) {
    Statement st(db, sql);
    return st.step() ? st.int64(0) : 0;
}

}  // namespace quorvel::sqlite
