#include "remote/ssh_conn.h"

#include <libssh/libssh.h>
#include <libssh/server.h>  // ssh_send_keepalive, which clients use too
#include <sys/stat.h>

#include <cerrno>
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

}  // namespace

Result<std::unique_ptr<SSHConn>> SSHConn::Dial(const std::string& host, int port, const std::string& user,
                                                const std::string& password, const SSHOptions& opts) {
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
      ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") < 0 ||
      ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no_config) < 0 ||
      ssh_options_set(s, SSH_OPTIONS_LOG_VERBOSITY, &verbosity) < 0 ||
      ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &sec) < 0 || ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &usec) < 0 ||
      ssh_options_set(s, SSH_OPTIONS_CIPHERS_C_S, kCiphers) < 0 ||
      ssh_options_set(s, SSH_OPTIONS_CIPHERS_S_C, kCiphers) < 0 || ssh_options_set(s, SSH_OPTIONS_NODELAY, &nodelay) < 0) {
    return Error::New(LibError(s, "invalid ssh options"));
  }
  if (ssh_connect(s) != SSH_OK) return Error::New(LibError(s, "cannot connect"));

  // The host key is checked before the password leaves this machine.
  bool record = false;
  {
    std::lock_guard<std::mutex> lock(KnownHostsMutex());
    switch (ssh_session_is_known_server(s)) {
      case SSH_KNOWN_HOSTS_OK:
        break;
      case SSH_KNOWN_HOSTS_CHANGED:
      case SSH_KNOWN_HOSTS_OTHER:
        return Error::New(kHostKeyChangedMessage);
      case SSH_KNOWN_HOSTS_NOT_FOUND:
      case SSH_KNOWN_HOSTS_UNKNOWN:
        record = true;
        break;
      default:
        return Error::New("host key verification failed: " + LibError(s, "cannot read known hosts"));
    }
  }

  int rc = ssh_userauth_password(s, nullptr, password.c_str());
  if (rc != SSH_AUTH_SUCCESS) {
    if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL) {
      return Error::New("password authentication failed for user " + user);
    }
    return Error::New("authentication: " + LibError(s, "failed"));
  }

  if (record) {
    std::lock_guard<std::mutex> lock(KnownHostsMutex());
    // Another connection may have recorded the server meanwhile.
    switch (ssh_session_is_known_server(s)) {
      case SSH_KNOWN_HOSTS_OK:
        break;
      case SSH_KNOWN_HOSTS_CHANGED:
      case SSH_KNOWN_HOSTS_OTHER:
        return Error::New(kHostKeyChangedMessage);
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
  if (ssh_send_keepalive(session_) != SSH_OK || !ConnectedLocked()) {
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
    ssh_channel ch;
    ~Guard() {
      ssh_channel_close(ch);
      ssh_channel_free(ch);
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
