/*
 * Reads known_hosts files line by line, compares their keys with the one a server offers, and
 * rewrites a file when a key is accepted. Look-up and recording share the same steps: the host and
 * port become one look-up name, ParseLine splits each line, and HostFieldMatches decides whether
 * it concerns that name. Keys are compared by their decoded bytes, so the type word serves only to
 * choose which fingerprint to report. Nothing is cached; each call reads the files again.
 */
#include "remote/known_hosts.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/files.h"

namespace qs::remote {
namespace {

std::string Base64(const std::string& raw) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes: 32 bytes need 45, and the resize then leaves 44.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

// The bytes of base64 text; false when it is not base64.
bool Unbase64(const std::string& text, std::string* raw) {
  if (text.empty() || text.size() % 4 != 0) return false;
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return false;
  size_t len = static_cast<size_t>(n);
  // EVP_DecodeBlock counts padding as zero bytes, so each trailing "=" takes one off: "QQ=="
  // decodes to 3 bytes, of which 1 is kept.
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; i--) len--;
  out.resize(len);
  *raw = std::move(out);
  return true;
}

std::string Lower(std::string s) {
  // The unsigned char parameter matters: tolower is undefined for the negative values a plain char
  // can hold.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// OpenSSH's wildcard match: "*" any run of characters, "?" any one.
bool Wildcard(const char* pattern, const char* text) {
  for (;;) {
    if (*pattern == '\0') return *text == '\0';
    if (*pattern == '*') {
      while (*pattern == '*') pattern++;
      if (*pattern == '\0') return true;
      // The empty rest of text need not be tried: what follows the stars here begins with a
      // character or "?", which needs at least one character to match.
      for (const char* t = text; *t != '\0'; t++) {
        if (Wildcard(pattern, t)) return true;
      }
      return false;
    }
    if (*text == '\0') return false;
    if (*pattern != '?' && *pattern != *text) return false;
    pattern++;
    text++;
  }
}

// Whether a hashed name "|1|salt|hash" is the name: HMAC-SHA1 of the name
// keyed with the salt.
bool HashedNameMatches(const std::string& field, const std::string& name) {
  if (field.rfind("|1|", 0) != 0) return false;
  // The search starts after the "|1|" prefix, so it finds the bar between salt and hash.
  const size_t bar = field.find('|', 3);
  if (bar == std::string::npos) return false;
  std::string salt, hash;
  if (!Unbase64(field.substr(3, bar - 3), &salt) || !Unbase64(field.substr(bar + 1), &hash)) return false;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha1(), salt.data(), static_cast<int>(salt.size()), reinterpret_cast<const unsigned char*>(name.data()),
           name.size(), mac, &len) == nullptr) {
    return false;
  }
  return hash.size() == len && std::equal(hash.begin(), hash.end(), reinterpret_cast<const char*>(mac));
}

// Whether a line's host field names the server: a negated pattern that
// matches excludes it, any other matching pattern includes it.
bool HostFieldMatches(const std::string& field, const std::string& name) {
  if (field.rfind("|1|", 0) == 0) return HashedNameMatches(field, name);
  const std::string lower = Lower(name);
  bool matched = false;
  std::stringstream patterns(field);
  std::string pattern;
  while (std::getline(patterns, pattern, ',')) {
    if (pattern.empty()) continue;
    const bool negated = pattern[0] == '!';
    if (negated) pattern.erase(0, 1);
    if (!Wildcard(Lower(pattern).c_str(), lower.c_str())) continue;
    // A matching negation ends the search whatever matched before it:
    // "*.example.org,!db.example.org" leaves out db.example.org in either order. A field with only
    // negated patterns never matches.
    if (negated) return false;
    matched = true;
  }
  return matched;
}

struct Line {
  std::string Marker;  // "", "@revoked", "@cert-authority" or another "@..." word
  std::string Hosts;
  HostKey Key;
  bool Valid = false;
};

