#include "platform/secrets.h"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include "common/thread_annotations.h"
#include "common/uuid.h"
#include "platform/folders.h"

namespace qs::platform {

namespace {

constexpr unsigned char kVersion = 1;
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr char kKeyFileName[] = "master.key";
constexpr char kProtectPrefix[] = "CryptProtectData";
constexpr char kUnprotectPrefix[] = "CryptUnprotectData";

// How long one Secret Service call may take, and how long an unanswered
// service is left alone before it is asked again.
constexpr auto kSecretServiceTimeout = std::chrono::seconds(3);
constexpr auto kSecretServiceRetry = std::chrono::minutes(5);

// A master key; its bytes are wiped when it goes away.
class Key {
 public:
  Key() { bytes_.fill(0); }
  ~Key() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
  Key(const Key& other) : bytes_(other.bytes_) {}
  Key& operator=(const Key& other) {
    bytes_ = other.bytes_;
    return *this;
  }
  unsigned char* data() { return bytes_.data(); }
  const unsigned char* data() const { return bytes_.data(); }

 private:
  std::array<unsigned char, kKeySize> bytes_;
};

// ---- Base64 (standard alphabet, padded) ----

std::string EncodeBase64(const std::vector<unsigned char>& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Error CorruptBase64(size_t offset) { return Error::New("illegal base64 data at input byte " + std::to_string(offset)); }

// Decodes padded standard Base64; line breaks are ignored. Errors name the
// offset of the first byte that cannot be read.
Result<std::vector<unsigned char>> DecodeBase64(const std::string& text) {
  std::vector<unsigned char> out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int have = 0;  // sextets in acc
  size_t i = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') break;
    int v = Base64Value(c);
    if (v < 0) return CorruptBase64(i);
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++have == 4) {
      out.push_back(static_cast<unsigned char>(acc >> 16));
      out.push_back(static_cast<unsigned char>(acc >> 8));
      out.push_back(static_cast<unsigned char>(acc));
      acc = 0;
      have = 0;
    }
  }
  if (i == text.size()) {
    if (have != 0) return CorruptBase64(text.size());
    return out;
  }
  // Padding: only after two or three sextets, exactly filling the quantum,
  // and nothing but line breaks after it.
  if (have < 2) return CorruptBase64(i);
  size_t pads_needed = static_cast<size_t>(4 - have);
  size_t pads = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (c != '=' || pads == pads_needed) return CorruptBase64(i);
    ++pads;
  }
  if (pads != pads_needed) return CorruptBase64(text.size());
  if (have == 2) {
    out.push_back(static_cast<unsigned char>(acc >> 4));
  } else {
    out.push_back(static_cast<unsigned char>(acc >> 10));
    out.push_back(static_cast<unsigned char>(acc >> 2));
  }
  return out;
}

// ---- AES-256-GCM ----

struct CipherCtx {
  CipherCtx() : Ctx(EVP_CIPHER_CTX_new()) {}
  ~CipherCtx() { EVP_CIPHER_CTX_free(Ctx); }
  EVP_CIPHER_CTX* Ctx;
};

