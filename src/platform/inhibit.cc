/*
 * Holds off system sleep by asking logind over the system bus for an inhibitor lock, which lasts
 * as long as the descriptor that comes back stays open. Take works out the bus address, connects,
 * requests the lock and drops the connection; Release closes the descriptor and so ends the lock.
 * A failure on the way is not reported: the caller gets an object that holds no lock.
 */
#include "platform/inhibit.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace qs::platform {

namespace {

constexpr char kDefaultSystemBus[] = "unix:path=/run/dbus/system_bus_socket";
constexpr int kCallTimeoutMs = 3000;

// The system bus's address, or "" when it plainly is not there (a socket
// path that does not exist), so that a machine without a bus pays nothing.
std::string SystemBusAddress() {
  const char* env = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  std::string address = env && *env ? env : kDefaultSystemBus;
  constexpr char kPath[] = "unix:path=";
  // Only a single plain path can be tested on disk. An address with further options after a comma,
  // or a list split by semicolons, is returned untested.
  if (address.rfind(kPath, 0) == 0 && address.find(',') == std::string::npos &&
      address.find(';') == std::string::npos) {
    std::error_code ec;
    if (!std::filesystem::exists(address.substr(sizeof kPath - 1), ec)) return "";
  }
  return address;
}

// One Inhibit call; the inhibitor's descriptor, or -1.
int Inhibit(GDBusConnection* conn, const std::string& why, const char* mode) {
  GUnixFDList* fds = nullptr;
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      conn, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", "sleep", "Quillstow", why.c_str(), mode), G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE,
      kCallTimeoutMs, nullptr, &fds, nullptr, &err);
  if (!reply) {
    g_clear_error(&err);
    return -1;
  }
  // The reply holds only an index into the descriptor list that came with the message.
  gint32 index = -1;
  g_variant_get(reply, "(h)", &index);
  g_variant_unref(reply);
  int fd = -1;
  if (fds) {
    fd = g_unix_fd_list_get(fds, index, &err);  // a duplicate of its own
    g_clear_error(&err);
    g_object_unref(fds);
  }
  return fd;
}

}  // namespace

SleepInhibitor SleepInhibitor::Take(const std::string& why) {
  SleepInhibitor out;
  const std::string address = SystemBusAddress();
  if (address.empty()) return out;
  GError* err = nullptr;
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  if (!conn) {
    g_clear_error(&err);
    return out;
  }
  // "block" forbids sleep outright but may be refused by policy; "delay" merely postpones it for a
  // limited time, so it comes second.
  for (const char* mode : {"block", "delay"}) {
    int fd = Inhibit(conn, why, mode);
    if (fd >= 0) {
      out.fd_ = fd;
      out.mode_ = mode;
      break;
    }
  }
  // This connection is private to the call, and the lock hangs on the descriptor, so closing it
  // ends neither.
  g_dbus_connection_close_sync(conn, nullptr, nullptr);
  g_object_unref(conn);
  return out;
}

SleepInhibitor& SleepInhibitor::operator=(SleepInhibitor&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = other.fd_;
    mode_ = std::move(other.mode_);
    // Ownership moves with the number; otherwise both objects would close the same descriptor.
    other.fd_ = -1;
  }
  return *this;
}

void SleepInhibitor::Release() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  mode_.clear();
}

}  // namespace qs::platform
