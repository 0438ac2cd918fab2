// ACP harnesses: an agent program speaking JSON-RPC lines on its standard
// streams. The host owns the conversation; this gives it the record folder,
// the record and the started agent with its pipes, keeps the first MiB of
// each run's standard error in agent.log, and marks meta.json exited.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/context/context.h"
#include "core/errors/errors.h"
#include "daemon/internal/tenant/account/account.h"
#include "daemon/internal/tenant/pty/harness.h"
#include "daemon/internal/tenant/pty/harness_record.h"

namespace vormel::tenant::pty {

extern const errors::Error ErrACPNeedsAbsolutePath;  // "tenant/pty: an ACP agent needs an absolute program path"

// What each agent run keeps of its standard error.
inline constexpr std::size_t kAgentLogMax = std::size_t(1) << 20;

// A started agent. The process is the owner's to end and reap (Wait); the
// log copier is joined when this goes, so end the agent first.
class ACPProcess {
 public:
  ACPProcess() = default;
  ACPProcess(ACPProcess&& o) noexcept;
  ACPProcess& operator=(ACPProcess&& o) noexcept;
  ~ACPProcess();

  std::string ID;
  std::string Folder;
  pid_t Cmd = -1;
  int Stdin = -1;   // the host's end of the agent's standard input
  int Stdout = -1;  // the host's end of the agent's standard output
  HarnessRecord Record;

  // Reaps the agent: its exit status, or -1.
  int Wait();
  // Waits for the log copier to reach the end of standard error.
  void JoinLog();

 private:
  friend errors::Result<ACPProcess> spawnACP(const account::ResolvedUser&, const std::string&, const std::string&,
                                             const std::vector<std::string>&, HarnessRecord);
  context::Thread log_;
};

errors::Result<ACPProcess> StartACPHarness(const account::ResolvedUser& user, std::string_view home,
                                           const std::vector<std::string>& env, const HarnessSpec& spec);
// An ACP harness received from an older host: the folder's record must be
// the one sent, and an acp one.
errors::Result<ACPProcess> RestartACPHarness(const account::ResolvedUser& user, const std::string& folder,
                                             const std::vector<std::string>& env, const HarnessRecord& sent);
errors::Result<ACPProcess> spawnACP(const account::ResolvedUser& user, const std::string& folder,
                                    const std::string& ref, const std::vector<std::string>& env, HarnessRecord rec);
// Copies at most kAgentLogMax bytes of fd to the folder's agent.log, then
// drains fd to its end so that the agent never blocks; closes fd.
void keepAgentLog(const context::Context& ctx, const std::string& folder, int fd);
errors::Status MarkACPExited(const std::string& folder, std::chrono::system_clock::time_point at);

}  // namespace vormel::tenant::pty
