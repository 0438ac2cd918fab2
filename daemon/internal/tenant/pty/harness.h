// Terminal harnesses as a harness host runs them: a record folder claimed
// under the project folder, the terminal made there (ring, meta.json,
// socket), the record written "starting", the program started as the
// account through its login shell on a new pseudo-terminal, and the holder
// engine run over it until the program ends or a newer host takes it over.
// Also the resume of an interrupted record in place, and the running mark.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context/context.h"
#include "core/errors/errors.h"
#include "core/protocol/endpoint_ref.h"
#include "daemon/internal/holder/holder.h"
#include "daemon/internal/holder/pty.h"
#include "daemon/internal/on_disk_ring/ring.h"
#include "daemon/internal/tenant/account/account.h"
#include "daemon/internal/tenant/pty/harness_record.h"
#include "daemon/internal/tenant/pty/holder_child.h"

namespace vormel::tenant::pty {

extern const errors::Error ErrHarnessNeedsProgram;  // "tenant/pty: a harness needs a program to run"
extern const errors::Error
    ErrHarnessIDFolderExists;                    // "tenant/pty: a record folder for that harness id already exists"
extern const errors::Error ErrBackslashNotKept;  // "tenant/pty: a program argument holds a backslash, which this login
                                                 // shell's quoting does not keep"
extern const errors::Error ErrResumeNeedsID;     // "tenant/pty: a reused harness start needs the record's id"
extern const errors::Error ErrReusedOtherHarness;     // "tenant/pty: the reused record names another harness"
extern const errors::Error ErrOnlyInterruptedReused;  // "tenant/pty: only an interrupted harness record can be reused"
extern const errors::Error ErrHandoffMismatch;        // "tenant/pty: a handed-off harness does not match its record"
// The hand-over results of the engine, for comparing RunEngineUntil's.
extern const errors::Error& ErrEngineHandoff;          // holder::ErrHandoff
extern const errors::Error& ErrHandoffNeedsDeadlines;  // holder::ErrHandoffNeedsDeadlines

// What a host is asked to start.
struct HarnessSpec {
  std::string ID;  // empty: a fresh id
  std::string Project;
  std::string Name;
  std::vector<std::string> Argv;
  std::string Cwd;  // empty: the account's home
  std::uint16_t Cols = 0;
  std::uint16_t Rows = 0;
  std::string Term;
  std::string ColorTerm;
  std::string Lang;
  bool Aqua = false;
  std::optional<protocol::EndpointRef> StartedBy;
  std::string Transport;
  std::string Agent;
  std::int64_t ContextTokens = 0;
};

// A terminal harness as its host holds it.
class Harness {
 public:
  Harness() = default;
  Harness(Harness&&) = default;
  Harness& operator=(Harness&&) = default;
  ~Harness();

  std::string ID;
  std::string Folder;
  std::string MetaPath;
  std::unique_ptr<holder::PTY> PTY;
  std::unique_ptr<on_disk_ring::Ring> Ring;
  std::unique_ptr<holder::Listener> Listener;
  pid_t Cmd = -1;  // the login shell running the program; -1 for an adopted harness
  HarnessRecord Record;

  // Runs the holder engine until the program's terminal ends or `stop` is
  // done; ErrEngineHandoff after a stop, with terminal and listener open.
  // After a normal end the socket file, listener, ring and terminal are
  // closed.
  errors::Status RunEngineUntil(std::optional<context::Context> stop);
  // Reaps the program this host started: its exit status, or -1 when it
  // did not exit normally or there is none.
  int WaitProgram();

  // Hand-over.
  bool CanHandOff() const;
  struct Files {
    int master = -1;    // the terminal master (still owned by the harness)
    int listener = -1;  // a duplicate of the listener's descriptor, the caller's to close
  };
  errors::Result<Files> HandoffFiles() const;
  errors::Status ReopenRing();
  // The last step of the old host: the socket file, program and terminal
  // stay for the new host; this copy lets go of everything.
  void Abandon();
  const std::string& ResumeToken() const { return resume_token_; }
  // Taken only when 22 to 64 characters of letters, digits, - and _.
  void UseResumeToken(std::string_view token);

  std::string SockPath() const { return Folder + "/sock"; }
  // Whether closing the listener removes the socket file (on by default).
  void SetUnlinkOnClose(bool on) { unlink_on_close_ = on; }

 private:
  void CloseListener();

  std::string resume_token_;
  bool unlink_on_close_ = true;  // the socket file goes with the listener
};

struct harnessGenesisResult {
  std::string id;
  std::string folder;
  genesis term;  // ring, meta.json path, working folder (text), listener
};

// The values a harness program's environment is built from.
struct launchValues {
  std::string account;
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
  std::string term;
  std::string color_term;
  std::string lang;
  std::string sid;      // the harness id
  std::string harness;  // project/name
};

errors::Result<Harness> StartHarness(const account::ResolvedUser& user, std::string_view home, const HarnessSpec& spec);
errors::Result<harnessGenesisResult> harnessGenesis(const account::ResolvedUser& user, std::string_view home,
                                                    const HarnessSpec& spec);
void closeHarnessGenesis(harnessGenesisResult& g);
errors::Status validateHarnessStart(const HarnessSpec& spec);
errors::Result<Harness> spawnHarness(const account::ResolvedUser& user, harnessGenesisResult& g,
                                     const HarnessSpec& spec, HarnessRecord rec);

// The fresh ids a record folder claim draws.
extern std::function<errors::Result<std::string>()> harnessIDSource;

// The started program: the master side of its terminal and its pid.
using ProgramStarter = std::function<errors::Result<startedShell>(
    const account::ResolvedUser& user, const std::string& dir, const std::vector<std::string>& argv, uid_t euid,
    const std::string& token, const launchValues& launch)>;
extern ProgramStarter spawnProgram;
errors::Result<startedShell> startProgram(const account::ResolvedUser& user, const std::string& dir,
                                          const std::vector<std::string>& argv, uid_t euid, const std::string& token,
                                          const launchValues& launch);
// The login shell's -c line that runs argv.
errors::Result<std::string> programCommandLine(std::string_view shell_path, const std::vector<std::string>& argv);
std::vector<std::string> programEnv(const account::ResolvedUser& user, const std::string& token,
                                    const launchValues& launch);

// Resume of an interrupted record in its own folder, under the same id.
errors::Result<Harness> ResumeHarness(const account::ResolvedUser& user, std::string_view home,
                                      const HarnessSpec& spec);
errors::Status checkReusable(const HarnessRecord& rec, const HarnessSpec& spec);
HarnessRecord resumedRecord(const std::string& cwd, const HarnessRecord& old, const HarnessSpec& spec);
// Puts a record this host made "starting" back to "interrupted".
void restoreInterrupted(const std::string& folder);

// Writes "running" with the program's pid and turns a pending restart mark
// "started".
errors::Status MarkHarnessRunning(Harness& h);

}  // namespace vormel::tenant::pty
