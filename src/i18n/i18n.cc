/*
 * Turns gettext files into one lookup table per language and answers text lookups from the current
 * one. InitFS gets each file through an FS (disk, memory or embedded data), has ParsePO split it
 * into entries and stores the finished table under the writer lock. T then finds the table by the
 * current language code, so until InitFS has run it returns ids unchanged.
 */
#include "i18n/i18n.h"

#include <cerrno>

#include <mutex>

#include "common/files.h"

namespace qs::i18n {

namespace embedded {
struct File {
  const char* Name;
  const unsigned char* Data;
  size_t Size;
};
extern const File kFiles[];
extern const size_t kFileCount;
}  // namespace embedded

Result<std::string> DirFS::ReadFile(const std::string& name) const { return qs::ReadFile(root_ + "/" + name); }

Result<std::string> MapFS::ReadFile(const std::string& name) const {
  auto it = files_.find(name);
  if (it == files_.end()) return Error::Sys("open", name, ENOENT);
  return it->second;
}

const FS& EmbeddedLocales() {
  static const MapFS* fs = [] {
    std::map<std::string, std::string> files;
    for (size_t i = 0; i < embedded::kFileCount; ++i) {
      const auto& f = embedded::kFiles[i];
      files.emplace(f.Name, std::string(reinterpret_cast<const char*>(f.Data), f.Size));
    }
    // Never deleted, so the returned reference stays usable even while static objects are
    // destroyed at exit.
    return new MapFS(std::move(files));
  }();
  return *fs;
}

Error Catalogue::InitFS(const FS& fs) {
  for (const char* lang : {"he", "en"}) {
    auto table = std::make_shared<Table>();
    const std::string name = std::string(lang) + "/LC_MESSAGES/" + kDomain + ".po";
    // A missing, unreadable or malformed file leaves the language empty, so
    // every id shows as itself.
    if (auto content = fs.ReadFile(name); content.ok()) {
      if (auto entries = ParsePO(*content, name); entries.ok()) {
        for (const auto& e : *entries) {
          // T looks up by id alone, so an entry with a context would overwrite the plain entry of
          // the same id.
          if (e.HasContext) continue;
          const std::string& text =
              !e.Translations.empty() && !e.Translations.front().empty() ? e.Translations.front() : e.ID;
          (*table)[e.ID] = text;
        }
      }
    }
    WriterLock lock(&mu_);
    catalogs_[lang] = std::move(table);
  }
  // SetLanguage locks mu_ itself, so the loop's lock must already be released here.
  return SetLanguage("he");
}

Error Catalogue::SetLanguage(const std::string& code) {
  // The comparison is exact: "EN" or "en-US" selects "he".
  const std::string lang = code == "en" ? "en" : "he";
  WriterLock lock(&mu_);
  if (catalogs_.find(lang) == catalogs_.end()) return Error::New("unknown language: " + lang);
  current_ = lang;
  return Error();
}

std::string Catalogue::T(const std::string& id) const {
  // This shared pointer keeps the table alive after the lock is dropped, even if InitFS replaces
  // it meanwhile.
  std::shared_ptr<const Table> table;
  {
    ReaderLock lock(&mu_);
    auto it = catalogs_.find(current_);
    if (it != catalogs_.end()) table = it->second;
  }
  if (!table) return id;
  auto it = table->find(id);
  if (it == table->end() || it->second.empty()) return id;
  return it->second;
}

std::string Catalogue::Language() const {
  ReaderLock lock(&mu_);
  return current_;
}

Catalogue& Default() {
  static Catalogue* catalogue = new Catalogue();
  return *catalogue;
}

Error InitFS(const FS& fs) { return Default().InitFS(fs); }
Error SetLanguage(const std::string& code) { return Default().SetLanguage(code); }
std::string T(const std::string& id) { return Default().T(id); }

}  // namespace qs::i18n
