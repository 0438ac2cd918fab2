// For tests: real holders of a throwaway account (skipped without root),
// held for the test alone. The account starts without the sessions and
// statistics of earlier runs; the policy files are the test's own; every
// holder the test remembers in started_ is killed at the end.
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/osys/osys.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/paths/paths.h"
#include "daemon/internal/session_metadata/session_metadata.h"
#include "daemon/internal/tenant/policy/policy.h"
#include "daemon/internal/tenant/pty/harness_record.h"
#include "daemon/internal/tenant/pty/start.h"
#include "daemon/internal/testsupport/accounts.h"

namespace vormel::tenant::pty {

// key=value lines printed by a run as the account; the whole text as "raw"
// when it holds none.
inline std::map<std::string, std::string> Lines(const std::string& text) {
  std::map<std::string, std::string> m;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
  }
  if (m.empty()) m["raw"] = text;
  return m;
}

// The words sorted and joined with commas.
inline std::string Join(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

// Removes a tree that a sweep of the account may be adding lock files to
// meanwhile: an entry made during one pass is taken by the next.
inline void RemoveTree(const std::string& path) {
  std::error_code ec;
  for (int pass = 0; pass < 100; ++pass) {
    std::filesystem::remove_all(path, ec);
    if (!std::filesystem::exists(path)) return;
  }
  ADD_FAILURE() << "could not remove " << path << ": " << ec.message();
}

class HolderAccountTest : public ::testing::Test {
 protected:
  explicit HolderAccountTest(std::string account) : account_(std::move(account)) {}

  void SetUp() override {
    if (!testsupport::CanCreateAccounts()) GTEST_SKIP() << "needs root to create a test account";
    if (std::filesystem::exists(paths::UserDirsPath()))
      GTEST_SKIP() << "a user-dirs file moves user roots on this host";
    auto acct = testsupport::EnsureTestAccount(account_);
    ASSERT_TRUE(acct) << acct.error().Text();
    acct_ = *acct;
    auto lease = testsupport::HoldTestAccount(acct_);  // another run may be using the account's sessions
    ASSERT_TRUE(lease) << lease.error().Text();
    lease_ = std::move(*lease);
    // Sessions of earlier runs are not this run's.
    RemoveTree(acct_.home + "/.vormel/sessions");
    RemoveTree(acct_.home + "/.vormel/stats");
    ::chmod(etc_.path().c_str(), 0755);
  }
  void TearDown() override {
    for (pid_t p : started_) (void)osys::Kill(p, SIGKILL);  // each was started by this test
    for (int fd : standin_) ::close(fd);
  }

  // Listens on the two host sockets of the account's harness project until
  // the test ends, as the project's running host would. A root daemon that
  // another test starts sweeps the harness records of every account on the
  // machine, and settles a project it finds without a host: a record a test
  // made there without one could turn "interrupted" under it. The sockets
  // are the account's, so its own sweep can reach them; nothing answers.
  void HoldStandInHost(std::string_view project) {
    std::string made = testsupport::RunAs(acct_, [&]() -> std::string {
      auto dir = PrepareHarnessProject(acct_.name, acct_.home, project);
      return dir ? "dir=" + *dir : "err=" + dir.error().Text();
    });
    ASSERT_TRUE(made.starts_with("dir=")) << made;
    std::string dir = made.substr(4);
    while (!dir.empty() && dir.back() == '\n') dir.pop_back();
    for (const char* name : {"host.sock", "host.next.sock"}) {
      std::string path = dir + "/" + name;
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      ASSERT_LT(path.size(), sizeof addr.sun_path) << path;
      std::copy(path.begin(), path.end(), addr.sun_path);
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd, 0);
      standin_.push_back(fd);
      ::unlink(path.c_str());
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
      ASSERT_EQ(::listen(fd, 64), 0);
      ASSERT_EQ(::chown(path.c_str(), acct_.uid, acct_.gid), 0);
      ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    }
  }

  std::string Dir(const std::string& sid) { return acct_.home + "/.vormel/sessions/" + sid; }
  session_metadata::Meta Meta(const std::string& sid) {
    auto m = session_metadata::Load(Dir(sid) + "/meta.json");
    EXPECT_TRUE(m) << m.error().Text();
    return m.value_or(session_metadata::Meta{});
  }

  // Runs fn as the account the way its per-account child would: the policy
  // files of this test, the holder program `vormeld`.
  std::string RunAsAccount(const std::string& vormeld, const std::function<std::string()>& fn) {
    // The copy is made here, as root: the account's child cannot make one.
    std::string copy = testsupport::ProgramForAccounts(vormeld);
    return testsupport::RunAs(acct_, [&] {
      policy::SetChannelRoot(etc_.path());
      selfPath = [copy] { return errors::Result<std::string>(copy); };
      return fn();
    });
  }

  // The account's folder of a harness project, emptied of earlier runs; ""
  // (with the failure recorded) when its path cannot be made.
  std::string FreshProjectDir(std::string_view project) {
    auto p = harnessPathsFor(acct_.name, acct_.home, project, "");
    if (!p) {
      ADD_FAILURE() << p.error().Text();
      return "";
    }
    RemoveTree(p->project_dir);
    return p->project_dir;
  }

  std::string account_;
  testsupport::TestAccount acct_;
  testsupport::AccountLease lease_;
  testsupport::TempDir etc_;
  std::vector<pid_t> started_;
  std::vector<int> standin_;  // the stand-in host's listeners
};

}  // namespace vormel::tenant::pty
