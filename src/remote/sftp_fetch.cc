// Reading small files whole, several at once: the opens of a group go out
// together, then each file's read, a read past its listed end and its close.
#include <optional>

#include "remote/sftp_client.h"
#include "remote/sftp_codec.h"

namespace qs::remote {

using namespace wire;  // NOLINT: the wire format's names are this file's vocabulary

std::vector<SFTPClient::FetchedFile> SFTPClient::FetchFiles(const std::vector<FetchRequest>& files) {
  const size_t n = files.size();
  std::vector<FetchedFile> out(n);
  auto fail_all = [&](const Error& err) {
    for (auto& f : out) {
      if (!f.Err && !f.Whole) f.Err = err;
    }
    return std::move(out);
  };
  std::string rq;
  std::vector<uint32_t> opens(n);
  for (size_t i = 0; i < n; i++) {
    if (files[i].Size > kMaxFetchSize) return fail_all(Error::New("fetch " + files[i].Path + ": file too large"));
    opens[i] = mux_.NextId();
    AppendRequest(rq, FXP_OPEN, opens[i], OpenReadBody(files[i].Path));
  }
  if (Error e = mux_.Enqueue(std::move(rq))) return fail_all(e);
  std::vector<std::optional<std::string>> handles(n);
  for (size_t i = 0; i < n; i++) {
    auto p = mux_.Wait(opens[i]);
    if (!p.ok()) {
      out[i].Err = p.error();
    } else if (p->Type == FXP_STATUS) {
      out[i].Err = StatusError("open", files[i].Path, StatusCode(p->Body));
    } else if (p->Type != FXP_HANDLE || !(handles[i] = HandleOf(p->Body))) {
      out[i].Err = mux_.Lost(p->Type != FXP_HANDLE ? "unexpected reply" : "bad handle");
    }
  }
  // Requests on one handle are carried out in order: the bytes, the probe
  // past the end, then the close (whose reply nobody waits for).
  struct Reads {
    uint32_t Data = 0, Probe = 0;
  };
  std::vector<Reads> reads(n);
  std::vector<uint32_t> closes;
  rq.clear();
  for (size_t i = 0; i < n; i++) {
    if (!handles[i]) continue;
    const uint64_t size = files[i].Size;
    if (size > 0) {
      reads[i].Data = mux_.NextId();
      AppendRequest(rq, FXP_READ, reads[i].Data, ReadBody(*handles[i], 0, static_cast<uint32_t>(size)));
    }
    reads[i].Probe = mux_.NextId();
    AppendRequest(rq, FXP_READ, reads[i].Probe, ReadBody(*handles[i], size, 1));
    closes.push_back(mux_.NextId());
    AppendRequest(rq, FXP_CLOSE, closes.back(), PathBody(*handles[i]));
  }
  if (rq.empty()) return out;
  mux_.Forget(closes);
  if (Error e = mux_.Enqueue(std::move(rq))) return fail_all(e);
  // The reply to a read: its bytes, nullopt at the end of the file, or an error.
  auto read_reply = [&](size_t i, uint32_t id, uint32_t len) -> Result<std::optional<std::string>> {
    auto p = mux_.Wait(id);
    if (!p.ok()) return p.error();
    if (p->Type == FXP_STATUS) {
      const uint32_t code = StatusCode(p->Body);
      if (code == FX_EOF) return std::optional<std::string>();
      return StatusError("read", files[i].Path, code);
    }
    if (p->Type != FXP_DATA) return mux_.Lost("unexpected reply");
    std::optional<std::string> data = DataOf(p->Body);
    if (!data) return mux_.Lost("bad data reply");
    if (data->size() > len) return mux_.Lost("oversized data reply");
    return data;
  };
  for (size_t i = 0; i < n; i++) {
    if (!handles[i]) continue;
    const uint64_t size = files[i].Size;
    std::string data;
    bool as_listed = true;
    Error err;
    if (size > 0) {
      auto got = read_reply(i, reads[i].Data, static_cast<uint32_t>(size));
      if (!got.ok()) {
        err = got.error();
      } else if (!*got || (*got)->size() != size) {
        as_listed = false;
      } else {
        data = std::move(**got);
      }
    }
    auto probe = read_reply(i, reads[i].Probe, 1);
    if (!err && !probe.ok()) err = probe.error();
    if (!err && probe.ok() && *probe) as_listed = false;  // longer than listed
    if (err) {
      out[i].Err = err;
    } else if (as_listed) {
      out[i].Whole = true;
      out[i].Data = std::move(data);
    }
  }
  return out;
}

}  // namespace qs::remote
