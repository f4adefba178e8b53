// Client: the S3 requests a backup needs, on plain libcurl.
//
// Requests are signed with AWS Signature Version 4 by libcurl
// (CURLOPT_AWS_SIGV4). libcurl signs the URL's path and query exactly as it
// is given, so every path is percent-encoded here (RFC 3986 unreserved
// characters kept, upper-case hex) and every query is sorted by name with
// empty values written as "name=". It does not add the payload hash either:
// each request carries x-amz-content-sha256 with the real SHA-256 of its
// body, and each PUT and part also Content-MD5, so that the server refuses a
// body that changed on the way.
//
// Connections are kept between requests: a finished request's handle goes
// back to a pool with its connection, and the handles share one connection
// cache, DNS cache and TLS session cache.
//
// Every request is tried again, after a growing pause, when the server
// answers 500, 502, 503 or 504 (SlowDown among them) or the connection
// drops before an answer; a request whose context ends stops within about a
// second, also during a pause.
//
// Thread-safety: every method may be called from several threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/time.h"

namespace qs::s3 {

// The settings of one bucket.
struct Config {
  // "https://host[:port]" or "http://host[:port]", optionally with a path
  // the store is served under.
  std::string Endpoint;
  // The region the requests are signed for; empty means "us-east-1".
  std::string Region;
  std::string Bucket;
  std::string AccessKeyID;
  std::string SecretKey;  // held in memory only while the client lives
  // Virtual-host style ("bucket.host/key") instead of path style
  // ("host/bucket/key").
  bool VirtualHost = false;
  // Attempts of one request (at least 1) and the first pause after a
  // failed one (doubled after each further failure, at most 8 s).
  int Attempts = 6;
  std::chrono::milliseconds FirstPause{200};
  std::chrono::milliseconds ConnectTimeout{std::chrono::seconds(20)};
  // A request during which nothing at all is received or sent this long
  // counts as a dropped connection.
  std::chrono::milliseconds StallTimeout{std::chrono::seconds(60)};
};

// User metadata of an object (x-amz-meta-<name>), names in lower case.
using Metadata = std::map<std::string, std::string>;

// What HEAD (or a listing) tells about an object.
struct ObjectInfo {
  std::string Key;
  int64_t Size = 0;
  std::string ETag;  // without quotes
  Time LastModified;
  Metadata Meta;  // HEAD only
};

// One page of a listing.
struct ListPage {
  std::vector<ObjectInfo> Objects;
  std::vector<std::string> CommonPrefixes;
  std::string NextToken;  // empty on the last page
};

// An unfinished multipart upload.
struct Upload {
  std::string Key;
  std::string UploadID;
};

// A part of a multipart upload, as UploadPart gives it back.
struct Part {
  int Number = 0;
  std::string ETag;
};

class Client {
 public:
  // Checks the settings (an endpoint with http or https, a bucket, a key
  // id and secret) and sets up the handles; nothing is sent yet.
  static Result<std::unique_ptr<Client>> New(Config cfg);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const Config& config() const { return cfg_; }

  // True when the endpoint uses plain http.
  bool Insecure() const;

  // No error when the bucket exists and the keys may list it.
  Error CheckBucket(const ContextPtr& ctx);
  // Creates the bucket (an existing one owned by the same user is fine).
  Error CreateBucket(const ContextPtr& ctx);

