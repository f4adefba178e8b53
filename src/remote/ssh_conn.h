// SSHConn: one authenticated SSH connection (a libssh session) to a server.
//
// Dial opens the TCP connection (with a time limit), runs the handshake,
// verifies the server's host key against the known-hosts files (see
// known_hosts.h) before anything is sent that signs in: a key accepted
// before passes; a changed or revoked key is refused; the key of a server
// met for the first time is either refused as unknown (the caller shows its
// fingerprint and may accept it with AcceptHostKey) or recorded after the
// first successful sign-in, as SSHOptions choose. It then signs in the way
// the job chose: with a password, with a private key file (and its
// passphrase, when it has one), or through the user's SSH agent. Secrets
// are only passed through; SSHConn keeps no copy, and no error text carries
// one.
//
// Thread-safety: libssh sessions must be used by one thread at a time. Every
// call into libssh on this connection (Run, SendKeepAlive, and the SFTP
// client running on it) holds io_mutex(), so a keep-alive from another thread
// never collides with a transfer. Run and Dial are otherwise meant for one
// thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "common/thread_annotations.h"

struct ssh_session_struct;

namespace qs::remote {

// How a connection signs in.
enum class SignIn { kPassword, kKeyFile, kAgent };

// The sign-in of one connection. Only the fields of the chosen method are
// used.
struct SSHAuth {
  SignIn Method = SignIn::kPassword;
  std::string Password;     // kPassword (an empty password is offered too)
  std::string KeyPath;      // kKeyFile: a private key (OpenSSH format; Ed25519, ECDSA or RSA)
  std::string Passphrase;   // kKeyFile: the key's passphrase; empty for a key without one
  std::string AgentSocket;  // kAgent: the agent's socket; empty means $SSH_AUTH_SOCK
};

// Settings of the SSH layer that are not part of a job's server settings.
struct SSHOptions {
  // The known-hosts file where server keys are recorded (the application
  // passes <configuration folder>/known_hosts). Required: without it no key
  // can be verified and Dial fails.
  std::string KnownHostsPath;
  // The user's own known-hosts file (~/.ssh/known_hosts), read only: a key
  // it lists for the server (hashed entries included) is trusted without a
  // first use, and one that differs from it is refused as changed. Never
  // written. Empty: none.
  std::string UserKnownHostsPath;
  // Limit on establishing the TCP connection and the SSH handshake.
  std::chrono::milliseconds ConnectTimeout{std::chrono::seconds(20)};
  // What a server met for the first time gets: true records its key after
  // the first successful sign-in (trust on first use); false refuses it
  // before sign-in with an error of kind kHostKeyUnknown, until the user
  // accepts the key (AcceptHostKey).
  bool RecordNewHosts = true;
};

class SSHConn {
 public:
  // Connects to host:port as user and signs in with auth. Errors carry
  // libssh's text (or the host-key or sign-in message) without any prefix;
  // Connect wraps them. Sign-in errors:
  //   "password authentication failed for user U"
  //   "key file missing or unreadable: P"
  //   "key file P needs a passphrase" / "wrong passphrase for key file P"
  //   "cannot read key file P: not a private key in OpenSSH format"
  //   "key refused by the server for user U"
  //   "no SSH agent running (SSH_AUTH_SOCK is not set)" / "no SSH agent at S"
  //   "the SSH agent has no key the server accepts for user U"
  // Key files are taken as OpenSSH takes them: an absolute path to a regular
  // file of this user that no other user may read or change, opened without
  // blocking:
  //   "the key file must be given as an absolute path: P"
  //   "the key file is not a regular file: P"
  //   "the key file belongs to another user; it must be yours: P"
  //   "the key file can be read by other users; its mode must be 0600: P"
  //   "the key file can be changed by other users; its mode must be 0600: P"
  //   "the key file is too large to be a private key: P"
  // Host-key errors: kHostKeyUnknownMessage (kind kHostKeyUnknown) and
  // kHostKeyChangedMessage (kind kHostKeyChanged), both with the details
  // named below; kHostKeyRevokedMessage and the file that revokes the key.
  static Result<std::unique_ptr<SSHConn>> Dial(const std::string& host, int port, const std::string& user,
                                               const SSHAuth& auth, const SSHOptions& opts);
  ~SSHConn();
  SSHConn(const SSHConn&) = delete;
  SSHConn& operator=(const SSHConn&) = delete;

  // Runs one command in a new session channel (stdin closed at once) and
  // waits for it to end. Returns its exit status; stdout and stderr are
  // collected together into *output when given. A broken channel or a
  // command killed by a signal is an error. When ctx is cancelled the wait
  // ends within a second with ctx's error (the command is sent SIGTERM and
  // its channel closed).
  Result<int> Run(const std::string& command, std::string* output = nullptr, const ContextPtr& ctx = nullptr);

  // Sends a global request "keepalive@openssh.com" that asks for a reply and
  // carries no data (a refusal from the server counts as a sign of life),
  // without waiting for the reply; while one is unanswered, no further one
  // is sent. Fails when the connection is gone. When another thread is
  // using the connection at that moment it is evidently alive: nothing is
  // sent.
  Error SendKeepAlive();

  // True while the transport is up.
  bool Connected() const;
  // The same, for a caller that holds io_mutex().
  bool ConnectedLocked() const REQUIRES(io_mu_);

  // Disconnects; later calls fail. Idempotent.
  void Close();

  // The underlying libssh session, for the SFTP client running on it.
  ssh_session_struct* session() const REQUIRES(io_mu_) { return session_; }
  // Held around every libssh call on this connection.
  Mutex& io_mutex() RETURN_CAPABILITY(io_mu_) { return io_mu_; }

 private:
  explicit SSHConn(ssh_session_struct* s) : session_(s) {}
  ssh_session_struct* session_ GUARDED_BY(io_mu_);
  mutable Mutex io_mu_;
};

// The message of a refused changed host key.
inline constexpr char kHostKeyChangedMessage[] = "host key verification failed: the server's host key has changed";
// The message of a server whose host key was never accepted.
inline constexpr char kHostKeyUnknownMessage[] =
    "host key verification failed: the server's host key is not accepted yet";
// The message of a host key that a known-hosts file marks @revoked.
inline constexpr char kHostKeyRevokedMessage[] = "host key verification failed: the server's host key is revoked";
// AcceptHostKey's refusal when the server offers another key than the one
// the user saw; followed by the offered key's fingerprint.
inline constexpr char kHostKeyNotShownMessage[] = "the server now offers another host key than the one shown";

// Details (Error::Detail) of the host-key errors: the server as dialled, the
// port, the offered key's fingerprint ("SHA256:...") and type, and for a
// changed key the fingerprint of the key accepted before.
inline constexpr char kHostKeyDetailHost[] = "hostKey.host";
inline constexpr char kHostKeyDetailPort[] = "hostKey.port";
inline constexpr char kHostKeyDetailFingerprint[] = "hostKey.fingerprint";
inline constexpr char kHostKeyDetailType[] = "hostKey.type";
inline constexpr char kHostKeyDetailKnownFingerprint[] = "hostKey.knownFingerprint";

// Accepts the host key that host:port offers, when its fingerprint is the
// given one (the one the user was shown): records it in opts.KnownHostsPath
// in place of any key recorded there for the server. Nothing signs in. A
// revoked key, or another fingerprint than the given one, is refused and
// nothing is recorded.
Error AcceptHostKey(const std::string& host, int port, const std::string& fingerprint, const SSHOptions& opts);

}  // namespace qs::remote