// Splits on white space, so a trailing comment or carriage return is ignored. Valid stays false
// for blank lines, "#" lines, missing fields and undecodable keys; callers must check it before
// using the other fields.
Line ParseLine(const std::string& text) {
  Line line;
  std::istringstream in(text);
  std::string first;
  if (!(in >> first) || first[0] == '#') return line;
  if (first[0] == '@') {
    line.Marker = first;
    if (!(in >> line.Hosts)) return line;
  } else {
    line.Hosts = first;
  }
  std::string b64;
  if (!(in >> line.Key.Type >> b64)) return line;
  line.Valid = Unbase64(b64, &line.Key.Blob);
  return line;
}

std::vector<std::string> ReadLines(const std::string& file) {
  std::vector<std::string> lines;
  std::ifstream in(file, std::ios::binary);
  std::string text;
  while (std::getline(in, text)) lines.push_back(text);
  return lines;
}

}  // namespace

bool HostKeyFromBase64(const std::string& text, HostKey* key) {
  HostKey out;
  if (!Unbase64(text, &out.Blob) || out.Blob.size() < 4) return false;
  // The bytes begin with the type's name: a 32-bit length, then the name.
  auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(out.Blob[i])); };
  const uint32_t len = (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
  // The size check above keeps the subtraction from wrapping. For "ssh-ed25519" the length is 11,
  // so the blob must hold at least 15 bytes.
  if (len == 0 || len > out.Blob.size() - 4) return false;
  out.Type = out.Blob.substr(4, len);
  *key = std::move(out);
  return true;
}

std::string Fingerprint(const HostKey& key) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key.Blob.data()), key.Blob.size(), digest);
  // A 32-byte digest encodes to 44 characters, the last one "=", so 43 remain.
  std::string b64 = Base64(std::string(reinterpret_cast<const char*>(digest), sizeof digest));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

std::string HostLookupName(const std::string& host, int port) {
  if (port <= 0 || port == 22) return host;
  return "[" + host + "]:" + std::to_string(port);
}

HostKeyCheck CheckHostKey(const std::vector<std::string>& files, const std::string& host, int port,
                          const HostKey& offered) {
  const std::string name = HostLookupName(host, port);
  HostKeyCheck out;
  bool known = false;
  std::string same_type, other_type;
  for (const auto& file : files) {
    if (file.empty()) continue;
    for (const auto& text : ReadLines(file)) {
      Line line = ParseLine(text);
      if (!line.Valid || !HostFieldMatches(line.Hosts, name)) continue;
      // Compares the whole blob, since two keys of one type differ only in their later bytes.
      const bool same_key = line.Key.Blob == offered.Blob;
      if (line.Marker == "@revoked") {
        if (same_key) {
          out.Verdict = HostKeyVerdict::kRevoked;
          out.File = file;
          return out;
        }
        continue;
      }
      if (!line.Marker.empty()) continue;  // a certificate authority, or a marker we do not know
      if (same_key) {
        // Only noted, not returned, because a later line or file may still revoke this key.
        known = true;
      } else if (line.Key.Type == offered.Type) {
        if (same_type.empty()) same_type = Fingerprint(line.Key);
      } else if (other_type.empty()) {
        other_type = Fingerprint(line.Key);
      }
    }
  }
  if (known) {
    out.Verdict = HostKeyVerdict::kKnown;
  } else if (!same_type.empty() || !other_type.empty()) {
    out.Verdict = HostKeyVerdict::kChanged;
    // A key of the offered type is the more useful one to report; another type's is used only when
    // there is none.
    out.KnownFingerprint = same_type.empty() ? other_type : same_type;
  }
  return out;
}

Error RecordHostKey(const std::string& file, const std::string& host, int port, const HostKey& key) {
  const std::string name = HostLookupName(host, port);
  std::string kept;
  for (const auto& text : ReadLines(file)) {
    Line line = ParseLine(text);
    // Comments, unreadable lines and marked lines are kept, so a key marked "@revoked" for this
    // server is still refused after being recorded here.
    if (line.Valid && line.Marker.empty() && HostFieldMatches(line.Hosts, name)) continue;
    kept += text + "\n";
  }
  kept += name + " " + key.Type + " " + Base64(key.Blob) + "\n";
  std::error_code ec;
  const auto parent = std::filesystem::path(file).parent_path();
  // A bare file name has no parent, hence the check; the error_code form reports failure without
  // throwing.
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  return ReplaceFile(file, kept, 0600);
}

}  // namespace qs::remote
