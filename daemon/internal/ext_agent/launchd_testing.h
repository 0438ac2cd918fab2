// Test support: launchd in memory, for machines without it. FakeLaunchd
// keeps the loaded agents per (uid, label) with their property-list path
// and whether they run, answers the launchctl words the daemon uses (print,
// bootstrap, bootout, kickstart) as launchctl would, and records every
// argument list. Runner() is the RunFn of a Launchctl.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/testsupport/temp_dir.h"
#include "daemon/internal/ext_agent/ext_agent.h"

namespace vormel::ext_agent::testing {

class FakeLaunchd {
 public:
  struct Job {
    std::string path;
    bool running = false;
  };

  // Marks an agent loaded (and perhaps running) before a test.
  void Loaded(std::int64_t uid, const std::string& label, const std::string& path, bool running = false) {
    std::lock_guard lock(mu_);
    jobs_[{uid, label}] = Job{path, running};
  }
  // bootstrap fails for these property-list paths (launchctl's I/O error).
  void FailBootstrap(const std::string& path) {
    std::lock_guard lock(mu_);
    fail_bootstrap_.insert(path);
  }
  bool Has(std::int64_t uid, const std::string& label) const {
    std::lock_guard lock(mu_);
    return jobs_.contains({uid, label});
  }
  std::vector<std::vector<std::string>> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Every call as one line, the program left out: "print gui/501/x".
  std::string CallText() const {
    std::string out;
    for (const auto& c : Calls()) {
      for (std::size_t i = 1; i < c.size(); i++) out += (i > 1 ? " " : "") + c[i];
      out += "\n";
    }
    return out;
  }

  RunFn Runner() {
    return [this](const std::vector<std::string>& argv) { return Answer(argv); };
  }

 private:
  static RunOutput Fail(int code, std::string text) {
    return {std::move(text), errors::New("exit status " + std::to_string(code))};
  }
  // "gui/<uid>" and the rest after the next slash, if any.
  static bool SplitTarget(const std::string& t, std::int64_t* uid, std::string* label) {
    if (!t.starts_with("gui/")) return false;
    const std::string rest = t.substr(4);
    const auto slash = rest.find('/');
    const std::string digits = rest.substr(0, slash);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return false;
    *uid = std::stoll(digits);
    *label = slash == std::string::npos ? "" : rest.substr(slash + 1);
    return true;
  }

  RunOutput Answer(const std::vector<std::string>& argv) {
    std::lock_guard lock(mu_);
    calls_.push_back(argv);
    if (argv.size() < 3) return Fail(64, "Usage: launchctl <subcommand> ...\n");
    const std::string& verb = argv[1];
    std::int64_t uid = 0;
    std::string label;
    if (!SplitTarget(argv[2], &uid, &label)) return Fail(64, "Unrecognized target specifier.\n");
    if (verb == "print" || verb == "bootout" || verb == "kickstart") {
      if (argv.size() != 3 || label.empty()) return Fail(64, "Unrecognized target specifier.\n");
      auto it = jobs_.find({uid, label});
      if (it == jobs_.end()) {
        if (verb == "print")
          return Fail(113,
                      "Could not find service \"" + label + "\" in domain for user gui: " + std::to_string(uid) + "\n");
        return Fail(3, verb == "bootout" ? "Boot-out failed: 3: No such process\n" : "No such process\n");
      }
      if (verb == "bootout") {
        jobs_.erase(it);
        return {};
      }
      if (verb == "kickstart") {
        it->second.running = true;
        return {};
      }
      return {argv[2] + " = {\n\tactive count = " + (it->second.running ? "1" : "0") + "\n\tpath = " + it->second.path +
                  "\n\ttype = LaunchAgent\n\tstate = " + (it->second.running ? "running" : "not running") + "\n}\n",
              {}};
    }
    if (verb == "bootstrap") {
      if (argv.size() != 4 || !label.empty()) return Fail(64, "Usage: launchctl bootstrap <domain-target> <path>\n");
      const std::string& path = argv[3];
      if (fail_bootstrap_.contains(path)) return Fail(5, "Bootstrap failed: 5: Input/output error\n");
      auto parsed = ParsePlist(testsupport::ReadText(path));
      if (!parsed) return Fail(5, "Bootstrap failed: 5: Input/output error\n");
      if (jobs_.contains({uid, parsed->label})) return Fail(5, "Bootstrap failed: 5: Input/output error\n");
      jobs_[{uid, parsed->label}] = Job{path, false};
      return {};
    }
    return Fail(64, "Unrecognized subcommand: " + verb + "\n");
  }

  mutable std::mutex mu_;
  std::map<std::pair<std::int64_t, std::string>, Job> jobs_;
  std::set<std::string> fail_bootstrap_;
  std::vector<std::vector<std::string>> calls_;
};

}  // namespace vormel::ext_agent::testing
