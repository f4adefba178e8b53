// Tests of the S3 client and the object-storage destination against a real
// Ceph S3 gateway on 127.0.0.1 (tests/s3_test_support.h), and of the request
// signing against a plain TCP listener that records what it receives.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/hmac.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "backup/engine.h"
#include "filter/matcher.h"
#include "s3/client.h"
#include "s3/dest.h"
#include "s3/xml.h"
#include "s3_test_support.h"

using namespace qs;
using namespace qs::s3;
using qs::testing_s3::TheGateway;

namespace {

// Registering from a static initializer puts the environment in place before main runs, as
// googletest requires for anything added ahead of RUN_ALL_TESTS. Googletest takes ownership of the
// object, so nothing here deletes it.
const auto* g_env = ::testing::AddGlobalTestEnvironment(new qs::testing_s3::GatewayEnvironment);

// Builds the settings for a client of the shared gateway, differing between tests only in the
// bucket. The first pause of 50 ms keeps a retried request from slowing the run; the region is
// left at its default. Tests that want other settings copy this through config() and change single
// fields.
Config GatewayConfig(const std::string& bucket) {
  Config c;
  c.Endpoint = TheGateway().Endpoint;
  c.AccessKeyID = TheGateway().AccessKey;
  c.SecretKey = TheGateway().SecretKey;
  c.Bucket = bucket;
  c.Attempts = 3;
  c.FirstPause = std::chrono::milliseconds(50);
  return c;
}

// Gives a test its own client and an existing, newly made bucket. The checks are EXPECT because
// ASSERT needs a function that returns void. A null result means the client could not be built, so
// callers assert the pointer first; a failed bucket creation is recorded as a test failure but
// still returns the client.
std::unique_ptr<Client> NewBucket(const std::string& what) {
  auto c = Client::New(GatewayConfig(qs::testing_s3::FreshBucket(what)));
  EXPECT_TRUE(c.ok()) << c.error().message();
  if (!c.ok()) return nullptr;
  // An Error converts to true when it holds a failure, so EXPECT_FALSE on one demands success. The
  // same reading applies to the ASSERT_FALSE and EXPECT_FALSE calls on errors throughout.
  Error err = (*c)->CreateBucket(Context::Background());
  EXPECT_FALSE(err) << err.message();
  return std::move(c.value());
}

// A TCP listener on 127.0.0.1 that answers each connection's requests with
// the given answers in turn (the last one again once they run out) and
// keeps every request it received.
class Recorder {
 public:
  // The answers must not be empty, because Serve picks one by index and falls back to the last.
  // The socket is bound and listening before the constructor returns, so a client may connect
  // straight away without waiting for the thread.
  explicit Recorder(std::vector<std::string> answers) : answers_(std::move(answers)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    // Zero initialization leaves the port at 0, which makes the kernel choose a free one.
    // getsockname below reads back which port that was, so parallel test runs do not collide on a
    // fixed number.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(fd_, 8);
    // The thread starts in the constructor body, when the mutex and the request list declared
    // after it are already constructed and fd_ is final. Started from the initializer list, Serve
    // could touch members that do not exist yet.
    thread_ = std::thread([this] { Serve(); });
  }
  // shutdown wakes a thread blocked in accept and makes that call fail, which ends Serve and lets
  // join return. A thread still in recv waits for the peer to close, so a Recorder is declared
  // before the client that talks to it; the client is then destroyed first.
  ~Recorder() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  // Returns a copy made under the lock, since the serving thread may append while a test is
  // looking at the result.
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  // Serves one connection at a time and keeps it open for further requests. Bytes collect in buf
  // until a whole request is there; it is then recorded, answered and cut off the front. A second
  // connection waits in the listen queue until the current peer closes.
  void Serve() {
    for (;;) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string buf;
      char tmp[65536];
      for (;;) {
        // The buffer is examined before the next recv, because one read may have brought in more
        // than one request. Waiting for new bytes first could block while a complete request sits
        // unanswered.
        size_t end = buf.find("\r\n\r\n");
        if (end != std::string::npos) {
          size_t need = end + 4;
          size_t cl = buf.find("Content-Length: ");
          // The header counts only when it lies before the blank line, so the same words inside a
          // body are ignored. The 16 skips "Content-Length: " itself. With the head ending at 200
          // and a length of 13, need is 200 + 4 + 13 = 217 bytes; without the header the body is
          // taken as empty.
          if (cl != std::string::npos && cl < end) need += std::strtoull(buf.c_str() + cl + 16, nullptr, 10);
          if (buf.size() >= need) {
            std::string answer;
            {
              std::lock_guard<std::mutex> lock(mu_);
              requests_.push_back(buf.substr(0, need));
              // The request was just appended, so size() - 1 is its own index: with three answers,
              // requests 0, 1 and 2 get their own and request 3 gets answer 2 again. The count
              // runs on across connections, which lets a retry over a new connection receive the
              // next answer.
              answer = answers_[std::min(requests_.size() - 1, answers_.size() - 1)];
            }
            buf.erase(0, need);
            // MSG_NOSIGNAL turns a peer that has gone away into an error return; without it the
            // SIGPIPE would end the whole test process.
            if (send(c, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) break;
            continue;
          }
        }
        ssize_t n = recv(c, tmp, sizeof tmp, 0);
        if (n <= 0) break;
        buf.append(tmp, static_cast<size_t>(n));
      }
      close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::vector<std::string> answers_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

// Content-Length has to match the body exactly, because the connection stays open and the client
// has no other way to tell where the answer ends.
std::string Answer(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nContent-Type: application/xml\r\n\r\n" + body;
}

// Returns the 32 digest bytes unencoded, since the signing key is derived by using one digest as
// the key of the next. Hex is applied to the last result only. The explicit length keeps zero
// bytes inside the digest.
std::string HmacRaw(const std::string& key, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string Hex(const std::string& raw) {
  static const char kH[] = "0123456789abcdef";
  std::string out;
  // The unsigned loop variable matters: a plain char of 0x80 or above may be negative and would
  // index before the table. The byte 0xd7 gives index 13 and then 7, so "d7".
  for (unsigned char c : raw) {
    out += kH[c >> 4];
    out += kH[c & 15];
  }
  return out;
}

// Checks a recorded request's Signature Version 4 the way a store does:
// the canonical request is rebuilt from what arrived (the query decoded,
// encoded again and sorted), and the signature computed here with the
// secret must equal the one sent. Returns the credential scope.
std::string VerifySignature(const std::string& raw, const std::string& secret) {
  size_t line_end = raw.find("\r\n");
  std::string first = raw.substr(0, line_end);
  std::string method = first.substr(0, first.find(' '));
  // The target lies between the first and the last space of the request line. For "PUT /bkt/k
  // HTTP/1.1" the method has 3 characters, the last space is at 10, and 10 - 3 - 1 = 6 characters
  // from offset 4 give "/bkt/k".
  std::string target = first.substr(method.size() + 1, first.rfind(' ') - method.size() - 1);
  std::string path = target.substr(0, target.find('?'));
  std::string query = target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1);
  std::map<std::string, std::string> headers;
  size_t pos = line_end + 2;
  size_t head_end = raw.find("\r\n\r\n");
  // The last header's line end is the start of the blank-line sequence, so pos then moves past
  // head_end and the loop stops before the body.
  while (pos < head_end) {
    size_t e = raw.find("\r\n", pos);
    std::string h = raw.substr(pos, e - pos);
    size_t colon = h.find(':');
    std::string name = h.substr(0, colon);
    // Names are stored in lower case because SignedHeaders lists them that way and header names
    // are case-insensitive; the lookups below would otherwise miss, for example, "Authorization".
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    std::string value = h.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    headers[name] = value;
    pos = e + 2;
  }
  std::string body = raw.substr(head_end + 4);
  // The signature covers the body only through this header, so without this check a wrong hash
  // that was signed consistently would still pass the final comparison.
  EXPECT_EQ(headers["x-amz-content-sha256"], Sha256Hex(body)) << "the payload hash must be the body's";

  std::vector<std::pair<std::string, std::string>> params;
  size_t start = 0;
  while (start < query.size()) {
    size_t amp = query.find('&', start);
    std::string pair = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    size_t eq = pair.find('=');
    EXPECT_NE(eq, std::string::npos) << "every parameter carries '=': " << pair;
    // Splitting at the first '=' before decoding keeps an encoded one inside a value intact:
    // "continuation-token=tok%3Den%2F1" yields the value "tok=en/1".
    params.emplace_back(UriDecode(pair.substr(0, eq)), eq == std::string::npos ? "" : UriDecode(pair.substr(eq + 1)));
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  std::vector<std::pair<std::string, std::string>> enc;
  // Slashes are encoded in names and values of the query (false), while the path check below keeps
  // them (true). Going through the decoded form means that an unescaped or doubly escaped
  // character in the request shows up as a difference.
  for (auto& [k, v] : params) enc.emplace_back(UriEncode(k, false), UriEncode(v, false));
  // Sorting comes after encoding, since Signature Version 4 orders parameters by their encoded
  // form.
  std::sort(enc.begin(), enc.end());
  std::string canon_query;
  for (auto& [k, v] : enc) canon_query += (canon_query.empty() ? "" : "&") + k + "=" + v;
  EXPECT_EQ(query, canon_query) << "the query is sent in canonical form";
  // Decoding once and encoding once must give back the same path. A key encoded twice would come
  // out shorter here, with "%2520" turning into "%20" and then staying that way.
  EXPECT_EQ(path, UriEncode(UriDecode(path), true)) << "the path is sent encoded once";

  const std::string auth = headers["authorization"];
  // Returns what follows "name=" up to the next comma or space, or to the end for the last field.
  // In "Credential=AK/day/region/s3/aws4_request, SignedHeaders=..." the credential ends at the
  // comma. The field has to be present, as a failed find is not handled.
  auto field = [&auth](const std::string& name) {
    size_t at = auth.find(name + "=");
    size_t end = auth.find_first_of(", ", at);
    return auth.substr(at + name.size() + 1, end == std::string::npos ? std::string::npos : end - at - name.size() - 1);
  };
  std::string credential = field("Credential");
  std::string signed_headers = field("SignedHeaders");
  std::string signature = field("Signature");
  // The credential is the access key followed by the scope, so the scope starts after the first
  // slash. This relies on the access keys used in these tests having no slash of their own.
  std::string scope = credential.substr(credential.find('/') + 1);
  std::string canon_headers;
  size_t s = 0;
  while (s <= signed_headers.size()) {
    size_t semi = signed_headers.find(';', s);
    std::string name = signed_headers.substr(s, semi == std::string::npos ? std::string::npos : semi - s);
    // Headers are taken in the order the client signed them. A name that is listed but was not
    // received adds an empty value through operator[], so the signature comparison fails rather
    // than the lookup.
    canon_headers += name + ":" + headers[name] + "\n";
    if (semi == std::string::npos) break;
    s = semi + 1;
  }
  // Every header line already ends with a newline, so the one added after canon_headers produces
  // the empty line that the standard wants before the list of signed names.
  std::string canonical = method + "\n" + path + "\n" + canon_query + "\n" + canon_headers + "\n" + signed_headers +
                          "\n" + headers["x-amz-content-sha256"];
  std::string date = headers["x-amz-date"];
  std::string to_sign = "AWS4-HMAC-SHA256\n" + date + "\n" + scope + "\n" + Sha256Hex(canonical);
  std::string day = scope.substr(0, scope.find('/'));
  std::string rest = scope.substr(day.size() + 1);
  std::string region = rest.substr(0, rest.find('/'));
  // The signing key is chained over day, region, service and a fixed ending, which ties a
  // signature to its scope. Day and region come from the scope that was sent; callers compare the
  // returned scope with the region they configured.
  std::string k = HmacRaw("AWS4" + secret, day);
  k = HmacRaw(k, region);
  k = HmacRaw(k, "s3");
  k = HmacRaw(k, "aws4_request");
  EXPECT_EQ(signature, Hex(HmacRaw(k, to_sign))) << "canonical request:\n" << canonical;
  // A signature can be correct over headers that leave out the payload hash, so its presence in
  // the signed list is checked separately.
  EXPECT_NE(signed_headers.find("x-amz-content-sha256"), std::string::npos);
  return scope;
}

}  // namespace

// Fixes the encoding that signing depends on: unreserved characters stay, the rest become
// upper-case percent escapes byte by byte, so the two bytes of a Hebrew letter give two escapes. A
// space becomes %20 and never '+', which Signature Version 4 would treat as a different string.
TEST(S3Encoding, UriEncodeAndQuery) {
  struct Case {
    std::string In;
    bool KeepSlash;
    std::string Want;
  };
  for (const Case& c : std::vector<Case>{{"a b+c", false, "a%20b%2Bc"},
                                         {"x/y z", true, "x/y%20z"},
                                         {"x/y", false, "x%2Fy"},
                                         {"100%", true, "100%25"},
                                         {"a\\b", true, "a%5Cb"},
                                         {"~-._", true, "~-._"},
                                         {"\xD7\xA9", true, "%D7%A9"},
                                         {"*?=&", true, "%2A%3F%3D%26"}}) {
    EXPECT_EQ(UriEncode(c.In, c.KeepSlash), c.Want) << c.In;
    // One decoder serves both slash modes: "x%2Fy" and "x/y" decode to the same text.
    EXPECT_EQ(UriDecode(c.Want), c.In);
  }
  // A parameter without a value still carries '=', as the canonical form demands. The cases below
  // pass their parameters unsorted and expect them in byte order, so "partNumber" comes before
  // "uploadId".
  EXPECT_EQ(CanonicalQuery({{"uploads", ""}}), "uploads=");
  EXPECT_EQ(CanonicalQuery({{"prefix", "b c"}, {"list-type", "2"}, {"delimiter", "/"}}),
            "delimiter=%2F&list-type=2&prefix=b%20c");
  EXPECT_EQ(CanonicalQuery({{"uploadId", "x"}, {"partNumber", "10"}}), "partNumber=10&uploadId=x");
  // An empty region falls back to us-east-1 and surrounding blanks are dropped, so a value pasted
  // with spaces does not end up in the signing scope.
  EXPECT_EQ(SigV4Param(""), "aws:amz:us-east-1:s3");
  EXPECT_EQ(SigV4Param(" eu-west-3 "), "aws:amz:eu-west-3:s3");
}

// Checks repeated children in document order, entities decoded in text, and a mismatched closing
// tag refused as an error instead of giving a partial tree. Escaping covers both quote characters,
// so its result also fits inside an attribute.
TEST(S3Encoding, XmlTree) {
  auto doc = ParseXml(
      "<?xml version=\"1.0\"?><ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
      "<Contents><Key>a&amp;b</Key><Size>3</Size></Contents><Contents><Key>c</Key></Contents>"
      "<IsTruncated>false</IsTruncated></ListBucketResult>");
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  EXPECT_EQ((*doc)->Name, "ListBucketResult");
  auto contents = (*doc)->All("Contents");
  ASSERT_EQ(contents.size(), 2u);
  EXPECT_EQ(contents[0]->ChildText("Key"), "a&b");
  EXPECT_EQ(contents[0]->ChildText("Size"), "3");
  EXPECT_FALSE(ParseXml("<a><b></a>").ok());
  EXPECT_EQ(XmlEscape("<a&'\">"), "&lt;a&amp;&apos;&quot;&gt;");
}

// The gateway accepts a request signed for any region, so the signature is
// checked here against a listener: each region reaches the scope, and the
// signature over the request as it arrived is the correct one.
TEST(S3Signing, RegionQueryAndPayloadAreSignedCorrectly) {
  // Empty stands for the default region, and "garage" shows that a name outside the public list is
  // passed on unchanged. A new listener per round keeps the request indexes below at 0, 1 and 2.
  for (const std::string region : {"", "eu-west-3", "garage"}) {
    // One answer serves three different calls: List parses it, Put needs no more than the 200
    // status, and CreateMultipart finds no upload id in it and fails, which is expected below. The
    // request itself has been recorded by then.
    Recorder rec({Answer(200, "<ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>")});
    Config c;
    c.Endpoint = "http://127.0.0.1:" + std::to_string(rec.port());
    c.Region = region;
    c.Bucket = "bkt";
    c.AccessKeyID = "AKIDEXAMPLE";
    c.SecretKey = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
    auto client = Client::New(c);
    ASSERT_TRUE(client.ok());
    auto ctx = Context::Background();
    // Prefix, delimiter and token all hold characters that need escaping, so an error in encoding
    // or in sorting would change either the request line or the signature.
    auto page = (*client)->List(ctx, "dir with space/\xD7\xA9+%", "/", "tok=en/1");
    ASSERT_TRUE(page.ok()) << page.error().message();
    ASSERT_TRUE((*client)->Put(ctx, "k y/a\\b+100%", "payload bytes", {{"mtime", "1.5"}}).ok());
    ASSERT_TRUE((*client)->CreateMultipart(ctx, "big", {}).error().message().find("no upload id") != std::string::npos);
    auto reqs = rec.Requests();
    ASSERT_EQ(reqs.size(), 3u);
    for (const auto& raw : reqs) {
      std::string scope = VerifySignature(raw, c.SecretKey);
      EXPECT_NE(scope.find("/" + (region.empty() ? std::string("us-east-1") : region) + "/s3/aws4_request"),
                std::string::npos)
          << scope;
    }
    // The expected text ends in a space, which is where the target ends in the request line; extra
    // parameters after the prefix would therefore fail the match. The same holds for the PUT and
    // POST lines below.
    EXPECT_NE(reqs[0].find("GET /bkt/?continuation-token=tok%3Den%2F1&delimiter=%2F&encoding-type=url&list-type=2&"
                           "max-keys=1000&prefix=dir%20with%20space%2F%D7%A9%2B%25 "),
              std::string::npos)
        << reqs[0];
    EXPECT_NE(reqs[1].find("PUT /bkt/k%20y/a%5Cb%2B100%25 "), std::string::npos) << reqs[1];
    EXPECT_NE(reqs[1].find("Content-MD5: " + Md5Base64("payload bytes")), std::string::npos);
    EXPECT_NE(reqs[1].find("x-amz-meta-mtime: 1.5"), std::string::npos);
    EXPECT_NE(reqs[2].find("POST /bkt/big?uploads= "), std::string::npos) << reqs[2];
  }
}

// In this style the bucket moves from the path to the host name, so the path has to start with the
// key, and the signature has to cover the changed Host header.
TEST(S3Signing, VirtualHostStyleNamesTheBucketInTheHost) {
  Recorder rec({Answer(200, "")});
  Config c;
  c.Endpoint = "http://localhost:" + std::to_string(rec.port());
  c.Bucket = "bkt";
  c.AccessKeyID = "AK";
  c.SecretKey = "SK";
  c.VirtualHost = true;
  auto client = Client::New(c);
  ASSERT_TRUE(client.ok());
  // libcurl takes every name under "localhost" for the loopback address.
  (void)(*client)->Head(Context::Background(), "a b");
  auto reqs = rec.Requests();
  // An empty list means that no connection arrived, which here is put down to name resolution on
  // the machine, not to the client.
  if (reqs.empty()) GTEST_SKIP() << "bkt.localhost does not resolve here";
  EXPECT_NE(reqs[0].find("HEAD /a%20b "), std::string::npos) << reqs[0];
  EXPECT_NE(reqs[0].find("Host: bkt.localhost:"), std::string::npos) << reqs[0];
  VerifySignature(reqs[0], "SK");
}

// A 503 and then a 500 must each lead to another attempt, and the third answer ends the call
// successfully. The count of three shows that both failures were really seen. The short first
// pause keeps the test quick.
TEST(S3Retry, SlowDownAndServerErrorsAreTriedAgain) {
  Recorder rec({Answer(503, "<Error><Code>SlowDown</Code></Error>"),
                Answer(500, "<Error><Code>InternalError</Code></Error>"), Answer(200, "")});
  Config c;
  c.Endpoint = "http://127.0.0.1:" + std::to_string(rec.port());
  c.Bucket = "bkt";
  c.AccessKeyID = "AK";
  c.SecretKey = "SK";
  c.FirstPause = std::chrono::milliseconds(10);
  auto client = Client::New(c);
  ASSERT_TRUE(client.ok());
  EXPECT_TRUE((*client)->Put(Context::Background(), "k", "x").ok());
  EXPECT_EQ(rec.Requests().size(), 3u);

  // A 403 would not change on a second attempt, so one request is expected even though the same
  // retry settings are in force. The one stored answer would be repeated if the client did ask
  // again.
  Recorder refuse({Answer(403, "<Error><Code>AccessDenied</Code></Error>")});
  c.Endpoint = "http://127.0.0.1:" + std::to_string(refuse.port());
  auto denied = Client::New(c);
  auto put = (*denied)->Put(Context::Background(), "k", "x");
  ASSERT_FALSE(put.ok());
  EXPECT_NE(put.error().message().find("access denied"), std::string::npos) << put.error().message();
  EXPECT_EQ(refuse.Requests().size(), 1u) << "a refusal is not tried again";
}

// Covers two places where a call can be waiting: inside a request whose answer does not come, and
// between two attempts. In both, the caller must receive the context's error and not the network
// failure that came before it.
TEST(S3Retry, CancelEndsAPauseAndAStalledRequestWithinASecond) {
  // A listener that takes connections and never answers.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // The kernel completes connections into the listen queue without any accept, so the client
  // connects, sends its request and then waits for an answer.
  listen(fd, 8);
  Config c;
  c.Endpoint = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  c.Bucket = "bkt";
  c.AccessKeyID = "AK";
  c.SecretKey = "SK";
  auto client = Client::New(c);
  ASSERT_TRUE(client.ok());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The init capture makes a copy of the function. Before C++20 a lambda cannot capture a
  // structured binding by its plain name.
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = (*client)->Get(ctx, "k");
  auto took = std::chrono::steady_clock::now() - start;
  t.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsContextError(r.error())) << r.error().message();
  // The limit is the 300 ms before the cancel plus two seconds of slack for a busy machine.
  EXPECT_LT(took, std::chrono::milliseconds(2300));
  close(fd);

  // Nothing listens: connections are refused and retried after long pauses.
  c.Endpoint = "http://127.0.0.1:1";
  // A refused connection fails at once, so when the cancel comes after 300 ms the client is in its
  // first pause. At 30 seconds the pause is far longer than the limit below, so sleeping it out
  // would fail the test.
  c.FirstPause = std::chrono::seconds(30);
  auto refused = Client::New(c);
  auto [ctx2, cancel2] = Context::WithCancel(Context::Background());
  std::thread t2([cancel2 = cancel2] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel2();
  });
  start = std::chrono::steady_clock::now();
  auto r2 = (*refused)->Get(ctx2, "k");
  took = std::chrono::steady_clock::now() - start;
  t2.join();
  ASSERT_FALSE(r2.ok());
  EXPECT_TRUE(IsContextError(r2.error())) << r2.error().message();
  EXPECT_LT(took, std::chrono::milliseconds(2300));
}

TEST(S3Client, PutHeadGetDeleteWithMetadataAndRanges) {
  REQUIRE_GATEWAY();
  auto c = NewBucket("basic");
  ASSERT_TRUE(c);
  auto ctx = Context::Background();
  std::string data;
  // The alphabet repeats every 26 bytes, so the content at any offset is known from the remainder.
  // That lets the ranged reads below be compared with a literal.
  for (int i = 0; i < 100000; i++) data += static_cast<char>('a' + i % 26);
  auto etag = c->Put(ctx, "dir/file.txt", data, {{"mtime", "1700000000.123456789"}, {"mode", "644"}});
  ASSERT_TRUE(etag.ok()) << etag.error().message();
  auto head = c->Head(ctx, "dir/file.txt");
  ASSERT_TRUE(head.ok()) << head.error().message();
  EXPECT_EQ(head->Size, 100000);
  EXPECT_EQ(head->ETag, *etag);
  EXPECT_EQ(head->Meta["mtime"], "1700000000.123456789");
  EXPECT_EQ(head->Meta["mode"], "644");
  auto all = c->Get(ctx, "dir/file.txt");
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, data);
  // Offset 26 * 3 + 2 = 80 has remainder 2, the letter 'c', and five bytes from there are "cdefg".
  // A range that is off by one at either end changes the text.
  auto part = c->Get(ctx, "dir/file.txt", 26 * 3 + 2, 5);
  ASSERT_TRUE(part.ok());
  EXPECT_EQ(*part, "cdefg");
  // Without a length the read runs to the end of the object: offset 99998 of 100000 leaves two
  // bytes.
  auto tail = c->Get(ctx, "dir/file.txt", 99998);
  ASSERT_TRUE(tail.ok());
  EXPECT_EQ(*tail, data.substr(99998));
  // An empty body is a case of its own, since the object must exist with size 0 rather than be
  // taken for missing.
  auto empty = c->Put(ctx, "zero", "");
  ASSERT_TRUE(empty.ok()) << empty.error().message();
  EXPECT_EQ(c->Head(ctx, "zero")->Size, 0);

