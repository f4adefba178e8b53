/*
 * Turns SFTP operations into request bytes and parses reply bytes back into values, with integers
 * big-endian and strings prefixed by their length. The body builders produce the part after the
 * request id, and Request or AppendRequest frames it with length, type and id. On the way in,
 * TakePackets cuts the receive buffer into packets, and the body parsers walk each one with a
 * Reader. A Reader remembers its first overrun, so a parser can read several fields and test Ok
 * once at the end.
 */
#include "remote/sftp_codec.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

namespace qs::remote {
namespace {

constexpr uint32_t FXF_READ = 0x01, FXF_WRITE = 0x02, FXF_CREAT = 0x08, FXF_EXCL = 0x20;
constexpr uint32_t ATTR_SIZE = 0x01, ATTR_UIDGID = 0x02, ATTR_PERMISSIONS = 0x04, ATTR_ACMODTIME = 0x08,
                   ATTR_EXTENDED = 0x80000000u;

std::string StatusText(uint32_t code) {
  switch (code) {
    case 1: return "end of file";
    case 2: return "no such file";
    case 3: return "permission denied";
    case 4: return "failure";
    case 5: return "bad message";
    case 6: return "no connection";
    case 7: return "connection lost";
    case 8: return "operation unsupported";
    default: return "status " + std::to_string(code);
  }
}

}  // namespace

// The clamp keeps the 32-bit casts in AttrsBody from wrapping: -1 becomes 0, where a bare cast
// would give 4294967295.
int64_t StoredSeconds(int64_t t) { return std::clamp<int64_t>(t, 0, int64_t{UINT32_MAX}); }

// Without the permissions flag the type is unknown and all three tests answer false, so a false
// IsSymlink alone does not prove that the entry is no link.
bool SFTPAttrs::IsDir() const { return (Flags & ATTR_PERMISSIONS) && S_ISDIR(Permissions); }
bool SFTPAttrs::IsRegular() const { return (Flags & ATTR_PERMISSIONS) && S_ISREG(Permissions); }
bool SFTPAttrs::IsSymlink() const { return (Flags & ATTR_PERMISSIONS) && S_ISLNK(Permissions); }

namespace wire {

void PutU32(std::string& b, uint32_t v) {
  char c[4];
  StoreU32(c, v);
  b.append(c, 4);
}
void PutU64(std::string& b, uint64_t v) {
  PutU32(b, static_cast<uint32_t>(v >> 32));
  PutU32(b, static_cast<uint32_t>(v));
}
void PutStr(std::string& b, std::string_view s) {
  PutU32(b, static_cast<uint32_t>(s.size()));
  b.append(s);
}
void StoreU32(char* p, uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}
uint32_t LoadU32(const char* p) {
  // Plain char may be signed, so the step through unsigned char matters: the byte 0xF0 would
  // otherwise widen to 0xFFFFFFF0 and overwrite the higher bytes in the OR.
  auto u = [p](int i) { return static_cast<uint32_t>(static_cast<unsigned char>(p[i])); };
  return (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
}

void AppendRequest(std::string& out, uint8_t type, uint32_t id, const std::string& body) {
  // The length field does not count itself: 1 type byte and 4 id bytes make the 5, so an empty
  // body gives a length of 5 and 9 bytes in total.
  PutU32(out, static_cast<uint32_t>(body.size() + 5));
  out.push_back(static_cast<char>(type));
  PutU32(out, id);
  out.append(body);
}

std::string Request(uint8_t type, uint32_t id, const std::string& body) {
  std::string req;
  req.reserve(body.size() + 9);
  AppendRequest(req, type, id, body);
  return req;
}

std::string InitRequest() {
  // The opening request carries the version where others carry an id.
  std::string init;
  PutU32(init, 5);
  init.push_back(static_cast<char>(FXP_INIT));
  PutU32(init, 3);
  return init;
}

// Length, type, id, handle length, handle, offset, data length: a 4-byte handle gives 29.
size_t WriteHeaderSize(size_t handle_size) { return 4 + 1 + 4 + 4 + handle_size + 8 + 4; }

void StoreWriteHeader(char* p, uint32_t id, const std::string& handle, uint64_t offset, size_t n) {
  const size_t hs = handle.size();
  // The length covers the data too, though the data is not written here. With a 4-byte handle and
  // n = 100 it is 29 - 4 + 100 = 125.
  StoreU32(p, static_cast<uint32_t>(WriteHeaderSize(hs) - 4 + n));
  p[4] = static_cast<char>(FXP_WRITE);
  StoreU32(p + 5, id);
  StoreU32(p + 9, static_cast<uint32_t>(hs));
  std::memcpy(p + 13, handle.data(), hs);
  StoreU32(p + 13 + hs, static_cast<uint32_t>(offset >> 32));
  StoreU32(p + 17 + hs, static_cast<uint32_t>(offset));
  StoreU32(p + 21 + hs, static_cast<uint32_t>(n));
}

std::string WriteRequest(uint32_t id, const std::string& handle, uint64_t offset, std::string_view data) {
  // Built in place: the data is copied once on its way to the channel.
  const size_t hdr = WriteHeaderSize(handle.size());
  std::string req;
  req.reserve(hdr + data.size());
  // The header bytes must exist before StoreWriteHeader writes through the pointer; the reserve
  // before it lets the append below run without reallocating.
  req.resize(hdr);
  StoreWriteHeader(req.data(), id, handle, offset, data.size());
  req.append(data);
  return req;
}

std::string PathBody(const std::string& path) {
  std::string body;
  PutStr(body, path);
  return body;
}

std::string CreateBody(const std::string& path) {
  std::string body = PathBody(path);
  PutU32(body, FXF_WRITE | FXF_CREAT | FXF_EXCL);
  // An attribute block is a flag word followed by just the fields it names, so this flag and the
  // mode after it must change together.
  PutU32(body, ATTR_PERMISSIONS);
  PutU32(body, 0600);
  return body;
}

std::string OpenReadBody(const std::string& path) {
  std::string body = PathBody(path);
  PutU32(body, FXF_READ);
  // An empty attribute block: the flag word is sent even when no field follows.
  PutU32(body, 0);
  return body;
}

std::string MkdirBody(const std::string& path) {
  std::string body = PathBody(path);
  PutU32(body, ATTR_PERMISSIONS);
  PutU32(body, 0755);
  return body;
}

std::string AttrsBody(const std::string& target, std::optional<uint32_t> mode, std::optional<int64_t> atime,
                      std::optional<int64_t> mtime) {
  std::string body = PathBody(target);
  // Both times share one flag and travel as a pair, so a time given without the other is dropped.
  const bool times = atime && mtime;
  PutU32(body, (mode ? ATTR_PERMISSIONS : 0) | (times ? ATTR_ACMODTIME : 0));
  // File type, setuid, setgid and sticky bits are cut off: 0104755 is sent as 0755.
  if (mode) PutU32(body, *mode & 0777);
  if (times) {
    PutU32(body, static_cast<uint32_t>(StoredSeconds(*atime)));
    PutU32(body, static_cast<uint32_t>(StoredSeconds(*mtime)));
  }
  return body;
}

std::string TimesBody(const std::string& target, int64_t atime, int64_t mtime) {
  return AttrsBody(target, std::nullopt, atime, mtime);
}

std::string RenameBody(bool posix, const std::string& from, const std::string& to) {
  std::string body;
  if (posix) PutStr(body, "posix-rename@openssh.com");
  PutStr(body, from);
  PutStr(body, to);
  return body;
}

std::string ReadBody(const std::string& handle, uint64_t offset, uint32_t len) {
  std::string body = PathBody(handle);
  PutU64(body, offset);
  PutU32(body, len);
  return body;
}

// On an overrun Pos stays put and 0 is returned, so a 0 means something only while Ok holds.
// Nothing here sets Ok back to true.
uint32_t Reader::U32() {
  if (Pos + 4 > S.size()) {
    Ok = false;
    return 0;
  }
  uint32_t v = LoadU32(S.data() + Pos);
  Pos += 4;
  return v;
}

uint64_t Reader::U64() {
  // The high half is read in its own statement because the operands of | have no fixed evaluation
  // order.
  uint64_t hi = U32();
  return (hi << 32) | U32();
}

std::string Reader::Str() {
  uint32_t n = U32();
  if (!Ok || Pos + n > S.size()) {
    Ok = false;
    return {};
  }
  std::string v = S.substr(Pos, n);
  Pos += n;
  return v;
}

// Fields without their flag are absent from the bytes, so each read must be conditional and in
// this order, or every later field would shift.
SFTPAttrs Reader::Attrs() {
  SFTPAttrs a;
  a.Flags = U32();
  if (a.Flags & ATTR_SIZE) a.Size = U64();
  if (a.Flags & ATTR_UIDGID) {
    a.Uid = U32();
    a.Gid = U32();
  }
  if (a.Flags & ATTR_PERMISSIONS) a.Permissions = U32();
  if (a.Flags & ATTR_ACMODTIME) {
    a.Atime = U32();
    a.Mtime = U32();
  }
  if (a.Flags & ATTR_EXTENDED) {
    uint32_t n = U32();
    // The extended pairs are read to move Pos to the next entry, which ReadNames relies on.
    // Testing Ok stops a huge count once the bytes run out.
    for (uint32_t i = 0; i < n && Ok; i++) {
      Str();
      Str();
    }
  }
  return a;
}

bool TakePackets(std::string& rx, std::vector<Packet>& whole) {
  size_t off = 0;
  bool ok = true;
  while (rx.size() - off >= 4) {
    uint32_t len = LoadU32(rx.data() + off);
    // Less than 5 cannot hold type and id, and would make len - 5 below wrap around.
    if (len < 5 || len > kMaxPacket) {
      ok = false;
      break;
    }
    // An incomplete packet stays in rx for a later call: with a length of 20 and 12 bytes behind
    // it, nothing is taken.
    if (rx.size() - off - 4 < len) break;
    Packet p;
    p.Type = static_cast<uint8_t>(rx[off + 4]);
    p.Id = LoadU32(rx.data() + off + 5);
    p.Body.assign(rx, off + 9, len - 5);
    whole.push_back(std::move(p));
    off += 4 + len;
  }
  // Consumed bytes are erased once, after the loop, rather than shifting the buffer for each
  // packet. Packets ahead of a bad length are still delivered, even though the result is false.
  if (off > 0) rx.erase(0, off);
  return ok;
}

bool OffersExtension(const std::string& version_body, const std::string& name) {
  Reader r(version_body);
  bool offered = false;
  // The body begins directly with name and data pairs, since the version number sits where
  // TakePackets reads the id. Each turn advances Pos or clears Ok, so the loop ends.
  while (r.Ok && r.Pos < version_body.size()) {
    std::string ext = r.Str();
    std::string data = r.Str();
    if (r.Ok && ext == name && data == "1") offered = true;
  }
  return offered;
}

bool OffersPosixRename(const std::string& version_body) {
  return OffersExtension(version_body, "posix-rename@openssh.com");
}

std::string HardlinkBody(const std::string& from, const std::string& to) {
  std::string body;
  PutStr(body, "hardlink@openssh.com");
  PutStr(body, from);
  PutStr(body, to);
  return body;
}

uint32_t StatusCode(const std::string& body) {
  // Code, then message and language (ignored).
  Reader r(body);
  uint32_t code = r.U32();
  return r.Ok ? code : FX_BAD_MESSAGE;
}

uint32_t ReplyStatus(const Packet& p) { return p.Type == FXP_STATUS ? StatusCode(p.Body) : FX_BAD_MESSAGE; }

Error StatusError(const std::string& op, const std::string& path, uint32_t code) {
  std::string msg = op;
  if (!path.empty()) msg += " " + path;
  msg += ": " + StatusText(code);
  return Error::New(msg, code == kSFTPNoSuchFile ? ErrorKind::kNotExist : ErrorKind::kGeneric);
}

std::optional<std::string> HandleOf(const std::string& body) {
  Reader r(body);
  std::string h = r.Str();
  if (!r.Ok) return std::nullopt;
  return h;
}

// Entries parsed before a malformed one remain in out when this returns false. The count includes
// "." and "..", so it can exceed the number appended.
bool ReadNames(const std::string& body, std::vector<SFTPDirEntry>& out, uint32_t& count) {
  Reader r(body);
  count = r.U32();
  for (uint32_t i = 0; i < count && r.Ok; i++) {
    SFTPDirEntry e;
    e.Name = r.Str();
    r.Str();  // long name, meant for people
    e.Attrs = r.Attrs();
    if (r.Ok && e.Name != "." && e.Name != "..") out.push_back(std::move(e));
  }
  return r.Ok;
}

std::optional<std::string> DataOf(const std::string& body) {
  Reader r(body);
  std::string data = r.Str();
  if (!r.Ok) return std::nullopt;
  return data;
}

std::optional<std::string> FirstName(const std::string& body) {
  Reader r(body);
  uint32_t n = r.U32();
  std::string name = r.Str();
  // The count is tested as well, because a reply announcing zero names could still carry bytes
  // that parse as a string.
  if (!r.Ok || n < 1) return std::nullopt;
  return name;
}

}  // namespace wire
}  // namespace qs::remote
