/*
 * Turns stored versions into plain results: which neighbouring versions share a copy, which
 * entries match a name, and which paths differ between two listings. WalkVersion is the one
 * traversal here; SearchByName and ListAllFiles each hand it a visitor that decides what to keep,
 * and the search's visitor also decides when to stop. ListAllFiles returns an ordered map, the
 * form Compare needs on both sides for its merge. The ToJson overloads work on finished results
 * and read nothing more from a version.
 */
#include "restore/past.h"

#include <algorithm>
#include <utility>

namespace qs::restore {

namespace {

// Written out rather than left to tolower, so that no locale can change how bytes above 127 in a
// UTF-8 name compare.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string JoinRelPath(const std::string& dir, const std::string& name) {
  return dir.empty() ? name : dir + "/" + name;
}

// The path of an entry, with its bytes when they are not valid UTF-8.
void PutPath(Json& j, const std::string& path) {
  j["path"] = path;
  if (!IsUtf8(path)) j["pathBytes"] = WireBytes(path);
}

// Folders read together in one round of a walk.
constexpr size_t kFoldersPerRound = 64;

// Walks every folder of the version breadth first, a round of folders at a
// time; visit sees each entry with its path and returns false to stop.
template <typename Visit>
Error WalkVersion(const ContextPtr& ctx, VersionReader& reader, Visit visit) {
  // The empty path is the version's own folder. Folders found on the way are added at the end, and
  // the walk is over when none is left.
  std::vector<std::string> pending{""};
  while (!pending.empty()) {
    if (Error err = ctx->Err()) return err;
    // The round is cut from the end of pending, so dropping it moves no other element. With 100
    // folders pending, 64 are read now and 36 stay, and folders found in this round are taken
    // before those 36.
    const size_t take = std::min(pending.size(), kFoldersPerRound);
    std::vector<std::string> round(pending.end() - static_cast<std::ptrdiff_t>(take), pending.end());
    pending.resize(pending.size() - take);
    auto listed = reader.ReadDirs(ctx, round);
    for (size_t i = 0; i < round.size() && i < listed.size(); i++) {
      if (!listed[i].ok()) {
        // The version's own folder must be there; a folder below it that
        // went away meanwhile is left out.
        if (round[i].empty() || !IsNotExist(listed[i].error())) return listed[i].error();
        continue;
      }
      for (Entry& e : *listed[i]) {
        std::string path = JoinRelPath(round[i], e.Name);
        // The path is copied into pending before the next line moves it away. A link is never
        // queued, even when its entry also counts as a folder, so the walk cannot leave the
        // version or loop through one.
        if (e.IsDir && !e.IsLink) pending.push_back(path);
        // A visitor that has seen enough ends the walk without an error, so the caller cannot tell
        // an early stop from a full walk by the result and must note it itself.
        if (!visit(std::move(path), std::move(e))) return Error();
      }
    }
  }
  return Error();
}

}  // namespace

bool SameCopy(const FileCopy& a, const FileCopy& b) {
  // Two failed reads differ even from each other, since neither says what the version holds. This
  // must come first: a failed copy may have Present false and would otherwise pass as absent.
  if (!a.Error.empty() || !b.Error.empty()) return false;
  if (a.Present != b.Present) return false;
  if (!a.Present) return true;
  const Entry& x = a.Item;
  const Entry& y = b.Item;
  // Times are compared in full here, while Compare looks at whole seconds only.
  return x.IsDir == y.IsDir && x.IsLink == y.IsLink && x.Size == y.Size && x.ModTime == y.ModTime && x.Mode == y.Mode &&
         x.LinkTarget == y.LinkTarget;
}

// Each copy is held against the newest copy of the last row. For copies A, A, B the rows are {0,
// 1} with Differs true and {2} with Differs false; for A, a failed read, A there are three rows,
// as the failure matches neither neighbour.
std::vector<FilePastRow> CollapseCopies(const std::vector<FileCopy>& newest_first) {
  std::vector<FilePastRow> rows;
  for (size_t i = 0; i < newest_first.size(); i++) {
    if (!rows.empty() && SameCopy(rows.back().Copy, newest_first[i])) {
      rows.back().Versions.push_back(i);
      continue;
    }
    if (!rows.empty()) rows.back().Differs = true;  // it differs from this older one
    FilePastRow row;
    row.Versions.push_back(i);
    row.Copy = newest_first[i];
    rows.push_back(std::move(row));
  }
  return rows;
}