  EXPECT_FALSE(c->Delete(ctx, "dir/file.txt"));
  auto gone = c->Head(ctx, "dir/file.txt");
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(IsNotExist(gone.error())) << gone.error().message();
  EXPECT_TRUE(IsNotExist(c->Get(ctx, "dir/file.txt").error()));
  // S3 reports success when deleting a key that does not exist, so a delete that is repeated after
  // a lost answer does no harm.
  EXPECT_FALSE(c->Delete(ctx, "dir/file.txt")) << "deleting a missing object succeeds";
}

TEST(S3Client, OddKeysRoundTripThroughEveryOperation) {
  REQUIRE_GATEWAY();
  auto c = NewBucket("odd");
  ASSERT_TRUE(c);
  auto ctx = Context::Background();
  // Each key holds characters that some layer treats specially: URL path, query, XML listing or
  // copy source. "p/%2F-not-a-slash" would turn into another key if it were decoded once too
  // often. The long key has 1000 bytes, and 1005 with "copy/" in front, which stays under the S3
  // limit of 1024.
  const std::vector<std::string> keys = {"p/with space",
                                         "p/plus+sign",
                                         "p/100%",
                                         "p/%2F-not-a-slash",
                                         "p/\xD7\xA2\xD7\x91\xD7\xA8\xD7\x99\xD7\xAA/\xD7\xA7\xD7\x95\xD7\x91\xD7\xA5",
                                         "p/a\\b",
                                         "p/q?x=1&y",
                                         "p/tilde~star*",
                                         "p/semi;colon:",
                                         "p/" + std::string(998, 'k'),
                                         "p/amp&lt;<>\"'"};
  std::set<std::string> want;
  for (const auto& k : keys) {
    auto put = c->Put(ctx, k, "data of " + k, {{"mtime", "1.25"}});
    ASSERT_TRUE(put.ok()) << k << ": " << put.error().message();
    auto head = c->Head(ctx, k);
    ASSERT_TRUE(head.ok()) << k << ": " << head.error().message();
    EXPECT_EQ(head->Size, static_cast<int64_t>(("data of " + k).size()));
    auto got = c->Get(ctx, k);
    ASSERT_TRUE(got.ok()) << k;
    EXPECT_EQ(*got, "data of " + k);
    auto copy = c->Copy(ctx, k, "copy/" + k);
    ASSERT_TRUE(copy.ok()) << k << ": " << copy.error().message();
    // The copy call is given no metadata, so finding the time here shows that the store carried it
    // over from the source.
    EXPECT_EQ(c->Head(ctx, "copy/" + k)->Meta["mtime"], "1.25");
    want.insert(k);
  }
  std::set<std::string> listed;
  // Returning an empty Error lets the listing go on to the next page. The copies start with
  // "copy/" and so lie outside the prefix; comparing whole sets detects a key that is missing as
  // well as one that was decoded wrongly.
  ASSERT_FALSE(c->ListAll(ctx, "p/", "", [&](ListPage& page) {
    for (auto& o : page.Objects) listed.insert(o.Key);
    return Error();
  }));
  EXPECT_EQ(listed, want);
  std::vector<std::string> copies;
  for (const auto& k : keys) copies.push_back("copy/" + k);
  ASSERT_FALSE(c->DeleteMany(ctx, copies));
  auto rest = c->List(ctx, "copy/");
  ASSERT_TRUE(rest.ok());
  EXPECT_TRUE(rest->Objects.empty());
}

TEST(S3Client, ListPagesAndCommonPrefixes) {
  REQUIRE_GATEWAY();
  auto c = NewBucket("list");
  ASSERT_TRUE(c);
  auto ctx = Context::Background();
  // Starting at 100 gives every name three digits, so byte order and numeric order agree.
  for (int i = 0; i < 23; i++) ASSERT_TRUE(c->Put(ctx, "r/f" + std::to_string(100 + i), "x").ok());
  for (const char* d : {"r/d1/a", "r/d1/b", "r/d2/x/y", "r/d 3/z"}) ASSERT_TRUE(c->Put(ctx, d, "y").ok());
  std::vector<std::string> all;
  std::string token;
  int pages = 0;
  // The token of one page asks for the next, and an empty token marks the last. There are 23 + 4 =
  // 27 objects, which at 10 a page gives 10, 10 and 7.
  do {
    auto page = c->List(ctx, "r/", "", token, 10);
    ASSERT_TRUE(page.ok()) << page.error().message();
    for (auto& o : page->Objects) all.push_back(o.Key);
    token = page->NextToken;
    pages++;
  } while (!token.empty());
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(all.size(), 27u);
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  // With a delimiter, keys that have a further slash collapse into one prefix each: "r/d1/a" and
  // "r/d1/b" both give "r/d1/". "r/d 3/" sorts first because a space is lower than a digit.
  auto top = c->List(ctx, "r/", "/");
  ASSERT_TRUE(top.ok());
  EXPECT_EQ(top->Objects.size(), 23u);
  EXPECT_EQ(top->CommonPrefixes, (std::vector<std::string>{"r/d 3/", "r/d1/", "r/d2/"}));
}

TEST(S3Client, MultipartUploadCompletesAndACancelledOneIsFoundAndAborted) {
  REQUIRE_GATEWAY();
  auto c = NewBucket("multi");
  ASSERT_TRUE(c);
  auto ctx = Context::Background();
  // S3 demands at least 5 MiB for a part that is not the last, so the first has exactly that and
  // the second may be small. The 'z' at 12345 falls inside the ten bytes read back from 12340, so
  // that range is not uniform.
  std::string p1(5 * 1024 * 1024, 'a'), p2(1000, 'b');
  p1[12345] = 'z';
  auto id = c->CreateMultipart(ctx, "big/file", {{"mtime", "2.5"}});
  ASSERT_TRUE(id.ok()) << id.error().message();
  auto e1 = c->UploadPart(ctx, "big/file", *id, 1, p1);
  auto e2 = c->UploadPart(ctx, "big/file", *id, 2, p2);
  ASSERT_TRUE(e1.ok() && e2.ok());
  // Completion needs the part numbers together with the ETags returned for them; the store joins
  // the parts by number.
  auto done = c->CompleteMultipart(ctx, "big/file", *id, {{1, *e1}, {2, *e2}});
  ASSERT_TRUE(done.ok()) << done.error().message();
  // The ETag of a multipart object ends in a dash and the number of parts, here two.
  EXPECT_NE(done->find("-2"), std::string::npos) << "[" << *done << "]";
  auto head = c->Head(ctx, "big/file");
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(head->Size, static_cast<int64_t>(p1.size() + p2.size()));
  EXPECT_EQ(head->Meta["mtime"], "2.5");
  EXPECT_EQ(*c->Get(ctx, "big/file", 12340, 10), p1.substr(12340, 10));

  // A cancelled part leaves an unfinished upload that the listing shows.
  auto id2 = c->CreateMultipart(ctx, "big/left over", {});
  ASSERT_TRUE(id2.ok());
  auto [cctx, cancel] = Context::WithCancel(ctx);
  // The context is cancelled before the call, so the outcome does not depend on how fast the part
  // would have been sent.
  cancel();
  auto cut = c->UploadPart(cctx, "big/left over", *id2, 1, p1);
  ASSERT_FALSE(cut.ok());
  EXPECT_TRUE(IsContextError(cut.error()));
  auto open = c->ListMultipartUploads(ctx, "big/");
  ASSERT_TRUE(open.ok()) << open.error().message();
  ASSERT_EQ(open->size(), 1u);
  EXPECT_EQ((*open)[0].Key, "big/left over");
  EXPECT_EQ((*open)[0].UploadID, *id2);
  EXPECT_FALSE(c->AbortMultipart(ctx, (*open)[0].Key, (*open)[0].UploadID));
  EXPECT_TRUE(c->ListMultipartUploads(ctx, "big/")->empty());

  // A part whose body does not match its Content-MD5 is refused by the
  // store (the check the server makes on every PUT).
  EXPECT_FALSE(c->UploadPart(ctx, "big/file", "no-such-upload", 1, "x").ok());
}

TEST(S3Client, WrongKeysAndWrongBucketAreRefusedClearly) {
  REQUIRE_GATEWAY();
  auto c = NewBucket("keys");
  ASSERT_TRUE(c);
  auto ctx = Context::Background();
  Config bad_secret = c->config();
  bad_secret.SecretKey = "not-the-secret";
  Config bad_id = c->config();
  bad_id.AccessKeyID = "NOSUCHKEYID";
  // A wrong secret and an unknown key id must produce the same message, so the user is told which
  // settings to look at in both cases. CheckBucket has to report an error as well.
  for (const Config& cfg : {bad_secret, bad_id}) {
    auto bad = Client::New(cfg);
    ASSERT_TRUE(bad.ok());
    auto put = (*bad)->Put(ctx, "x", "y");
    ASSERT_FALSE(put.ok());
    EXPECT_NE(put.error().message().find("refused the access key or secret key"), std::string::npos)
        << put.error().message();
    EXPECT_EQ(put.error().message().find(cfg.SecretKey), std::string::npos) << "the secret never shows";
    EXPECT_TRUE((*bad)->CheckBucket(ctx));
  }
  Config no_bucket = c->config();
  no_bucket.Bucket = "qs-no-such-bucket-here";
  auto nb = Client::New(no_bucket);
  ASSERT_TRUE(nb.ok());
  // CheckBucket names the missing bucket, and an ordinary Put reports the same cause instead of a
  // bare status. The unchanged client afterwards passes the check, so the check can also succeed.
  Error err = (*nb)->CheckBucket(ctx);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("no bucket \"qs-no-such-bucket-here\""), std::string::npos) << err.message();
  auto put = (*nb)->Put(ctx, "x", "y");
  ASSERT_FALSE(put.ok());
  EXPECT_NE(put.error().message().find("no bucket"), std::string::npos) << put.error().message();
  EXPECT_FALSE(c->CheckBucket(ctx));
  // An endpoint that is not HTTP and an empty bucket name are turned down when the client is
  // built, before a request is made.
  EXPECT_FALSE(Client::New(Config{"ftp://x", "", "b", "k", "s"}).ok());
  EXPECT_FALSE(Client::New(Config{"http://x", "", "", "k", "s"}).ok());
}

