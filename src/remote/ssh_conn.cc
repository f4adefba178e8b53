#include "remote/ssh_conn.h"

#include <libssh/libssh.h>
#include <libssh/server.h>  // ssh_send_keepalive, which clients use too
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace qs::remote {
namespace {

// Serialises checking and recording keys, so that parallel connections to a
// new server do not race on the known-hosts file.
std::mutex& KnownHostsMutex() {
  static std::mutex mu;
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

// Signs in with a private key file; the messages never carry the
// passphrase.
Error SignInWithKey(ssh_session s, const std::string& user, const SSHAuth& auth) {
  const std::string& path = auth.KeyPath;
  std::string text;
  {
    FILE* f = path.empty() ? nullptr : std::fopen(path.c_str(), "rb");
    if (f == nullptr) return Error::New("key file missing or unreadable: " + path);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && text.size() < (1u << 20)) text.append(buf, n);
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) return Error::New("key file missing or unreadable: " + path);
  }
  const bool encrypted = KeyIsEncrypted(text);
  OPENSSL_cleanse(text.data(), text.size());
  ssh_key key = nullptr;
  const char* pass = auth.Passphrase.empty() ? nullptr : auth.Passphrase.c_str();
  if (ssh_pki_import_privkey_file(path.c_str(), pass, nullptr, nullptr, &key) != SSH_OK || key == nullptr) {
    if (encrypted) {
      return Error::New(auth.Passphrase.empty() ? "key file " + path + " needs a passphrase"
                                                : "wrong passphrase for key file " + path);
    }
    return Error::New("cannot read key file " + path + ": not a private key in OpenSSH format");
  }
  const int rc = ssh_userauth_publickey(s, nullptr, key);
  ssh_key_free(key);
  if (rc == SSH_AUTH_SUCCESS) return Error();
  if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL) return Error::New("key refused by the server for user " + user);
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
  if (::stat(sock.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return Error::New("no SSH agent at " + sock);
  if (ssh_options_set(s, SSH_OPTIONS_IDENTITY_AGENT, sock.c_str()) < 0) {
    return Error::New("no SSH agent at " + sock);
  }
  const int rc = ssh_userauth_agent(s, nullptr);
  if (rc == SSH_AUTH_SUCCESS) return Error();
  if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL) {
    return Error::New("the SSH agent has no key the server accepts for user " + user);
  }
  return Error::New("no SSH agent at " + sock + ": " + LibError(s, "cannot talk to it"));
}

}  // namespace

Result<std::unique_ptr<SSHConn>> SSHConn::Dial(const std::string& host, int port, const std::string& user,
                                               const SSHAuth& auth, const SSHOptions& opts) {
  if (opts.KnownHostsPath.empty()) return Error::New("no known hosts file to verify the server's host key");
  ssh_session s = ssh_new();
  if (s == nullptr) return Error::New("cannot create ssh session");
  std::unique_ptr<SSHConn> conn(new SSHConn(s));

  unsigned int uport = static_cast<unsigned int>(port);
  long sec = static_cast<long>(opts.ConnectTimeout.count() / 1000);
  long usec = static_cast<long>((opts.ConnectTimeout.count() % 1000) * 1000);
  int verbosity = SSH_LOG_NOLOG;
  bool no_config = false;
  // Requests are small and often wait for each other's replies: Nagle's
  // delay would only add latency.
  int nodelay = 1;
  if (ssh_options_set(s, SSH_OPTIONS_HOST, host.c_str()) < 0 || ssh_options_set(s, SSH_OPTIONS_PORT, &uport) < 0 ||
      ssh_options_set(s, SSH_OPTIONS_USER, user.c_str()) < 0 ||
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

  // The host key is checked before the password leaves this machine.
  bool record = false;
  {
    std::lock_guard<std::mutex> lock(KnownHostsMutex());
    switch (ssh_session_is_known_server(s)) {
      case SSH_KNOWN_HOSTS_OK: break;
      case SSH_KNOWN_HOSTS_CHANGED:
      case SSH_KNOWN_HOSTS_OTHER: return Error::New(kHostKeyChangedMessage);
      case SSH_KNOWN_HOSTS_NOT_FOUND:
      case SSH_KNOWN_HOSTS_UNKNOWN: record = true; break;
      default: return Error::New("host key verification failed: " + LibError(s, "cannot read known hosts"));
    }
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
          return Error::New("password authentication failed for user " + user);
        }
        return Error::New("authentication: " + LibError(s, "failed"));
      }
      break;
    }
  }

  if (record) {
    std::lock_guard<std::mutex> lock(KnownHostsMutex());
    // Another connection may have recorded the server meanwhile.
    switch (ssh_session_is_known_server(s)) {
      case SSH_KNOWN_HOSTS_OK: break;
      case SSH_KNOWN_HOSTS_CHANGED:
      case SSH_KNOWN_HOSTS_OTHER: return Error::New(kHostKeyChangedMessage);
      default: {
        std::error_code ec;
        auto parent = std::filesystem::path(opts.KnownHostsPath).parent_path();
        if (!parent.empty()) std::filesystem::create_directories(parent, ec);
        if (ssh_session_update_known_hosts(s) != SSH_OK) {
          return Error::New("cannot record host key: " + LibError(s, "write failed"));
        }
        ::chmod(opts.KnownHostsPath.c_str(), 0600);
      }
    }
  }
  return conn;
}

SSHConn::~SSHConn() { Close(); }

void SSHConn::Close() {
  std::lock_guard<std::mutex> lock(io_mu_);
  if (session_ == nullptr) return;
  ssh_disconnect(session_);
  ssh_free(session_);
  session_ = nullptr;
}

bool SSHConn::Connected() const {
  std::lock_guard<std::mutex> lock(io_mu_);
  return ConnectedLocked();
}

bool SSHConn::ConnectedLocked() const { return session_ != nullptr && ssh_is_connected(session_) == 1; }

Error SSHConn::SendKeepAlive() {
  std::unique_lock<std::mutex> lock(io_mu_, std::try_to_lock);
  if (!lock.owns_lock()) return Error();  // in use right now, so alive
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
  std::lock_guard<std::mutex> lock(io_mu_);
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
