/*
 * Builds the Decision a re-established shell acts on. Decide tries its sources in a fixed order:
 * first a resume record tied to the same foreground program, then an agent report turned into a
 * resume command by ResumeArgv, then the program's own last command line, and last only its
 * command text. ResumeArgv looks the agent up in a static table that gives its executable, an
 * optional subcommand, an optional resume flag and the options worth carrying over with their
 * value counts. keptOptions copies only those options from the old command line, starting after
 * the word optionsStart finds naming the program.
 */
#include "daemon/internal/resume_plan/resume_plan.h"

#include <map>

namespace vormel::resume_plan {

namespace {

// 0: an option without a value; 1: with one value; 2: followed by one or
// more values.
using arity = int;

// One agent's resume command: command and subcommand open it, kept options follow, then resumeFlag
// when not empty, then the id; kept maps each option carried over to its arity.
struct harnessForm {
  std::string command;
  std::vector<std::string> subcommand;
  std::string resumeFlag;
  std::map<std::string, arity, std::less<>> kept;
};

const std::map<std::string, harnessForm, std::less<>>& Forms() {
  static const std::map<std::string, harnessForm, std::less<>> forms = {
      {"claude-code",
       {"claude",
        {},
        "--resume",
        {{"--model", 1},
         {"--permission-mode", 1},
         {"--add-dir", 2},
         {"--settings", 1},
         {"--dangerously-skip-permissions", 0}}}},
      {"codex",
       {"codex",
        {"resume"},
        "",
        {{"--model", 1},
         {"-m", 1},
         {"--sandbox", 1},
         {"-s", 1},
         {"--ask-for-approval", 1},
         {"-a", 1},
         {"--profile", 1},
         {"-p", 1},
         {"--config", 1},
         {"-c", 1},
         {"--add-dir", 1},
         {"--dangerously-bypass-approvals-and-sandbox", 0}}}},
      {"grok", {"grok", {}, "--resume", {{"--model", 1}, {"-m", 1}}}},
  };
  return forms;
}

// The program name of a word: its last path element without extension.
std::string_view ProgramName(std::string_view word) {
  // "/opt/bin/claude" and "/x/claude.js" both give "claude"; only the text after the last dot is
  // cut, so "a.b.c" gives "a.b".
  if (auto slash = word.rfind('/'); slash != std::string_view::npos) word.remove_prefix(slash + 1);
  if (auto dot = word.rfind('.'); dot != std::string_view::npos) word = word.substr(0, dot);
  return word;
}

// Only the first two words are checked, so an interpreter followed by a script, as in "node
// /opt/bin/claude", still gives 2; with no match the options start after the first word, or at 0
// for an empty argv.
std::size_t optionsStart(const std::vector<std::string>& argv, std::string_view command) {
  for (std::size_t i = 0; i < 2 && i < argv.size(); ++i) {
    if (ProgramName(argv[i]) == command) return i + 1;
  }
  return argv.empty() ? 0 : 1;
}

void keptOptions(const std::map<std::string, arity, std::less<>>& kept, const std::vector<std::string>& args,
                 std::size_t from, std::vector<std::string>& out) {
  for (std::size_t i = from; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Words after "--" are operands, not options, so the scan stops there.
    if (a == "--") return;
    // "--name=value" is one word and is kept whole only for an option that takes values:
    // "--model=opus" stays, "--dangerously-skip-permissions=1" is dropped.
    if (a.starts_with("--") && a.find('=') != std::string::npos) {
      auto it = kept.find(std::string_view(a).substr(0, a.find('=')));
      if (it != kept.end() && it->second != 0) out.push_back(a);
      continue;
    }
    auto it = kept.find(a);
    // Unknown options are dropped, and their values fall here too unless a value happens to be a
    // kept option itself.
    if (it == kept.end()) continue;
    switch (it->second) {
      case 0: out.push_back(a); break;
      case 1:
        // The next word is taken as the value even if it begins with a hyphen, so "--model
        // --add-dir" keeps both words; only a missing value or "--" drops the option.
        if (i + 1 < args.size() && args[i + 1] != "--") {
          out.push_back(a);
          out.push_back(args[++i]);
        }
        break;
      default: {
        // Takes the run of following words not beginning with "-", an empty word counting as a
        // value; with none, nothing is kept and the scan goes on at the next word.
        std::size_t j = i + 1;
        while (j < args.size() && !args[j].starts_with("-")) ++j;
        if (j > i + 1) out.insert(out.end(), args.begin() + std::ptrdiff_t(i), args.begin() + std::ptrdiff_t(j));
        // Lands on the last value so the loop's increment reaches the first unexamined word.
        i = j - 1;
        break;
      }
    }
  }
}

}  // namespace

std::optional<std::vector<std::string>> ResumeArgv(const std::vector<std::string>& argv, std::string_view harness,
                                                   std::string_view id) {
  auto it = Forms().find(harness);
  // An empty id names nothing and one beginning with "-" would be read as an option, so neither
  // yields a command.
  if (it == Forms().end() || id.empty() || id.starts_with("-")) return std::nullopt;
  const harnessForm& f = it->second;
  std::vector<std::string> out{f.command};
  out.insert(out.end(), f.subcommand.begin(), f.subcommand.end());
  keptOptions(f.kept, argv, optionsStart(argv, f.command), out);
  // codex has no flag: its id follows the subcommand and the kept options directly.
  if (!f.resumeFlag.empty()) out.push_back(f.resumeFlag);
  out.emplace_back(id);
  return out;
}

Decision Decide(const Input& in) {
  // Without a Usable callback no directory counts as usable, so Dir falls to Home.
  auto usable = [&](const std::string& d) { return in.Usable && in.Usable(d); };
  Decision d;
  // Dir is set before any early return, so every Decision carries one.
  d.Dir = usable(in.Cwd) ? in.Cwd : in.Home;
  const auto& fg = in.Holder.ForegroundProgram;
  if (in.UID == 0 || !fg || fg->PID < 1) return d;
  // The record outlives the program by one sample; the last sample naming
  // no program means the shell was back in the foreground, so the program
  // had ended: running it again would repeat a finished command.
  if (in.Holder.ForegroundCmd.empty()) return d;
  session_metadata::ResumedFG candidate{.PID = fg->PID, .Start = fg->Start};
  // The caller stores Resumed, so a later decision for the same PID and start gives KindNone
  // instead of acting on the program again.
  if (in.ResumedFG && *in.ResumedFG == candidate) return d;
  d.Resumed = candidate;
  // A record whose directory is unusable does not end the decision; the report and restart steps
  // still follow.
  if (in.Record && in.Record->InForce(in.Holder) && usable(in.Record->Cwd)) {
    d.Kind = KindResume;
    d.Argv = in.Record->Argv;
    d.Dir = in.Record->Cwd;
    return d;
  }
  // Set when the report gives a resume command but its start directory is unusable, which marks
  // the restart below KindRestartFolderMissing.
  bool conversation = false;
  if (in.HasReport && in.Holder.ReportInForce(in.Report.ReceivedAt)) {
    if (auto argv = ResumeArgv(fg->Argv, in.Report.Harness, in.Report.SessionID)) {
      if (usable(in.Report.StartDir)) {
        d.Kind = KindResume;
        d.Argv = std::move(*argv);
        d.Dir = in.Report.StartDir;
        return d;
      }
      conversation = true;
    }
  }
  if (!fg->Argv.empty()) {
    d.Kind = conversation ? KindRestartFolderMissing : KindRestart;
    d.Argv = fg->Argv;
    // The program's own directory replaces the default only when usable; otherwise Cwd or Home
    // stays.
    if (usable(fg->Dir)) d.Dir = fg->Dir;
    return d;
  }
  // Resumed stays set here too, although nothing is run.
  d.Kind = KindWasRunning;
  d.Text = !in.Holder.ForegroundCmd.empty() ? in.Holder.ForegroundCmd : in.ForegroundCmd;
  return d;
}

}  // namespace vormel::resume_plan