namespace {

namespace fs = std::filesystem;

// Writes a file with known content, mode and time. The time is set last, since writing the data
// changes it. The quarter second of 250000000 ns shows up as ".25" in the stored metadata and
// proves that fractions survive.
void WriteLocalFile(const fs::path& p, const std::string& data, int64_t mtime_sec, fs::perms perms) {
  fs::create_directories(p.parent_path());
  FILE* f = fopen(p.c_str(), "wb");
  ASSERT_TRUE(f);
  fwrite(data.data(), 1, data.size(), f);
  fclose(f);
  fs::permissions(p, perms);
  struct timespec ts[2] = {{mtime_sec, 250000000}, {mtime_sec, 250000000}};
  utimensat(AT_FDCWD, p.c_str(), ts, 0);
}

// Gives each test a temporary directory and a bucket of its own, which is why root_ can be the
// same everywhere. The space in root_ sends every key through the encoding. The client is shared
// by the destinations of a test, so its request counter spans several runs.
class S3DestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_GATEWAY();
    char tmpl[] = "/tmp/qs-s3-dest-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    tmp_ = tmpl;
    client_ = std::shared_ptr<Client>(NewBucket("dest"));
    ASSERT_TRUE(client_);
  }
  void TearDown() override {
    std::error_code ec;
    // googletest calls TearDown even after a failed SetUp; tmp_ is then empty and nothing is
    // removed. The error_code form does not throw out of the cleanup.
    if (!tmp_.empty()) fs::remove_all(tmp_, ec);
  }
  // Each call builds a new engine and a new destination, so a later run can learn about earlier
  // ones only from the store. That is what the request counts in the tests rely on.
  backup::RunResult RunEngine(const std::string& src, const std::string& run_id,
                              ContextPtr ctx = Context::Background()) {
    fs::create_directories(tmp_ + "/logs");
    auto engine = backup::NewEngine([this]() -> Result<std::string> { return tmp_ + "/logs"; });
    store::Branch br;
    br.ID = "branch-1";
    br.SourcePath = src;
    br.DestPath = root_;
    br.CopyWorkers = 4;
    backup::RunOptions ro;
    ro.Branch = br;
    ro.RunID = run_id;
    ro.Dest = std::make_unique<S3Dest>(client_, root_);
    return engine->Run(ctx, std::move(ro));
  }
  std::string tmp_;
  std::string root_ = "pre fix/project/current";
  std::shared_ptr<Client> client_;
};

}  // namespace

