#include "remote/ssh_conn.h"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <libssh/server.h>  // ssh_send_keepalive, which clients use too
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "common/message.h"
#include "remote/known_hosts.h"

namespace qs::remote {
namespace {

// Serialises checking and recording keys, so that parallel connections to a
// new server do not race on the known-hosts file.
Mutex& KnownHostsMutex() {
  static Mutex mu;
  return mu;
}

std::string LibError(ssh_session s, const char* fallback) {
  const char* e = s ? ssh_get_error(s) : nullptr;
  if (e == nullptr || *e == '\0') return fallback;
  return e;
}

// Symmetric ciphers in order of preference: AES-GCM runs on the processor's
// AES instructions and is the fastest choice; all of these are sound.
constexpr char kCiphers[] =
    "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,"
    "aes128-ctr,aes256-ctr";

// Whether the private key text is protected by a passphrase: an OpenSSH key
// names its cipher ("none" when it is not), a PEM key says ENCRYPTED.
bool KeyIsEncrypted(const std::string& text) {
  constexpr char kBegin[] = "-----BEGIN OPENSSH PRIVATE KEY-----";
  auto b = text.find(kBegin);
  if (b == std::string::npos) return text.find("ENCRYPTED") != std::string::npos;
  std::string body;
  for (size_t i = b + sizeof kBegin - 1; i < text.size() && body.size() < 128; i++) {
    char c = text[i];
    if (c == '-') break;
    if (c != '\n' && c != '\r' && c != ' ') body += c;
  }
  body.resize(body.size() / 4 * 4);
  std::string raw(body.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                          reinterpret_cast<const unsigned char*>(body.data()), static_cast<int>(body.size()));
  constexpr char kMagic[] = "openssh-key-v1";  // followed by a NUL
  const size_t at = sizeof kMagic;             // past the NUL
  if (n < static_cast<int>(at + 4) || raw.compare(0, sizeof kMagic - 1, kMagic) != 0) return false;
  auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(raw[i])); };
  uint32_t len = (u(at) << 24) | (u(at + 1) << 16) | (u(at + 2) << 8) | u(at + 3);
  if (at + 4 + len > static_cast<size_t>(n)) return false;
  return raw.compare(at + 4, len, "none") != 0;
}

// The largest private key file taken: a few kilobytes are usual.
constexpr size_t kMaxKeyFile = 1u << 20;

// Reads a private key file as OpenSSH would take it: named by an absolute
// path, a regular file (a link is followed to one) owned by this user that
// no other user may read or change, of a reasonable size. Opened without
// blocking, so a FIFO or a device named as the key never holds the caller.
Error ReadKeyFile(const std::string& path, std::string* text) {
  if (path.empty()) return MessageError("key file missing or unreadable: {path}", {{"path", path}});
  if (path[0] != '/') return MessageError("the key file must be given as an absolute path: {path}", {{"path", path}});
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return MessageError("key file missing or unreadable: {path}", {{"path", path}});
  struct Closer {
    int Fd;
    ~Closer() { ::close(Fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return MessageError("key file missing or unreadable: {path}", {{"path", path}});
  if (!S_ISREG(st.st_mode)) return MessageError("the key file is not a regular file: {path}", {{"path", path}});
  if (st.st_uid != ::getuid())
    return MessageError("the key file belongs to another user; it must be yours: {path}", {{"path", path}});
  if ((st.st_mode & 044) != 0) {
    return MessageError("the key file can be read by other users; its mode must be 0600: {path}", {{"path", path}});
  }
  if ((st.st_mode & 033) != 0) {
    return MessageError("the key file can be changed by other users; its mode must be 0600: {path}", {{"path", path}});
  }
  if (static_cast<uint64_t>(st.st_size) > kMaxKeyFile) {
    return MessageError("the key file is too large to be a private key: {path}", {{"path", path}});
  }
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      OPENSSL_cleanse(text->data(), text->size());
      return MessageError("key file missing or unreadable: {path}", {{"path", path}});
    }
    if (n == 0) break;
    text->append(buf, static_cast<size_t>(n));
    if (text->size() > kMaxKeyFile) {
      OPENSSL_cleanse(text->data(), text->size());
      return MessageError("the key file is too large to be a private key: {path}", {{"path", path}});
    }
  }
  OPENSSL_cleanse(buf, sizeof buf);
  return Error();
}

// Signs in with a private key file; the messages never carry the
// passphrase. The key is taken from the bytes read once, so the file cannot
// be swapped between the checks and its use.
Error SignInWithKey(ssh_session s, const std::string& user, const SSHAuth& auth) {
  const std::string& path = auth.KeyPath;
  std::string text;
  if (Error err = ReadKeyFile(path, &text)) return err;
  const bool encrypted = KeyIsEncrypted(text);
  ssh_key key = nullptr;
  const char* pass = auth.Passphrase.empty() ? nullptr : auth.Passphrase.c_str();
  const int imported = ssh_pki_import_privkey_base64(text.c_str(), pass, nullptr, nullptr, &key);
  OPENSSL_cleanse(text.data(), text.size());
  if (imported != SSH_OK || key == nullptr) {
    if (encrypted) {
      return MessageError(
          auth.Passphrase.empty() ? "key file {path} needs a passphrase" : "wrong passphrase for key file {path}",
          {{"path", path}});
    }
    return MessageError("cannot read key file {path}: not a private key in OpenSSH format", {{"path", path}});
  }
  const int rc = ssh_userauth_publickey(s, nullptr, key);
  ssh_key_free(key);
  if (rc == SSH_AUTH_SUCCESS) return Error();
  if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL)
    return MessageError("key refused by the server for user {user}", {{"user", user}});
  return Error::New("authentication: " + LibError(s, "failed"));
}

