// OpenAhead: the window of temporary files opened before their transfer
// asks for them.
//
// A caller announces the temporary files it will soon store (Expect); the
// I/O thread keeps kAhead of them opening or open ahead of the ones taken,
// so that a transfer finds its file open and the server sees one round
// trip less per file. The window moves on as transfers take its entries;
// an entry that falls far behind (its file went another way) is closed and
// its file removed, and so is every entry not taken when the announcement
// is replaced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/thread_annotations.h"
#include "remote/sftp_codec.h"
#include "remote/sftp_mux.h"

namespace qs::remote {

class PutPipeline;
struct PutJob;
struct JobStep;

// Names the i-th announced temporary file ("" for one not to open ahead).
using SFTPTmpAt = std::function<std::string(size_t)>;

// One announced temporary file (I/O thread only).
struct AheadFile {
  enum Stage : uint8_t {
    kQueued,     // not opened yet
    kOpening,    // open sent
    kOpen,       // handle ready for a transfer
    kTaken,      // a transfer (or the caller, streaming) has it
    kAbandoned,  // not wanted any more: close and remove once open
    kUnusable,   // the open failed, or it was closed and removed
  };
  size_t Index = 0;  // in the announcement
  std::string Tmp;
  Stage State = kQueued;
  std::string Handle;
  std::shared_ptr<PutJob> Job;  // a transfer that took it while opening
  bool Forgo = false;           // taken by a streamed write: close, keep the file
};

class OpenAhead {
 public:
  explicit OpenAhead(SFTPMux& mux) : mux_(mux) {}
  OpenAhead(const OpenAhead&) = delete;
  OpenAhead& operator=(const OpenAhead&) = delete;

  // ---- callers (see SFTPClient::ExpectPuts and ForgoAhead)
  void Expect(size_t count, SFTPTmpAt tmp_at) EXCLUDES(mu_);
  void Forgo(const std::string& tmp) EXCLUDES(mu_);

  // ---- I/O thread; requests go out through put.
  // Takes a new announcement and forgone files.
  void TakeNew(PutPipeline& put) EXCLUDES(mu_);
  // An announcement or forgone file waits to be taken.
  bool HasNew() EXCLUDES(mu_);
  // What a transfer of job found in the window.
  enum class Claimed { kNone, kOpen, kOpening };
  // Takes the entry of job's temporary file for it: kOpen gives its handle,
  // kOpening means the open's reply carries the transfer on.
  Claimed Claim(const std::shared_ptr<PutJob>& job, PutPipeline& put, std::string& handle);
  // A reply to a request about an announced file; false when the
  // connection is lost. done tells whether a PutFile waiting on it ended.
  bool Reply(const JobStep& step, const wire::Packet& p, PutPipeline& put, bool& done) EXCLUDES(mu_);
  // After a pass over the replies: wakes the callers of Expect(0) once no
  // clean-up is outstanding.
  void Settle() EXCLUDES(mu_);
  // After the I/O thread ended: wakes whoever waits, refuses later waits.
  void Close() EXCLUDES(mu_);

  static constexpr int kAhead = 12;
  // How far an untaken entry may fall behind the last one taken before it
  // is dropped, and how far past the highest index taken entries are
  // considered at all.
  static constexpr size_t kAheadLag = 64;
  static constexpr size_t kAheadReach = 4 * kAheadLag;

 private:
  struct Announcement {
    size_t Count = 0;
    SFTPTmpAt TmpAt;
  };
  void Take(std::optional<Announcement> announced, std::vector<std::string> forgone, PutPipeline& put);
  void TopUp(PutPipeline& put);
  // The window's entry for tmp, looking up to kAheadLag entries past the
  // window; null when it is not among them.
  std::shared_ptr<AheadFile> Find(const std::string& tmp);
  // Makes entries up to index i part of the window.
  void Extend(size_t i);
  // Marks f taken by a transfer, which writes the file itself.
  void Taken(AheadFile& f);
  // Lets f go: not opened any more, or closed (and its file removed when
  // remove) once open.
  void Drop(const std::shared_ptr<AheadFile>& f, bool remove, PutPipeline& put);
  // Closes an open handle of f, then removes its file when remove; both
  // count as clean-up outstanding.
  void CloseFile(const std::shared_ptr<AheadFile>& f, const std::string& handle, bool remove, PutPipeline& put);

  SFTPMux& mux_;  // set at the start

  // The latest announcement and forgone files not yet taken by the I/O
  // thread; callers of Expect(0) waiting for the clean-up; set once the I/O
  // thread ended.
  Mutex mu_;
  std::optional<Announcement> new_ GUARDED_BY(mu_);
  std::vector<std::string> forgone_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<SFTPWaiter>> waiters_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;

  // Only touched by the I/O thread: the announcement; the window of
  // entries (from the oldest not yet let go); entries let go of while their
  // open was under way, until it is answered (a late transfer of the same
  // file must still find them); one past the window's last index; the next
  // index to consider opening; one past the highest index taken; how many
  // entries are opening or open and not taken; how many clean-up replies
  // are outstanding; whether entries were taken or answered since Settle.
  Announcement list_;
  std::deque<std::shared_ptr<AheadFile>> win_;
  std::vector<std::shared_ptr<AheadFile>> closing_;
  size_t end_ = 0;
  size_t open_ = 0;
  size_t taken_end_ = 0;
  int live_ = 0;
  int cleanup_ = 0;
  bool changed_ = false;
};

}  // namespace qs::remote
