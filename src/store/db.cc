/*
 * Wraps SQLite's C interface in owning objects and turns its result codes into Error values.
 * Conn::Open yields a connection, Stmt::Prepare compiles and binds one statement on it, and Step
 * moves to the row that the column readers then read. Tx sends BEGIN and COMMIT through
 * Conn::Exec, which itself runs a Stmt. Stmt and Tx hold a plain pointer to their Conn, so the
 * Conn must outlive them.
 */
#include "store/db.h"

#include <sqlite3.h>

namespace qs::store::db {

namespace {

// Without a handle there is no connection message to ask for, so the general text for rc stands
// in.
Error SqliteError(sqlite3* db, int rc) {
  if (db != nullptr) return Error::New(sqlite3_errmsg(db));
  return Error::New(sqlite3_errstr(rc));
}

// A file: URI naming path, with the characters a URI gives a meaning to
// escaped.
std::string FileURI(const std::string& path, const std::string& query) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  for (unsigned char c : path) {
    // A bare '?' would start the query and cut the path short: "a?.db" with "mode=ro" becomes
    // "file:a%3F.db?mode=ro".
    if (c == '%' || c == '?' || c == '#' || c < 0x20 || c == 0x7f) {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0xf];
    } else {
      uri += static_cast<char>(c);
    }
  }
  return uri + "?" + query;
}

}  // namespace

Result<std::unique_ptr<Conn>> Conn::Open(const std::string& path, OpenMode mode) {
  sqlite3* raw = nullptr;
  int rc;
  if (mode == OpenMode::kReadWrite) {
    rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  } else {
    const std::string uri = FileURI(path, mode == OpenMode::kImmutable ? "immutable=1" : "mode=ro");
    rc = sqlite3_open_v2(uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  }
  if (rc != SQLITE_OK) {
    // A failed open can still hand back a handle; its message must be read before the handle is
    // closed.
    Error err = SqliteError(raw, rc);
    sqlite3_close_v2(raw);
    return err;
  }
  std::unique_ptr<Conn> conn(new Conn(raw));
  // SQLite keeps both settings per connection, not in the file, so every open sets them again.
  if (Error err = conn->ExecScript("PRAGMA busy_timeout = 5000; PRAGMA foreign_keys = ON;")) return err;
  return conn;
}

Conn::~Conn() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Error Conn::ExecScript(const std::string& sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    Error err = Error::New(msg != nullptr ? msg : sqlite3_errstr(rc));
    sqlite3_free(msg);
    return err;
  }
  return Error();
}

Error Conn::Exec(const std::string& sql, const std::vector<Value>& args) {
  auto stmt = Stmt::Prepare(*this, sql, args);
  if (!stmt.ok()) return stmt.error();
  // Stepping continues past any rows, since the statement is complete only once Step returns
  // false.
  for (;;) {
    auto row = stmt->Step();
    if (!row.ok()) return row.error();
    if (!*row) return Error();
  }
}

bool Conn::InTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

Error Conn::LastError() const { return Error::New(sqlite3_errmsg(db_)); }

Result<Stmt> Stmt::Prepare(Conn& conn, const std::string& sql, const std::vector<Value>& args) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(conn.raw(), sql.c_str(), static_cast<int>(sql.size() + 1), &raw, nullptr);
  if (rc != SQLITE_OK) {
    Error err = SqliteError(conn.raw(), rc);
    sqlite3_finalize(raw);
    return err;
  }
  // The Stmt takes ownership before binding, so a failed bind still finalizes the statement.
  Stmt stmt(&conn, raw);
  for (size_t i = 0; i < args.size(); ++i) {
    // SQLite numbers parameters from 1, so args[0] goes to index 1.
    const int idx = static_cast<int>(i + 1);
    const Value& v = args[i];
    if (std::holds_alternative<std::nullptr_t>(v)) {
      rc = sqlite3_bind_null(raw, idx);
    } else if (const auto* n = std::get_if<int64_t>(&v)) {
      rc = sqlite3_bind_int64(raw, idx, *n);
    } else {
      const std::string& s = std::get<std::string>(v);
      // SQLITE_TRANSIENT makes SQLite copy the text, as args may be gone before the first Step.
      rc = sqlite3_bind_text64(raw, idx, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    if (rc != SQLITE_OK) return SqliteError(conn.raw(), rc);
  }
  return stmt;
}

Stmt::~Stmt() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

// Clearing the source leaves one owner, so the statement is finalized once.
Stmt::Stmt(Stmt&& other) noexcept : conn_(other.conn_), stmt_(other.stmt_) { other.stmt_ = nullptr; }

Result<bool> Stmt::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return SqliteError(conn_->raw(), rc);
}

std::string Stmt::Text(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  if (p == nullptr) return std::string();
  // The byte count is read after the text conversion, which can change it, and keeps embedded
  // NULs.
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::optional<std::string> Stmt::NullableText(int col) const {
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::nullopt;
  return Text(col);
}

int64_t Stmt::Int(int col) const { return sqlite3_column_int64(stmt_, col); }

Result<std::unique_ptr<Tx>> Tx::Begin(Conn& conn) {
  if (Error err = conn.Exec("BEGIN IMMEDIATE")) return err;
  return std::unique_ptr<Tx>(new Tx(&conn));
}

Tx::~Tx() {
  // A rollback that fails leaves the transaction open: the pool rolls back
  // once more when the connection comes back, and drops it if that fails too.
  if (!done_ && conn_->InTransaction()) (void)conn_->ExecScript("ROLLBACK");
}

Error Tx::Commit() {
  Error err = conn_->Exec("COMMIT");
  // After a failed COMMIT done_ stays false, so the destructor rolls back a transaction still
  // open.
  if (!err) done_ = true;
  return err;
}

}  // namespace qs::store::db