// Signs in through the SSH agent at the given socket, or $SSH_AUTH_SOCK.
Error SignInWithAgent(ssh_session s, const std::string& user, const SSHAuth& auth) {
  std::string sock = auth.AgentSocket;
  if (sock.empty()) {
    const char* env = std::getenv("SSH_AUTH_SOCK");
    if (env == nullptr || *env == '\0') return Error::New("no SSH agent running (SSH_AUTH_SOCK is not set)");
    sock = env;
  }
  // libssh gives a generic failure when nobody listens: look first.
  struct stat st {};
  if (::stat(sock.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
    return MessageError("no SSH agent at {socket}", {{"socket", sock}});
  if (ssh_options_set(s, SSH_OPTIONS_IDENTITY_AGENT, sock.c_str()) < 0) {
    return MessageError("no SSH agent at {socket}", {{"socket", sock}});
  }
  const int rc = ssh_userauth_agent(s, nullptr);
  if (rc == SSH_AUTH_SUCCESS) return Error();
  if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL) {
    return MessageError("the SSH agent has no key the server accepts for user {user}", {{"user", user}});
  }
  return MessageError("no SSH agent at {socket}: {reason}",
                      {{"socket", sock}, {"reason", LibError(s, "cannot talk to it")}});
}

// The host key the server offered in the handshake.
Result<HostKey> ServerKey(ssh_session s) {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(s, &key) != SSH_OK || key == nullptr) {
    return Error::New("host key verification failed: " + LibError(s, "the server sent no host key"));
  }
  char* b64 = nullptr;
  const int rc = ssh_pki_export_pubkey_base64(key, &b64);
  ssh_key_free(key);
  HostKey out;
  const bool read = rc == SSH_OK && b64 != nullptr && HostKeyFromBase64(b64, &out);
  ssh_string_free_char(b64);
  if (!read) return Error::New("host key verification failed: unreadable host key");
  return out;
}

// An error about the server's host key that carries what the user needs to
// decide: the server, the offered key's fingerprint and type and, for a
// changed key, the fingerprint of the one accepted before.
Error HostKeyError(const char* message, ErrorKind kind, const std::string& host, int port, const HostKey& offered,
                   const std::string& known) {
  Error err = Error::New(message, kind)
                  .WithDetail(kHostKeyDetailHost, host)
                  .WithDetail(kHostKeyDetailPort, std::to_string(port <= 0 ? 22 : port))
                  .WithDetail(kHostKeyDetailFingerprint, Fingerprint(offered))
                  .WithDetail(kHostKeyDetailType, offered.Type);
  if (!known.empty()) err = err.WithDetail(kHostKeyDetailKnownFingerprint, known);
  return err;
}

// The refusal a check gives: a changed or revoked key; none otherwise.
Error Refusal(const HostKeyCheck& check, const std::string& host, int port, const HostKey& offered) {
  switch (check.Verdict) {
    case HostKeyVerdict::kChanged:
      return HostKeyError(kHostKeyChangedMessage, ErrorKind::kHostKeyChanged, host, port, offered,
                          check.KnownFingerprint);
    case HostKeyVerdict::kRevoked:
      return MessageError(std::string(kHostKeyRevokedMessage) + ": {file}", {{"file", check.File}});
    default: return Error();
  }
}