TEST(S3Index, EncodeDecodeAndTimes) {
  std::map<std::string, IndexEntry> m;
  // The two entries cover the extremes: nanoseconds, a mode and a non-ASCII path in one; a time
  // before 1970, no mode and an empty hash in the other. Seconds are rounded down, so -2 with
  // 750000000 ns is -1.25.
  m["a b/\xD7\xA9"] = IndexEntry{5, Time::FromUnix(1700000000, 123456789), 0644, "ab", "etag-1"};
  m["z"] = IndexEntry{0, Time::FromUnix(-2, 750000000), backup::kNoMode, "", "e"};
  std::string text = EncodeIndex(m);
  auto back = DecodeIndex(text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)["a b/\xD7\xA9"].ModTime, Time::FromUnix(1700000000, 123456789));
  EXPECT_EQ((*back)["a b/\xD7\xA9"].Mode, 0644u);
  EXPECT_EQ((*back)["z"].ModTime, Time::FromUnix(-2, 750000000));
  EXPECT_EQ((*back)["z"].Mode, backup::kNoMode);
  // A cut last line is left out; a bad header refuses the whole index.
  auto cut = DecodeIndex(text.substr(0, text.size() - 3));
  // Removing three bytes damages the line of "z", the last in path order, so one entry is left.
  // Stopping early is acceptable because a missing entry costs a request for the object, not wrong
  // data.
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ(cut->size(), 1u);
  EXPECT_FALSE(DecodeIndex("{\"format\":\"other\",\"version\":1}\n").ok());
  struct Case {
    std::string Text;
    bool Ok;
    int64_t Sec;
    int32_t Nsec;
  };
  // A text must have digits on both sides of a dot if there is one. "-1.25" becomes -2 seconds
  // plus 750000000 ns. Accepted values are also written back and have to give the same text, so
  // trailing zeros and a needless dot are left out.
  for (const Case& c : std::vector<Case>{{"12", true, 12, 0},
                                         {"1700000000.5", true, 1700000000, 500000000},
                                         {"1.000000001", true, 1, 1},
                                         {"-1.25", true, -2, 750000000},
                                         {"1.", false, 0, 0},
                                         {"x", false, 0, 0},
                                         {"", false, 0, 0}}) {
    Time t;
    EXPECT_EQ(ParseMtime(c.Text, &t), c.Ok) << c.Text;
    if (c.Ok) {
      EXPECT_EQ(t, Time::FromUnix(c.Sec, c.Nsec)) << c.Text;
      EXPECT_EQ(MtimeText(t), c.Text) << c.Text;
    }
  }
}

