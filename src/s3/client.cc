/*
 * Speaks the S3 REST protocol through libcurl. An operation fills a Request and passes it to Do,
 * which repeats Once while the failure is worth another try and attempts remain. Once takes a
 * pooled easy handle, has libcurl sign and send the request, and turns the answer into a Response
 * or an Error, after which the operation reads headers or parses the XML body. The handles share
 * DNS results, TLS sessions and connections, guarded by the locks in Handles. Request bodies are
 * views, so the bytes behind them must stay alive until Do returns.
 */
#include "s3/client.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "common/text.h"
#include "common/thread_annotations.h"
#include "s3/xml.h"

namespace qs::s3 {

namespace {

constexpr const char* kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// Upper case because SigV4 requires percent escapes in that form; HexOf has its own lower-case
// table for digests.
constexpr const char kHex[] = "0123456789ABCDEF";
constexpr std::chrono::milliseconds kLongestPause{8000};

// Changes ASCII letters only, whatever the locale, so bytes of UTF-8 text pass through untouched.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// ETags travel in double quotes and are handed out without them. The length test keeps a single
// quote character from being taken for both ends of a pair.
std::string Unquote(std::string s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
  return s;
}

// Writes two digits per byte, high half first: the byte 0xAF becomes "af".
std::string HexOf(const unsigned char* p, size_t n) {
  static const char kLowerHex[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kLowerHex[p[i] >> 4];
    out[2 * i + 1] = kLowerHex[p[i] & 15];
  }
  return out;
}

// The buffer at out must hold EVP_MAX_MD_SIZE bytes; len_out receives the length of the digest.
void Digest(const EVP_MD* md, std::string_view data, unsigned int* len_out, unsigned char* out) {
  EVP_Digest(data.data(), data.size(), out, len_out, md, nullptr);
}

// Concurrent first calls wait here until the one global setup of libcurl has finished.
void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The body a request sends, read by libcurl.
struct BodyReader {
  // Not owned: the bytes belong to the caller of the request.
  std::string_view Data;
  size_t Offset = 0;
};

// Hands libcurl the next piece of the body and moves the offset on. With 4 bytes left and room for
// 16 it gives 4, and the next call gives 0, which libcurl reads as the end of the body.
size_t ReadBody(char* buf, size_t size, size_t n, void* user) {
  auto* u = static_cast<BodyReader*>(user);
  size_t want = size * n;
  size_t left = u->Data.size() - u->Offset;
  size_t take = std::min(want, left);
  if (take > 0) std::memcpy(buf, u->Data.data() + u->Offset, take);
  u->Offset += take;
  return take;
}

// Lets libcurl rewind the body when it has to send it again, for example after a reused connection
// turns out to be dead; without it such a transfer fails. An offset equal to the size is accepted
// and means nothing is left.
int SeekBody(void* user, curl_off_t offset, int origin) {
  auto* u = static_cast<BodyReader*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > u->Data.size()) return CURL_SEEKFUNC_FAIL;
  u->Offset = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// Called once per received piece, so it appends. Returning any other count than the one given
// would make libcurl abort the transfer.
size_t WriteBody(char* p, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(p, size * n);
  return size * n;
}

// Gets one header line per call and stores it under its lower-case name, which is why lookups
// elsewhere use names such as "etag". A repeated name keeps the last value.
size_t WriteHeader(char* p, size_t size, size_t n, void* user) {
  auto* headers = static_cast<std::map<std::string, std::string>*>(user);
  std::string_view line(p, size * n);
  // A new status line (after "100 Continue", or a retry) starts afresh.
  if (line.substr(0, 5) == "HTTP/") {
    headers->clear();
    return size * n;
  }
  // The first colon splits the line, so values that hold colons themselves, such as times, stay
  // whole. The empty line that ends the headers has no colon and is skipped.
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string name = Lower(line.substr(0, colon));
  std::string value(TrimAsciiSpace(line.substr(colon + 1)));
  (*headers)[name] = value;
  return size * n;
}

// A non-zero return stops the transfer with CURLE_ABORTED_BY_CALLBACK, which Once turns into the
// context's own error.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ctx = static_cast<Context*>(user);
  return ctx->Done() ? 1 : 0;
}

// Connection troubles that a new attempt may get past. Everything else is final, including a host
// name that does not resolve and a certificate that is refused.
bool RetryableCurl(CURLcode c) {
  switch (c) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return true;
    default: return false;
  }
}