// Sets the session's options and runs the TCP connection and the
// handshake; an empty user leaves the user name to libssh.
Error OpenSession(ssh_session s, const std::string& host, int port, const std::string& user, const SSHOptions& opts) {
  unsigned int uport = static_cast<unsigned int>(port);
  long sec = static_cast<long>(opts.ConnectTimeout.count() / 1000);
  long usec = static_cast<long>((opts.ConnectTimeout.count() % 1000) * 1000);
  int verbosity = SSH_LOG_NOLOG;
  bool no_config = false;
  // Requests are small and often wait for each other's replies: Nagle's
  // delay would only add latency.
  int nodelay = 1;
  if (ssh_options_set(s, SSH_OPTIONS_HOST, host.c_str()) < 0 || ssh_options_set(s, SSH_OPTIONS_PORT, &uport) < 0 ||
      (!user.empty() && ssh_options_set(s, SSH_OPTIONS_USER, user.c_str()) < 0) ||
      ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, opts.KnownHostsPath.c_str()) < 0 ||
      ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS,
                      opts.UserKnownHostsPath.empty() ? "/dev/null" : opts.UserKnownHostsPath.c_str()) < 0 ||
      ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no_config) < 0 ||
      ssh_options_set(s, SSH_OPTIONS_LOG_VERBOSITY, &verbosity) < 0 ||
      ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &sec) < 0 || ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &usec) < 0 ||
      ssh_options_set(s, SSH_OPTIONS_CIPHERS_C_S, kCiphers) < 0 ||
      ssh_options_set(s, SSH_OPTIONS_CIPHERS_S_C, kCiphers) < 0 ||
      ssh_options_set(s, SSH_OPTIONS_NODELAY, &nodelay) < 0) {
    return Error::New(LibError(s, "invalid ssh options"));
  }
  if (ssh_connect(s) != SSH_OK) return Error::New(LibError(s, "cannot connect"));
  return Error();
}

}  // namespace

Result<std::unique_ptr<SSHConn>> SSHConn::Dial(const std::string& host, int port, const std::string& user,
                                               const SSHAuth& auth, const SSHOptions& opts) {
  if (opts.KnownHostsPath.empty()) return Error::New("no known hosts file to verify the server's host key");
  ssh_session s = ssh_new();
  if (s == nullptr) return Error::New("cannot create ssh session");
  std::unique_ptr<SSHConn> conn(new SSHConn(s));
  if (Error err = OpenSession(s, host, port, user, opts)) return err;

  // The host key is checked before the password leaves this machine.
  auto offered = ServerKey(s);
  if (!offered.ok()) return offered.error();
  bool record = false;
  {
    MutexLock lock(&KnownHostsMutex());
    HostKeyCheck check = CheckHostKey({opts.KnownHostsPath, opts.UserKnownHostsPath}, host, port, *offered);
    if (check.Verdict == HostKeyVerdict::kUnknown && !opts.RecordNewHosts) {
      return HostKeyError(kHostKeyUnknownMessage, ErrorKind::kHostKeyUnknown, host, port, *offered, "");
    }
    if (Error err = Refusal(check, host, port, *offered)) return err;
    record = check.Verdict == HostKeyVerdict::kUnknown;
  }

  switch (auth.Method) {
    case SignIn::kKeyFile:
      if (Error err = SignInWithKey(s, user, auth)) return err;
      break;
    case SignIn::kAgent:
      if (Error err = SignInWithAgent(s, user, auth)) return err;
      break;
    case SignIn::kPassword: {
      int rc = ssh_userauth_password(s, nullptr, auth.Password.c_str());
      if (rc != SSH_AUTH_SUCCESS) {
        if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL) {
          return MessageError("password authentication failed for user {user}", {{"user", user}});
        }
        return Error::New("authentication: " + LibError(s, "failed"));
      }
      break;
    }
  }

  if (record) {
    MutexLock lock(&KnownHostsMutex());
    // Another connection may have recorded the server meanwhile.
    HostKeyCheck check = CheckHostKey({opts.KnownHostsPath, opts.UserKnownHostsPath}, host, port, *offered);
    if (Error err = Refusal(check, host, port, *offered)) return err;
    if (check.Verdict == HostKeyVerdict::kUnknown) {
      if (Error err = RecordHostKey(opts.KnownHostsPath, host, port, *offered)) {
        return Error::Wrap("cannot record host key", err);
      }
    }
  }
  return conn;
}

