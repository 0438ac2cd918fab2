// Test fixture: a scratch folder, and the process-wide things these tests
// change (environment, hooks, channel) put back afterwards.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/testsupport/env.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/paths/paths.h"

namespace vormel::paths {

class PathsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    LookupUID = SystemLookupUID;
    LookupName = SystemLookupName;
    EffectiveUID = SystemEffectiveUID;
    SetChannel("production");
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

  testsupport::ScopedEnv unset_[4] = {
      {"VORMEL_SYSTEM_ETC", nullptr}, {"SUDO_UID", nullptr}, {"DOAS_USER", nullptr}, {"HOME", nullptr}};
  testsupport::TempDir tmp_;
  const std::string dir_ = tmp_.path();
};

}  // namespace vormel::paths