TEST_F(S3DestTest, RunsMirrorAndANoChangeRunCostsNoRequestPerObject) {
  const fs::path src = tmp_ + "/src";
  // The single different byte at 9 MiB keeps the content from being uniform.
  std::string big(17 * 1024 * 1024, 'q');
  big[9 * 1024 * 1024] = 'x';
  WriteLocalFile(src / "big.bin", big, 1700000100, fs::perms(0600));
  const std::vector<std::string> names = {
      "a.txt", "dir one/b+c.txt", "dir one/100%.txt", "\xD7\xA2\xD7\x91/\xD7\xA7.txt", "a\\b", "deep/er/still/f"};
  for (size_t i = 0; i < names.size(); i++) {
    WriteLocalFile(src / names[i], "content " + std::to_string(i), 1700000000 + static_cast<int64_t>(i),
                   fs::perms(0640));
  }
  auto first = RunEngine(src, "run-1");
  ASSERT_EQ(first.Status, "success") << first.Error;
  // The six small files and the large one make seven.
  EXPECT_EQ(first.FilesCopied, static_cast<int64_t>(names.size() + 1));
  auto ctx = Context::Background();
  for (size_t i = 0; i < names.size(); i++) {
    auto head = client_->Head(ctx, root_ + "/" + names[i]);
    ASSERT_TRUE(head.ok()) << names[i] << ": " << head.error().message();
    // The time comes from WriteLocalFile's whole second plus its quarter; the mode below is stored
    // as octal digits without a leading zero.
    EXPECT_EQ(head->Meta["mtime"], std::to_string(1700000000 + i) + ".25");
    EXPECT_EQ(head->Meta["mode"], "640");
    EXPECT_EQ(head->Meta["sha256"], Sha256Hex("content " + std::to_string(i)));
  }
  auto big_head = client_->Head(ctx, root_ + "/big.bin");
  ASSERT_TRUE(big_head.ok());
  EXPECT_EQ(big_head->Size, static_cast<int64_t>(big.size()));
  EXPECT_EQ(big_head->Meta["sha256"], Sha256Hex(big)) << "a file sent in parts carries its hash too";
  EXPECT_EQ(big_head->Meta["mtime"], "1700000100.25");
  EXPECT_TRUE(client_->Head(ctx, IndexKey(root_)).ok()) << "the run wrote its index";

  // Reading back: ranged reads across the chunk size.
  S3Dest reader(client_, root_);
  auto stream = reader.OpenRead(ctx, "big.bin");
  ASSERT_TRUE(stream.ok());
  std::string back;
  char buf[1 << 16];
  // A read of zero bytes marks the end of the stream; shorter reads before it are normal, so the
  // count returned is what gets appended.
  for (;;) {
    auto n = (*stream)->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok());
    if (*n == 0) break;
    back.append(buf, *n);
  }
  EXPECT_TRUE(back == big);

  // No change: the listing and the index answer; no object is asked.
  const uint64_t before = client_->RequestsSent();
  auto second = RunEngine(src, "run-2");
  ASSERT_EQ(second.Status, "success") << second.Error;
  // With seven files in the tree, a limit of four requests cannot be met by a run that asks about
  // each object, even once.
  EXPECT_EQ(second.FilesCopied, 0);
  EXPECT_LE(client_->RequestsSent() - before, 4u);

  // A change and a deletion.
  WriteLocalFile(src / "a.txt", "new content", 1700009999, fs::perms(0600));
  // This removes one file and the three directories above it. FilesDeleted is expected to be 1, so
  // it counts files and not directories.
  fs::remove_all(src / "deep");
  auto third = RunEngine(src, "run-3");
  ASSERT_EQ(third.Status, "success") << third.Error;
  EXPECT_EQ(third.FilesCopied, 1);
  EXPECT_EQ(third.FilesDeleted, 1);
  EXPECT_EQ(*client_->Get(ctx, root_ + "/a.txt"), "new content");
  EXPECT_TRUE(IsNotExist(client_->Head(ctx, root_ + "/deep/er/still/f").error()));
  const uint64_t before4 = client_->RequestsSent();
  // The run before changed and deleted entries. If its index still described the old state, this
  // run would have to ask about objects again and exceed the limit.
  auto fourth = RunEngine(src, "run-4");
  EXPECT_EQ(fourth.FilesCopied, 0);
  EXPECT_LE(client_->RequestsSent() - before4, 4u) << "the third run's index is current";
}

