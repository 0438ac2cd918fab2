// Stand-in ACP agents for the tests: the SDK agent of testdata/sdk_agent
// copied where a throwaway account can run it, and small scripts.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "daemon/internal/testsupport/accounts.h"

namespace vormel::acp_discovery::testing {

// Writes an executable script.
inline std::string WriteScript(const std::string& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

// Copies the SDK agent into dir (readable by everyone) and returns the
// agent script's path, or "" when the SDK is not installed.
inline std::string CopySDKAgent(const std::string& dir) {
  std::string src = SDK_AGENT_DIR;
  struct stat st;
  if (::stat((src + "/node_modules/@agentclientprotocol/sdk/package.json").c_str(), &st) != 0) return "";
  std::string cmd = "cp -R '" + src + "/agent.mjs' '" + src + "/package.json' '" + src + "/node_modules' '" + dir +
                    "/' && chmod -R a+rX '" + dir + "' && chmod 755 '" + dir + "/agent.mjs'";
  if (std::system(cmd.c_str()) != 0) return "";
  return dir + "/agent.mjs";
}

// True while some process (not a zombie) runs as uid.
inline bool AnyProcessOf(uid_t uid) {
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status("/proc/" + name + "/status");
    std::string line, state;
    uid_t ruid = uid_t(-1);
    while (std::getline(status, line)) {
      if (line.starts_with("State:")) state = line;
      if (line.starts_with("Uid:")) ruid = uid_t(std::strtoul(line.c_str() + 4, nullptr, 10));
    }
    if (ruid == uid && state.find("zombie") == std::string::npos) found = true;
  }
  ::closedir(d);
  return found;
}

}  // namespace vormel::acp_discovery::testing
