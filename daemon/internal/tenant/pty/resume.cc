/*
 * Prepares how a re-established login shell runs a decided command once, at its first prompt,
 * after the user's own start-up files. The quoting helpers build one line that enters the folder
 * and runs the command. prepareResumeLaunch hands that line to fish as an argument; for bash and
 * zsh it writes the line to a file in a fresh resume_shim folder, next to a bash rc file or four
 * zsh start-up files that read it, run it and delete it. reestablishProgram gathers the planner's
 * input from the session folder, lets resume_plan::Decide choose, updates meta, prepares the
 * launch and appends the terminal reset and the marker to the ring. When a launch cannot be
 * prepared, the decision is cut down to its folder, so the marker names no program.
 */
#include "daemon/internal/tenant/pty/resume.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "core/gofmt/gofmt.h"
#include "core/log/log.h"
#include "core/shell/shell.h"
#include "daemon/internal/harness_report/harness_report.h"
#include "daemon/internal/holder_state/holder_state.h"
#include "daemon/internal/resume_record/resume_record.h"
#include "daemon/internal/tenant/pty/markers.h"
#include "daemon/internal/tenant/session/session.h"

namespace vormel::tenant::pty {

namespace {

// Resumes the search after the inserted text, so a replacement that contains the searched text (a
// quote becoming '\'') is not matched again and the loop ends.
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = s.find(from, at)) != std::string::npos) {
    s.replace(at, from.size(), to);
    at += to.size();
  }
  return s;
}

// Quotes each word on its own and separates them with single spaces; no words give an empty
// string.
std::string JoinQuoted(const std::vector<std::string>& words, const std::function<std::string(const std::string&)>& q) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) out += ' ';
    out += q(words[i]);
  }
  return out;
}

// One template for the four zsh start-up files: restore the user's ZDOTDIR,
// read the user's file of that name, remember what ZDOTDIR it left, and
// point ZDOTDIR back at the shim for the next file.
std::string ZshPart(std::string_view name) {
  // Doubled braces are literal braces for fmt, so zsh sees ${ZDOTDIR:-$HOME}, while {0} is the
  // file name. Keeping a set flag beside the value lets a ZDOTDIR the user never set stay unset
  // rather than become empty.
  return fmt::format(
      "if (( __vormel_zd_set )); then ZDOTDIR=$__vormel_zd; else unset ZDOTDIR; fi\n"
      "[[ -r \"${{ZDOTDIR:-$HOME}}/{0}\" ]] && source \"${{ZDOTDIR:-$HOME}}/{0}\"\n"
      "if (( ${{+ZDOTDIR}} )); then __vormel_zd=$ZDOTDIR; __vormel_zd_set=1; else __vormel_zd_set=0; fi\n"
      "ZDOTDIR=$__vormel_shim\n",
      name);
}

}  // namespace

// Every word is quoted, even plain ones, and an empty word becomes ''. A quote inside a word
// closes the string, adds an escaped quote and reopens it.
std::string quotePOSIX(const std::vector<std::string>& words) {
  return JoinQuoted(words, [](const std::string& w) { return "'" + ReplaceAll(w, "'", "'\\''") + "'"; });
}

// Backslashes are doubled before quotes are escaped, so the backslash added before a quote is not
// doubled itself: a\b becomes 'a\\b' and it's becomes 'it\'s'.
std::string quoteFish(const std::vector<std::string>& words) {
  return JoinQuoted(
      words, [](const std::string& w) { return "'" + ReplaceAll(ReplaceAll(w, "\\", "\\\\"), "'", "\\'") + "'"; });
}

std::string quoteFor(std::string_view shell_name, const std::vector<std::string>& words) {
  return shell_name == "fish" ? quoteFish(words) : quotePOSIX(words);
}

bool resumeShell(std::string_view shell_name) {
  return shell_name == "bash" || shell_name == "zsh" || shell_name == "fish";
}

