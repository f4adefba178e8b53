// PutPipeline: whole small files stored by the session's I/O thread.
//
// A caller hands in a file (PutFile waits for the outcome, QueuePut is told
// it later); the I/O thread then creates the temporary file, writes it,
// sets its bits and times, closes it and renames it into place, sending
// each next request as the replies come in. Requests of files go out in
// rounds: they wait until fewer than kRoundsInFlight rounds are unanswered
// and the callers whose files were finished have handed in their next ones
// (or kJobHold passed), so that each round carries a step of every
// transfer at once and the server sees few, full packets.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/thread_annotations.h"
#include "remote/sftp_codec.h"
#include "remote/sftp_mux.h"

namespace qs::remote {

class OpenAhead;
struct AheadFile;

// The permission bits of a file written without any given.
inline constexpr uint32_t kDefaultFileMode = 0644;

// Tells the outcome of a queued put (see SFTPClient::QueuePut).
using SFTPPutDone = std::function<void(Error)>;

// One whole-file transfer under way. The I/O thread alone touches it
// between the start and its end; the caller reads the outcome after done.
struct PutJob {
  std::string Tmp, Path;
  std::string_view Data;  // the caller's, kept until the transfer ends
  std::optional<int64_t> Mtime;
  uint32_t Mode = kDefaultFileMode;
  int Outstanding = 0;  // replies still expected
  bool Opened = false;
  bool Reopened = false;  // the create was tried again after clearing the name
  bool Renamed = false;
  bool Cleaning = false;  // removing the temporary file of a failed queued put
  Error Err;
  std::shared_ptr<SFTPWaiter> Done;  // PutFile's caller waits on it
  // A queued put instead: its data, and whom to tell the outcome.
  std::string Owned;
  SFTPPutDone Queued;
};

// What a request of a transfer or of a file opened ahead was.
struct JobStep {
  std::shared_ptr<PutJob> Job;
  std::shared_ptr<AheadFile> Ahead;
  uint8_t Type = 0;
  uint64_t Round = 0;  // the round it went out with
};

class PutPipeline {
 public:
  PutPipeline(SFTPMux& mux, OpenAhead& ahead) : mux_(mux), ahead_(ahead) {}
  PutPipeline(const PutPipeline&) = delete;
  PutPipeline& operator=(const PutPipeline&) = delete;

  // Before the I/O thread starts: whether renames replace atomically.
  void SetPosixRename(bool on) { posix_rename_ = on; }

  // ---- callers (see SFTPClient::PutFile and QueuePut)
  Error PutFile(const std::string& tmp, const std::string& path, std::string_view data, std::optional<int64_t> mtime,
                uint32_t mode, bool& opened) EXCLUDES(jobs_mu_);
  bool QueuePut(const std::string& tmp, const std::string& path, std::string data, std::optional<int64_t> mtime,
                uint32_t mode, SFTPPutDone done) EXCLUDES(jobs_mu_, queued_mu_);

  // ---- I/O thread
  // Starts the files handed in since the last look.
  void TakeNew() EXCLUDES(jobs_mu_);
  // Sends the held requests as a round when one is due (or when other
  // requests go out anyway: out_waiting).
  void ReleaseRound(bool out_waiting) EXCLUDES(jobs_mu_);
  // Requests of transfers await their replies.
  bool Busy() const { return !steps_.empty(); }
  // Nothing held nor awaited.
  bool Quiet() const { return steps_.empty() && held_.empty(); }
  // Takes p when it answers a step of a transfer (mine); false when the
  // connection is lost.
  bool TakeReply(wire::Packet& p, bool& mine) EXCLUDES(jobs_mu_);
  // After PrepareSleep: how long the sleep may last at most for the
  // transfers' sake; nothing when work is due now.
  std::optional<std::chrono::nanoseconds> SleepSpan(std::chrono::nanoseconds span) EXCLUDES(jobs_mu_);
  // After the I/O thread ended: every transfer under way or handed in fails
  // with lost, and later ones are refused.
  void FailAll(const Error& lost) EXCLUDES(jobs_mu_, queued_mu_);

  // Queues a request of step (held for the next round).
  void Request(JobStep step, const std::string& body);
  // Takes one reply of a transfer and queues its next requests; false when
  // the connection is lost. done tells whether a PutFile caller's transfer
  // ended.
  bool JobReply(const JobStep& step, const wire::Packet& p, bool& done) EXCLUDES(queued_mu_);

  // How long a round waits for callers expected back with their next file:
  // about what a worker needs to read a small file and hand it in. Longer
  // holds leave the server idle (250 µs measured a tenth slower).
  static constexpr std::chrono::microseconds kJobHold{50};
  static constexpr size_t kRoundsInFlight = 2;
  // Queued puts under way at most: enough to keep the server busy between
  // rounds, little enough for memory (a few MiB of small files).
  static constexpr int kMaxQueuedPuts = 64;
  static constexpr size_t kMaxQueuedPutBytes = 8u << 20;

 private:
  void StartJob(const std::shared_ptr<PutJob>& job);
  // Queues the data, the times and the close of job's file behind its open.
  void SendFileBody(const std::shared_ptr<PutJob>& job, const std::string& handle);
  // Ends a transfer with err; true when a PutFile caller waits for it.
  bool FinishJob(PutJob& job, const Error& err) EXCLUDES(queued_mu_);
  // Gives back the room of a queued put that ended (or was not taken).
  void ReleaseQueued(size_t bytes) EXCLUDES(queued_mu_);
  // Hands a new transfer to the I/O thread; false when it is refused (the
  // connection is gone or closing).
  bool HandIn(std::shared_ptr<PutJob> job, bool caller_returns) EXCLUDES(jobs_mu_);

  // Set at the start: the connection, and the window of files opened
  // ahead; posix_rename_ is set before the I/O thread starts.
  SFTPMux& mux_;
  OpenAhead& ahead_;
  bool posix_rename_ = false;

  // Transfers handed in and not yet started; callers of finished ones that
  // are expected back with their next file; set once the I/O thread ended.
  Mutex jobs_mu_;
  std::deque<std::shared_ptr<PutJob>> new_jobs_ GUARDED_BY(jobs_mu_);
  int returning_ GUARDED_BY(jobs_mu_) = 0;
  bool closed_ GUARDED_BY(jobs_mu_) = false;

  // Queued puts under way and their bytes, and how many callers of
  // QueuePut wait for room.
  Mutex queued_mu_;
  CondVar queued_cv_{&queued_mu_};
  int queued_puts_ GUARDED_BY(queued_mu_) = 0;
  size_t queued_bytes_ GUARDED_BY(queued_mu_) = 0;
  int queued_waiting_ GUARDED_BY(queued_mu_) = 0;

  // Atomic: rounds sent and not yet fully answered (changed by the I/O
  // thread, read by callers deciding whether to wake it).
  std::atomic<int> rounds_in_flight_{0};

  // Only touched by the I/O thread: the requests that await their reply,
  // by id; requests held for the next round and since when; transfers
  // finished since the last look at returning_ and when returning_ last
  // grew; the last round's number, and the rounds under way with their
  // unanswered requests.
  std::map<uint32_t, JobStep> steps_;
  std::deque<SFTPOutItem> held_;
  std::chrono::steady_clock::time_point hold_since_;
  int finished_ = 0;
  std::chrono::steady_clock::time_point returning_since_;
  uint64_t round_seq_ = 0;
  std::map<uint64_t, int> rounds_;
};

}  // namespace qs::remote