Json ToJson(const FilePast& p) {
  Json j = Json::object();
  PutPath(j, p.Path);
  Json rows = Json::array();
  for (const FilePastRow& r : p.Rows) {
    Json row = Json::object();
    Json versions = Json::array();
    for (size_t i : r.Versions) {
      // Rows carry indexes, not versions, so one that does not fit the list is passed over instead
      // of read out of bounds.
      if (i >= p.Versions.size()) continue;
      const VersionRef& v = p.Versions[i];
      Json x = Json::object();
      x["branchId"] = v.BranchID;
      x["name"] = v.Name;
      x["active"] = v.Active;
      x["automatic"] = v.Automatic;
      if (v.At) {
        x["at"] = v.At->UTC().Format();
      } else {
        x["at"] = nullptr;
      }
      versions.push_back(std::move(x));
    }
    row["versions"] = std::move(versions);
    row["present"] = r.Copy.Present;
    row["size"] = r.Copy.Present ? r.Copy.Item.Size : 0;
    if (r.Copy.Present) {
      row["modTime"] = r.Copy.Item.ModTime.UTC().Format();
    } else {
      row["modTime"] = nullptr;
    }
    row["isDir"] = r.Copy.Present && r.Copy.Item.IsDir;
    row["isLink"] = r.Copy.Present && r.Copy.Item.IsLink;
    if (r.Copy.Present && r.Copy.Item.IsLink) row["linkTarget"] = r.Copy.Item.LinkTarget;
    row["differs"] = r.Differs;
    if (!r.Copy.Error.empty()) row["error"] = r.Copy.Error;
    rows.push_back(std::move(row));
  }
  j["rows"] = std::move(rows);
  return j;
}

bool NameMatches(const std::string& name, const std::string& query) {
  // The empty query has to be refused here, because std::search finds an empty sequence at the
  // start of any name.
  if (query.empty() || query.size() > name.size()) return false;
  auto it = std::search(name.begin(), name.end(), query.begin(), query.end(),
                        [](char a, char b) { return Lower(a) == Lower(b); });
  return it != name.end();
}

Result<SearchResult> SearchByName(const ContextPtr& ctx, VersionReader& reader, const std::string& query,
                                  size_t limit) {
  SearchResult out;
  out.Query = query;
  if (query.empty()) return out;
  Error err = WalkVersion(ctx, reader, [&](std::string path, Entry e) {
    if (!NameMatches(e.Name, query)) return true;
    // Tested before adding, so Truncated means that one more match was really seen. With limit 2,
    // two matches leave it false and the third sets it and ends the walk.
    if (out.Found.size() >= limit) {
      out.Truncated = true;
      return false;
    }
    out.Found.push_back({std::move(path), std::move(e)});
    return true;
  });
  if (err) return err;
  // Sorting comes after the cut: a truncated result holds the first matches the walk met, put in
  // path order, not the lowest paths of the version.
  std::sort(out.Found.begin(), out.Found.end(),
            [](const FoundEntry& a, const FoundEntry& b) { return a.Path < b.Path; });
  return out;
}

Json ToJson(const SearchResult& r) {
  Json j = Json::object();
  j["query"] = r.Query;
  j["truncated"] = r.Truncated;
  Json arr = Json::array();
  for (const FoundEntry& f : r.Found) {
    Json x = Json::object();
    PutPath(x, f.Path);
    x["name"] = f.Item.Name;
    // Checked apart from the path, which can be invalid because of a parent folder while the name
    // itself is valid.
    if (!IsUtf8(f.Item.Name)) x["nameBytes"] = WireBytes(f.Item.Name);
    x["size"] = f.Item.Size;
    x["modTime"] = f.Item.ModTime.UTC().Format();
    x["isDir"] = f.Item.IsDir;
    if (f.Item.IsLink) {
      x["isLink"] = true;
      x["linkTarget"] = f.Item.LinkTarget;
    }
    arr.push_back(std::move(x));
  }
  j["found"] = std::move(arr);
  return j;
}