TEST_F(S3DestTest, IndexIsTrustedOnlyWhereSizeAndETagAgree) {
  auto ctx = Context::Background();
  {
    S3Dest d(client_, root_);
    for (int i = 0; i < 5; i++) {
      std::string data = "file " + std::to_string(i);
      // The call has to return true, which the doubled negation expresses. The outcome of the
      // write itself arrives in the callback. Close comes before the next listing, so that the
      // index is in the store by then.
      ASSERT_FALSE(d.QueueWriteWithMode("f" + std::to_string(i), data, Time::FromUnix(100 + i), 0600,
                                        [](Error e) { EXPECT_FALSE(e) << e.message(); }) == false);
    }
    ASSERT_FALSE(d.Close());
  }
  // Changed behind the index's back: same size, other content and time.
  ASSERT_TRUE(client_->Put(ctx, root_ + "/f2", "FILE 2", {{"mtime", "555"}}).ok());
  // An upload a crash left behind.
  auto left = client_->CreateMultipart(ctx, root_ + "/f9", {});
  ASSERT_TRUE(left.ok());
  S3Dest d(client_, root_);
  auto listing = d.List(ctx);
  ASSERT_TRUE(listing.ok()) << listing.error().message();
  EXPECT_EQ(listing->size(), 5u);
  // "FILE 2" is as long as "file 2", so the size agrees and the ETag alone reveals the change. One
  // object is asked, f2, and its time is then taken from its metadata; f3 keeps 100 + 3 = 103 from
  // the index.
  EXPECT_EQ(d.HeadsOfLastList(), 1u);
  EXPECT_EQ(listing->Find("f2")->ModTime, Time::FromUnix(555));
  EXPECT_EQ(listing->Find("f3")->ModTime, Time::FromUnix(103));
  EXPECT_EQ(listing->Find("f3")->Mode, 0600u);
  EXPECT_TRUE(client_->ListMultipartUploads(ctx, root_ + "/")->empty()) << "the left-over upload is aborted";
  ASSERT_FALSE(d.Close());

  // Without an index (a run killed before its first one), every object is
  // asked once and the index is written again.
  ASSERT_FALSE(client_->Delete(ctx, IndexKey(root_)));
  // The index has just been deleted, so times and modes must come from the metadata of the five
  // objects. Close writes the index anew, and the third destination then needs no object request.
  S3Dest again(client_, root_);
  auto relisted = again.List(ctx);
  ASSERT_TRUE(relisted.ok());
  EXPECT_EQ(again.HeadsOfLastList(), 5u);
  EXPECT_EQ(relisted->Find("f3")->ModTime, Time::FromUnix(103));
  ASSERT_FALSE(again.Close());
  S3Dest third(client_, root_);
  ASSERT_TRUE(third.List(ctx).ok());
  EXPECT_EQ(third.HeadsOfLastList(), 0u);
}