// version ‖ nonce ‖ ciphertext ‖ tag; the version byte is authenticated too.
Result<std::vector<unsigned char>> Seal(const Key& key, const std::string& plain) {
  std::vector<unsigned char> out(1 + kNonceSize + plain.size() + kTagSize);
  out[0] = kVersion;
  unsigned char* nonce = out.data() + 1;
  unsigned char* body = nonce + kNonceSize;
  RandomBytes(nonce, kNonceSize);
  CipherCtx c;
  int len = 0;
  if (c.Ctx == nullptr || EVP_EncryptInit_ex(c.Ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.Ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(c.Ctx, nullptr, nullptr, key.data(), nonce) != 1 ||
      EVP_EncryptUpdate(c.Ctx, nullptr, &len, out.data(), 1) != 1 ||
      EVP_EncryptUpdate(c.Ctx, body, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(c.Ctx, body + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.Ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, body + plain.size()) != 1) {
    return Error::New("encryption failed");
  }
  return out;
}

// The clear text, or nothing when the value does not authenticate under key.
std::optional<std::string> Open(const Key& key, const std::vector<unsigned char>& sealed) {
  const size_t body_size = sealed.size() - 1 - kNonceSize - kTagSize;
  const unsigned char* nonce = sealed.data() + 1;
  const unsigned char* body = nonce + kNonceSize;
  std::vector<unsigned char> tag(body + body_size, body + body_size + kTagSize);
  std::string plain(body_size, '\0');
  auto* plain_bytes = reinterpret_cast<unsigned char*>(plain.data());
  CipherCtx c;
  int len = 0;
  bool ok = c.Ctx != nullptr && EVP_DecryptInit_ex(c.Ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.Ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_DecryptInit_ex(c.Ctx, nullptr, nullptr, key.data(), nonce) == 1 &&
            EVP_DecryptUpdate(c.Ctx, nullptr, &len, sealed.data(), 1) == 1 &&
            EVP_DecryptUpdate(c.Ctx, plain_bytes, &len, body, static_cast<int>(body_size)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.Ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(c.Ctx, plain_bytes + len, &len) == 1;
  if (!ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::nullopt;
  }
  return plain;
}

// ---- The key file ----

Result<std::string> KeyFilePath() {
  auto dir = ConfigDir();
  if (!dir.ok()) return dir.error();
  return *dir + "/" + kKeyFileName;
}

// A key that others could have read is no secret: like ssh with a private
// key, the key file is used only when it belongs to this user and neither
// its group nor others have any access to it.
Error CheckKeyFileIsPrivate(const std::string& path, const struct stat& st) {
  if (st.st_uid != geteuid()) {
    return Error::New("master key file " + path + " belongs to another user; it is not used");
  }
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return Error::New("master key file " + path + " has mode " + mode +
                      ", open to other users; it is not used until only its owner can read it (chmod 600)");
  }
  return Error();
}

// Takes group and other access away from our own folder, which is about to
// hold a key file; a folder of another user is left as it is.
void MakeFolderPrivate(const std::string& dir) {
  struct stat st;
  if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) != 0) {
    chmod(dir.c_str(), st.st_mode & 07700);
  }
}

// The key in the key file; nothing when there is no key file; an error when
// the file cannot be read, does not hold a key or is not private.
Result<std::optional<Key>> ReadKeyFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<Key>();
    return Error::Sys("open", path, errno);
  }
  struct stat st;
  Key key;
  Error err;
  if (fstat(fd, &st) != 0) {
    err = Error::Sys("stat", path, errno);
  } else if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(kKeySize)) {
    err = Error::New("master key file " + path + " is damaged");
  } else if (Error lax = CheckKeyFileIsPrivate(path, st)) {
    err = lax;
  } else {
    size_t got = 0;
    while (got < kKeySize) {
      ssize_t n = read(fd, key.data() + got, kKeySize - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        err = n < 0 ? Error::Sys("read", path, errno) : Error::New("master key file " + path + " is damaged");
        break;
      }
      got += static_cast<size_t>(n);
    }
  }
  close(fd);
  if (err) return err;
  return std::optional<Key>(key);
}