Result<std::map<std::string, Entry>> ListAllFiles(const ContextPtr& ctx, VersionReader& reader) {
  std::map<std::string, Entry> out;
  Error err = WalkVersion(ctx, reader, [&](std::string path, Entry e) {
    // A link to a folder is listed as an item of its own, since the walk does not go below it.
    if (!e.IsDir || e.IsLink) out.emplace(std::move(path), std::move(e));
    return true;
  });
  if (err) return err;
  return out;
}

Comparison Compare(const std::map<std::string, Entry>& version, const std::map<std::string, Entry>& source,
                   size_t limit) {
  Comparison c;
  std::vector<Difference> removed, changed, added;
  // One limit is shared by the three lists, and differences arrive in path order, so the lowest
  // paths are kept whatever their kind. With limit 2 and a added, b removed, c changed, Items
  // becomes b, a; Changed is still 1 and Truncated is set.
  auto keep = [&](std::vector<Difference>& list, Difference d) {
    if (removed.size() + changed.size() + added.size() < limit) {
      list.push_back(std::move(d));
    } else {
      c.Truncated = true;
    }
  };
  auto v = version.begin();
  auto s = source.begin();
  while (v != version.end() || s != source.end()) {
    // A merge of two maps sorted by the same key: the smaller path is missing on the other side,
    // and only equal paths advance both iterators. Each path is thus counted once.
    if (s == source.end() || (v != version.end() && v->first < s->first)) {
      c.Removed++;
      keep(removed, Difference{v->first, "removed", v->second, Entry{}});
      ++v;
    } else if (v == version.end() || s->first < v->first) {
      c.Added++;
      keep(added, Difference{s->first, "added", Entry{}, s->second});
      ++s;
    } else {
      const Entry& a = v->second;
      const Entry& b = s->second;
      // A link and a file at one path always differ. Two links are compared by text alone, two
      // files by size and whole second, so a file at 10.2 s and 10.9 s with equal size is the
      // same.
      const bool same = a.IsLink == b.IsLink && (a.IsLink ? a.LinkTarget == b.LinkTarget
                                                          : a.Size == b.Size && a.ModTime.Unix() == b.ModTime.Unix());
      if (same) {
        c.Same++;
      } else {
        c.Changed++;
        keep(changed, Difference{v->first, "changed", a, b});
      }
      ++v;
      ++s;
    }
  }
  for (auto* list : {&removed, &changed, &added}) {
    for (Difference& d : *list) c.Items.push_back(std::move(d));
  }
  return c;
}

Json ToJson(const Comparison& c) {
  Json j = Json::object();
  j["removed"] = c.Removed;
  j["changed"] = c.Changed;
  j["added"] = c.Added;
  j["same"] = c.Same;
  j["truncated"] = c.Truncated;
  Json arr = Json::array();
  for (const Difference& d : c.Items) {
    Json x = Json::object();
    PutPath(x, d.Path);
    x["kind"] = d.Kind;
    // The side that lacks the path holds a default Entry, so its size is written as 0 and its time
    // as null rather than taken from there.
    const bool in_version = d.Kind != "added";
    const bool in_source = d.Kind != "removed";
    x["size"] = in_version ? d.Version.Size : 0;
    if (in_version) {
      x["modTime"] = d.Version.ModTime.UTC().Format();
    } else {
      x["modTime"] = nullptr;
    }
    x["sourceSize"] = in_source ? d.Source.Size : 0;
    if (in_source) {
      x["sourceModTime"] = d.Source.ModTime.UTC().Format();
    } else {
      x["sourceModTime"] = nullptr;
    }
    x["isLink"] = in_version ? d.Version.IsLink : d.Source.IsLink;
    arr.push_back(std::move(x));
  }
  j["items"] = std::move(arr);
  return j;
}

}  // namespace qs::restore
