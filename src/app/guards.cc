#include "app/guards.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <system_error>

#include "app/util.h"
#include "i18n/i18n.h"
#include "layout/layout.h"

namespace qs::app {
namespace {

// Message ids of the catalogue (translated when the error is made).
constexpr char kSharedFolder[] =
    "The backup folder {folder} overlaps the backup folder {other} of the job \"{job}\" (the same folder, or one "
    "inside the other). Choose another destination folder or job name.";
constexpr char kDestInSource[] =
    "The backup folder {folder} lies inside the source folder {source}. Choose a destination outside the source.";
constexpr char kSourceInDest[] =
    "The source folder {source} lies inside the backup folder {folder}. Choose a source outside the destination.";
constexpr char kTargetInBackup[] =
    "The restore target {target} lies inside the backup folder {folder} of the job \"{job}\". Choose a target "
    "folder outside every backup.";
constexpr char kPlanIntoBackup[] =
    "The restore would write into the backup folder {folder} of the job \"{job}\", which lies inside the target "
    "{target}. Choose another target folder.";

std::string Lower(std::string s) {
  // Taking unsigned char matters: std::tolower is undefined for negative values, which plain char
  // can hold for non-ASCII bytes.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// A host name as compared: white space trimmed, lower case, an IPv6
// address without its brackets.
std::string HostText(const std::string& host) {
  std::string h = Lower(TrimSpace(host));
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return h;
}

std::string AddressText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    if (inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf)) return buf;
  } else if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    // An IPv4 address written as IPv6 is that IPv4 address.
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      if (inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], buf, sizeof buf)) return buf;
    } else if (inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf)) {
      return buf;
    }
  }
  return "";
}

bool IsLoopbackText(const std::string& addr) { return addr.rfind("127.", 0) == 0 || addr == "::1"; }

// The addresses of this machine's interfaces.
std::set<std::string> InterfaceAddresses() {
  std::set<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    std::string a = AddressText(i->ifa_addr);
    if (!a.empty()) out.insert(a);
  }
  freeifaddrs(list);
  return out;
}

// Host names looked up once each for one check.
class HostBook {
 public:
  bool Same(const std::string& a, const std::string& b) {
    const std::string ha = HostText(a), hb = HostText(b);
    if (ha == hb) return true;
    if (ha.empty() || hb.empty()) return false;
    const std::set<std::string>& aa = Addresses(ha);
    const std::set<std::string>& ab = Addresses(hb);
    for (const auto& x : aa) {
      if (ab.count(x)) return true;
    }
    return Local(ha) && Local(hb);
  }

  bool Local(const std::string& host) {
    const std::string h = HostText(host);
    if (h.empty()) return false;
    for (const auto& a : Addresses(h)) {
      if (IsLoopbackText(a)) return true;
      if (!interfaces_) interfaces_ = InterfaceAddresses();
      if (interfaces_->count(a)) return true;
    }
    return false;
  }

 private:
  const std::set<std::string>& Addresses(const std::string& host) {
    auto it = known_.find(host);
    if (it != known_.end()) return it->second;
    std::set<std::string> out;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0) {
      for (addrinfo* r = res; r != nullptr; r = r->ai_next) {
        std::string a = AddressText(r->ai_addr);
        if (!a.empty()) out.insert(a);
      }
      freeaddrinfo(res);
    }
    return known_.emplace(host, std::move(out)).first->second;
  }

  std::map<std::string, std::set<std::string>> known_;
  std::optional<std::set<std::string>> interfaces_;
};

// A local path with the links of its existing part resolved, or "" when it
// cannot be resolved (then only the lexical form is compared).
std::string Resolved(const std::string& path) {
  std::error_code ec;
  // weakly_canonical accepts a path whose last parts do not exist yet, as with a destination not
  // made so far. The error_code form reports failure without throwing.
  auto p = std::filesystem::weakly_canonical(path, ec);
  if (ec) return "";
  return CleanSlash(p.string());
}

// True when the local paths nest lexically or once their links are resolved.
bool LocalNest(const std::string& a, const std::string& b) {
  // The textual test comes first, so a plain overlap is found without touching the disk.
  if (PathsNest(a, b)) return true;
  std::string ra = Resolved(a), rb = Resolved(b);
  return !ra.empty() && !rb.empty() && PathsNest(ra, rb);
}

int PortOf(const store::Branch& x) { return x.SFTPPort == 0 ? 22 : x.SFTPPort; }

