// Mounted file systems: which one holds a folder, the identity (UUID and
// label) of a drive, and a watch on the mount table.
//
// A local destination on a drive of its own (a USB disk, a second disk
// mounted under /mnt or /media) is known by the UUID of its file system. When
// that file system is not mounted, the destination's path is either missing
// or a bare folder of the file system above it; DriveHolds tells the two
// cases apart from the mounted one, so that nothing is ever written into the
// bare mount point.
//
// The UUID of a mounted file system is looked up in /dev/disk/by-uuid (udev's
// links, readable by any user) and, where those are missing (no udev, as in
// a container), read from the device's superblock with libblkid (which needs
// read access to the device). Safe from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace qs::platform {

// One line of the mount table.
struct Mount {
  std::string MountPoint;  // unescaped
  std::string Source;      // the device ("/dev/sdb1") or another source text
  std::string FsType;
  unsigned Major = 0;  // the device number of the mounted file system
  unsigned Minor = 0;
};

// The drive a folder lives on.
struct Drive {
  std::string UUID;
  std::string Label;  // the file system's label, else the mount point's last name
  std::string MountPoint;
};

// The mount table at path (by default this process's own), in mount order.
Result<std::vector<Mount>> ReadMounts(const std::string& path = "/proc/self/mountinfo");

// The mount that holds the absolute path: the last-mounted entry whose mount
// point is the path or a folder above it, compared by name after resolving
// the part of the path that exists. Absent for an empty table.
std::optional<Mount> MountOf(const std::vector<Mount>& mounts, const std::string& path);

// The UUID and label of a mounted file system; absent when it has no UUID
// that can be read (a virtual or network file system, or a device this user
// may not read without udev's links).
std::optional<Drive> DriveOfMount(const Mount& mount);

// The drive that holds path when it is a file system mounted apart from the
// root ("/"); absent for a folder on the root file system or on one without
// a readable UUID.
std::optional<Drive> DriveOf(const std::string& path);

// True when the file system that holds path has the given UUID (the drive is
// mounted where the destination expects it).
bool DriveHolds(const std::string& uuid, const std::string& path);

// Calls on_change after each change of the mount table (a mount or unmount
// anywhere) until ctx ends, then returns. Blocks: run it on a task of its
// own. The kernel wakes poll() on the table with POLLPRI when it changes.
// Returns at once with an error when the table cannot be opened.
Error WatchMounts(const ContextPtr& ctx, const std::function<void()>& on_change,
                  const std::string& path = "/proc/self/mountinfo");

}  // namespace qs::platform
