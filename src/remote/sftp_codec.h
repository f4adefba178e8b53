// The SFTP (protocol version 3) wire format: building requests and reading
// replies. Pure functions over byte strings; no connection, no threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace qs::remote {

// File attributes as the server reports them. Fields whose flag is unset are 0.
struct SFTPAttrs {
  uint32_t Flags = 0;
  uint64_t Size = 0;
  uint32_t Uid = 0, Gid = 0;
  uint32_t Permissions = 0;  // mode bits including the file type bits
  uint32_t Atime = 0, Mtime = 0;

  bool IsDir() const;
  bool IsRegular() const;
  bool IsSymlink() const;
};

// One folder entry.
struct SFTPDirEntry {
  std::string Name;
  SFTPAttrs Attrs;
};

// SFTP status code of a missing path.
inline constexpr uint32_t kSFTPNoSuchFile = 2;

// Times travel as unsigned 32-bit seconds in SFTP version 3: a time before
// 1970 is stored as 0 (1970-01-01) and one after 2106-02-07 as 2^32 - 1.
// The seconds a server keeps for t.
int64_t StoredSeconds(int64_t t);

namespace wire {

enum : uint8_t {
  FXP_INIT = 1,
  FXP_VERSION = 2,
  FXP_OPEN = 3,
  FXP_CLOSE = 4,
  FXP_READ = 5,
  FXP_WRITE = 6,
  FXP_LSTAT = 7,
  FXP_FSTAT = 8,
  FXP_SETSTAT = 9,
  FXP_FSETSTAT = 10,
  FXP_OPENDIR = 11,
  FXP_READDIR = 12,
  FXP_REMOVE = 13,
  FXP_MKDIR = 14,
  FXP_RMDIR = 15,
  FXP_REALPATH = 16,
  FXP_STAT = 17,
  FXP_RENAME = 18,
  FXP_STATUS = 101,
  FXP_HANDLE = 102,
  FXP_DATA = 103,
  FXP_NAME = 104,
  FXP_ATTRS = 105,
  FXP_EXTENDED = 200,
  FXP_EXTENDED_REPLY = 201,
};

inline constexpr uint32_t FX_OK = 0, FX_EOF = 1, FX_BAD_MESSAGE = 5;

// Data bytes per write request.
inline constexpr size_t kWriteChunk = 64 * 1024;

// Largest reply we accept; OpenSSH's own limit is 256 KiB.
inline constexpr uint32_t kMaxPacket = 4u << 20;

// One reply: type, request id, and the payload after them.
struct Packet {
  uint8_t Type = 0;
  uint32_t Id = 0;
  std::string Body;
};

void PutU32(std::string& b, uint32_t v);
void PutU64(std::string& b, uint64_t v);
void PutStr(std::string& b, std::string_view s);
void StoreU32(char* p, uint32_t v);
uint32_t LoadU32(const char* p);

// Appends one whole request (length, type, id, body) to out.
void AppendRequest(std::string& out, uint8_t type, uint32_t id, const std::string& body);
// One whole request on its own.
std::string Request(uint8_t type, uint32_t id, const std::string& body);
// The protocol's opening request (version 3).
std::string InitRequest();

// Bytes of a write request in front of its data, for a handle of
// handle_size bytes.
size_t WriteHeaderSize(size_t handle_size);
// Fills the header of a write request of n data bytes at p (which has
// WriteHeaderSize room), so that the data can follow it in place.
void StoreWriteHeader(char* p, uint32_t id, const std::string& handle, uint64_t offset, size_t n);
// A whole write request carrying data.
std::string WriteRequest(uint32_t id, const std::string& handle, uint64_t offset, std::string_view data);

// Request bodies.
// A lone path or handle.
std::string PathBody(const std::string& path);
// An open that creates a new file for writing: exclusively, so that an
// entry already under the name (a symbolic link above all) is never opened
// through, and readable by the owner alone until its own bits are set.
std::string CreateBody(const std::string& path);
// An open for reading.
std::string OpenReadBody(const std::string& path);
std::string MkdirBody(const std::string& path);
// Permission bits (when given) and access and modification times (when
// given) of a path (setstat) or handle (fsetstat), in the order the
// attributes travel.
std::string AttrsBody(const std::string& target, std::optional<uint32_t> mode, std::optional<int64_t> atime,
                      std::optional<int64_t> mtime);
std::string TimesBody(const std::string& target, int64_t atime, int64_t mtime);
// A rename, as the "posix-rename@openssh.com" extension (sent as
// FXP_EXTENDED) or as a plain FXP_RENAME.
std::string RenameBody(bool posix, const std::string& from, const std::string& to);
// A read of len bytes at offset through handle.
std::string ReadBody(const std::string& handle, uint64_t offset, uint32_t len);

// Reads the fields of a reply; any overrun sets ok to false.
struct Reader {
  const std::string& S;
  size_t Pos = 0;
  bool Ok = true;
  explicit Reader(const std::string& str) : S(str) {}
  uint32_t U32();
  uint64_t U64();
  std::string Str();
  SFTPAttrs Attrs();
};

// Moves every whole reply at the front of rx into whole; false when a
// length is out of bounds (the stream cannot be trusted any more).
bool TakePackets(std::string& rx, std::vector<Packet>& whole);

// Whether the server's version reply offers posix-rename@openssh.com.
bool OffersPosixRename(const std::string& version_body);
// Whether the server's version reply offers the extension name (version "1").
bool OffersExtension(const std::string& version_body, const std::string& name);
// A new hard link `to` of the file `from`, as "hardlink@openssh.com" (sent
// as FXP_EXTENDED).
std::string HardlinkBody(const std::string& from, const std::string& to);

// The status code of a status reply body (bad message when it is short).
uint32_t StatusCode(const std::string& body);
// The status code of a reply that should be a status ("bad message" for
// any other reply).
uint32_t ReplyStatus(const Packet& p);
// "<op> <path>: <status text>"; a missing path gives a not-exist error.
Error StatusError(const std::string& op, const std::string& path, uint32_t code);

// The handle of an FXP_HANDLE reply body; empty when it is malformed.
std::optional<std::string> HandleOf(const std::string& body);
// The entries of an FXP_NAME reply body, "." and ".." left out, appended to
// out; count is how many the server sent. False when the body is malformed.
bool ReadNames(const std::string& body, std::vector<SFTPDirEntry>& out, uint32_t& count);
// The data of an FXP_DATA reply body; empty when it is malformed.
std::optional<std::string> DataOf(const std::string& body);
// The first name of an FXP_NAME reply body (a realpath's answer); empty
// when there is none or the body is malformed.
std::optional<std::string> FirstName(const std::string& body);

}  // namespace wire
}  // namespace qs::remote
