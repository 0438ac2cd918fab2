// What a re-established session's fresh shell runs for the user: the
// program's own resume command, a command that resumes an agent's
// conversation, the last foreground command line again, or nothing but a
// note of what was running. Decided from records already read; runs
// nothing and touches no file.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/internal/harness_report/harness_report.h"
#include "daemon/internal/holder_state/holder_state.h"
#include "daemon/internal/resume_record/resume_record.h"
#include "daemon/internal/session_metadata/session_metadata.h"

namespace vormel::resume_plan {

struct Input {
  std::uint32_t UID = 0;
  std::string Home;  // the fall-back working directory
  std::string Cwd;   // meta.json's cwd
  holder_state::State Holder;
  std::string ForegroundCmd;  // meta.json's foreground_cmd
  harness_report::Report Report;
  bool HasReport = false;
  std::optional<session_metadata::ResumedFG> ResumedFG;
  // Whether a directory can serve as a working directory.
  std::function<bool(const std::string&)> Usable;
  std::optional<resume_record::Record> Record;
};

enum Kind : int {
  KindNone = 0,                  // run nothing
  KindResume = 1,                // run Argv: it resumes where it left off
  KindRestart = 2,               // run the last foreground command line again
  KindRestartFolderMissing = 3,  // as KindRestart: the conversation's folder is gone
  KindWasRunning = 4,            // run nothing; only the command text is known
};

struct Decision {
  resume_plan::Kind Kind = KindNone;
  std::vector<std::string> Argv;
  std::string Dir;   // always set
  std::string Text;  // KindWasRunning: what was running
  // The program this decision acts on; the caller stores it in resumed_fg
  // so that the same program is never restarted twice.
  std::optional<session_metadata::ResumedFG> Resumed;

  bool operator==(const Decision&) const = default;
};

Decision Decide(const Input& in);

// The command line that resumes a known agent's conversation, built from
// the agent's foreground command line; none for an unknown agent or an
// unusable id.
std::optional<std::vector<std::string>> ResumeArgv(const std::vector<std::string>& argv, std::string_view harness,
                                                   std::string_view id);

}  // namespace vormel::resume_plan