// Either the status or the code is enough: a RequestTimeout sent with status 400 is retried
// although 400 is not in the list.
bool RetryableStatus(long status, const std::string& code) {
  return status == 500 || status == 502 || status == 503 || status == 504 || status == 429 || code == "SlowDown" ||
         code == "RequestTimeout" || code == "InternalError";
}

}  // namespace

// Escapes all but the characters SigV4 leaves plain. With keep_slash "a b/c" becomes "a%20b/c",
// without it "a%20b%2Fc". The loop variable is unsigned so that the shift stays within 0 to 15 for
// bytes above 127.
std::string UriEncode(std::string_view text, bool keep_slash) {
  std::string out;
  out.reserve(text.size() * 3 / 2);
  for (unsigned char c : text) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '_' || c == '~' || (keep_slash && c == '/');
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string UriDecode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // An escape needs two more characters: in "%41" at index 0 the test is 2 < 3 and it decodes to
    // "A". A cut one such as "%4", or one with other characters than hex digits, is copied as it
    // stands.
    if (text[i] == '%' && i + 2 < text.size()) {
      int a = hex(text[i + 1]);
      int b = hex(text[i + 2]);
      if (a >= 0 && b >= 0) {
        out += static_cast<char>(a * 16 + b);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// Sorts after encoding, since SigV4 orders the encoded names. A parameter without a value keeps
// its equals sign: "uploads" becomes "uploads=". The pairs list-type 2 and encoding-type url give
// "encoding-type=url&list-type=2".
std::string CanonicalQuery(std::vector<std::pair<std::string, std::string>> params) {
  std::vector<std::pair<std::string, std::string>> enc;
  enc.reserve(params.size());
  for (auto& [k, v] : params) enc.emplace_back(UriEncode(k, false), UriEncode(v, false));
  std::sort(enc.begin(), enc.end());
  std::string out;
  for (const auto& [k, v] : enc) {
    if (!out.empty()) out += '&';
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

// Builds the provider, region and service string that CURLOPT_AWS_SIGV4 expects; a blank region
// falls back to us-east-1.
std::string SigV4Param(const std::string& region) {
  std::string r = TrimSpace(region);
  if (r.empty()) r = "us-east-1";
  return "aws:amz:" + r + ":s3";
}

std::string Sha256Hex(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  Digest(EVP_sha256(), data, &len, out);
  return HexOf(out, len);
}

std::string Md5Base64(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  Digest(EVP_md5(), data, &len, out);
  // The 16 bytes of an MD5 become 24 characters, and EVP_EncodeBlock adds a terminating zero, so
  // 64 bytes are ample.
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, out, static_cast<int>(len));
  return std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n));
}

// One request as Do may send it several times. Once leaves it unchanged and keeps the read
// position in a BodyReader of its own, so each attempt starts at the first byte.
struct Client::Request {
  std::string Method;  // GET, PUT, HEAD, DELETE, POST
  std::string Key;     // "" for the bucket itself
  std::vector<std::pair<std::string, std::string>> Query;
  std::vector<std::string> Headers;  // "Name: value"
  // A view: the operation that fills it keeps the bytes alive until Do returns.
  std::string_view Body;
  std::vector<long> OkStatuses;  // answers besides 2xx that are not errors
};

// The pooled easy handles and what they share.
struct Client::Handles {
  Mutex Mu;
  std::vector<CURL*> Free GUARDED_BY(Mu);
  CURLSH* Share = nullptr;
  // unannotated: curl takes each of these in one callback and lets go of it in another
  std::mutex LockMu[CURL_LOCK_DATA_LAST];
  // Counts attempts, so a request that was retried once adds two.
  std::atomic<uint64_t> Sent{0};

  // The access mode is ignored: readers take the mutex exclusively too. There is one mutex for
  // each kind of shared data, so DNS lookups do not wait for the connection pool.
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Handles*>(user)->LockMu[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) { static_cast<Handles*>(user)->LockMu[data].unlock(); }

  Handles() {
    Share = curl_share_init();
    curl_share_setopt(Share, CURLSHOPT_LOCKFUNC, &Handles::Lock);
    curl_share_setopt(Share, CURLSHOPT_UNLOCKFUNC, &Handles::Unlock);
    // The callbacks get this object's address, so it must not move while the share lives; Client
    // holds it through a unique_ptr.
    curl_share_setopt(Share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(Share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(Share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(Share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  }
  // The easy handles go first because libcurl will not free a share that is still in use. A handle
  // taken by a running request is not in Free, so requests must have ended before this runs.
  ~Handles() {
    for (CURL* h : Free) curl_easy_cleanup(h);
    curl_share_cleanup(Share);
  }
  // Reuses the handle given back last, or makes a new one outside the lock. The result can be null
  // when libcurl cannot create one; Once checks for that.
  CURL* Take() {
    {
      MutexLock lock(&Mu);
      if (!Free.empty()) {
        CURL* h = Free.back();
        Free.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }
  // The pool has no upper limit and grows to the largest number of requests that ran at the same
  // time.
  void Give(CURL* h) {
    MutexLock lock(&Mu);
    Free.push_back(h);
  }
};

Client::Client(Config cfg) : cfg_(std::move(cfg)), handles_(std::make_unique<Handles>()) {}

Client::~Client() {
  // The secret is wiped before the memory goes back.
  std::fill(cfg_.SecretKey.begin(), cfg_.SecretKey.end(), '\0');
}

// Checks the settings and derives the URL parts and the signing string that UrlFor and Once rely
// on. The order matters: cfg is moved into the client, so later lines read c->cfg_.
Result<std::unique_ptr<Client>> Client::New(Config cfg) {
  InitCurlOnce();
  std::string endpoint = TrimSpace(cfg.Endpoint);
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  std::string lower = Lower(endpoint);
  if (lower.rfind("https://", 0) != 0 && lower.rfind("http://", 0) != 0) {
    return Error::New("endpoint must start with https:// or http://");
  }
  // The scheme with its slashes is 8 characters for https and 7 for http. The host runs from there
  // to the next slash or the end, a port included.
  size_t host_start = endpoint.find("://") + 3;
  size_t slash = endpoint.find('/', host_start);
  std::string host = endpoint.substr(host_start, slash == std::string::npos ? std::string::npos : slash - host_start);
  if (host.empty()) return Error::New("endpoint has no host");
  cfg.Bucket = TrimSpace(cfg.Bucket);
  if (cfg.Bucket.empty()) return Error::New("bucket is required");
  if (cfg.Bucket.find('/') != std::string::npos) return Error::New("bucket name cannot contain /");
  if (TrimSpace(cfg.AccessKeyID).empty() || cfg.SecretKey.empty()) {
    return Error::New("access key id and secret key are required");
  }
  if (cfg.Attempts < 1) cfg.Attempts = 1;
  std::unique_ptr<Client> c(new Client(std::move(cfg)));
  std::string scheme = lower.substr(0, host_start);
  // With VirtualHost the bucket becomes the first label of the host name, and UrlFor then leaves
  // it out of the path.
  c->scheme_host_ = c->cfg_.VirtualHost ? scheme + c->cfg_.Bucket + "." + host : scheme + host;
  // Keeps its leading slash and has no trailing one, since those were stripped above; UrlFor adds
  // its own separators.
  c->base_path_ = slash == std::string::npos ? std::string() : endpoint.substr(slash);
  c->sigv4_ = SigV4Param(c->cfg_.Region);
  return c;
}

bool Client::Insecure() const { return Lower(cfg_.Endpoint).rfind("http://", 0) == 0; }

uint64_t Client::RequestsSent() const { return handles_->Sent.load(); }

// For bucket "b" and key "x/y z" the path ends in "/b/x/y%20z", or in "/x/y%20z" with VirtualHost.
// An empty key leaves a final slash. The query must already be encoded.
std::string Client::UrlFor(const std::string& key, const std::string& query) const {
  std::string url = scheme_host_ + base_path_;
  if (!cfg_.VirtualHost) url += "/" + UriEncode(cfg_.Bucket, false);
  url += "/" + UriEncode(key, true);
  if (!query.empty()) url += "?" + query;
  return url;
}

// Makes a single attempt. A 2xx answer or a status listed in OkStatuses comes back as a Response,
// anything else as an Error; retry is set when the failure may pass.
Result<Client::Response> Client::Once(const ContextPtr& ctx, Request& req, bool* retry) {
  *retry = false;
  CURL* h = handles_->Take();
  if (!h) return Error::New("s3: cannot start a request");
  // Drops the options of the handle's previous request but keeps its live connections.
  curl_easy_reset(h);
  Response resp;
  BodyReader body{req.Body, 0};
  std::string url = UrlFor(req.Key, CanonicalQuery(req.Query));
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Without this libcurl would resolve "." and ".." elements in the path, and a key holding them
  // would address a different object.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_SHARE, handles_->Share);
  // Keeps libcurl from using signals for timeouts, which does not work with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_AWS_SIGV4, sigv4_.c_str());
  std::string userpwd = cfg_.AccessKeyID + ":" + cfg_.SecretKey;
  curl_easy_setopt(h, CURLOPT_USERPWD, userpwd.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(cfg_.ConnectTimeout.count()));
  // Fewer than one byte per second for the stall time ends the transfer as a timeout, which is
  // retryable. There is no limit on the total time, so large bodies may take long. A stall time of
  // 400 ms divides to 0, which would switch the check off, hence the minimum of one second.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(cfg_.StallTimeout.count() / 1000)));
  curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS, 300L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &WriteBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &resp.Body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &WriteHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &resp.Headers);
  // The progress callback, and with it cancellation during a transfer, runs only while this is 0.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, ctx.get());
  curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);

  struct curl_slist* headers = nullptr;
  for (const auto& line : req.Headers) headers = curl_slist_append(headers, line.c_str());
  // S3 wants the digest of the body among the signed headers, so the whole body is hashed before
  // anything is sent.
  const std::string sha =
      "x-amz-content-sha256: " + (req.Body.empty() ? std::string(kEmptySha256) : Sha256Hex(req.Body));
  headers = curl_slist_append(headers, sha.c_str());
  if (req.Method == "PUT") {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &ReadBody);
    curl_easy_setopt(h, CURLOPT_READDATA, &body);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &SeekBody);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &body);
    // Announces the length; with an unknown size libcurl would send the body in chunks. Copy and
    // CreateBucket announce 0.
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
  } else if (req.Method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl does not copy these bytes, and the explicit size below is needed because a view has
    // no terminating zero.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.Body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
  } else if (req.Method == "HEAD") {
    // Tells libcurl that no body follows; it would otherwise wait for the length the headers
    // announce.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.Method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  handles_->Sent.fetch_add(1);
  CURLcode rc = curl_easy_perform(h);
  std::fill(userpwd.begin(), userpwd.end(), '\0');
  // Stays 0 when no answer arrived. It must be read before Give, after which another thread may
  // reset the handle.
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  // The handle goes back with its connection (a failed transfer's
  // connection is closed by libcurl itself).
  curl_easy_setopt(h, CURLOPT_USERPWD, "");
  handles_->Give(h);

  const std::string what = req.Method + " " + (req.Key.empty() ? cfg_.Bucket : Quote(req.Key));
  if (rc != CURLE_OK) {
    // A cancelled run gets the context's error and no retry, so it is not mistaken for a network
    // failure.
    if (rc == CURLE_ABORTED_BY_CALLBACK && ctx->Done()) return ctx->Err();
    *retry = RetryableCurl(rc);
    return Error::New("s3 " + what + ": " + Lower(curl_easy_strerror(rc)));
  }
  resp.Status = status;
  if (status >= 200 && status < 300) return resp;
  // Redirects are not followed, so a 301 goes on to the error handling below.
  if (std::find(req.OkStatuses.begin(), req.OkStatuses.end(), status) != req.OkStatuses.end()) return resp;

  // Both stay empty for a HEAD request, whose answer has no body; the decision then rests on the
  // status alone.
  std::string code, message;
  if (!resp.Body.empty()) {
    auto doc = ParseXml(resp.Body);
    if (doc.ok() && (*doc)->Name == "Error") {
      code = (*doc)->ChildText("Code");
      message = (*doc)->ChildText("Message");
    }
  }
  *retry = RetryableStatus(status, code);
  // Marks a missing object so that callers can tell it from other failures. A missing bucket stays
  // a generic error.
  ErrorKind kind = status == 404 && code != "NoSuchBucket" ? ErrorKind::kNotExist : ErrorKind::kGeneric;
  if (code == "InvalidAccessKeyId" || code == "SignatureDoesNotMatch") {
    return Error::New("s3 " + what + ": the store refused the access key or secret key (" + code + ")");
  }
  if (code == "NoSuchBucket" || (status == 404 && req.Key.empty())) {
    return Error::New("s3: no bucket " + Quote(cfg_.Bucket) + " at " + cfg_.Endpoint);
  }
  if (status == 403) {
    return Error::New("s3 " + what + ": access denied" + (code.empty() ? "" : " (" + code + ")"));
  }
  std::string text = "s3 " + what + ": status " + std::to_string(status);
  if (!code.empty()) text += " " + code;
  if (!message.empty()) text += ": " + message;
  return Error::New(text, kind);
}

// Attempts counts the first try too: with 3 there are at most two pauses. The error returned is
// that of the last attempt.
Result<Client::Response> Client::Do(const ContextPtr& ctx, Request& req) {
  std::chrono::milliseconds pause = cfg_.FirstPause;
  for (int attempt = 1;; ++attempt) {
    if (Error err = ctx->Err()) return err;
    bool retry = false;
    auto r = Once(ctx, req, &retry);
    if (r.ok() || !retry || attempt >= cfg_.Attempts) return r;
    // True means the context ended during the pause, so no further request is sent.
    if (ctx->WaitFor(pause)) return ctx->Err();
    // A first pause of 500 ms grows to 1000, 2000, 4000 and 8000 ms and then stays there.
    pause = std::min(pause * 2, kLongestPause);
  }
}

Error Client::CheckBucket(const ContextPtr& ctx) {
  // A listing of one key rather than HEAD: its refusal carries the store's
  // error code (wrong key, missing bucket), a HEAD answer has no body.
  auto r = List(ctx, "", "", "", 1);
  return r.ok() ? Error() : r.error();
}

Error Client::CreateBucket(const ContextPtr& ctx) {
  Request req{"PUT", ""};
  // Let through as an answer so that its body can be read: a bucket the caller already owns counts
  // as success, which makes repeated calls harmless.
  req.OkStatuses = {409};
  auto r = Do(ctx, req);
  if (!r.ok()) return r.error();
  if (r->Status == 409 && r->Body.find("BucketAlreadyOwnedByYou") == std::string::npos) {
    return Error::New("s3: bucket " + Quote(cfg_.Bucket) + " belongs to someone else");
  }
  return Error();
}

// The Content-MD5 header lets the store refuse a body damaged on the way. Returns the ETag without
// quotes, or an empty string when the answer has none.
Result<std::string> Client::Put(const ContextPtr& ctx, const std::string& key, std::string_view data,
                                const Metadata& meta) {
  Request req{"PUT", key};
  req.Body = data;
  req.Headers.push_back("Content-MD5: " + Md5Base64(data));
  req.Headers.push_back("Content-Type: application/octet-stream");
  for (const auto& [k, v] : meta) req.Headers.push_back("x-amz-meta-" + k + ": " + v);
  auto r = Do(ctx, req);
  if (!r.ok()) return r.error();
  return Unquote(r->Headers["etag"]);
}

Result<ObjectInfo> Client::Head(const ContextPtr& ctx, const std::string& key) {
  Request req{"HEAD", key};
  auto r = Do(ctx, req);
  if (!r.ok()) return r.error();
  ObjectInfo info;
  info.Key = key;
  info.Size = std::strtoll(r->Headers["content-length"].c_str(), nullptr, 10);
  info.ETag = Unquote(r->Headers["etag"]);
  time_t lm = curl_getdate(r->Headers["last-modified"].c_str(), nullptr);
  // curl_getdate gives -1 for a missing or unreadable date, and LastModified then keeps its
  // default.
  if (lm > 0) info.LastModified = Time::FromUnix(lm);
  for (const auto& [k, v] : r->Headers) {
    // 11 is the length of the prefix: "x-amz-meta-mode" is stored as "mode". The names come out in
    // lower case, whatever case they were sent in, because WriteHeader lowers them.
    if (k.rfind("x-amz-meta-", 0) == 0) info.Meta[k.substr(11)] = v;
  }
  return info;
}

// A length of 0 returns at once without a request, and a negative one reads to the end of the
// object.
Result<std::string> Client::Get(const ContextPtr& ctx, const std::string& key, int64_t offset, int64_t length) {
  if (length == 0) return std::string();
  Request req{"GET", key};
  if (offset > 0 || length > 0) {
    std::string range = "Range: bytes=" + std::to_string(offset) + "-";
    // Both ends of a range are included: offset 100 with length 50 asks for bytes=100-149.
    if (length > 0) range += std::to_string(offset + length - 1);
    req.Headers.push_back(range);
    req.OkStatuses = {416};  // a range from the end on: nothing left
  }
  auto r = Do(ctx, req);
  if (!r.ok()) return r.error();
  if (r->Status == 416) return std::string();
  return std::move(r->Body);
}

Error Client::Delete(const ContextPtr& ctx, const std::string& key) {
  Request req{"DELETE", key};
  // An object that is already gone counts as deleted.
  req.OkStatuses = {404};
  auto r = Do(ctx, req);
  return r.ok() ? Error() : r.error();
}

// Deletes up to 1000 objects, the protocol's limit, in one request. In quiet mode the answer names
// only failures. The first one other than NoSuchKey is returned, and by then other keys of the
// batch may have been deleted.
Error Client::DeleteMany(const ContextPtr& ctx, const std::vector<std::string>& keys) {
  if (keys.empty()) return Error();
  if (keys.size() > 1000) return Error::New("s3: at most 1000 objects per delete");
  std::string body = "<Delete><Quiet>true</Quiet>";
  for (const auto& k : keys) body += "<Object><Key>" + XmlEscape(k) + "</Key></Object>";
  body += "</Delete>";
  Request req{"POST", ""};
  req.Query = {{"delete", ""}};
  req.Body = body;
  req.Headers.push_back("Content-MD5: " + Md5Base64(body));
  req.Headers.push_back("Content-Type: application/xml");
  auto r = Do(ctx, req);
  if (!r.ok()) return r.error();
  auto doc = ParseXml(r->Body);
  if (!doc.ok()) return Error::Wrap("s3 delete", doc.error());
  for (const XmlNode* e : (*doc)->All("Error")) {
    std::string code = e->ChildText("Code");
    if (code == "NoSuchKey") continue;
    return Error::New("s3 delete " + Quote(e->ChildText("Key")) + ": " + code);
  }
  return Error();
}

// Fetches one page. Keys are requested URL-encoded because XML cannot carry every character a key
// may hold.
Result<ListPage> Client::List(const ContextPtr& ctx, const std::string& prefix, const std::string& delimiter,
                              const std::string& token, int max_keys) {
  Request req{"GET", ""};
  req.Query = {
      {"list-type", "2"}, {"encoding-type", "url"}, {"max-keys", std::to_string(std::clamp(max_keys, 1, 1000))}};
  if (!prefix.empty()) req.Query.emplace_back("prefix", prefix);
  if (!delimiter.empty()) req.Query.emplace_back("delimiter", delimiter);
  if (!token.empty()) req.Query.emplace_back("continuation-token", token);
  auto r = Do(ctx, req);
  if (!r.ok()) return r.error();
  auto doc = ParseXml(r->Body);
  if (!doc.ok()) return Error::Wrap("s3 list", doc.error());
  const XmlNode& root = **doc;
  // Decodes only when the store says it encoded; otherwise a key that really contains "%41" would
  // turn into "A".
  const bool url = root.ChildText("EncodingType") == "url";
  auto dec = [url](const std::string& s) { return url ? UriDecode(s) : s; };
  ListPage page;
  for (const XmlNode* c : root.All("Contents")) {
    ObjectInfo o;
    o.Key = dec(c->ChildText("Key"));
    o.Size = std::strtoll(c->ChildText("Size").c_str(), nullptr, 10);
    o.ETag = Unquote(c->ChildText("ETag"));
    o.LastModified = ParseTime(c->ChildText("LastModified"));
    page.Objects.push_back(std::move(o));
  }
  for (const XmlNode* p : root.All("CommonPrefixes")) page.CommonPrefixes.push_back(dec(p->ChildText("Prefix")));
  if (root.ChildText("IsTruncated") == "true") {
    page.NextToken = root.ChildText("NextContinuationToken");
    // Passing this on as a last page would make ListAll report a partial listing as complete.
    if (page.NextToken.empty()) return Error::New("s3 list: truncated page without a continuation token");
  }
  return page;
}

Error Client::ListAll(const ContextPtr& ctx, const std::string& prefix, const std::string& delimiter,
                      const std::function<Error(ListPage&)>& fn) {
  std::string token;
  do {
    auto page = List(ctx, prefix, delimiter, token);
    if (!page.ok()) return page.error();
    // Taken before the callback runs, because fn may change or move from the page. fn is called at
    // least once, even for an empty listing.
    token = page->NextToken;
    if (Error err = fn(*page)) return err;
  } while (!token.empty());
  return Error();
}

// Copies within the bucket on the store's side. A null replace keeps the source's metadata; a
// given map, even an empty one, takes its place entirely.
Result<std::string> Client::Copy(const ContextPtr& ctx, const std::string& src_key, const std::string& dst_key,
                                 const Metadata* replace) {
  Request req{"PUT", dst_key};
  req.Headers.push_back("x-amz-copy-source: /" + UriEncode(cfg_.Bucket, false) + "/" + UriEncode(src_key, true));
  if (replace) {
    req.Headers.push_back("x-amz-metadata-directive: REPLACE");
    req.Headers.push_back("Content-Type: application/octet-stream");
    for (const auto& [k, v] : *replace) req.Headers.push_back("x-amz-meta-" + k + ": " + v);
  } else {
    req.Headers.push_back("x-amz-metadata-directive: COPY");
  }
  auto r = Do(ctx, req);
  if (!r.ok()) return r.error();
  // A copy can fail after its "200 OK": the body then holds an Error.
  auto doc = ParseXml(r->Body);
  if (!doc.ok()) return Error::Wrap("s3 copy " + Quote(src_key), doc.error());
  if ((*doc)->Name == "Error") return Error::New("s3 copy " + Quote(src_key) + ": " + (*doc)->ChildText("Code"));
  return Unquote((*doc)->ChildText("ETag"));
}

// Starts an upload and returns the id that UploadPart, CompleteMultipart and AbortMultipart need.
// The object appears under its key only after CompleteMultipart.
Result<std::string> Client::CreateMultipart(const ContextPtr& ctx, const std::string& key, const Metadata& meta) {
  Request req{"POST", key};
  req.Query = {{"uploads", ""}};
  req.Headers.push_back("Content-Type: application/octet-stream");
  for (const auto& [k, v] : meta) req.Headers.push_back("x-amz-meta-" + k + ": " + v);
  auto r = Do(ctx, req);
  if (!r.ok()) return r.error();
  auto doc = ParseXml(r->Body);
  if (!doc.ok()) return Error::Wrap("s3 create upload", doc.error());
  std::string id = (*doc)->ChildText("UploadId");
  if (id.empty()) return Error::New("s3 create upload " + Quote(key) + ": no upload id");
  return id;
}

// The returned ETag must be kept with its number for CompleteMultipart. Sending a number again
// replaces that part.
Result<std::string> Client::UploadPart(const ContextPtr& ctx, const std::string& key, const std::string& upload_id,
                                       int number, std::string_view data) {
  Request req{"PUT", key};
  req.Query = {{"partNumber", std::to_string(number)}, {"uploadId", upload_id}};
  req.Body = data;
  req.Headers.push_back("Content-MD5: " + Md5Base64(data));
  auto r = Do(ctx, req);
  if (!r.ok()) return r.error();
  return Unquote(r->Headers["etag"]);
}

// Joins the parts into the object. They are sent in the order given, and S3 demands ascending
// numbers. The ETags get back the quotes that UploadPart removed.
Result<std::string> Client::CompleteMultipart(const ContextPtr& ctx, const std::string& key,
                                              const std::string& upload_id, const std::vector<Part>& parts) {
  std::string body = "<CompleteMultipartUpload>";
  for (const auto& p : parts) {
    body += "<Part><PartNumber>" + std::to_string(p.Number) + "</PartNumber><ETag>\"" + XmlEscape(p.ETag) +
            "\"</ETag></Part>";
  }
  body += "</CompleteMultipartUpload>";
  Request req{"POST", key};
  req.Query = {{"uploadId", upload_id}};
  req.Body = body;
  req.Headers.push_back("Content-Type: application/xml");
  auto r = Do(ctx, req);
  if (!r.ok()) return r.error();
  auto doc = ParseXml(r->Body);
  if (!doc.ok()) return Error::Wrap("s3 complete upload " + Quote(key), doc.error());
  // As with Copy, a failure can arrive in the body of a 200 answer.
  if ((*doc)->Name == "Error") {
    return Error::New("s3 complete upload " + Quote(key) + ": " + (*doc)->ChildText("Code"));
  }
  std::string etag = Unquote((*doc)->ChildText("ETag"));
  if (etag.empty()) etag = Unquote(r->Headers["etag"]);
  if (etag.empty()) {
    // Some stores (Ceph's gateway among them) leave the answer's ETag empty.
    auto head = Head(ctx, key);
    if (!head.ok()) return head.error();
    etag = head->ETag;
  }
  return etag;
}

Error Client::AbortMultipart(const ContextPtr& ctx, const std::string& key, const std::string& upload_id) {
  Request req{"DELETE", key};
  req.Query = {{"uploadId", upload_id}};
  // An upload that is already finished or aborted is no error.
  req.OkStatuses = {404};
  auto r = Do(ctx, req);
  return r.ok() ? Error() : r.error();
}

// Collects the uploads of all pages; a page continues after the key and upload id markers of the
// one before, since one key can have several uploads.
Result<std::vector<Upload>> Client::ListMultipartUploads(const ContextPtr& ctx, const std::string& prefix) {
  std::vector<Upload> out;
  std::string key_marker, id_marker;
  for (;;) {
    Request req{"GET", ""};
    req.Query = {{"uploads", ""}};
    if (!prefix.empty()) req.Query.emplace_back("prefix", prefix);
    if (!key_marker.empty()) req.Query.emplace_back("key-marker", key_marker);
    if (!id_marker.empty()) req.Query.emplace_back("upload-id-marker", id_marker);
    auto r = Do(ctx, req);
    if (!r.ok()) return r.error();
    auto doc = ParseXml(r->Body);
    if (!doc.ok()) return Error::Wrap("s3 list uploads", doc.error());
    const XmlNode& root = **doc;
    const bool url = root.ChildText("EncodingType") == "url";
    for (const XmlNode* u : root.All("Upload")) {
      std::string k = u->ChildText("Key");
      out.push_back(Upload{url ? UriDecode(k) : k, u->ChildText("UploadId")});
    }
    if (root.ChildText("IsTruncated") != "true") break;
    std::string next_key = root.ChildText("NextKeyMarker");
    // The marker is encoded again when it is sent: left as "a%20b" it would go out as "a%2520b"
    // and match the wrong place.
    if (url) next_key = UriDecode(next_key);
    std::string next_id = root.ChildText("NextUploadIdMarker");
    // Markers that did not move would fetch the same page forever, so the listing ends with what
    // it has.
    if (next_key == key_marker && next_id == id_marker) break;
    key_marker = next_key;
    id_marker = next_id;
  }
  return out;
}

}  // namespace qs::s3
