// Test support: a root-owned folder under /run for payloads (root-secure,
// unlike anything below /tmp), removed with everything in it; and the log
// lines written while a scope lives.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/log/log.h"

namespace vormeld_guard::testing {

class RootTree {
 public:
  RootTree() {
    std::string d = "/run/vormel-guard-test-XXXXXX";
    if (::mkdtemp(d.data()) != nullptr && ::chmod(d.c_str(), 0755) == 0) dir_ = d;
  }
  ~RootTree() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  RootTree(const RootTree&) = delete;
  RootTree& operator=(const RootTree&) = delete;
  const std::string& dir() const { return dir_; }
  // A copy of program under the name, mode 0755; its path.
  std::string Copy(const std::string& program, const std::string& name) const {
    const std::string to = dir_ + "/" + name;
    std::error_code ec;
    std::filesystem::copy_file(program, to, std::filesystem::copy_options::overwrite_existing, ec);
    ::chmod(to.c_str(), 0755);
    return to;
  }

 private:
  std::string dir_;
};

class Lines {
 public:
  Lines() {
    prev_ = vormel::log::SetSink([this](std::string_view line) {
      std::lock_guard<std::mutex> l(mu_);
      lines_.emplace_back(line);
    });
  }
  ~Lines() { vormel::log::SetSink(prev_); }
  bool Has(std::string_view text) {
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  vormel::log::Sink prev_;
};

}  // namespace vormeld_guard::testing