bool IsSftp(const store::Branch& b) { return b.DestType == store::kDestSFTP; }

// An object store: its folders are key prefixes in a bucket, never a folder
// of this machine; two branches share a destination in the same bucket of
// the same endpoint.
bool IsS3(const store::Branch& b) { return b.DestType == store::kDestS3; }

bool SameDestinationIn(HostBook& hosts, const store::Branch& a, const store::Branch& b) {
  if (IsS3(a) || IsS3(b)) {
    return IsS3(a) && IsS3(b) && Lower(TrimSpace(a.S3Endpoint)) == Lower(TrimSpace(b.S3Endpoint)) &&
           TrimSpace(a.S3Bucket) == TrimSpace(b.S3Bucket);
  }
  if (IsSftp(a) != IsSftp(b)) return false;
  return !IsSftp(a) || (PortOf(a) == PortOf(b) && hosts.Same(a.SFTPHost, b.SFTPHost));
}

// The folder that holds a current or fork folder; "" for any other folder,
// and for "/" and the sign-in folder.
std::string ProjectFolderOf(const std::string& folder) {
  const std::string base = BaseSlash(folder);
  const std::string suffix = layout::kForkSuffix;
  const bool fork =
      base.size() > suffix.size() && base.compare(base.size() - suffix.size(), suffix.size(), suffix) == 0;
  if (base != layout::kCurrentFolderName && !fork) return "";
  const std::string parent = DirSlash(folder);
  if (parent == "/" || parent == "." || parent.empty()) return "";
  return parent;
}

// The home folder of a local account, "" when there is none.
std::string HomeOf(const std::string& user) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return "";
  return found->pw_dir ? found->pw_dir : "";
}

// The folder of another job that a branch's folders overlap; of several,
// the innermost (a version folder rather than the project folder around it).
class Clash {
 public:
  void Add(const std::string& other, const store::Branch& owner) {
    if (found_ && other.size() <= other_.size()) return;
    found_ = true;
    other_ = other;
    job_ = JobLabel(owner);
  }
  // The error naming the other job, or none.
  Error ToError(const std::string& folder) const {
    if (!found_) return Error();
    return Error::New(FillText(i18n::T(kSharedFolder), {{"folder", folder}, {"other", other_}, {"job", job_}}));
  }

 private:
  bool found_ = false;
  std::string other_, job_;
};

// Where a branch's folder lies as this machine sees it: a local folder as
// it is, a folder on a server that is this machine in that account's home
// folder when it is relative; "" for any other (a relative local path
// names no one folder).
class LocalView {
 public:
  explicit LocalView(HostBook& hosts) : hosts_(hosts) {}
  std::string Of(const store::Branch& owner, const std::string& path) {
    if (path.empty() || IsS3(owner)) return "";
    if (!IsSftp(owner)) return path[0] == '/' ? path : "";
    if (!hosts_.Local(owner.SFTPHost)) return "";
    if (path[0] == '/') return path;
    const std::string user = TrimSpace(owner.SFTPUser);
    auto it = homes_.find(user);
    if (it == homes_.end()) it = homes_.emplace(user, HomeOf(user)).first;
    if (it->second.empty() || it->second[0] != '/') return "";
    return JoinSlash(it->second, path);
  }

 private:
  HostBook& hosts_;
  std::map<std::string, std::string> homes_;
};

bool Within(const std::string& path, const std::string& folder) {
  return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                            (folder == "/" || path[folder.size()] == '/'));
}

}  // namespace

bool SameHost(const std::string& a, const std::string& b) {
  HostBook hosts;
  return hosts.Same(a, b);
}

bool IsThisMachine(const std::string& host) {
  HostBook hosts;
  return hosts.Local(host);
}

bool SameDestination(const store::Branch& a, const store::Branch& b) {
  HostBook hosts;
  return SameDestinationIn(hosts, a, b);
}

std::string FillText(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [name, value] : values) {
    const std::string key = "{" + name + "}";
    // The search resumes behind the inserted value, so a value containing its own placeholder
    // cannot cause an endless loop.
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
      text.replace(at, key.size(), value);
    }
  }
  return text;
}

Error RefuseRelative(const std::string& what, const std::string& path) {
  if (TrimSpace(path).empty() || path[0] == '/') return Error();  // blank: not set
  return Error::New(what + " must be an absolute path (starting with /): " + Quote(path));
}