// builtin and command keep user functions or aliases named cd, or named like the program, from
// taking over. The -- stops a folder name from being read as an option, and && or fish's '; and'
// run the command only when cd succeeded.
std::string resumeLine(std::string_view shell_name, const std::string& dir, const std::vector<std::string>& argv) {
  if (shell_name == "fish") return "builtin cd -- " + quoteFish({dir}) + "; and command " + quoteFish(argv);
  return "builtin cd -- " + quotePOSIX({dir}) + " && command " + quotePOSIX(argv);
}

// A relative path is refused before any file-system call.
bool usableDir(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  struct stat st{};  // lstat: a link is refused, not followed
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Sources /etc/profile and the first readable of ~/.bash_profile, ~/.bash_login and ~/.profile,
// then records PROMPT_COMMAND as an array, a string or unset before taking it over, because those
// files may set it. At the first prompt __vormel_resume puts the recorded form back and removes
// its helpers and itself. It then evals the line and deletes the file in the same substitution, so
// the command runs once.
std::string bashShim(const std::string& line_path) {
  const std::string q = quotePOSIX({line_path});
  return "[ -r /etc/profile ] && . /etc/profile\n"
         "if [ -r ~/.bash_profile ]; then . ~/.bash_profile; elif [ -r ~/.bash_login ]; then . ~/.bash_login; "
         "elif [ -r ~/.profile ]; then . ~/.profile; fi\n"
         "if [[ \"$(declare -p PROMPT_COMMAND 2>/dev/null)\" == \"declare -a\"* ]]; then "
         "__vormel_pc=(\"${PROMPT_COMMAND[@]}\"); __vormel_pc_kind=a\n"
         "elif [[ -n \"${PROMPT_COMMAND+x}\" ]]; then __vormel_pc=$PROMPT_COMMAND; __vormel_pc_kind=s\n"
         "else __vormel_pc_kind=u; fi\n"
         "__vormel_resume() {\n"
         "  unset PROMPT_COMMAND\n"
         "  case $__vormel_pc_kind in a) PROMPT_COMMAND=(\"${__vormel_pc[@]}\");; s) "
         "PROMPT_COMMAND=$__vormel_pc;; esac\n"
         "  unset __vormel_pc __vormel_pc_kind\n"
         "  unset -f __vormel_resume\n"
         "  eval \"$(command cat -- " +
         q + "; command rm -f -- " + q +
         ")\"\n"
         "}\n"
         "unset PROMPT_COMMAND\n"
         "PROMPT_COMMAND=__vormel_resume\n";
}

// O_EXCL makes an existing file or link at the path fail the open, and O_NOFOLLOW refuses a final
// link, so the writer only ever creates a new 0600 file. A short write continues from where it
// stopped and EINTR retries. errno is saved before close so that close cannot change the reported
// code, and a failed close is an error too.
errors::Status writeShimFile(const std::string& path, std::string_view content) {
  auto fail = [&](const errors::Error& e) {
    return errors::Fail(gofmt::Errorf("tenant/pty: write resume shim: %w", e));
  };
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(errors::PathError("open", path, errno));
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int code = errno;
      ::close(fd);
      return fail(errors::PathError("write", path, code));
    }
    done += std::size_t(n);
  }
  if (::close(fd) != 0) return fail(errors::PathError("close", path, errno));
  return errors::Ok();
}

