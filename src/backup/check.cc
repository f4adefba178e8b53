/*
 * Reads a version's files back from the destination and compares their SHA-256 digests with those
 * of the manifest. CheckVersion merges manifest and listing into one path-ordered slice of items,
 * hands these to a small pool of workers and tallies the outcomes once the workers have joined. A
 * worker writes only the outcome slot of the item it took, while the counters, the run log and the
 * handing out of items share one mutex. As items go out in order, those taken form a prefix of the
 * slice, and LastPath and ReachedEnd describe where that prefix ends.
 */
#include "backup/check.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "backup/runlog.h"
#include "backup/throttle.h"
#include "backup/transfer.h"
#include "store/models.h"

namespace qs::backup {

namespace {

using Clock = std::chrono::steady_clock;

// The length test comes first because a path shorter than the suffix would make the subtraction
// wrap and substr throw.
bool IsTemp(std::string_view p) {
  return p.size() >= kTempSuffix.size() && p.substr(p.size() - kTempSuffix.size()) == kTempSuffix;
}

// One file of the slice: what the manifest and the version say of it.
struct Item {
  std::string RelPath;
  const Digest* Want = nullptr;  // the manifest's digest, or null
  bool Listed = false;           // the version holds the file
  int64_t Size = 0;              // as listed
};

// What came of one item.
struct Outcome {
  std::string Kind;  // "" when it checked out
  std::string Error;
  int64_t Bytes = 0;
  // Also true when the read failed part way, so such a file counts in FilesChecked; false when
  // there was nothing to read or a cancel cut the read short.
  bool Read = false;  // read and compared
};

constexpr size_t kChunk = 1 << 20;

// Reads the stored file to its end through the throttle into a digest;
// on_bytes is told of every chunk.
Result<Digest> HashStored(const ContextPtr& ctx, Destination& dst, const std::string& rel, SharedThrottle* limit,
                          const std::function<void(int64_t)>& on_bytes) {
  Result<ReadStreamPtr> opened = dst.OpenRead(ctx, rel);
  if (!opened.ok()) return opened.error();
  ReadStreamPtr f = std::move(opened).value();
  // One buffer per worker thread, kept from file to file.
  thread_local std::unique_ptr<char[]> buf;
  if (!buf) buf.reset(new char[kChunk]);
  Sha256Hasher h;
  for (;;) {
    if (Error err = ctx->Err()) {
      (void)f->Close();
      return err;
    }
    // Under a limit the reads are 64 KiB instead of 1 MiB, so that each charge to the throttle is
    // small and the workers sharing it take turns more evenly.
    Result<size_t> n = f->Read(buf.get(), limit != nullptr ? (64u << 10) : kChunk);
    if (!n.ok()) {
      (void)f->Close();
      return n.error();
    }
    // A read of 0 bytes is the end of the file; only this way out yields a digest, so a partly
    // read file is never compared.
    if (*n == 0) break;
    h.update(buf.get(), *n);
    if (on_bytes) on_bytes(static_cast<int64_t>(*n));
    if (limit != nullptr) {
      if (Error err = limit->account(static_cast<int64_t>(*n))) {
        (void)f->Close();
        return err;
      }
    }
  }
  (void)f->Close();  // only read
  return h.finish();
}

}  // namespace

// Kinds with a count of 0 are left out. CheckVersion takes the empty text as "no finding" when it
// sets the status, so a new kind of finding must be added here too, or a run with only that kind
// would end as a success.
std::string FindingsSummary(const CheckResult& r) {
  std::string out;
  auto add = [&out](int64_t n, const char* what) {
    if (n == 0) return;
    if (!out.empty()) out += ", ";
    out += std::to_string(n) + " " + what;
  };
  add(r.Changed, kFindingChanged);
  add(r.Missing, kFindingMissing);
  add(r.Unreadable, kFindingUnreadable);
  add(r.NotInManifest, kFindingNotInManifest);
  return out;
}

CheckResult CheckVersion(const ContextPtr& ctx, Destination& dst, const CheckOptions& opts) {
  CheckResult res;
  // A context that has ended goes before the error at hand, since a cancel can itself make a read
  // or listing fail; the run then counts as cancelled, not failed.
  auto fail = [&res, &ctx](const Error& err) {
    if (Error cerr = ctx->Err()) {
      res.Status = store::kRunCancelled;
      res.Error = cerr.message();
    } else {
      res.Status = store::kRunFailed;
      res.Error = err.message();
    }
    return res;
  };
  auto emit = [&opts](ProgressEvent ev) {
    if (!opts.OnProgress) return;
    ev.BranchID = opts.BranchID;
    ev.RunID = opts.RunID;
    opts.OnProgress(ev);
  };
  ProgressEvent scan;
  scan.Phase = "scan";
  scan.Message = "Scanning";
  emit(scan);

  if (!dst.KeepsManifest()) return fail(Error::New("this version has no manifest"));
  Result<std::string> text = dst.ReadManifest(ctx);
  if (!text.ok()) {
    if (IsNotExist(text.error())) return fail(Error::New("this version has no manifest"));
    return fail(Error::Wrap("read the manifest", text.error()));
  }
  Result<Manifest> manifest = ParseManifest(*text);
  if (!manifest.ok()) return fail(manifest.error());
  Result<Listing> listing = dst.List(ctx);
  if (!listing.ok()) return fail(listing.error());

  // The slice: the manifest's files and the version's, merged in path order.
  std::vector<Item> items;
  {
    // upper_bound starts strictly after StartAfter, and the listing is moved on by the same rule,
    // so the last path of one slice is not checked again in the next.
    auto m = manifest->upper_bound(opts.StartAfter);
    Listing::Iterator l = listing->begin();
    while (l != listing->end() && !((*l).RelPath > std::string_view(opts.StartAfter))) ++l;
    for (;;) {
      while (l != listing->end() && ((*l).IsDir || (*l).IsLink || IsTemp((*l).RelPath))) ++l;
      const bool have_m = m != manifest->end();
      const bool have_l = l != listing->end();
      if (!have_m && !have_l) break;
      Item it;
      // The smaller path goes first, and on a tie both sides advance, giving one item. Manifest a,
      // b, d and version b, c give a (missing), b (to read), c (not in manifest) and d (missing).
      if (have_m && (!have_l || std::string_view(m->first) <= (*l).RelPath)) {
        it.RelPath = m->first;
        // Points into the manifest's map, which must stay alive and unchanged until the workers
        // have joined.
        it.Want = &m->second;
        if (have_l && std::string_view(m->first) == (*l).RelPath) {
          it.Listed = true;
          it.Size = (*l).Size;
          ++l;
        }
        ++m;
      } else {
        it.RelPath = std::string((*l).RelPath);
        it.Listed = true;
        it.Size = (*l).Size;
        ++l;
      }
      items.push_back(std::move(it));
    }
  }
  int64_t bytes_total = 0;
  // Only files on both sides are read, so only they add to the bytes expected.
  for (const Item& it : items) {
    if (it.Want != nullptr && it.Listed) bytes_total += it.Size;
  }
  if (opts.MaxBytes > 0) bytes_total = std::min(bytes_total, opts.MaxBytes);
  ProgressEvent ready;
  ready.Phase = "plan";
  ready.Message = "Plan ready";
  ready.Total = static_cast<int64_t>(items.size());
  ready.BytesTotal = bytes_total;
  emit(ready);

  // Sized before the workers start and not resized after, so they can fill different slots without
  // a lock.
  std::vector<Outcome> outcomes(items.size());
  std::shared_ptr<SharedThrottle> throttle = NewSharedThrottle(ctx, opts.ThrottleBytesPerSec);
  // Without a rate the pointer is null, which makes HashStored skip the accounting and read in
  // full chunks.
  SharedThrottle* limit = throttle->rate() > 0 ? throttle.get() : nullptr;
  ActiveTracker tracker;
  Mutex mu;  // guards the counters below and the log
  ExecCounters counters;
  std::atomic<size_t> next{0};
  std::atomic<size_t> taken{0};  // items handed out, a prefix of items
  std::atomic<int64_t> bytes_taken{0};
  const auto started = Clock::now();
  auto elapsed = [&started] { return std::chrono::duration<double>(Clock::now() - started).count(); };
  auto emit_exec = [&] {
    if (!opts.OnProgress) return;
    ExecCounters c;
    {
      // Only the copy is made under the lock; the callback runs outside it, so a slow one does not
      // hold up the other workers.
      MutexLock lock(&mu);
      c = counters;
    }
    ProgressEvent ev =
        ExecProgress("check", c, tracker.snapshot(), elapsed(), static_cast<int64_t>(items.size()), bytes_total);
    emit(std::move(ev));
  };
  // The next item for a worker, in path order; none once the slice's
  // budget is spent (at least one file is read) or the context ended.
  auto take = [&](size_t* index) {
    if (ctx->Done()) return false;
    MutexLock lock(&mu);
    const size_t i = next.load();
    if (i >= items.size()) return false;
    // The budget is tested before an item is taken, by listed sizes, so the last file may pass it:
    // with MaxBytes 10 and three files of 6, the second is taken at 6 and the third refused at 12.
    // The test of i lets the first item through whatever the limits, so a slice moves forward even
    // when one file is larger than the budget.
    if (i > 0 && opts.MaxBytes > 0 && bytes_taken.load() >= opts.MaxBytes) return false;
    if (i > 0 && opts.MaxSeconds > 0 && elapsed() >= opts.MaxSeconds) return false;
    next.store(i + 1);
    taken.store(i + 1);
    if (items[i].Want != nullptr && items[i].Listed) bytes_taken += items[i].Size;
    *index = i;
    return true;
  };
  auto check_one = [&](size_t i) {
    const Item& it = items[i];
    Outcome& out = outcomes[i];
    const auto began = Clock::now();
    if (it.Want == nullptr) {
      out.Kind = kFindingNotInManifest;
    } else if (!it.Listed) {
      out.Kind = kFindingMissing;
    } else {
      tracker.start(it.RelPath, it.Size);
      int64_t read = 0;
      auto last = Clock::time_point();
      Result<Digest> got = HashStored(ctx, dst, it.RelPath, limit, [&](int64_t n) {
        read += n;
        tracker.update(it.RelPath, read, it.Size);
        // Chunks of one file report at most every 80 ms; the end of each item reports once more
        // below.
        if (Clock::now() - last >= std::chrono::milliseconds(80)) {
          last = Clock::now();
          emit_exec();
        }
      });
      tracker.done(it.RelPath);
      // The slot keeps its empty Kind and Read false, so the tally passes over it, and no log line
      // is written.
      if (!got.ok() && ctx->Done()) return;  // cut short by the cancel: no finding
      out.Read = true;
      out.Bytes = read;
      if (!got.ok()) {
        // A file gone since the listing is missing, not unreadable.
        out.Kind = IsNotExist(got.error()) ? kFindingMissing : kFindingUnreadable;
        if (out.Kind == kFindingUnreadable) out.Error = got.error().message();
      } else if (*got != *it.Want) {
        out.Kind = kFindingChanged;
      }
    }
    const double ms =
        static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count());
    LogEvent line = NewLogEventExtra("check", it.RelPath, it.Size, out.Kind.empty() ? "ok" : out.Kind, out.Error, ms,
                                     out.Kind.empty() ? "" : out.Kind);
    {
      MutexLock lock(&mu);
      if (out.Kind.empty()) {
        // Copied stands here for files that checked out and Failed for those with a finding, as
        // ExecProgress takes the same counters for every action.
        ++counters.Copied;
      } else {
        ++counters.Failed;
      }
      counters.Bytes += out.Bytes;
      if (opts.Log != nullptr) opts.Log->Write(line);
    }
    emit_exec();
  };

