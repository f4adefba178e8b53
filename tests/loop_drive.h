// A real ext4 file system in an image file, mounted through a loop device,
// for tests of drives that come and go. Mounting needs root, mkfs.ext4 and
// /dev/loop*; Make says which is missing so that a test can skip with it.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace qs::testing_support {

// Runs a command to its end with its output thrown away; its exit status
// (-1 when it could not start or did not exit).
inline int RunCommand(const std::vector<std::string>& argv) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The drive is unmounted when the object ends (if it is mounted then).
class LoopDrive {
 public:
  LoopDrive() = default;
  LoopDrive(const LoopDrive&) = delete;
  LoopDrive& operator=(const LoopDrive&) = delete;
  ~LoopDrive() {
    if (mounted_) Unmount();
  }

  // Makes a file system labelled `label` of `bytes` in the file `image` and
  // mounts it at `point` (made if missing). "" when it is mounted, else why
  // it cannot be here.
  std::string Make(const std::string& image, const std::string& point, const std::string& label, uintmax_t bytes) {
    image_ = image;
    point_ = point;
    std::filesystem::create_directories(point_);
    std::ofstream(image_).close();
    std::filesystem::resize_file(image_, bytes);
    if (RunCommand({"mkfs.ext4", "-q", "-F", "-L", label, image_}) != 0) return "mkfs.ext4 is not available";
    if (!Mount()) return "a loop device cannot be mounted here (needs root and /dev/loop*)";
    return "";
  }
  bool Mount() { return mounted_ = RunCommand({"mount", "-o", "loop", image_, point_}) == 0; }
  bool Unmount() {
    if (RunCommand({"umount", point_}) != 0) return false;
    mounted_ = false;
    return true;
  }

  bool mounted() const { return mounted_; }
  const std::string& image() const { return image_; }
  const std::string& point() const { return point_; }

 private:
  std::string image_, point_;
  bool mounted_ = false;
};

}  // namespace qs::testing_support
