// A directory of one test's own under /tmp, removed with all it holds when
// the test ends.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace qm900::gateway::test {

class TempDir {
 public:
  // /tmp/qm900-gw-<name>-XXXXXX, mode 0700.
  explicit TempDir(const std::string& name) {
    std::string tmpl = "/tmp/qm900-gw-" + name + "-XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp " + tmpl + ": " + std::strerror(errno));
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace qm900::gateway::test
