// Project folder layout: the names and paths of a job's folders under a
// destination root.
//
// A job keeps its backups in a project folder under the root the user chose.
// Inside it, the folder kCurrentFolderName holds the mirror that runs keep up
// to date, and every fork leaves one more folder beside it, named after the
// fork with kForkSuffix. These exact texts are part of the on-disk and
// on-server layout: folders made by earlier runs are only found again through
// them.
//
// Local paths use the operating system's separator and are cleaned lexically.
// Remote (server) paths always use "/". A root typed as "/srv/backup" is that
// folder on the server; one typed as "srv/backup" lies in the folder the SFTP
// session starts in (the sign-in folder).
//
// Every path operation sanitises the project name (and builds the fork folder
// name) itself, so callers pass the user's raw texts. All functions are
// stateless and safe to call from any thread.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace qs::layout {

// "נוכחי" (Hebrew for "current"): five letters, 10 bytes of UTF-8.
inline constexpr char kCurrentFolderName[] = "\xD7\xA0\xD7\x95\xD7\x9B\xD7\x97\xD7\x99";
// "-הסתעפות" (Hebrew for "branching"): a hyphen and seven letters, 15 bytes.
inline constexpr char kForkSuffix[] = "-\xD7\x94\xD7\xA1\xD7\xAA\xD7\xA2\xD7\xA4\xD7\x95\xD7\xAA";
// The name used when a sanitised name comes out empty.
inline constexpr char kDefaultName[] = "Backup";
// A version folder's manifest lies beside it: the folder's name followed by
// this suffix (the backup writes it; forks copy it, deletions remove it).
inline constexpr char kManifestSuffix[] = ".sha256";

// A folder name that is safe on Windows and on a server: white space trimmed,
// each of  " * / : < > ? \ |  and every control character (U+0000-U+001F,
// U+007F-U+009F) replaced by "_", then spaces and points trimmed from both
// ends; kDefaultName when nothing is left. Other characters (Hebrew letters
// included) are kept; bytes that are not valid UTF-8 become U+FFFD. No length
// limit is applied.
std::string Sanitize(const std::string& text);

// The destination root that a branch's destination path implies, for a
// branch stored without a root of its own: the path ("\\" read as "/", white
// space trimmed) when it does not end in kCurrentFolderName, else the folder
// two levels above it; "" when that is the top or the sign-in folder, or the
// path is blank.
std::string InferDestRoot(const std::string& dest_path);

// The project folder name of a branch: its project name sanitised, unless
// that is empty or kCurrentFolderName; else the folder above a destination
// path ending in kCurrentFolderName, sanitised; else the branch name
// sanitised (kDefaultName when that is empty or kCurrentFolderName).
std::string InferProjectName(const std::string& project_name, const std::string& dest_path,
                             const std::string& branch_name);

// Sanitize(fork_name) followed by kForkSuffix, unless it already ends with it.
std::string ForkFolderName(const std::string& fork_name);

// The name a fork folder has while it is made, beside the current folder:
// ".qsfork-" then 16 lower-case hexadecimal digits (a 64-bit FNV-1a hash of
// the fork folder name it is made for) then ".baktmp". It is short whatever
// the fork's name, never a name the layout gives a version, and it ends in
// the suffix of the program's own temporary files; the hash tells which
// fork folder a left-over temporary folder was meant to become.
std::string ForkTempName(const std::string& fork_folder_name);
// True for a name of exactly that form.
bool IsForkTempName(const std::string& name);

// root / Sanitize(project), with the local separator.
std::string ProjectDirLocal(const std::string& root, const std::string& project);
// ProjectDirLocal / kCurrentFolderName.
std::string CurrentPathLocal(const std::string& root, const std::string& project);
// ProjectDirLocal / ForkFolderName(fork_name).
std::string ForkPathLocal(const std::string& root, const std::string& project, const std::string& fork_name);

// The same three paths on a server ("/" separated; absolute when the root is).
std::string ProjectDirRemote(const std::string& root, const std::string& project);
std::string CurrentPathRemote(const std::string& root, const std::string& project);
std::string ForkPathRemote(const std::string& root, const std::string& project, const std::string& fork_name);

// Makes sure the local current folder exists (with every missing parent,
// mode 0755 before the umask) and returns its path. Fails with "destination
// root is required" when the root is empty or white space only (nothing is
// created then), or with the file system's error; folders already created
// stay.
Result<std::string> EnsureLocalCurrent(const std::string& root, const std::string& project);

// Joins parts with the local separator, ignoring empty parts, and cleans the
// result lexically (repeated separators collapse, "." elements go, ".."
// removes the element before it). All parts empty gives "". An absolute
// first part keeps the result absolute.
std::string JoinLocal(const std::vector<std::string>& parts);

// Joins server path parts: in each part "\" becomes "/" and every "/" is
// stripped from both ends, empty parts are dropped, the rest is joined with
// "/" and cleaned lexically. The result is absolute when the first part that
// is not empty starts with "/" ("/" alone when nothing else is left);
// otherwise it is relative, and "." when no part is left.
std::string JoinRemote(const std::vector<std::string>& parts);

// Lexical cleaning of a "/" separated path (the rules above); "" gives ".".
std::string CleanPath(const std::string& path);

}  // namespace qs::layout
