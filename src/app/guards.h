// Checks that keep a backup inside its own folder: texts from outside must
// be usable as paths, two jobs must never share or nest one folder (a run
// mirrors its source into its current folder, deleting what the source
// lacks, so a shared folder loses the other job's files), and a restore
// never writes into any folder a job keeps its backups in.
//
// A job owns its project folder, the current folder of its active version
// and the folder of every frozen version. Folders are compared by what they
// are, not by how they are spelled: local paths also with their links
// resolved, server paths also as the server resolves them (absolute, links
// resolved, see ResolveServerPath), and servers by host name or address
// (a name is looked up; two names of this machine are one server).
//
// Stateless; safe from any thread. Host names are looked up (which may take
// the resolver's time) and server paths resolved over the connection given.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/error.h"
#include "remote/sftp_client.h"
#include "restore/plan.h"
#include "store/models.h"

namespace qs::app {

// Fills "{name}" placeholders of a (translated) text.
std::string FillText(std::string text, const std::vector<std::pair<std::string, std::string>>& values);

// The store's rules for texts and ports (see models.h).
using store::CheckPort;
using store::RefuseNul;

// An error when a local path is not empty and not absolute: a relative path
// would resolve against whatever folder the program was started in.
Error RefuseRelative(const std::string& what, const std::string& path);

// True when the two cleaned "/" paths name the same folder or one lies
// inside the other.
bool PathsNest(const std::string& a, const std::string& b);

// True when both host names name one machine: the same name (case and
// surrounding white space ignored), a name and an address it resolves to,
// two names that share an address, or two names of this machine (loopback
// or an address of one of its interfaces). A name that cannot be looked up
// is compared by its text only.
bool SameHost(const std::string& a, const std::string& b);

// True when the host name is this machine: it is, or resolves to, a
// loopback address or an address of one of this machine's interfaces.
bool IsThisMachine(const std::string& host);

// True when both branches back up to the same kind of place: both local, or
// both on one server (SameHost, and the same port).
bool SameDestination(const store::Branch& a, const store::Branch& b);

// The name a branch's job is known by in messages (its project name).
std::string JobLabel(const store::Branch& branch);

// One folder a job owns, as stored (cleaned, "/" separated), with the
// version it belongs to (whose destination type and server it is on).
struct OwnedFolder {
  std::string Path;
  store::Branch Branch;
};

// Every folder the job owns: each version's folder, and the project folder
// that holds a current or fork folder (the folder above it; never "/" or
// the sign-in folder "."). A folder held by several versions is listed once.
std::vector<OwnedFolder> JobFolders(const store::Job& job);

// The folders b writes or makes: its current folder and, when that lies in
// a project folder, the project folder.
std::vector<std::string> WrittenFolders(const store::Branch& b);

// An error when b (an active branch about to be stored, run or forked) would
// back up into a folder that is, lies inside or around a folder another job
// owns on the same destination (the paths compared after cleaning, local
// ones also with their links resolved; a local folder and one on a server
// that is this machine where they lie here, see FoldersOnThisMachine), or
// when its local destination lies inside its own source or its source
// inside its destination. Folders of b's own job are not compared. The
// error names the other job.
Error CheckBackupFolders(const store::Branch& b, const std::vector<store::Job>& others);

// The folder as the server resolves it: absolute, with links resolved as
// far as it exists (the rest joined as written). A relative path lies in
// the sign-in folder. Fails only when the server cannot be asked.
Result<std::string> ResolveServerPath(remote::SFTPClient& client, const std::string& path);

// A way to resolve the server paths of one branch as its own account sees
// them (a relative path lies in that account's sign-in folder); empty when
// it cannot be had (the paths are then compared as written only).
using ServerResolver = std::function<Result<std::string>(const std::string& path)>;

// The server side of CheckBackupFolders for an SFTP branch b: mine resolves
// paths over a connection to b's server as b's user; theirs gives a
// resolver for another account on that server (called at most once per
// account and sign-in). Every folder of another job on the same server
// (SameHost, same port) is resolved and compared with b's folders
// resolved; the error names the other job and shows both folders as the
// server resolves them. Paths of an account that cannot be reached are
// left to the spelling check. A server that cannot be asked is the error.
Error CheckServerFolders(const store::Branch& b, const ServerResolver& mine,
                         const std::function<ServerResolver(const store::Branch&)>& theirs,
                         const std::vector<store::Job>& jobs);

// A folder some job owns as it is seen on this machine, with the job's name.
struct SeenFolder {
  std::string Path;  // absolute, links resolved as far as it exists
  std::string Job;
};

// Every folder of every job that lies on this machine: the local ones, and
// those on a server that is this machine (IsThisMachine), a relative one
// taken from the account's home folder.
std::vector<SeenFolder> FoldersOnThisMachine(const std::vector<store::Job>& jobs);

// The local path with its links resolved as far as it exists; the rest
// joined as it is.
std::string ResolvedLocalPath(const std::string& path);

// An error naming the job when the (absolute, cleaned) restore target is or
// lies inside one of folders, or, with a plan, when a folder lies inside
// the target and the plan would write into it or below it.
Error CheckRestoreTarget(const std::string& target, const restore::Plan* plan, const std::vector<SeenFolder>& folders);

// The destination folder of a branch as it is compared and deleted: cleaned,
// with "/" separators.
std::string CleanDestPath(const store::Branch& b);

}  // namespace qs::app
