// The manifest of a version: the SHA-256 of every file a backup stored,
// kept beside the version's folder (never inside the mirrored tree) in the
// text format `sha256sum -c` reads, so that a version can be checked with
// standard tools alone:
//
//     cd <version folder> && sha256sum -c ../<version folder>.sha256
//
// One line per file, in ascending byte order of the relative paths:
// 64 lower-case hex digits, two spaces, the path. A path holding a
// backslash or a line feed is written as sha256sum writes it: the line
// starts with "\" and those characters appear as "\\" and "\n". Symbolic
// links and folders have no line.
//
// Thread-safety: a Manifest is a plain value; the functions keep no state.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace qs::backup {

// A SHA-256 digest.
using Digest = std::array<unsigned char, 32>;

// What follows a version folder's path to name its manifest.
inline constexpr std::string_view kManifestSuffix = ".sha256";

// Relative path -> digest of the file's content.
using Manifest = std::map<std::string, Digest, std::less<>>;

// The digest as 64 lower-case hex digits.
std::string DigestHex(const Digest& d);
// The digest of 64 hex digits (either case); empty for anything else.
std::optional<Digest> ParseDigestHex(std::string_view hex);

// The manifest's text, as described above ("" for an empty manifest).
std::string FormatManifest(const Manifest& m);

// Reads a manifest's text. Lines in the text form ("  ") and the binary
// form (" *") are taken, escaped lines too; blank lines are ignored. Any
// other line fails with "manifest line N: <why>".
Result<Manifest> ParseManifest(std::string_view text);

// The manifest's path for a version folder at path (the folder's path
// with kManifestSuffix, any trailing "/" dropped).
std::string ManifestPathFor(std::string_view folder_path);

// The text of the local manifest file at path, opened through no link at
// its last name; an error of kind kNotExist when there is none.
Result<std::string> ReadManifestFile(const std::string& path);
// Replaces the local manifest file at path with text: written to
// path + ".baktmp" (a left-over there removed first, created exclusively,
// never through a link), flushed, then renamed over path, so a reader sees
// the old manifest or the whole new one.
Error WriteManifestFile(const std::string& path, const std::string& text);
// Removes what a WriteManifestFile cut short left at path + ".baktmp".
void RemoveManifestFileTemp(const std::string& path);

}  // namespace qs::backup
