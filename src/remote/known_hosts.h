// Known host keys in OpenSSH's known_hosts format: looking a server's key up
// in one or more files, and recording an accepted key.
//
// A line names one or more host patterns (comma-separated, with "*" and "?"
// wildcards and "!" negation, or one hashed name "|1|salt|hash"), a key type
// and the key in base64. A server on port 22 is looked up as its host name,
// one on another port as "[host]:port". Lines marked "@revoked" list keys
// that are refused for the hosts they match (whatever else lists them);
// lines marked "@cert-authority" name certificate authorities, which plain
// host keys never match, so they are left out of the look-up.
//
// Thread-safety: free functions without shared state; callers serialise
// writers of one file.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace qs::remote {

// A public key as the SSH wire format carries it.
struct HostKey {
  std::string Type;  // "ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa", ...
  std::string Blob;  // the key's wire-format bytes
};

// A key from its base64 wire form (as a known_hosts line holds it), its type
// read from the bytes; false when the text is not such a key.
bool HostKeyFromBase64(const std::string& text, HostKey* key);

// "SHA256:" and the key's SHA-256 digest in base64 without padding, as
// OpenSSH prints it.
std::string Fingerprint(const HostKey& key);

// The name a server is looked up by: "host" on port 22 (or 0), else
// "[host]:port".
std::string HostLookupName(const std::string& host, int port);

enum class HostKeyVerdict {
  kKnown,    // some file lists this key for the server
  kUnknown,  // no file lists any key for the server
  kChanged,  // the files list other keys for the server, not this one
  kRevoked,  // a file marks this key @revoked for the server
};

struct HostKeyCheck {
  HostKeyVerdict Verdict = HostKeyVerdict::kUnknown;
  // kChanged: the fingerprint of the key the files list (of the same type
  // as the offered key when there is one).
  std::string KnownFingerprint;
  // kRevoked: the file that revokes it.
  std::string File;
};

// Looks the key a server offered up in the files, in order; missing files
// count as empty. Revocation in any file wins; otherwise a file that lists
// the key makes it known.
HostKeyCheck CheckHostKey(const std::vector<std::string>& files, const std::string& host, int port,
                          const HostKey& offered);

// Records key as the one accepted for host:port in file: every plain line of
// that file naming the server is replaced by one line with this key. The file
// is written under a temporary name and renamed, mode 0600; its folder is
// made when missing.
Error RecordHostKey(const std::string& file, const std::string& host, int port, const HostKey& key);

}  // namespace qs::remote
