/*
 * Parses the mount table into records, picks the record that holds a path, and turns its device
 * number into a UUID and label. DriveOf and DriveHolds both chain ReadMounts, MountOf and
 * DriveOfMount, and read the table afresh on each call, so no state is kept between calls.
 * WatchMounts stands apart from that chain: it only signals that the table changed, and its
 * callback has to read the table again to learn how.
 */
#include "platform/mounts.h"

#include <blkid/blkid.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace qs::platform {

namespace {

namespace fs = std::filesystem;

// Undoes the octal escapes of the mount table ("\040" is a space).
std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      const std::string digits = text.substr(i + 1, 3);
      // Text that is not three octal digits is copied as it stands, so stoi never gets input it
      // would throw on. In "a\040b" the digits give 32, a space, and i moves from 1 to 4, so the
      // loop goes on at "b".
      if (digits.size() == 3 && digits.find_first_not_of("01234567") == std::string::npos) {
        out.push_back(static_cast<char>(std::stoi(digits, nullptr, 8)));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// True when dir is path or a folder above it ("/" holds everything).
bool Holds(const std::string& dir, const std::string& path) {
  if (dir == "/") return true;
  if (path.compare(0, dir.size(), dir) != 0) return false;
  // The match must end at a folder boundary: "/mnt/usb" holds "/mnt/usb/a" but not "/mnt/usb2",
  // where the next character is "2".
  return path.size() == dir.size() || path[dir.size()] == '/';
}

// The name in /dev/disk/<folder> whose link leads to the device number.
std::optional<std::string> LinkNameOf(const std::string& folder, dev_t dev) {
  std::error_code ec;
  fs::directory_iterator it("/dev/disk/" + folder, ec);
  if (ec) return std::nullopt;
  for (const auto& entry : it) {
    struct stat st {};
    // stat follows the link, so st_rdev is the number of the device node itself; dangling links
    // are skipped.
    if (stat(entry.path().c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) continue;
    if (st.st_rdev == dev) return Unescape(entry.path().filename().string());
  }
  return std::nullopt;
}

// UUID and label read from the device's superblock.
bool ProbeDevice(const std::string& device, std::string* uuid, std::string* label) {
  blkid_probe probe = blkid_new_probe_from_filename(device.c_str());
  if (!probe) return false;
  blkid_probe_enable_superblocks(probe, 1);
  blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_UUID | BLKID_SUBLKS_LABEL);
  bool found = false;
  if (blkid_do_safeprobe(probe) == 0) {
    const char* value = nullptr;
    size_t len = 0;
    if (blkid_probe_lookup_value(probe, "UUID", &value, &len) == 0 && value) {
      *uuid = value;
      found = !uuid->empty();
    }
    if (blkid_probe_lookup_value(probe, "LABEL", &value, &len) == 0 && value) *label = value;
  }
  // The looked-up values point into the probe, so they must be copied into the strings before it
  // is freed.
  blkid_free_probe(probe);
  return found;
}

}  // namespace

Result<std::vector<Mount>> ReadMounts(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Error::New("cannot read the mount table " + path);
  std::vector<Mount> out;
  std::string line;
  while (std::getline(in, line)) {
    // id parent major:minor root mount-point options [optional...] - type source super-options
    std::istringstream fields(line);
    std::string id, parent, devno, root, point, options, word;
    if (!(fields >> id >> parent >> devno >> root >> point >> options)) continue;
    // The number of optional fields varies, so words are skipped up to the "-". A line without one
    // runs out here, the next read fails and the line is dropped.
    while (fields >> word && word != "-") {
    }
    Mount m;
    if (!(fields >> m.FsType >> m.Source)) continue;
    m.MountPoint = Unescape(point);
    m.Source = Unescape(m.Source);
    const size_t colon = devno.find(':');
    if (colon == std::string::npos) continue;
    m.Major = static_cast<unsigned>(std::strtoul(devno.substr(0, colon).c_str(), nullptr, 10));
    m.Minor = static_cast<unsigned>(std::strtoul(devno.substr(colon + 1).c_str(), nullptr, 10));
    out.push_back(std::move(m));
  }
  return out;
}

std::optional<Mount> MountOf(const std::vector<Mount>& mounts, const std::string& path) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(fs::path(path), ec);
  std::string p = ec ? fs::path(path).lexically_normal().string() : resolved.string();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // The last mount on a folder covers the ones before it; a longer mount
  // point that holds the path is deeper than a shorter one.
  std::optional<Mount> best;
  for (const Mount& m : mounts) {
    if (!Holds(m.MountPoint, p)) continue;
    // Using >= lets the later of two equal mount points win: with "/", "/mnt/usb" and "/mnt/usb"
    // again, the third entry is chosen for "/mnt/usb/a".
    if (!best || m.MountPoint.size() >= best->MountPoint.size()) best = m;
  }
  return best;
}

std::optional<Drive> DriveOfMount(const Mount& mount) {
  Drive d;
  d.MountPoint = mount.MountPoint;
  const dev_t dev = makedev(mount.Major, mount.Minor);
  std::string uuid, label;
  if (auto name = LinkNameOf("by-uuid", dev)) uuid = *name;
  if (auto name = LinkNameOf("by-label", dev)) label = *name;
  if (uuid.empty() && mount.Source.rfind("/dev/", 0) == 0) ProbeDevice(mount.Source, &uuid, &label);
  if (uuid.empty()) return std::nullopt;
  d.UUID = uuid;
  d.Label = label.empty() ? fs::path(mount.MountPoint).filename().string() : label;
  // The root has no last name, so "/" itself becomes the label.
  if (d.Label.empty()) d.Label = mount.MountPoint;
  return d;
}

std::optional<Drive> DriveOf(const std::string& path) {
  auto mounts = ReadMounts();
  if (!mounts.ok()) return std::nullopt;
  auto m = MountOf(*mounts, path);
  if (!m || m->MountPoint == "/") return std::nullopt;
  return DriveOfMount(*m);
}

bool DriveHolds(const std::string& uuid, const std::string& path) {
  if (uuid.empty()) return false;
  std::error_code ec;
  // A missing folder must fail here, because MountOf would still find a mount above it.
  if (!fs::is_directory(path, ec)) return false;
  auto mounts = ReadMounts();
  if (!mounts.ok()) return false;
  auto m = MountOf(*mounts, path);
  if (!m) return false;
  auto d = DriveOfMount(*m);
  return d && d->UUID == uuid;
}

Error WatchMounts(const ContextPtr& ctx, const std::function<void()>& on_change, const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::New("cannot watch the mount table " + path);
  // Reading the table to its end marks it seen; the next change wakes poll.
  auto drain = [fd] {
    char buf[4096];
    lseek(fd, 0, SEEK_SET);
    while (read(fd, buf, sizeof buf) > 0) {
    }
  };
  drain();
  while (!ctx->Done()) {
    struct pollfd p {};
    p.fd = fd;
    p.events = POLLPRI;
    // poll knows nothing of ctx, so the timeout brings the loop back to check Done about every 250
    // ms.
    int n = poll(&p, 1, 250);
    if (n < 0 && errno != EINTR) break;
    if (n > 0 && (p.revents & (POLLPRI | POLLERR))) {
      // Draining comes before the callback, so a change made while the callback runs wakes the
      // next poll and is not lost.
      drain();
      if (!ctx->Done() && on_change) on_change();
    }
  }
  close(fd);
  return Error();
}

}  // namespace qs::platform