Error AcceptHostKey(const std::string& host, int port, const std::string& fingerprint, const SSHOptions& opts) {
  if (opts.KnownHostsPath.empty()) return Error::New("no known hosts file to record the server's host key in");
  ssh_session s = ssh_new();
  if (s == nullptr) return Error::New("cannot create ssh session");
  struct Session {
    ssh_session S;
    ~Session() {
      ssh_disconnect(S);
      ssh_free(S);
    }
  } session{s};
  if (Error err = OpenSession(s, host, port, "", opts)) return err;
  auto offered = ServerKey(s);
  if (!offered.ok()) return offered.error();
  const std::string now = Fingerprint(*offered);
  if (now != fingerprint) {
    return MessageError(std::string(kHostKeyNotShownMessage) + ": {fingerprint}", {{"fingerprint", now}})
        .WithDetail(kHostKeyDetailFingerprint, now)
        .WithDetail(kHostKeyDetailType, offered->Type);
  }
  MutexLock lock(&KnownHostsMutex());
  HostKeyCheck check = CheckHostKey({opts.KnownHostsPath, opts.UserKnownHostsPath}, host, port, *offered);
  if (check.Verdict == HostKeyVerdict::kRevoked) {
    return MessageError(std::string(kHostKeyRevokedMessage) + ": {file}", {{"file", check.File}});
  }
  if (Error err = RecordHostKey(opts.KnownHostsPath, host, port, *offered)) {
    return Error::Wrap("cannot record host key", err);
  }
  return Error();
}

SSHConn::~SSHConn() { Close(); }

void SSHConn::Close() {
  MutexLock lock(&io_mu_);
  if (session_ == nullptr) return;
  ssh_disconnect(session_);
  ssh_free(session_);
  session_ = nullptr;
}

bool SSHConn::Connected() const {
  MutexLock lock(&io_mu_);
  return ConnectedLocked();
}

bool SSHConn::ConnectedLocked() const { return session_ != nullptr && ssh_is_connected(session_) == 1; }

Error SSHConn::SendKeepAlive() {
  if (!io_mu_.TryLock()) return Error();  // in use right now, so alive
  MutexLock lock(&io_mu_, kAdoptLock);
  if (!ConnectedLocked()) return Error::New("ssh connection closed");
  // Sent without waiting for the reply (which the next read of the
  // connection takes in): a server that stopped answering must not hold
  // the connection, and with it every transfer and the close, for the
  // session's time-out.
  ssh_set_blocking(session_, 0);
  const int rc = ssh_send_keepalive(session_);
  ssh_set_blocking(session_, 1);
  if (rc != SSH_OK || !ConnectedLocked()) {
    return Error::New("keep-alive: " + LibError(session_, "connection lost"));
  }
  return Error();
}

Result<int> SSHConn::Run(const std::string& command, std::string* output, const ContextPtr& ctx) {
  MutexLock lock(&io_mu_);
  if (!ConnectedLocked()) return Error::New("ssh connection closed");
  ssh_channel ch = ssh_channel_new(session_);
  if (ch == nullptr) return Error::New("new channel: " + LibError(session_, "failed"));
  struct Guard {
    ssh_channel Ch;
    ~Guard() {
      ssh_channel_close(Ch);
      ssh_channel_free(Ch);
    }
  } guard{ch};
  if (ssh_channel_open_session(ch) != SSH_OK) return Error::New("open session: " + LibError(session_, "failed"));
  if (ssh_channel_request_exec(ch, command.c_str()) != SSH_OK) {
    return Error::New("exec: " + LibError(session_, "failed"));
  }
  ssh_channel_send_eof(ch);
  char buf[16384];
  // Both streams are drained in turn so that a command writing much to one
  // of them never blocks on a full window while the other is read.
  for (;;) {
    int n = ssh_channel_read_timeout(ch, buf, sizeof buf, 0, 100);
    if (n == SSH_ERROR) return Error::New("read: " + LibError(session_, "failed"));
    if (n > 0 && output) output->append(buf, static_cast<size_t>(n));
    int m = ssh_channel_read_nonblocking(ch, buf, sizeof buf, 1);
    if (m == SSH_ERROR) return Error::New("read: " + LibError(session_, "failed"));
    if (m > 0 && output) output->append(buf, static_cast<size_t>(m));
    if (n <= 0 && m <= 0 && (ssh_channel_is_eof(ch) || ssh_channel_is_closed(ch))) break;
    if (!ConnectedLocked()) return Error::New("ssh connection lost");
    if (ctx) {
      if (Error err = ctx->Err()) {
        // Best effort: a server that does not take signals lets the
        // command run on after the channel closes.
        ssh_channel_request_send_signal(ch, "TERM");
        return err;
      }
    }
  }
  int status = ssh_channel_get_exit_status(ch);
  if (status < 0) return Error::New("command ended without an exit status");
  return status;
}

}  // namespace qs::remote