// zsh reads .zshenv, .zprofile, .zshrc and .zlogin from ZDOTDIR, which the launch points at this
// folder. .zshenv records the shim folder and starts as if the user had no ZDOTDIR, so the user's
// own .zshenv comes from $HOME; each later part follows wherever the user's files moved ZDOTDIR.
// .zlogin comes last: it restores the user's value for good and removes the helper variables. The
// precmd hook added in .zshrc fires at the first prompt, after that, then evals the line, deletes
// the file and unhooks itself.
errors::Status writeZshShim(const std::string& folder, const std::string& line_path) {
  const std::string q = quotePOSIX({line_path});
  // ZshPart ends by pointing ZDOTDIR at the shim again, so .zlogin repeats the restore after it.
  const std::string restore = "if (( __vormel_zd_set )); then ZDOTDIR=$__vormel_zd; else unset ZDOTDIR; fi\n";
  const std::pair<std::string_view, std::string> files[] = {
      {".zshenv", "__vormel_shim=$ZDOTDIR\n__vormel_zd_set=0\n" + ZshPart(".zshenv")},
      {".zprofile", ZshPart(".zprofile")},
      {".zshrc", ZshPart(".zshrc") +
                     "autoload -Uz add-zsh-hook\n"
                     "__vormel_resume() {\n"
                     "  add-zsh-hook -d precmd __vormel_resume\n"
                     "  eval \"$(command cat -- " +
                     q + "; command rm -f -- " + q +
                     ")\"\n"
                     "}\n"
                     "add-zsh-hook precmd __vormel_resume\n"},
      {".zlogin", ZshPart(".zlogin") + restore + "unset __vormel_zd __vormel_zd_set __vormel_shim\n"},
  };
  // Stops at the first failing file, leaving the earlier ones in place.
  for (const auto& [name, text] : files) {
    if (auto st = writeShimFile(folder + "/" + std::string(name), text); !st) return st;
  }
  return errors::Ok();
}

// Starting from a new folder means no stale or planted file can stand where line, rc or a zsh file
// is written. The link check comes first, and mkdir fails if anything reappeared at the path after
// the removal.
errors::Result<std::string> freshShimDir(const std::string& session_dir) {
  std::string folder = session_dir + "/" + std::string(kShimDir);
  if (auto st = session::RefuseSymlink(folder); !st) {
    return errors::Fail(gofmt::Errorf("tenant/pty: clear resume shim: %w", st.error()));
  }
  // remove_all removes links themselves, never what they point at.
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  if (ec) {
    return errors::Fail(
        gofmt::Errorf("tenant/pty: clear resume shim: %w", errors::PathError("remove", folder, ec.value())));
  }
  if (::mkdir(folder.c_str(), 0700) != 0) {
    return errors::Fail(gofmt::Errorf("tenant/pty: create resume shim: %w", errors::PathError("mkdir", folder, errno)));
  }
  return folder;
}

// Fish needs no files: -C runs the line as a command after its configuration, so only argv
// changes. Shells other than bash, zsh and fish get a launch with made false, and nothing is
// written. For bash and zsh the line file is written before the shim that reads it, and arg0 is
// the shell's base name, so /usr/bin/bash gives bash.
errors::Result<preparedLaunch> prepareResumeLaunch(std::string_view shell_name, const std::string& shell_path,
                                                   const std::string& session_dir, const std::string& dir,
                                                   const std::vector<std::string>& argv) {
  const std::string line = resumeLine(shell_name, dir, argv);
  const std::string arg0 = shell::BaseName(shell_path);
  if (shell_name == "fish") {
    return preparedLaunch{.launch = {.argv = {arg0, "-l", "-i", "-C", line}}, .made = true};
  }
  if (shell_name != "zsh" && shell_name != "bash") return preparedLaunch{};
  auto folder = freshShimDir(session_dir);
  if (!folder) return errors::Fail(folder.error());
  const std::string line_path = *folder + "/line";
  if (auto st = writeShimFile(line_path, line); !st) return errors::Fail(st.error());
  if (shell_name == "zsh") {
    if (auto st = writeZshShim(*folder, line_path); !st) return errors::Fail(st.error());
    // zsh keeps its normal arguments; only ZDOTDIR in the environment redirects its start-up
    // files.
    return preparedLaunch{.launch = {.env = {"ZDOTDIR=" + *folder}}, .made = true};
  }
  const std::string rc = *folder + "/rc";
  if (auto st = writeShimFile(rc, bashShim(line_path)); !st) return errors::Fail(st.error());
  return preparedLaunch{.launch = {.argv = {arg0, "--rcfile", rc, "-i"}}, .made = true};
}

