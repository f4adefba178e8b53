// Project folders on an SFTP server: making sure the current folder exists,
// forking it into a frozen copy, and the guarded recursive deletion of a
// server folder.
//
// The paths are the server paths of layout.h: an absolute one names that
// folder on the server, a relative one resolves against the folder the SFTP
// session starts in, and the server copy command resolves them the same way.
//
// Thread-safety: the functions keep no state, but they use the sessions they
// are given, which must not be used by anyone else meanwhile. The progress
// callback is called synchronously on the calling thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "remote/sftp_client.h"
#include "remote/ssh_conn.h"

namespace qs::layout {

// Makes sure CurrentPathRemote(root, project) exists on the server (with its
// parents) and returns it. Fails with "sftp client is nil" without a
// session, "destination root is required" for an empty or blank root, or the
// server's error for the folder creation.
Result<std::string> EnsureRemoteCurrent(remote::SFTPClient* client, const std::string& root,
                                        const std::string& project);

// A fork's progress: files done, files in total (0 when unknown), the server
// path of the file just copied (empty otherwise), the phase ("preparing",
// "server_copy", "copying" or "done") and a percentage from 0 to 100.
using ForkProgress = std::function<void(int64_t done, int64_t total, const std::string& file,
                                        const std::string& message, double percent)>;

// The server paths of a fork, and how its files were made: the fork folder,
// the current folder, and the folder the fork is made in (the project folder
// / ForkTempName of the fork folder name) until FinishRemoteFork gives it the
// fork folder's name.
struct RemoteForkPaths {
  std::string ForkPath;
  std::string CurrentPath;
  std::string TempPath;
  // kShareClone or kShareLink when the server made the version with one
  // command (cp -a --reflink=always, else cp -al); kShareLink when it was
  // linked file by file (hardlink@openssh.com); kShareCopy otherwise.
  std::string Method;
  // Files linked one by one, and files copied (LinkFallbacks of them
  // because their link was refused while others were linked).
  int64_t Linked = 0;
  int64_t Copied = 0;
  int64_t LinkFallbacks = 0;
};

// Makes the fork folder on the server from the current folder, sharing the
// unchanged files where the server can, in this order: with one command
// over ssh when one is given (copy-on-write clones, else hard links, trusted
// only when the command says so and every file of the fork has more than
// one link); else through the SFTP session, a hard link per file with the
// requests pipelined when the server offers hardlink@openssh.com (a file
// whose link is refused is copied instead); else with the copy command
// over ssh; else file by file through the SFTP session (one progress
// report per file, also per linked file). Folders are always made anew.
// The fork is made under TempPath and gets the fork folder's name once
// complete, so a fork cut short never leaves a folder under a version's
// name; a folder left under TempPath by an earlier fork of that name is
// removed first. The current folder is only ever created, never changed.
// Errors: "sftp client is nil", "fork name is required", "stat remote
// current: %w", "remote folder already exists: %s", "stat remote fork path:
// %w", "create remote fork folder: %w", "copy remote current to fork: %w"
// (the fork folder is deleted then).
// The copy keeps every file's and folder's permission bits (a folder keeps
// its owner's rwx); symbolic links in the current folder are not copied, and
// a link under the fork folder's name counts as taken, never followed.
// When cancel ends, the fork stops within about a second (also on a server
// that no longer answers), deletes what it copied, and returns cancel's
// error; null means never.
Result<RemoteForkPaths> ForkRemote(remote::SFTPClient* client, const std::string& root, const std::string& project,
                                   const std::string& fork_name, remote::SSHConn* ssh,
                                   const ForkProgress& progress = nullptr, const ContextPtr& cancel = nullptr);

// ForkRemote without its last step, so that the fork can be recorded before
// it: the complete copy is left under TempPath.
Result<RemoteForkPaths> BeginRemoteFork(remote::SFTPClient* client, const std::string& root, const std::string& project,
                                        const std::string& fork_name, remote::SSHConn* ssh,
                                        const ForkProgress& progress = nullptr, const ContextPtr& cancel = nullptr);

// Gives the copy made by BeginRemoteFork the fork folder's name, refusing a
// name that is taken.
Error FinishRemoteFork(remote::SFTPClient* client, const RemoteForkPaths& paths);

// Deals with what forks cut short left in a project folder on the server:
// each folder there whose name is a temporary fork name (never a link) is
// renamed to the fork folder it was made for when one of `recorded` (the
// folders of the job's frozen versions) is that folder and it is missing;
// any other such folder is the partial copy of a fork that was never
// recorded, and is deleted. A missing project folder is no error; the first
// failure is returned after the rest were dealt with.
Error CleanRemoteForkTemps(remote::SFTPClient* client, const std::string& project_dir,
                           const std::vector<std::string>& recorded);

// Deletes a server folder with everything in it. Refuses an empty path, "."
// and "/" (after trimming blanks) with "refusing to delete unsafe remote
// path"; a missing folder is success; the first failure stops and is
// returned. A symbolic link (the path itself or inside) is deleted as a
// link: what it points to is never touched. Fails with "sftp client is
// nil" without a session.
Error RemoveRemoteDir(remote::SFTPClient* client, const std::string& path);

// Deletes a version's server folder as RemoveRemoteDir does, with one rm -rf
// on the server when ssh is given and it works (rm never follows a link),
// else entry by entry, reporting the entries removed every few hundred
// (-1 for the server's command, which does not count) and stopping when
// ctx ends (cancel's error; what is gone stays gone).
Error RemoveRemoteVersion(remote::SFTPClient* client, remote::SSHConn* ssh, const std::string& path,
                          const ContextPtr& ctx, const std::function<void(int64_t removed)>& progress);

// --- internals, exposed for tests ---

// POSIX shell quoting: every ' becomes '\'' and the whole is put in '...'.
std::string ShellSingleQuote(const std::string& s);
// The server copy command for two server paths.
std::string ServerCopyCommand(const std::string& src, const std::string& dst);
// The server command that makes dst from src sharing every file: it prints
// "clone" or "link" and exits with 0 when it did, else it removes what it
// made and exits with 1.
std::string ServerShareCommand(const std::string& src, const std::string& dst);
// Runs the server copy; true when the command ran and exited with 0. Stops
// waiting when ctx (when given) ends.
bool ServerSideCopy(remote::SSHConn* ssh, const std::string& src, const std::string& dst,
                    const ContextPtr& ctx = nullptr);
// Files below a server folder (folders are not counted); a missing folder
// counts 0.
Result<int64_t> CountRemoteFiles(remote::SFTPClient* client, const std::string& path);

}  // namespace qs::layout