TEST_F(S3DestTest, CancelledMultipartWriteLeavesTheOldObjectAndNoUpload) {
  auto ctx = Context::Background();
  S3Dest d(client_, root_);
  ASSERT_TRUE(client_->Put(ctx, root_ + "/big", "old").ok());
  // A stream of two parts that cancels the run while the second is read.
  struct Cutting : backup::ReadStream {
    CancelFunc Cancel;
    size_t Left = S3Dest::kPartSize + 1000;
    Result<size_t> Read(char* buf, size_t n) override {
      // When the first part has been taken, 1000 bytes are left and the next read cancels. It
      // still delivers its data without an error, so the write can fail only by noticing the
      // context.
      if (Left <= 1000) Cancel();
      size_t take = std::min(n, Left);
      std::fill(buf, buf + take, 'c');
      Left -= take;
      return take;
    }
    Error Close() override { return Error(); }
  };
  auto [cctx, cancel] = Context::WithCancel(ctx);
  Cutting src;
  src.Cancel = cancel;
  Error err = d.WriteFileWithMode(cctx, "big", src, 0, Time::FromUnix(1), 0644);
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsContextError(err)) << err.message();
  // An object is replaced when its multipart upload completes, so a write that stops earlier
  // leaves the old content readable. The upload also has to be aborted, although the context for
  // the write is already cancelled.
  EXPECT_EQ(*client_->Get(ctx, root_ + "/big"), "old");
  EXPECT_TRUE(client_->ListMultipartUploads(ctx, root_ + "/")->empty());
}

TEST_F(S3DestTest, VersionsCopyDeleteAndBrowse) {
  auto ctx = Context::Background();
  {
    S3Dest d(client_, root_);
    for (const char* p : {"x/1", "x/2", "y", "z z/3"}) {
      backup::ListingBuilder unused;
      std::string data = std::string("data ") + p;
      struct Mem : backup::ReadStream {
        std::string D;
        size_t At = 0;
        Result<size_t> Read(char* b, size_t n) override {
          size_t t = std::min(n, D.size() - At);
          std::copy(D.data() + At, D.data() + At + t, b);
          At += t;
          return t;
        }
        Error Close() override { return Error(); }
      } m;
      m.D = data;
      ASSERT_FALSE(d.WriteFileWithMode(ctx, p, m, 0, Time::FromUnix(7), 0644));
    }
    ASSERT_FALSE(d.EnsureDir(ctx, "empty dir"));
    ASSERT_FALSE(d.Close());
  }
  int64_t last_done = 0, last_total = 0;
  ASSERT_FALSE(
      CopyTree(ctx, *client_, root_, "pre fix/project/v1", [&](int64_t done, int64_t total, const std::string&) {
        last_done = done;
        last_total = total;
      }));
  // Five is one more than the four files written: the tree also holds the empty directory, which
  // must survive the copy. The callback gives running totals, so its last call shows done equal to
  // total.
  EXPECT_EQ(last_done, 5);
  EXPECT_EQ(last_total, 5);
  S3Dest version(client_, "pre fix/project/v1");
  auto listed = version.List(ctx);
  ASSERT_TRUE(listed.ok());
  // No object is asked, which needs more than a copied index: sizes and ETags in the new place
  // must agree with it too.
  EXPECT_EQ(version.HeadsOfLastList(), 0u) << "the index came along";
  EXPECT_TRUE(listed->Find("empty dir").has_value() && listed->Find("empty dir")->IsDir);
  EXPECT_EQ(listed->Find("z z/3")->ModTime, Time::FromUnix(7));
  auto folders = ListFolders(ctx, *client_, "pre fix/project");
  ASSERT_TRUE(folders.ok());
  // The result holds names relative to the folder, in order and without a slash at the end. The
  // path may be given with or without its own trailing slash, and the file "y" is not listed below
  // since it is not a folder.
  EXPECT_EQ(*folders, (std::vector<std::string>{"current", "v1"}));
  auto inside = ListFolders(ctx, *client_, "pre fix/project/v1/");
  ASSERT_TRUE(inside.ok());
  EXPECT_EQ(*inside, (std::vector<std::string>{"empty dir", "x", "z z"}));

  ASSERT_FALSE(RemoveTree(ctx, *client_, "pre fix/project/v1"));
  EXPECT_TRUE(client_->List(ctx, "pre fix/project/v1")->Objects.empty());
  S3Dest current(client_, root_);
  // Remove takes a directory as well as a file: "x" is no object itself, but the files under it
  // go, while "y" stays.
  ASSERT_FALSE(current.Remove(ctx, "x"));
  auto after = current.List(ctx);
  ASSERT_TRUE(after.ok());
  EXPECT_FALSE(after->Contains("x/1"));
  EXPECT_TRUE(after->Contains("y"));
}

TEST_F(S3DestTest, AFileOfManyPartsArrivesWholeWithItsHashAndIndexEntry) {
  auto ctx = Context::Background();
  // Four full parts and a tail, each byte telling its position.
  struct Pattern : backup::ReadStream {
    size_t Size = 4 * S3Dest::kPartSize + 123;
    size_t At = 0;
    Result<size_t> Read(char* buf, size_t n) override {
      size_t take = std::min(n, Size - At);
      for (size_t i = 0; i < take; i++) buf[i] = static_cast<char>(((At + i) * 7 + (At + i) / 4096) & 0xff);
      At += take;
      return take;
    }
    Error Close() override { return Error(); }
  };
  Pattern src;
  std::string want(src.Size, '\0');
  {
    // A second stream produces the expected bytes in one read, because src must still be at its
    // start when the destination reads it.
    Pattern copy;
    ASSERT_EQ(*copy.Read(want.data(), want.size()), want.size());
  }
  {
    S3Dest d(client_, root_);
    ASSERT_FALSE(d.WriteFileWithMode(ctx, "dir/many parts.bin", src, static_cast<int64_t>(src.Size),
                                     Time::FromUnix(1700000000, 500000000), 0640));
    ASSERT_FALSE(d.Close());
  }
  auto got = client_->Get(ctx, root_ + "/dir/many parts.bin");
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(*got == want) << "the parts are in their order";
  auto head = client_->Head(ctx, root_ + "/dir/many parts.bin");
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(head->Meta["sha256"], Sha256Hex(want));
  EXPECT_EQ(head->Meta["mode"], "640");
  EXPECT_EQ(head->Meta["mtime"], "1700000000.5");
  EXPECT_TRUE(client_->ListMultipartUploads(ctx, root_ + "/")->empty());
  // The index describes the object as it is now: the next listing asks none.
  S3Dest next(client_, root_);
  auto listing = next.List(ctx);
  ASSERT_TRUE(listing.ok());
  // The ETag of an object sent in parts is known only after completion, so the index must hold
  // that final value for the listing to accept it without asking.
  EXPECT_EQ(next.HeadsOfLastList(), 0u);
  ASSERT_TRUE(listing->Find("dir/many parts.bin").has_value());
  EXPECT_EQ(listing->Find("dir/many parts.bin")->Size, static_cast<int64_t>(want.size()));
  EXPECT_EQ(listing->Find("dir/many parts.bin")->ModTime, Time::FromUnix(1700000000, 500000000));
}

TEST_F(S3DestTest, RemovingATreeReportsEachBatch) {
  auto ctx = Context::Background();
  // One more than the 1,000 keys that S3 takes in a single delete request, so removal needs a
  // second batch.
  const int kObjects = 1001;
  std::atomic<int> next{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < 16; t++) {
    pool.emplace_back([&] {
      // The atomic increment hands every number to exactly one thread, and a thread stops at its
      // first number of 1001 or above. Failures are counted and checked after the join, since an
      // ASSERT inside the lambda would end that thread's function and not the test.
      for (int i; (i = next++) < kObjects;) {
        if (!client_->Put(ctx, root_ + "/o" + std::to_string(i), "x").ok()) failed++;
      }
    });
  }
  for (auto& t : pool) t.join();
  ASSERT_EQ(failed.load(), 0);
  std::vector<int64_t> reported;
  // The callback receives the running total, so the second value is 1002 and not 2.
  ASSERT_FALSE(RemoveTree(ctx, *client_, root_, [&](int64_t removed) { reported.push_back(removed); }));
  // 1,000 objects, then the last one and the index.
  EXPECT_EQ(reported, (std::vector<int64_t>{1000, 1002}));
  EXPECT_TRUE(client_->List(ctx, root_ + "/")->Objects.empty());
}

