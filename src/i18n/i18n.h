// The backend's message catalogue: a handful of texts (tray menu, dialog
// titles, notification titles) in Hebrew ("he", the default) and English
// ("en"), read from gettext catalogue files under a `locales` folder.
//
// A Catalogue is filled once by InitFS and only read afterwards; the current
// language is guarded by a readers-writer lock, so T and SetLanguage may be
// called from any thread at any time. InitFS must run before the catalogue is
// shared between threads (the program calls it once at start).
//
// The free functions InitFS, SetLanguage and T work on one process-wide
// Catalogue.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/thread_annotations.h"

namespace qs::i18n {

// A read-only file system. Names are relative, "/"-separated paths from its
// root (for the catalogue: the `locales` folder), e.g.
// "he/LC_MESSAGES/backup.po". Implementations are safe for concurrent reads.
class FS {
 public:
  virtual ~FS() = default;
  // The whole content of the named file, or an error (a missing file is an
  // error for which IsNotExist holds).
  virtual Result<std::string> ReadFile(const std::string& name) const = 0;
};

// A folder on disk seen as an FS.
class DirFS : public FS {
 public:
  explicit DirFS(std::string root) : root_(std::move(root)) {}
  Result<std::string> ReadFile(const std::string& name) const override;

 private:
  std::string root_;
};

// Files held in memory, keyed by their relative path.
class MapFS : public FS {
 public:
  MapFS() = default;
  explicit MapFS(std::map<std::string, std::string> files) : files_(std::move(files)) {}
  Result<std::string> ReadFile(const std::string& name) const override;
  const std::map<std::string, std::string>& files() const { return files_; }

 private:
  std::map<std::string, std::string> files_;
};

// The `locales` folder compiled into the program (every file under it).
const FS& EmbeddedLocales();

// The gettext domain of the catalogue files.
inline constexpr const char* kDomain = "backup";

// One entry of a catalogue file, as far as the catalogue needs it.
struct POEntry {
  std::string Context;  // msgctxt; empty when HasContext is false
  bool HasContext = false;
  std::string ID;                         // msgid
  std::string IDPlural;                   // msgid_plural, empty for a singular entry
  std::vector<std::string> Translations;  // msgstr, or msgstr[0..n-1] in form order
};

// Reads the entries (the header entry excluded) of one gettext .po text with
// GNU libgettextpo. A text that is not a valid catalogue is an error; `name`
// only labels messages.
Result<std::vector<POEntry>> ParsePO(const std::string& content, const std::string& name);

// Message ids to texts, per language, plus the current language.
class Catalogue {
 public:
  Catalogue() = default;
  Catalogue(const Catalogue&) = delete;
  Catalogue& operator=(const Catalogue&) = delete;

  // Loads the domain "backup" of "he" and then "en" from fs (a missing or
  // unreadable file gives an empty catalogue for that language), then makes
  // Hebrew current. Only SetLanguage's error is returned.
  Error InitFS(const FS& fs);
  // Makes code current; any code other than exactly "he" or "en" means "he".
  // Fails with "unknown language: <code>" when that language has no
  // catalogue (only before InitFS).
  Error SetLanguage(const std::string& code);
  // The text of id in the current language; the id itself when there is no
  // catalogue, no entry or an empty text.
  std::string T(const std::string& id) const;
  // The current language code ("he" before InitFS).
  std::string Language() const;

 private:
  using Table = std::unordered_map<std::string, std::string>;
  mutable SharedMutex mu_;
  // Language code -> table. The map is changed only by InitFS; a table never
  // changes once stored, so lookups run outside the lock.
  std::map<std::string, std::shared_ptr<const Table>> catalogs_ GUARDED_BY(mu_);
  std::string current_ GUARDED_BY(mu_) = "he";
};

// The process-wide catalogue.
Catalogue& Default();
// Default().InitFS(fs).
Error InitFS(const FS& fs);
// Default().SetLanguage(code).
Error SetLanguage(const std::string& code);
// Default().T(id).
std::string T(const std::string& id);

}  // namespace qs::i18n