bool PathsNest(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  if (a == b) return true;
  // The character after the parent must be "/": "/a/b" holds "/a/b/c" but not "/a/bc". The parents
  // "/" and "." need their own rules, because their children do not start with the parent plus a
  // slash.
  auto inside = [](const std::string& child, const std::string& parent) {
    if (parent == "/") return child[0] == '/';
    if (parent == ".") return child[0] != '/' && child.rfind("../", 0) != 0 && child != "..";
    return child.size() > parent.size() && child.compare(0, parent.size(), parent) == 0 && child[parent.size()] == '/';
  };
  return inside(a, b) || inside(b, a);
}

std::string JobLabel(const store::Branch& branch) {
  if (!branch.ProjectName.empty() && branch.ProjectName != layout::kCurrentFolderName) return branch.ProjectName;
  return branch.Name;
}

std::string CleanDestPath(const store::Branch& b) {
  std::string p = Slashes(TrimSpace(b.DestPath));
  // An empty result means that no destination is set; CheckBackupFolders skips such a branch and
  // RemoveBranchFiles refuses it.
  if (p.empty()) return "";
  return CleanSlash(p);
}

std::vector<OwnedFolder> JobFolders(const store::Job& job) {
  std::vector<OwnedFolder> out;
  std::set<std::string> seen;
  auto add = [&](const std::string& path, const store::Branch& v) {
    if (path.empty()) return;
    const std::string key = path + "\n" + v.DestType + "\n" + HostText(v.SFTPHost) + ":" + std::to_string(PortOf(v));
    if (seen.insert(key).second) out.push_back({path, v});
  };
  for (const auto& v : job.Branches) {
    const std::string folder = CleanDestPath(v);
    add(folder, v);
    add(ProjectFolderOf(folder), v);
  }
  return out;
}

std::vector<std::string> WrittenFolders(const store::Branch& b) {
  std::vector<std::string> out;
  const std::string folder = CleanDestPath(b);
  if (folder.empty()) return out;
  out.push_back(folder);
  if (BaseSlash(folder) == layout::kCurrentFolderName) {
    if (std::string project = ProjectFolderOf(folder); !project.empty()) out.push_back(project);
  }
  return out;
}

Error CheckBackupFolders(const store::Branch& b, const std::vector<store::Job>& others) {
  const std::string folder = CleanDestPath(b);
  if (folder.empty()) return Error();
  if (!IsSftp(b) && !IsS3(b) && !TrimSpace(b.SourcePath).empty()) {
    const std::string source = CleanSlash(b.SourcePath);
    if (LocalNest(folder, source)) {
      bool dest_inside = PathsNest(folder, source) ? folder.size() >= source.size()
                                                   : Resolved(folder).size() >= Resolved(source).size();
      return Error::New(
          FillText(i18n::T(dest_inside ? kDestInSource : kSourceInDest), {{"folder", folder}, {"source", source}}));
    }
  }
  const std::vector<std::string> mine = WrittenFolders(b);
  HostBook hosts;
  LocalView here(hosts);
  std::vector<std::string> mine_here;  // b's folders as this machine sees them ("" when elsewhere)
  for (const auto& m : mine) mine_here.push_back(here.Of(b, m));
  Clash clash;
  for (const auto& job : others) {
    if (job.ID == b.JobID) continue;
    for (const auto& owned : JobFolders(job)) {
      if (owned.Branch.ID == b.ID) continue;
      if (SameDestinationIn(hosts, b, owned.Branch)) {
        for (const auto& m : mine) {
          if (IsSftp(b) || IsS3(b) ? PathsNest(m, owned.Path) : LocalNest(m, owned.Path)) {
            clash.Add(owned.Path, owned.Branch);
          }
        }
        continue;
      }
      // A local folder and one on a server that is this machine (or two
      // such servers on other ports) may still be one folder.
      const std::string theirs = here.Of(owned.Branch, owned.Path);
      if (theirs.empty()) continue;
      for (const auto& m : mine_here) {
        if (!m.empty() && LocalNest(m, theirs)) clash.Add(owned.Path, owned.Branch);
      }
    }
  }
  return clash.ToError(folder);
}

