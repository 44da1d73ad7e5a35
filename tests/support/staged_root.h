// A small file tree staged under a temporary directory, removed with the
// object: a fake /sys, /dev or /proc for code that reads the system under a
// root (userdir/sysfs.h, the doctor's checks).
#pragma once
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace staged {

class Root {
 public:
  Root() {
    char tmpl[] = "/tmp/qm900-staged-XXXXXX";
    if (mkdtemp(tmpl) != nullptr) path_ = tmpl;
  }
  ~Root() {
    if (path_.empty()) return;
    nftw(
        path_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
  }
  Root(const Root&) = delete;
  Root& operator=(const Root&) = delete;

  // The root itself ("" when it could not be made), and `path` under it.
  const std::string& path() const { return path_; }
  std::string At(const std::string& path) const { return path_ + path; }

  // Makes the directory `path` and those on the way.
  void Dir(const std::string& path) const {
    for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
      mkdir(At(path.substr(0, at)).c_str(), 0755);
      if (at == std::string::npos) break;
    }
  }
  // Writes `text` at `path`, making the directories on the way.
  void Write(const std::string& path, const std::string& text, mode_t mode = 0644) const {
    Dir(path.substr(0, path.rfind('/')));
    std::ofstream(At(path), std::ios::binary) << text;
    chmod(At(path).c_str(), mode);
  }
  // Makes `path` a symbolic link to `target` under the root (as sysfs links
  // its class entries to the devices).
  void Link(const std::string& path, const std::string& target) const {
    Dir(path.substr(0, path.rfind('/')));
    symlink(At(target).c_str(), At(path).c_str());
  }

 private:
  std::string path_;
};

}  // namespace staged