// Any of the three records that cannot be read is logged and left at its default, so a damaged
// file drops that source instead of failing the re-establish. A harness report that loads but is
// absent leaves HasReport false.
resume_plan::Input resumeInput(const account::ResolvedUser& user, const std::string& dir, const std::string& home,
                               const session_metadata::Meta& meta) {
  resume_plan::Input in;
  if (auto st = holder_state::Load(dir + "/holder.json")) {
    in.Holder = std::move(*st);
  } else {
    log::Warn("tenant/pty: re-establish: holder record unreadable; restarting nothing",
              {{"sid", meta.Sid}, {"err", st.error()}});
  }
  if (auto rep = harness_report::Load(dir)) {
    if (*rep) {
      in.Report = std::move(**rep);
      in.HasReport = true;
    }
  } else {
    log::Warn("tenant/pty: re-establish: harness report unreadable; not resuming it",
              {{"sid", meta.Sid}, {"err", rep.error()}});
  }
  if (auto rec = resume_record::Load(dir)) {
    in.Record = std::move(*rec);
  } else {
    log::Warn("tenant/pty: re-establish: program resume record unreadable; not resuming it",
              {{"sid", meta.Sid}, {"err", rec.error()}});
  }
  in.UID = user.UID;
  in.Home = home;
  in.Cwd = meta.Cwd;
  in.ForegroundCmd = meta.ForegroundCmd;
  in.ResumedFG = meta.ResumedFG;
  // Decide checks candidate folders through usableDir.
  in.Usable = usableDir;
  return in;
}

// meta is changed before any launch is prepared, whatever happens after: the foreground command is
// cleared, ResumedFG is replaced only when Decide resumed something, and Cwd becomes the decided
// folder. ResumedFG goes back into the next resumeInput, so the next re-establish of this session
// decides from it.
errors::Result<resumeStep> reestablishProgram(const account::ResolvedUser& user, const std::string& dir,
                                              const std::string& home, session_metadata::Meta& meta,
                                              on_disk_ring::Ring& ring, int cols, int rows, std::chrono::seconds down) {
  resume_plan::Decision d = resume_plan::Decide(resumeInput(user, dir, home, meta));
  meta.ForegroundCmd.clear();
  if (d.Resumed) meta.ResumedFG = d.Resumed;
  meta.Cwd = d.Dir;

  // A recorded shell name wins for a plain shell session; otherwise the base name of the recorded
  // shell path is used. The launch itself runs user.Shell.
  std::string shell_name =
      meta.ShellKind == shell::kKindShell && !meta.ShellName.empty() ? meta.ShellName : shell::BaseName(meta.Shell);
  shellLaunch launch;
  // A command for a shell without a shim leaves the decision as it is, so the marker can say the
  // command was not restarted there. A failed or empty preparation is logged and the decision cut
  // down to its folder, so the marker names no program.
  if (!d.Argv.empty() && resumeShell(shell_name)) {
    auto prepared = prepareResumeLaunch(shell_name, user.Shell, dir, d.Dir, d.Argv);
    if (prepared && prepared->made) {
      launch = std::move(prepared->launch);
    } else {
      errors::Error err = prepared ? errors::New("no launch for this shell") : prepared.error();
      log::Warn("tenant/pty: re-establish: program not restarted",
                {{"sid", meta.Sid}, {"shell", shell_name}, {"err", err}});
      d = resume_plan::Decision{.Dir = d.Dir};
    }
  }

  // The marker is sized against the ring as replayed, plus the reset a replay ends with, so
  // usedRows sees the screen a client will draw. The ring then receives the reset followed by the
  // marker. Only this write can fail the call.
  std::string replay = ring.Held().data;  // what the screen will be rebuilt from
  replay += kTerminalReset;
  std::string marker = std::string(kTerminalReset) + reestablishMarkerAfter(replay, shell_name, cols, rows, down, d);
  if (auto w = ring.Write(marker); !w) {
    return errors::Fail(gofmt::Errorf("tenant/pty: append reestablish marker: %w", w.error()));
  }
  return resumeStep{.launch = std::move(launch), .cwd = d.Dir};
}

}  // namespace vormel::tenant::pty