  // Workers of 0 or less becomes 1 and 20 becomes 8. The pool is no larger than the number of
  // items, but has one thread even for an empty slice, which finds nothing to take and ends.
  const size_t workers = std::clamp<size_t>(static_cast<size_t>(std::max(opts.Workers, 1)), 1, 8);
  std::vector<std::thread> pool;
  for (size_t w = 0; w < std::min(workers, std::max<size_t>(items.size(), 1)); ++w) {
    pool.emplace_back([&] {
      size_t i = 0;
      while (take(&i)) check_one(i);
    });
  }
  for (auto& t : pool) t.join();

  // Read after the join, so the outcomes below this index are final; items beyond it were not
  // handed out and must not be tallied as checked out.
  const size_t done = taken.load();
  for (size_t i = 0; i < done; ++i) {
    const Outcome& o = outcomes[i];
    if (o.Read) {
      ++res.FilesChecked;
      res.BytesChecked += o.Bytes;
    }
    if (o.Kind.empty()) continue;
    if (o.Kind == kFindingChanged) ++res.Changed;
    if (o.Kind == kFindingMissing) ++res.Missing;
    if (o.Kind == kFindingUnreadable) ++res.Unreadable;
    if (o.Kind == kFindingNotInManifest) ++res.NotInManifest;
    res.Findings.push_back(CheckFinding{items[i].RelPath, o.Kind, o.Error});
  }
  if (done > 0) res.LastPath = items[done - 1].RelPath;
  // An empty slice counts as the end too, with LastPath left empty.
  res.ReachedEnd = done == items.size();
  // A cancel keeps the counts and findings gathered so far, but withdraws ReachedEnd, since items
  // handed out may have been cut short.
  if (Error err = ctx->Err()) {
    res.Status = store::kRunCancelled;
    res.Error = err.message();
    res.ReachedEnd = false;
    return res;
  }
  const std::string summary = FindingsSummary(res);
  res.Status = summary.empty() ? store::kRunSuccess : store::kRunPartial;
  res.Error = summary;
  if (opts.Log != nullptr) {
    MutexLock lock(&mu);
    opts.Log->Write(
        NewLogEventSummary("finish", res.FilesChecked, 0, res.BytesChecked, summary.empty() ? "no finding" : summary));
  }
  return res;
}

}  // namespace qs::backup
