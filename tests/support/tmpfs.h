// A small tmpfs mounted on a directory for as long as the object lives: a
// disk that fills up. Mounting needs root; tests skip without it.
#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace testsupport {

class Tmpfs {
 public:
  Tmpfs(const std::string& path, const std::string& size) : path_(path) {
    if (::mount("tmpfs", path.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) {
      error_ = std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  // Detached: a file still open in the code under test does not keep it.
  ~Tmpfs() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  std::string path_;
  std::string error_;
  bool mounted_ = false;
};

}  // namespace testsupport