Result<std::string> ResolveServerPath(remote::SFTPClient& client, const std::string& path) {
  std::string head = CleanSlash(Slashes(TrimSpace(path))), tail;
  for (;;) {
    auto real = client.RealPath(head);
    if (real.ok()) {
      std::string abs = CleanSlash(*real);
      return tail.empty() ? abs : JoinSlash(abs, tail);
    }
    // A part that is not there (or may not be looked at) is taken as
    // written below the nearest one the server resolves.
    if (head == "/" || head == ".") return real.error();
    tail = tail.empty() ? BaseSlash(head) : JoinSlash(BaseSlash(head), tail);
    head = DirSlash(head);
  }
}

Error CheckServerFolders(const store::Branch& b, const ServerResolver& mine,
                         const std::function<ServerResolver(const store::Branch&)>& theirs,
                         const std::vector<store::Job>& jobs) {
  if (!IsSftp(b) || !mine) return Error();
  std::vector<std::string> own;
  for (const auto& folder : WrittenFolders(b)) {
    auto real = mine(folder);
    if (!real.ok()) return real.error();
    own.push_back(*real);
  }
  if (own.empty()) return Error();
  HostBook hosts;
  Clash clash;
  std::map<std::string, ServerResolver> accounts;  // user -> resolver ("" when it cannot be had)
  const std::string user = TrimSpace(b.SFTPUser);
  for (const auto& job : jobs) {
    if (job.ID == b.JobID) continue;
    for (const auto& owned : JobFolders(job)) {
      if (!SameDestinationIn(hosts, b, owned.Branch)) continue;
      // An absolute path names one folder for every account; a relative one
      // lies in its own account's sign-in folder.
      const std::string other_user = TrimSpace(owned.Branch.SFTPUser);
      const ServerResolver* how = &mine;
      if (other_user != user && owned.Path[0] != '/') {
        auto it = accounts.find(other_user);
        if (it == accounts.end()) it = accounts.emplace(other_user, theirs ? theirs(owned.Branch) : nullptr).first;
        how = &it->second;
      }
      if (!*how) continue;
      auto real = (*how)(owned.Path);
      if (!real.ok()) {
        if (how == &mine) return real.error();
        continue;
      }
      for (const auto& m : own) {
        if (PathsNest(m, *real)) clash.Add(*real, owned.Branch);
      }
    }
  }
  return clash.ToError(own[0]);
}

std::string ResolvedLocalPath(const std::string& path) {
  std::string head = CleanSlash(path), tail;
  for (;;) {
    char buf[PATH_MAX];
    if (::realpath(head.c_str(), buf) != nullptr) return tail.empty() ? std::string(buf) : JoinSlash(buf, tail);
    if (head == "/" || head == ".") return CleanSlash(path);
    tail = tail.empty() ? BaseSlash(head) : JoinSlash(BaseSlash(head), tail);
    head = DirSlash(head);
  }
}

std::vector<SeenFolder> FoldersOnThisMachine(const std::vector<store::Job>& jobs) {
  std::vector<SeenFolder> out;
  HostBook hosts;
  LocalView here(hosts);
  for (const auto& job : jobs) {
    for (const auto& owned : JobFolders(job)) {
      const std::string path = here.Of(owned.Branch, owned.Path);
      if (!path.empty()) out.push_back({ResolvedLocalPath(path), JobLabel(owned.Branch)});
    }
  }
  return out;
}

Error CheckRestoreTarget(const std::string& target, const restore::Plan* plan, const std::vector<SeenFolder>& folders) {
  const std::string t = ResolvedLocalPath(target);
  // Of the folders around the target, the innermost is named.
  const SeenFolder* around = nullptr;
  for (const auto& f : folders) {
    if (Within(t, f.Path) && (around == nullptr || f.Path.size() > around->Path.size())) around = &f;
  }
  if (around != nullptr) {
    return Error::New(
        FillText(i18n::T(kTargetInBackup), {{"target", target}, {"folder", around->Path}, {"job", around->Job}}));
  }
  for (const auto& f : folders) {
    if (plan == nullptr || !Within(f.Path, t)) continue;
    const std::string prefix = t == "/" ? f.Path.substr(1) : f.Path.substr(t.size() + 1);
    bool writes = false;
    for (const auto& item : plan->Items) writes = writes || Within(item.TargetRel, prefix);
    for (const auto& folder : plan->Folders) writes = writes || Within(folder.TargetRel, prefix);
    if (writes) {
      return Error::New(FillText(i18n::T(kPlanIntoBackup), {{"target", target}, {"folder", f.Path}, {"job", f.Job}}));
    }
  }
  return Error();
}

}  // namespace qs::app
