// The store's pool of connections (internal to the store).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/thread_annotations.h"
#include "store/db.h"
#include "store/store.h"

namespace qs::store {

// Connections are opened on demand, handed to one caller at a time, and
// kept for reuse up to kMaxIdle. Invariant: idle holds open connections that
// no caller uses and that have no open transaction; after Close, closed is
// true and idle is empty.
struct Store::Pool {
  static constexpr size_t kMaxIdle = 4;

  Pool(std::string p, db::OpenMode m) : Path(std::move(p)), Mode(m) {}

  const std::string Path;
  const db::OpenMode Mode;  // kReadWrite unless the file could only be opened for viewing
  Mutex Mu;
  std::vector<std::unique_ptr<db::Conn>> Idle GUARDED_BY(Mu);
  // Held by one writing operation at a time; a lease carries it from caller
  // to caller as a movable lock, which the analysis cannot follow.
  // unannotated: moved with the lease
  std::mutex WriteMu;
  bool Closed GUARDED_BY(Mu) = false;

  // A connection lent to one caller, given back when the lease ends. A
  // writer's lease also holds the write lock until then.
  class Lease {
   public:
    Lease(Pool* pool, std::unique_ptr<db::Conn> conn, std::unique_lock<std::mutex> write_lock)
        : pool_(pool), write_lock_(std::move(write_lock)), conn_(std::move(conn)) {}
    Lease(Lease&&) = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (conn_) pool_->Put(std::move(conn_));
    }
    db::Conn& operator*() { return *conn_; }
    db::Conn* operator->() { return conn_.get(); }

   private:
    Pool* pool_;
    std::unique_lock<std::mutex> write_lock_;  // released after conn_ is back
    std::unique_ptr<db::Conn> conn_;
  };

  // A connection for reading.
  Result<Lease> Get() { return Take(std::unique_lock<std::mutex>()); }

  // A connection for an operation that writes. Writers of this process take
  // turns on write_mu: SQLite's busy handler polls for the file lock, and
  // under steady contention a polling writer can miss every chance for the
  // whole busy timeout, so waiting happens here, in order, instead. The
  // busy timeout still covers other processes and readers.
  Result<Lease> GetForWrite() {
    if (Mode != db::OpenMode::kReadWrite) return ReadOnlyError(Path);
    return Take(std::unique_lock<std::mutex>(WriteMu));
  }

  Result<Lease> Take(std::unique_lock<std::mutex> write_lock) {
    {
      MutexLock lock(&Mu);
      if (Closed) return ClosedError();
      if (!Idle.empty()) {
        std::unique_ptr<db::Conn> conn = std::move(Idle.back());
        Idle.pop_back();
        return Lease(this, std::move(conn), std::move(write_lock));
      }
    }
    auto conn = db::Conn::Open(Path, Mode);
    if (!conn.ok()) return conn.error();
    return Lease(this, std::move(*conn), std::move(write_lock));
  }

  void Put(std::unique_ptr<db::Conn> conn) {
    // A transaction left open by a failed step never reaches the next user:
    // a connection still in one after the rollback is dropped below.
    if (conn->InTransaction()) (void)conn->ExecScript("ROLLBACK");
    MutexLock lock(&Mu);
    if (Closed || conn->InTransaction() || Idle.size() >= kMaxIdle) return;  // conn closes here
    Idle.push_back(std::move(conn));
  }

  void CloseAll() {
    std::vector<std::unique_ptr<db::Conn>> doomed;
    {
      MutexLock lock(&Mu);
      Closed = true;
      doomed.swap(Idle);
    }
  }
};

}  // namespace qs::store
