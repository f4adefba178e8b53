// Small file-system helpers shared by the modules: lexical path cleaning,
// whole-file reading and writing, and "mkdir -p". All functions are free functions
// without shared state and are safe to call from any thread.
#pragma once

#include <sys/types.h>

#include <string>

#include "common/error.h"

namespace qs {

// Lexical cleaning of a "/" separated path: repeated separators collapse,
// "." elements go, ".." removes the element before it (at the root it is
// dropped; in a relative path leading ".." are kept). An empty result is ".".
// Touches no file system. Thread-safe.
std::string CleanPath(const std::string& path);
// All but the last element of a "/" separated path, cleaned: "a/b" -> "a",
// "a" -> ".", "/a" -> "/".
std::string PathDir(const std::string& path);
// The last element, trailing "/" ignored: "." for "", "/" for a path of
// slashes.
std::string PathBase(const std::string& path);

// The whole content of the file at path, read with open/read (retrying on
// EINTR). Errors: Error::Sys("open", path, errno) or
// Error::Sys("read", path, errno); a missing file gives a not-exist error.
// Thread-safe.
Result<std::string> ReadFile(const std::string& path);

// "mkdir -p": creates path and every missing parent with mode (before the
// umask). An existing folder is success; an existing non-folder gives
// Error::Sys("mkdir", path, ENOTDIR); a folder made concurrently by someone
// else counts as success. Thread-safe.
Error MkdirAll(const std::string& path, mode_t mode = 0755);

// True when the text holds a NUL character: such a path would be cut short
// by every system call and must never reach one.
bool HasNul(const std::string& path);

// The bits the process's file-creation mask clears (read once, at the first
// call). Thread-safe.
mode_t CreationMask();

// Opens relPath below the folder dir_fd without following a symbolic link
// anywhere on the way or at its end, and without leaving the folder
// (openat2 with RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH, or component by
// component where the kernel lacks it). relPath is relative and clean ("a/b",
// no "." or ".."; "" is not allowed). flags and mode as for openat. Returns
// the descriptor, or -1 with errno set: ELOOP when a link is on the way (or
// is the last name, unless O_CREAT | O_EXCL gives EEXIST first), ENOENT /
// ENOTDIR as usual. Thread-safe.
int OpenBeneath(int dir_fd, const std::string& rel_path, int flags, mode_t mode = 0);

// The /proc name of an open descriptor, through which the file itself (never
// a path's current occupant) is opened again or linked.
std::string SelfFdPath(int fd);

// Gives the open, unnamed file fd (made with O_TMPFILE) the name `name` in
// the folder dir_fd; fails with EEXIST rather than replace what is there.
// 0 or the errno value.
int LinkUnnamed(int fd, int dir_fd, const char* name);

// "mkdir -p" of rel_dir below the folder dir_fd, never through a symbolic
// link: missing folders are created with mode (before the umask), a
// symbolic link on the way is removed and replaced by a real folder (what
// it pointed to is left alone), and any other entry that is not a folder
// fails with ENOTDIR. "" or "." is the folder itself. Errors name
// display_root joined with the folder's relative path. Thread-safe.
Error MkdirAllBeneath(int dir_fd, const std::string& rel_dir, mode_t mode, const std::string& display_root);

// Writes all of content to the open descriptor fd (retrying on EINTR and
// short writes); does not close fd. A failure gives
// Error::Sys("write", name, errno), name being the file's path for the
// message. Thread-safe (for distinct descriptors).
Error WriteAll(int fd, const std::string& content, const std::string& name);
// The same for n bytes at data.
Error WriteAll(int fd, const char* data, size_t n, const std::string& name);

// Writes content to the file at path (created, or emptied and rewritten in
// place) and gives it exactly the permission bits mode, whatever the umask.
// Errors: Error::Sys("open" / "write" / "close", path, errno). Thread-safe.
Error WriteFile(const std::string& path, const std::string& content, mode_t mode);

// Replaces the file at path by one holding content, with exactly the
// permission bits mode: written to a new temporary file in the same folder,
// then renamed over path, so a reader sees the old file or the whole new one
// and a failure leaves path as it was (the temporary file is removed).
// Errors: Error::Sys("open" / "chmod" / "write" / "close" / "rename", ...).
// Thread-safe.
Error ReplaceFile(const std::string& path, const std::string& content, mode_t mode);

}  // namespace qs
