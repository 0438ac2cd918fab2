// Test fixture: a scratch folder, and the process-wide things these tests
// change (environment, hooks, channel) put back afterwards.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "daemon/internal/paths/paths.h"

namespace vormel::paths {

class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"VORMEL_SYSTEM_ETC", "SUDO_UID", "DOAS_USER", "HOME"}) {
      const char* v = std::getenv(name);
      saved_env_[name] = v ? std::optional<std::string>(v) : std::nullopt;
      unsetenv(name);
    }
    char tmpl[] = "/tmp/vormel-paths-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    for (auto& [name, v] : saved_env_) {
      if (v) setenv(name.c_str(), v->c_str(), 1);
      else unsetenv(name.c_str());
    }
    LookupUID = SystemLookupUID;
    LookupName = SystemLookupName;
    EffectiveUID = SystemEffectiveUID;
    SetChannel("production");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string Write(const std::string& name, const std::string& content, mode_t mode = 0644) {
    std::string path = dir_ + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    chmod(path.c_str(), mode);
    return path;
  }

  // Pretends the process runs as this uid.
  void RunAs(int64_t uid) {
    EffectiveUID = [uid] { return uid; };
  }

  std::string dir_;
  std::map<std::string, std::optional<std::string>> saved_env_;
};

}  // namespace vormel::paths