// Writes a new random key to the key file (mode 0600, in a folder made 0700),
// unless a key file appeared in the meantime, whose key is then returned
// instead. The file is written under a temporary name and linked into place,
// so it is never seen half written and an existing key file is never
// replaced.
Result<Key> CreateKeyFile(const std::string& path) {
  MakeFolderPrivate(path.substr(0, path.find_last_of('/')));
  Key key;
  RandomBytes(key.data(), kKeySize);
  const std::string tmp = path + ".tmp-" + NewUUID();
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error::Sys("open", tmp, errno);
  Error err;
  if (fchmod(fd, 0600) != 0) err = Error::Sys("chmod", tmp, errno);
  size_t put = 0;
  while (!err && put < kKeySize) {
    ssize_t n = write(fd, key.data() + put, kKeySize - put);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      err = Error::Sys("write", tmp, errno);
    else
      put += static_cast<size_t>(n);
  }
  if (!err && fsync(fd) != 0) err = Error::Sys("sync", tmp, errno);
  if (close(fd) != 0 && !err) err = Error::Sys("close", tmp, errno);
  if (!err && link(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    if (e != EEXIST) err = Error::Sys("link", path, e);
    unlink(tmp.c_str());
    if (err) return err;
    // Another caller made the key first: use theirs.
    auto existing = ReadKeyFile(path);
    if (!existing.ok()) return existing.error();
    if (!existing->has_value()) return Error::New("master key file " + path + " vanished");
    return **existing;
  }
  unlink(tmp.c_str());
  if (err) return err;
  // Make the new name durable before anything is sealed with the key.
  std::string dir = path.substr(0, path.find_last_of('/'));
  if (int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return key;
}

// ---- The Secret Service ----

const SecretSchema* KeySchema() {
  static const SecretSchema kSchema = {
      "org.quillstow.MasterKey",
      SECRET_SCHEMA_NONE,
      {
          {"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"folder", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
  };
  return &kSchema;
}

constexpr char kPurpose[] = "password-protection master key";

Mutex g_service_mu;                            // serialises Secret Service calls and key creation
std::atomic<int64_t> g_service_down_until{0};  // steady clock, nanoseconds

int64_t SteadyNow() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

// Whether a Secret Service may be asked at all: not switched off, a session
// bus configured, and no recent call that went unanswered. Without a
// configured bus nothing is tried, so that no bus is ever auto-launched.
bool ServiceWorthAsking() {
  const char* sw = getenv("QUILLSTOW_SECRET_SERVICE");
  if (sw != nullptr && std::string(sw) == "off") return false;
  const char* bus = getenv("DBUS_SESSION_BUS_ADDRESS");
  if (bus == nullptr || bus[0] == '\0') {
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || runtime[0] == '\0') return false;
    struct stat st;
    if (stat((std::string(runtime) + "/bus").c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  }
  return SteadyNow() >= g_service_down_until.load();
}

void MarkServiceDown() {
  g_service_down_until.store(SteadyNow() +
                             std::chrono::duration_cast<std::chrono::nanoseconds>(kSecretServiceRetry).count());
}

// Runs call with a cancellable that is cancelled after kSecretServiceTimeout.
template <typename Fn>
void WithTimeout(Fn&& call) {
  GCancellable* cancellable = g_cancellable_new();
  Mutex mu;
  CondVar cv(&mu);
  bool done = false;  // guarded by mu (a local: the analysis cannot annotate it)
  std::thread watchdog([&] {
    mu.Lock();
    const auto until = std::chrono::steady_clock::now() + kSecretServiceTimeout;
    while (!done && cv.WaitUntil(until)) {
    }
    const bool finished = done;
    mu.Unlock();
    if (!finished) g_cancellable_cancel(cancellable);
  });
  call(cancellable);
  {
    MutexLock lock(&mu);
    done = true;
  }
  cv.NotifyAll();
  watchdog.join();
  g_object_unref(cancellable);
}

// What the Secret Service said about the master key.
struct ServiceKey {
  bool Answered = false;      // the service was reached and answered
  std::string Problem;        // why it did not answer, when it was asked
  bool Damaged = false;       // an item exists but does not hold a key
  std::optional<Key> Stored;  // the key, when one is stored
};

ServiceKey LookupServiceKey(const std::string& folder) {
  ServiceKey out;
  if (!ServiceWorthAsking()) return out;
  gchar* secret = nullptr;
  GError* error = nullptr;
  WithTimeout([&](GCancellable* cancellable) {
    secret = secret_password_lookup_sync(KeySchema(), cancellable, &error, "purpose", kPurpose, "folder",
                                         folder.c_str(), nullptr);
  });
  if (error != nullptr) {
    out.Problem = error->message != nullptr ? error->message : "no answer";
    g_error_free(error);
    MarkServiceDown();
    return out;
  }
  out.Answered = true;
  if (secret == nullptr) return out;
  auto bytes = DecodeBase64(secret);
  secret_password_free(secret);
  if (!bytes.ok() || bytes->size() != kKeySize) {
    out.Damaged = true;
    return out;
  }
  Key key;
  std::copy(bytes->begin(), bytes->end(), key.data());
  OPENSSL_cleanse(bytes->data(), bytes->size());
  out.Stored = key;
  return out;
}

bool StoreServiceKey(const std::string& folder, const Key& key) {
  std::vector<unsigned char> raw(key.data(), key.data() + kKeySize);
  std::string text = EncodeBase64(raw);
  OPENSSL_cleanse(raw.data(), raw.size());
  gboolean stored = FALSE;
  GError* error = nullptr;
  WithTimeout([&](GCancellable* cancellable) {
    stored = secret_password_store_sync(KeySchema(), SECRET_COLLECTION_DEFAULT, "Quillstow password protection key",
                                        text.c_str(), cancellable, &error, "purpose", kPurpose, "folder",
                                        folder.c_str(), nullptr);
  });
  OPENSSL_cleanse(text.data(), text.size());
  if (error != nullptr) {
    g_error_free(error);
    MarkServiceDown();
    return false;
  }
  return stored == TRUE;
}

// The key to seal with: the Secret Service's, else the key file's, else a
// new one (kept in the Secret Service when it answers, else in a new key
// file). A stored key that cannot be read is an error, never a reason to
// make another.
Result<Key> KeyForProtect() {
  auto dir = ConfigDir();
  if (!dir.ok()) return dir.error();
  auto path = KeyFilePath();
  if (!path.ok()) return path.error();
  MutexLock lock(&g_service_mu);
  ServiceKey service = LookupServiceKey(*dir);
  if (service.Stored) return *service.Stored;
  if (service.Damaged) return Error::New("master key in the secret service is damaged");
  auto file = ReadKeyFile(*path);
  if (!file.ok()) return file.error();
  if (file->has_value()) return **file;
  if (service.Answered) {
    Key key;
    RandomBytes(key.data(), kKeySize);
    if (StoreServiceKey(*dir, key)) {
      // Read it back: if another process stored one at the same moment, the
      // service keeps only one, and that is the one to use.
      ServiceKey again = LookupServiceKey(*dir);
      if (again.Stored) return *again.Stored;
    }
  }
  return CreateKeyFile(*path);
}

// Every key that may have sealed a value, the Secret Service's first. An
// unreadable key file is reported through file_error.
std::vector<Key> KeysForUnprotect(Error* file_error, std::string* service_problem) {
  std::vector<Key> keys;
  auto dir = ConfigDir();
  if (!dir.ok()) {
    *file_error = dir.error();
    return keys;
  }
  MutexLock lock(&g_service_mu);
  ServiceKey service = LookupServiceKey(*dir);
  if (service.Stored) keys.push_back(*service.Stored);
  *service_problem = service.Problem;
  auto path = KeyFilePath();
  if (!path.ok()) {
    *file_error = path.error();
    return keys;
  }
  auto file = ReadKeyFile(*path);
  if (!file.ok()) {
    *file_error = file.error();
  } else if (file->has_value()) {
    keys.push_back(**file);
  }
  return keys;
}

}  // namespace

Result<std::string> Protect(const std::string& password) {
  if (password.empty()) return std::string();
  auto key = KeyForProtect();
  if (!key.ok()) return Error::Wrap(kProtectPrefix, key.error());
  auto sealed = Seal(*key, password);
  if (!sealed.ok()) return Error::Wrap(kProtectPrefix, sealed.error());
  return EncodeBase64(*sealed);
}

Result<std::string> Unprotect(const std::string& protected_text) {
  if (protected_text.empty()) return std::string();
  auto sealed = DecodeBase64(protected_text);
  if (!sealed.ok()) return sealed.error();
  if (sealed->size() < 1 + kNonceSize + kTagSize || (*sealed)[0] != kVersion) {
    return Error::Wrap(kUnprotectPrefix, Error::New("the data is invalid"));
  }
  Error file_error;
  std::string service_problem;
  std::vector<Key> keys = KeysForUnprotect(&file_error, &service_problem);
  for (const Key& key : keys) {
    if (auto plain = Open(key, *sealed)) return std::move(*plain);
  }
  if (keys.empty()) {
    if (file_error) return Error::Wrap(kUnprotectPrefix, file_error);
    std::string why = "no master key found";
    if (!service_problem.empty()) why += " (secret service: " + service_problem + ")";
    return Error::Wrap(kUnprotectPrefix, Error::New(why));
  }
  return Error::Wrap(kUnprotectPrefix, Error::New("the value was sealed with another key or is damaged"));
}

}  // namespace qs::platform
