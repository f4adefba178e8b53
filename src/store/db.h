// A thin RAII layer over the SQLite C API (internal to the store).
//
// Conn owns one sqlite3 connection; Stmt owns one prepared statement of a
// connection; Tx is a transaction that rolls back unless committed. Values
// are passed as bound parameters only. Errors carry SQLite's own message
// text.
//
// Thread-safety: a Conn, and everything made from it, is used by one thread
// at a time (the store's pool hands each connection to one caller).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace qs::store::db {

// A bound parameter: NULL, an integer or text.
using Value = std::variant<std::nullptr_t, int64_t, std::string>;

inline Value Null() { return Value(nullptr); }
inline Value Int(int64_t n) { return Value(n); }
inline Value Flag(bool b) { return Value(static_cast<int64_t>(b ? 1 : 0)); }
inline Value Text(std::string s) { return Value(std::move(s)); }
inline Value OptText(const std::optional<std::string>& s) { return s ? Value(*s) : Value(nullptr); }

// How a connection opens its file: for reading and writing (creating the
// file when missing), for reading only, or for reading a file that nothing
// changes meanwhile (no lock and no shared-memory file are needed, so a
// database in a folder the user cannot write can still be read).
enum class OpenMode { kReadWrite, kReadOnly, kImmutable };

class Conn {
 public:
  // Opens the file in the given mode, waiting up to 5 s on a locked file and
  // enforcing foreign keys.
  static Result<std::unique_ptr<Conn>> Open(const std::string& path, OpenMode mode = OpenMode::kReadWrite);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs a script of one or more statements without parameters.
  Error ExecScript(const std::string& sql);
  // Runs one statement with parameters, discarding any rows.
  Error Exec(const std::string& sql, const std::vector<Value>& args = {});
  // True while a transaction is open.
  bool InTransaction() const;
  // The error for the connection's latest failure.
  Error LastError() const;

  sqlite3* raw() const { return db_; }

 private:
  explicit Conn(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

class Stmt {
 public:
  // Prepares one statement and binds its parameters.
  static Result<Stmt> Prepare(Conn& conn, const std::string& sql, const std::vector<Value>& args = {});
  ~Stmt();
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&&) = delete;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // Advances to the next row: true when positioned on a row, false when the
  // statement is done.
  Result<bool> Step();

  // Column readers for the current row. NULL reads as "" / 0.
  std::string Text(int col) const;
  std::optional<std::string> NullableText(int col) const;
  int64_t Int(int col) const;

 private:
  Stmt(Conn* conn, sqlite3_stmt* stmt) : conn_(conn), stmt_(stmt) {}
  Conn* conn_;
  sqlite3_stmt* stmt_;
};

// A write transaction, taken with BEGIN IMMEDIATE so that concurrent writers
// wait for each other (busy_timeout) instead of failing on a lock upgrade.
// Rolled back on destruction unless Commit succeeded.
class Tx {
 public:
  static Result<std::unique_ptr<Tx>> Begin(Conn& conn);
  ~Tx();
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  Error Commit();

 private:
  explicit Tx(Conn* conn) : conn_(conn) {}
  Conn* conn_;
  bool done_ = false;
};

}  // namespace qs::store::db