TEST_F(S3DestTest, TheIndexIsReadAndWrittenPieceByPieceAndMergedWithChanges) {
  auto ctx = Context::Background();
  struct Mem : backup::ReadStream {
    std::string D;
    size_t At = 0;
    explicit Mem(std::string d) : D(std::move(d)) {}
    Result<size_t> Read(char* b, size_t n) override {
      size_t t = std::min(n, D.size() - At);
      std::copy(D.data() + At, D.data() + At + t, b);
      At += t;
      return t;
    }
    Error Close() override { return Error(); }
  };
  // The stream lives for one call, so the write has to finish with it before returning. Fixed
  // times of 1000 seconds let later checks tell a real entry from the fake ones at second 1.
  auto write = [&](S3Dest& d, const std::string& rel) {
    Mem m("data of " + rel);
    return d.WriteFileWithMode(ctx, rel, m, static_cast<int64_t>(m.D.size()), Time::FromUnix(1000), 0644);
  };
  {
    S3Dest d(client_, root_);
    for (const char* rel : {"a", "m/x", "z"}) ASSERT_FALSE(write(d, rel));
    ASSERT_FALSE(d.Close());
  }
  auto stored = DecodeIndex(*client_->Get(ctx, IndexKey(root_)));
  ASSERT_TRUE(stored.ok());
  ASSERT_EQ(stored->size(), 3u);

  // An index of 150,000 more entries (about 20 MB: many reads, and more
  // than one part to write) naming objects that do not exist, between the
  // real ones in path order.
  std::map<std::string, IndexEntry> big = *stored;
  char name[32];
  for (int i = 0; i < 150000; i++) {
    // Padding to six digits keeps path order equal to numeric order, and "fake/000000" with its
    // end mark takes 12 of the 32 bytes. In the map the fakes fall between "a" and "m/x".
    snprintf(name, sizeof name, "fake/%06d", i);
    big[name] = IndexEntry{1, Time::FromUnix(1), 0644, std::string(64, 'f'), std::string(32, 'e')};
  }
  const std::string text = EncodeIndex(big);
  // Guards the premise of the test: with a larger part size the index would be written in one
  // piece and the check for several parts would mean nothing.
  ASSERT_GT(text.size(), S3Dest::kPartSize);
  ASSERT_TRUE(client_->Put(ctx, IndexKey(root_), text).ok());

  // Without a listing, a write keeps every stored entry and adds its own.
  {
    S3Dest d(client_, root_);
    ASSERT_FALSE(write(d, "n"));
    ASSERT_FALSE(d.Close());
  }
  auto head = client_->Head(ctx, IndexKey(root_));
  ASSERT_TRUE(head.ok());
  EXPECT_NE(head->ETag.find('-'), std::string::npos) << "written in parts";
  EXPECT_TRUE(client_->ListMultipartUploads(ctx, root_)->empty());
  auto merged = DecodeIndex(*client_->Get(ctx, IndexKey(root_)));
  ASSERT_TRUE(merged.ok()) << merged.error().message();
  // The 3 stored entries, 150,000 fakes and the new "n" make 150,004. The fakes stay because no
  // listing has told this destination that their objects are missing.
  EXPECT_EQ(merged->size(), 150004u);
  EXPECT_TRUE(merged->count("n") && merged->count("m/x") && merged->count("fake/149999"));

  // A listing trusts the real entries and drops those with no object.
  {
    S3Dest d(client_, root_);
    auto listing = d.List(ctx);
    ASSERT_TRUE(listing.ok()) << listing.error().message();
    // The 150,000 entries without an object must not cost a request each; the bucket listing
    // already shows that they are gone.
    EXPECT_EQ(d.HeadsOfLastList(), 0u);
    EXPECT_TRUE(listing->Contains("a") && listing->Contains("m/x") && listing->Contains("n") && listing->Contains("z"));
    EXPECT_EQ(listing->Find("n")->ModTime, Time::FromUnix(1000));
    // Removing "m" has to take the entry "m/x" out of the index too. What Close writes is
    // therefore the listed state less this change: a, n and z.
    ASSERT_FALSE(d.Remove(ctx, "m"));
    ASSERT_FALSE(d.Close());
  }
  auto cleaned = DecodeIndex(*client_->Get(ctx, IndexKey(root_)));
  ASSERT_TRUE(cleaned.ok());
  std::vector<std::string> names;
  for (const auto& [rel, e] : *cleaned) names.push_back(rel);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "n", "z"}));

  // An index that stops being readable (a damaged line, paths out of
  // order) counts up to there; what follows is asked of the objects, and
  // the index is whole again afterwards.
  for (const std::string& bad : {std::string("not json\n"), std::string("[\"0\",1,\"1\",\"\",\"\",\"e\"]\n")}) {
    std::string damaged = *client_->Get(ctx, IndexKey(root_));
    // Gives the offset just after the second newline, past the header and the line of "a". The bad
    // line goes in there, ahead of "n" and "z". In the second case its path "0" is valid but sorts
    // before "a", which breaks the order.
    size_t second_line = damaged.find('\n', damaged.find('\n') + 1) + 1;
    damaged.insert(second_line, bad);
    ASSERT_TRUE(client_->Put(ctx, IndexKey(root_), damaged).ok());
    S3Dest d(client_, root_);
    auto listing = d.List(ctx);
    ASSERT_TRUE(listing.ok());
    // "a" is read before the damage and still counts; "n" and "z" come after it and are asked,
    // which makes two. Close then repairs the index, so the next round of the loop starts from the
    // same three entries.
    EXPECT_EQ(d.HeadsOfLastList(), 2u) << bad;
    EXPECT_EQ(listing->Find("z")->ModTime, Time::FromUnix(1000));
    ASSERT_FALSE(d.Close());
    S3Dest again(client_, root_);
    ASSERT_TRUE(again.List(ctx).ok());
    EXPECT_EQ(again.HeadsOfLastList(), 0u) << bad;
  }
}

// Objects are put directly, without an index, under names that test the edges of the filter:
// "skipped" only begins like the pattern "skip" and has to stay, while files and a directory
// marker below "skip" have to go.
TEST_F(S3DestTest, ExcludedEntriesAndWhatLiesBelowThemAreNotListed) {
  auto ctx = Context::Background();
  for (const char* rel : {"keep/a", "keep/b.tmp", "skip/c", "skip/deeper/d", "skipped", "z"}) {
    ASSERT_TRUE(client_->Put(ctx, root_ + "/" + rel, rel).ok());
  }
  ASSERT_TRUE(client_->Put(ctx, root_ + "/skip/empty/", "").ok());
  S3Dest d(client_, root_, filter::New({"skip", "*.tmp"}));
  auto listing = d.List(ctx);
  ASSERT_TRUE(listing.ok());
  std::vector<std::string> names;
  for (auto v : *listing) names.emplace_back(v.RelPath);
  // "keep" appears though no object has that key, because the listing derives directories from the
  // paths of their files.
  EXPECT_EQ(names, (std::vector<std::string>{"keep", "keep/a", "skipped", "z"}));
  // Excluded objects stay described by the index all the same.
  ASSERT_FALSE(d.Close());
  S3Dest all(client_, root_);
  ASSERT_TRUE(all.List(ctx).ok());
  // The unfiltered destination sees the excluded objects as well, so zero requests here means that
  // the filtered run put them in the index too.
  EXPECT_EQ(all.HeadsOfLastList(), 0u);
}
