// Helpers shared by the App's command files (internal to the app module).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "backup/destination.h"
#include "common/error.h"
#include "filter/matcher.h"
#include "remote/sftp_dest.h"
#include "restore/reader.h"
#include "s3/client.h"
#include "store/models.h"

namespace qs::app {

// Connection options of every SSH connection the App makes: the known-hosts
// file in the configuration folder, and the user's own ~/.ssh/known_hosts
// (read only) when there is a home folder.
Result<remote::ConnectOptions> SSHConnectOptions();

// The sign-in of a stored method text (store::kSignIn*); anything unknown
// signs in with the password.
remote::SignIn SignInOf(const std::string& method);

// The server settings of a branch with its sign-in, the stored secrets in
// clear: the password, or the key file with its passphrase, or the agent. An
// override that is not empty replaces the stored secret. Root is left empty.
Result<remote::SFTPConfig> BranchServer(const store::Branch& branch, const std::string& override_password = "",
                                        const std::string& override_passphrase = "");

// Whether a stored branch's sign-in was stored for the server, port, user and
// sign-in method a form names (host names compared without case, port 0 as
// 22, "" as the password).
bool SameServer(const store::Branch& stored, const std::string& host, int64_t port, const std::string& user,
                const std::string& sign_in);

// The refusal of a stored password for another server than its own.
inline constexpr char kRetypePasswordMessage[] =
    "type the password again: the stored password is only sent to the server, port and user it was saved for";

// Connects to an SFTP server with the given settings and root.
Result<std::unique_ptr<remote::SFTPDest>> ConnectSFTP(remote::SFTPConfig server, const std::string& root,
                                                      filter::Matcher matcher = filter::Matcher());

// Refused for a plain-http endpoint the user did not accept.
inline constexpr char kPlainHttpRefused[] =
    "the endpoint uses plain http: accept an unencrypted connection in the settings first";
// The error for an object-storage endpoint that uses plain http when the
// user has not accepted it; no error otherwise.
Error RefusePlainHttp(const std::string& endpoint, bool accepted);
// The object-storage client of a branch, its stored secret key in clear (an
// override that is not empty replaces it). A plain-http endpoint the branch
// does not record as accepted is refused.
Result<std::shared_ptr<s3::Client>> BranchS3Client(const store::Branch& branch,
                                                   const std::string& override_secret = "");
// The destination of an object-storage branch: its current folder's keys.
Result<backup::DestinationPtr> OpenS3Dest(const store::Branch& branch, filter::Matcher matcher);
// A key prefix as typed: "\" become "/", no leading, trailing or doubled "/".
std::string S3Prefix(const std::string& prefix);
// "<prefix>/<project>/<current folder>" (no leading "/" for an empty prefix).
std::string S3CurrentPath(const std::string& prefix, const std::string& project);

// Connects to the server of a branch (BranchServer) with the given root.
Result<std::unique_ptr<remote::SFTPDest>> ConnectBranch(const store::Branch& branch, const std::string& root,
                                                        filter::Matcher matcher = filter::Matcher());

// A reader of the folder root on the branch's destination (local, SFTP or
// object storage); a server's connection creates nothing there.
Result<restore::VersionReaderPtr> OpenReaderAt(const store::Branch& branch, const std::string& root);

// A path inside a version as the page names it, without leading or
// trailing "/"; "invalid path: <path>" when it leaves the version or holds
// empty, "." or ".." parts. A backslash is part of a name, as the backup
// stored it.
Result<std::string> VersionRelPath(const std::string& path);

// Starts the desktop's default handler for a folder or file (xdg-open)
// without a shell and without waiting; the child is reaped by a detached
// thread. path must be absolute, so that it is never taken for an option.
Error LaunchDefaultHandler(const std::string& path);

}  // namespace qs::app