  // Stores data under key with the user metadata; returns the new ETag.
  Result<std::string> Put(const ContextPtr& ctx, const std::string& key, std::string_view data,
                          const Metadata& meta = {});
  // The object's size, ETag, time and user metadata; a missing object is an
  // error of kind kNotExist.
  Result<ObjectInfo> Head(const ContextPtr& ctx, const std::string& key);
  // Bytes [offset, offset + length) of the object (length < 0: to its end);
  // a missing object is kNotExist.
  Result<std::string> Get(const ContextPtr& ctx, const std::string& key, int64_t offset = 0, int64_t length = -1);
  // Deletes an object; a missing one counts as deleted.
  Error Delete(const ContextPtr& ctx, const std::string& key);
  // Deletes up to 1,000 objects in one request; the first refused key fails
  // the call (the others may be gone).
  Error DeleteMany(const ContextPtr& ctx, const std::vector<std::string>& keys);
  // One page of the objects whose keys start with prefix (up to max_keys,
  // at most 1,000), after the page that gave token. With a delimiter,
  // keys that have it after the prefix are rolled up into CommonPrefixes.
  Result<ListPage> List(const ContextPtr& ctx, const std::string& prefix, const std::string& delimiter = "",
                        const std::string& token = "", int max_keys = 1000);
  // Every page of List, one at a time, until fn returns an error (which is
  // returned) or the listing ends.
  Error ListAll(const ContextPtr& ctx, const std::string& prefix, const std::string& delimiter,
                const std::function<Error(ListPage&)>& fn);
  // A server-side copy of src_key to dst_key in the same bucket, with its
  // metadata, or with replace instead when given (a copy onto itself then
  // changes only the metadata); returns the copy's ETag. Objects up to 5 GiB.
  Result<std::string> Copy(const ContextPtr& ctx, const std::string& src_key, const std::string& dst_key,
                           const Metadata* replace = nullptr);

  // Multipart upload: start, parts (numbered from 1, each but the last at
  // least 5 MiB), then complete or abort.
  Result<std::string> CreateMultipart(const ContextPtr& ctx, const std::string& key, const Metadata& meta = {});
  Result<std::string> UploadPart(const ContextPtr& ctx, const std::string& key, const std::string& upload_id,
                                 int number, std::string_view data);
  Result<std::string> CompleteMultipart(const ContextPtr& ctx, const std::string& key, const std::string& upload_id,
                                        const std::vector<Part>& parts);
  Error AbortMultipart(const ContextPtr& ctx, const std::string& key, const std::string& upload_id);
  // The unfinished uploads whose keys start with prefix (every page).
  Result<std::vector<Upload>> ListMultipartUploads(const ContextPtr& ctx, const std::string& prefix);

  // Requests sent so far (each attempt counts), for tests and benchmarks.
  uint64_t RequestsSent() const;

  // One request as the transport sends it (the method, the encoded path
  // below the bucket's root, the sorted query, headers, body).
  struct Request;
  struct Response {
    long Status = 0;
    std::string Body;
    std::map<std::string, std::string> Headers;  // names in lower case
  };

 private:
  explicit Client(Config cfg);
  struct Handles;
  // Sends one request with retries; an answer outside 2xx becomes an error
  // (404 of kind kNotExist) unless it is in ok_statuses.
  Result<Response> Do(const ContextPtr& ctx, Request& req);
  Result<Response> Once(const ContextPtr& ctx, Request& req, bool* retry);
  std::string UrlFor(const std::string& path, const std::string& query) const;

  Config cfg_;
  std::string scheme_host_;  // "http://host:port"
  std::string base_path_;    // the endpoint's own path, without a trailing "/"
  std::string sigv4_;        // "aws:amz:<region>:s3"
  std::unique_ptr<Handles> handles_;
};

// Percent-encoding as Signature Version 4 wants it: every byte except
// A-Z a-z 0-9 - . _ ~ (and "/" when keep_slash) as %XX with upper-case hex.
std::string UriEncode(std::string_view text, bool keep_slash);
// The inverse of percent-encoding (a "%" without two hex digits is kept).
std::string UriDecode(std::string_view text);
// A query string in canonical form: names and values encoded, pairs sorted
// by encoded name then value, an empty value written as "name=".
std::string CanonicalQuery(std::vector<std::pair<std::string, std::string>> params);
// The scope string libcurl signs with: "aws:amz:<region>:s3", region
// "us-east-1" when empty.
std::string SigV4Param(const std::string& region);
// Hex SHA-256 and base64 MD5 of data.
std::string Sha256Hex(std::string_view data);
std::string Md5Base64(std::string_view data);

}  // namespace qs::s3
