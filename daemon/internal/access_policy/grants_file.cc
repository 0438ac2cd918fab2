/*
 * Loads and stores an account's grants from two files. StandingFile resolves the hand-written
 * standing file's path and uid from the account's home once. On each Grants call it runs the ready
 * check and lstats the file and its folder. It re-reads and re-parses only when that stat
 * signature changes, keeping grants and error under one mutex. IssuedFile loads the JSON grants
 * file, checks each grant with ValidIssued, saves it atomically after checking its folder, or
 * removes it. A refused file contributes no grants, and the reason goes to the log.
 */
#include "daemon/internal/access_policy/grants_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "core/crypto/crypto.h"
#include "core/gofmt/gofmt.h"
#include "core/gotime/gotime.h"
#include "core/json/json.h"
#include "core/log/log.h"
#include "core/protocol/address.h"
#include "core/protocol/ids.h"
#include "daemon/internal/access_policy/access_policy.h"
#include "daemon/internal/access_policy/owned_file.h"
#include "daemon/internal/atomic_file/atomic_file.h"
#include "daemon/internal/tenant_types/file_io.h"

namespace vormel::access_policy {

// Refusals wrap these with %w, so callers can test the cause with errors::Is while the message
// still starts with the sentinel text.
const errors::Error ErrStandingFileRefused = errors::New("access_policy: standing grants file refused");
const errors::Error ErrStandingLine = errors::New("access_policy: standing grant line");
const errors::Error ErrIssuedFileRefused = errors::New("access_policy: issued grants file refused");

namespace {

// The issued file is one object with a grants array; EmptyNotNull makes an empty list marshal as
// [] rather than null, giving {"grants":[]}.
struct IssuedRecord {
  std::vector<protocol::Grant> grants;
  VORMEL_JSON(IssuedRecord, "access_policy.issuedFile", json::F(&S::grants, "grants", json::EmptyNotNull));
};

// Strips the six ASCII white-space characters from both ends only; inner white space is kept.
std::string_view Trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Blank- and tab-separated words with shell-like quoting: either quote
// opens a part that runs to the same quote; inside double quotes a
// backslash makes the next character literal.
errors::Result<std::vector<std::string>> SplitWords(std::string_view line) {
  std::vector<std::string> words;
  std::string cur;
  // in_word is set by any non-blank character, quotes included, so an empty quoted part such as ''
  // still yields an empty word.
  bool in_word = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == ' ' || c == '\t') {
      if (in_word) words.push_back(std::move(cur));
      cur.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '\'' || c == '"') {
      char q = c;
      bool closed = false;
      for (++i; i < line.size(); ++i) {
        char d = line[i];
        if (d == q) {
          closed = true;
          break;
        }
        // Only inside double quotes does a backslash copy the next character; a backslash that is
        // the last character falls through, and the quote then stays unterminated.
        if (q == '"' && d == '\\' && i + 1 < line.size()) {
          cur.push_back(line[++i]);
          continue;
        }
        cur.push_back(d);
      }
      if (!closed) return errors::Fail(errors::New("unterminated quote"));
      // A closing quote does not end the word: a'b c'd gives the single word "ab cd".
      continue;
    }
    cur.push_back(c);
  }
  if (in_word) words.push_back(std::move(cur));
  return words;
}

// Splits on every comma with no trimming, so empty pieces survive: "text,,read" gives text, "",
// read, and "" gives one empty string; Validate then rejects the empty kind.
std::vector<std::string> SplitCommas(std::string_view s) {
  std::vector<std::string> out;
  for (;;) {
    auto comma = s.find(',');
    if (comma == std::string_view::npos) {
      out.emplace_back(s);
      return out;
    }
    out.emplace_back(s.substr(0, comma));
    s.remove_prefix(comma + 1);
  }
}

// Parses one trimmed, non-comment line: an optional leading "vormel grant", flags as --name=value
// or --name value anywhere, and exactly two positional words, agent then target.
errors::Result<protocol::GrantNewRequest> ParseStandingLine(std::string_view line) {
  auto words = SplitWords(line);
  if (!words) return errors::Fail(words.error());
  std::vector<std::string>& w = *words;
  std::size_t start = 0;
  // The prefix is recognised only when vormel is followed by a second word; a lone vormel counts
  // as a positional word.
  if (w.size() >= 2 && w[0] == "vormel") {
    if (w[1] != "grant") return errors::Fail(gofmt::Errorf("%q is not %s %s", w[1], "vormel", "grant"));
    start = 2;
  }
  protocol::GrantNewRequest req;
  std::vector<std::string> positional;
  for (std::size_t i = start; i < w.size(); ++i) {
    const std::string& word = w[i];
    auto eq = word.find('=');
    // The name ends at the first =, so --why=a=b gives the value a=b.
    std::string name = eq == std::string::npos ? word : word.substr(0, eq);
    // Anything not starting with -- is positional even if it holds =, which is why extra=1 counts
    // as a third word.
    if (!name.starts_with("--")) {
      positional.push_back(word);
      continue;
    }
    if (name != "--kinds" && name != "--until" && name != "--why") {
      return errors::Fail(gofmt::Errorf("unknown flag %s (want --kinds, --until or --why)", name));
    }
    std::string value;
    if (eq != std::string::npos) {
      value = word.substr(eq + 1);
    } else {
      if (i + 1 >= w.size()) return errors::Fail(gofmt::Errorf("%s needs a value", name));
      // The following word is taken whatever it looks like, so "--why --kinds" sets why to
      // --kinds.
      value = w[++i];
    }
    // A repeated flag overwrites the earlier value, so the last one on the line wins.
    if (name == "--kinds") {
      req.kinds = SplitCommas(value);
    } else if (name == "--until") {
      req.until = value;
    } else {
      req.why = value;
    }
  }
  if (positional.size() != 2)
    return errors::Fail(gofmt::Errorf("want <agent> <target>, got %d words", positional.size()));
  req.agent = positional[0];
  req.target = positional[1];
  // Any until that parses as a duration, such as 2h or a bare 0, is refused here, before Validate
  // would accept it.
  if (!req.until.empty() && gotime::ParseDuration(req.until)) {
    return errors::Fail(
        gofmt::Errorf("until %q: a standing grant takes project-end or an RFC3339 time, not a duration", req.until));
  }
  // Validate's error is passed on unwrapped, so its own text appears after the line number.
  if (auto st = req.Validate(); !st) return errors::Fail(st.error());
  return req;
}

// The end of the first JSON value at the start of data (after white
// space), or npos when it does not end.
std::size_t EndOfFirstValue(std::string_view data) {
  std::size_t i = 0;
  while (i < data.size() && (data[i] == ' ' || data[i] == '\t' || data[i] == '\n' || data[i] == '\r')) ++i;
  // Tracks only nesting depth and whether the scan is inside a string; it does not check that the
  // value is well formed.
  int depth = 0;
  bool in_string = false;
  for (; i < data.size(); ++i) {
    char c = data[i];
    if (in_string) {
      // Skips the character after a backslash, so an escaped quote does not close the string.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
        // A top-level string ends the value at its closing quote.
        if (depth == 0) return i + 1;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      // The bracket that brings depth back to zero ends the value: for {"grants":[]}{"grants":[]}
      // this returns 13, just past the first }.
      if (--depth <= 0) return i + 1;
    } else if (depth == 0 && (c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
      return i;  // the end of a bare literal
    }
  }
  // npos also covers a bare literal running to the end of data and brackets that never close.
  return std::string_view::npos;
}

// Reads at most kIssuedMaxBytes with the owned-file checks for uid, refuses trailing data, decodes
// strictly, then checks each grant. A missing file comes back as ReadOwned's error, so Load can
// still recognise it.
errors::Result<std::vector<protocol::Grant>> LoadIssued(const std::string& path, std::int64_t uid) {
  auto content = ReadOwned(path, uid, kIssuedMaxBytes);
  if (!content) return errors::Fail(content.error());
  std::string_view data = content->data;
  std::size_t end = EndOfFirstValue(data);
  // Trailing data is reported only when the first value is valid JSON on its own; otherwise the
  // strict Unmarshal below reports the problem. Trailing white space alone passes.
  if (end != std::string_view::npos && !Trim(data.substr(end)).empty() && json::Valid(data.substr(0, end))) {
    return errors::Fail(errors::New("malformed: data after the grants"));
  }
  IssuedRecord rec;
  // strict makes an unknown key fail the whole file.
  if (auto st = json::Unmarshal(data, rec, {.strict = true}); !st) {
    return errors::Fail(errors::Wrap("malformed", st.error()));
  }
  for (std::size_t i = 0; i < rec.grants.size(); ++i) {
    // Grants are numbered from 1 in the message, and the first bad grant refuses the whole file.
    if (auto st = ValidIssued(rec.grants[i]); !st)
      return errors::Fail(gofmt::Errorf("grant %d: %w", i + 1, st.error()));
  }
  return std::move(rec.grants);
}

bool IsRFC3339(std::string_view s) { return gotime::ParseRFC3339(s).has_value(); }

}  // namespace

std::vector<std::string> KindsOrDefault(const std::vector<std::string>& kinds) {
  if (kinds.empty()) return {"text", "read"};
  std::vector<std::string> out;
  for (const auto& k : kinds) {
    if (out.empty() || out.back() != k) out.push_back(k);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Standing grants

errors::Result<std::vector<protocol::GrantNewRequest>> ParseStanding(std::string_view content) {
  std::vector<protocol::GrantNewRequest> out;
  int number = 0;
  // Splits on newlines directly: a last line without a newline is still parsed, and a final
  // newline adds no empty line.
  while (!content.empty()) {
    auto nl = content.find('\n');
    std::string_view line = content.substr(0, nl);
    content = nl == std::string_view::npos ? std::string_view() : content.substr(nl + 1);
    ++number;
    // An over-long line is refused with ErrStandingLine but without a line number.
    if (line.size() > 65536)
      return errors::Fail(gofmt::Errorf("%w: %w", ErrStandingLine, errors::New("bufio.Scanner: token too long")));
    // A CR before the LF is dropped first, so CRLF files parse like LF files.
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = Trim(line);
    // Blank lines and lines starting with # after trimming are skipped; a # later in a line is not
    // a comment.
    if (line.empty() || line.front() == '#') continue;
    auto req = ParseStandingLine(line);
    // number counts every line, blanks and comments included, so it matches the line as the user
    // sees it in the file.
    if (!req) return errors::Fail(gofmt::Errorf("%w %d: %w", ErrStandingLine, number, req.error()));
    out.push_back(std::move(*req));
  }
  return out;
}

// Resolves home and uid once. On failure path_ stays empty and ready_ always returns the refusal,
// so every Grants call yields nothing and Err names the account whose home could not be resolved.
std::unique_ptr<StandingFile> StandingFile::AccountStanding(std::string_view user, const HomeLookup& home,
                                                            ReadyCheck ready) {
  std::unique_ptr<StandingFile> f(new StandingFile());
  auto h = home ? home(user)
                : errors::Result<std::pair<std::string, std::int64_t>>(errors::Fail(errors::New("no home lookup")));
  if (!h) {
    errors::Error err = gofmt::Errorf("%w: resolve the home of %q: %w", ErrStandingFileRefused, user, h.error());
    f->ready_ = [err] { return errors::Status(errors::Fail(err)); };
    return f;
  }
  f->path_ = h->first + "/.config/vormel/grants";
  f->uid_ = h->second;
  std::string u(user), home_dir = h->first;
  // Without a ready check ready_ stays empty and Refresh skips that step; user and home are copied
  // into the closure, so the caller's string_view need not outlive this call.
  if (ready) {
    f->ready_ = [ready = std::move(ready), u, home_dir] { return ready(u, home_dir); };
  }
  return f;
}

// Runs under mu_, taken by Grants; it leaves grants_ and err_ for Grants and Report to use.
void StandingFile::Refresh() {
  // Dropping the signature and cache forces a full read at the next successful stat, even if the
  // file itself did not change.
  auto clear = [this] {
    sig_ = {};
    cached_ = false;
    grants_.clear();
  };
  if (ready_) {
    if (auto st = ready_(); !st) {
      // A failed home lookup already carries the sentinel.
      err_ = errors::Is(st.error(), ErrStandingFileRefused)
                 ? st.error()
                 : gofmt::Errorf("%w: %w", ErrStandingFileRefused, st.error());
      clear();
      return;
    }
  }
  std::string dir = tenant_types::ParentDir(path_);
  struct stat ds{}, fs{};
  // lstat reports a symlink itself rather than its target; the folder's mode and owner are part of
  // the signature, so a chmod of the folder alone forces a re-read.
  bool ok = ::lstat(dir.c_str(), &ds) == 0;
  errors::Error cause;
  if (!ok) {
    cause = errors::PathError("lstat", dir, errno);
  } else if (::lstat(path_.c_str(), &fs) != 0) {
    cause = errors::PathError("lstat", path_, errno);
    ok = false;
  }
  if (!ok) {
    // A missing folder or file is not a refusal: err_ is emptied, so nothing is logged and no
    // grants apply.
    clear();
    err_ = errors::Is(cause, errors::ErrNotExist) ? errors::Error()
                                                  : gofmt::Errorf("%w: %s: %w", ErrStandingFileRefused, path_, cause);
    return;
  }
  // mtime in nanoseconds: seconds times 1000000000 plus the nanosecond part.
  Sig sig{fs.st_dev,  fs.st_ino, fs.st_size, std::int64_t(fs.st_mtim.tv_sec) * 1000000000 + fs.st_mtim.tv_nsec,
          fs.st_mode, fs.st_uid, ds.st_mode, ds.st_uid};
  // Unchanged signature: the cached grants and error stay, so ids do not change and a refused file
  // is not read again.
  if (cached_ && sig == sig_) return;
  sig_ = sig;
  cached_ = true;
  grants_.clear();
  err_ = {};
  // A refusal here is cached with this signature, so only a change to the file or folder, such as
  // a chmod back to 0600, brings a new read.
  auto content = ReadOwned(path_, uid_, kStandingMaxBytes);
  if (!content) {
    err_ = gofmt::Errorf("%w: %s: %w", ErrStandingFileRefused, path_, content.error());
    return;
  }
  auto reqs = ParseStanding(content->data);
  if (!reqs) {
    err_ = gofmt::Errorf("%w: %s: %w", ErrStandingFileRefused, path_, reqs.error());
    return;
  }
  // Every grant from one version of the file carries the same SHA-256 hex of the bytes read.
  std::string hash = crypto::Hex(crypto::SHA256(content->data));
  auto mtime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(content->mtime_sec) + std::chrono::nanoseconds(content->mtime_nsec)));
  for (const auto& r : *reqs) {
    protocol::Grant g;
    // ids are minted from the file's mtime at each re-read, so they change only when the file is
    // read again.
    g.id = protocol::NewID(mtime);
    g.standing = true;
    g.file_hash = hash;
    g.agent = r.agent;
    g.target = r.target;
    g.why = r.why;
    g.kinds = KindsOrDefault(r.kinds);
    // An empty until becomes project-end, and empty kinds become text and read.
    g.until = r.until.empty() ? "project-end" : r.until;
    g.at = gotime::UTCStamp(mtime);
    grants_.push_back(std::move(g));
  }
}

// Logs err_ only when its text differs from the last logged text; a clean refresh forgets that
// text, so the same refusal returning later is logged again.
void StandingFile::Report() {
  if (!err_) {
    logged_.clear();
    return;
  }
  if (err_.Text() == logged_) return;
  log::Warn("vormeld: standing grants refused; none apply", {{"path", path_}, {"err", err_}});
  logged_ = err_.Text();
}

std::vector<protocol::Grant> StandingFile::Grants() {
  std::lock_guard lock(mu_);
  Refresh();
  Report();
  return grants_;
}

// Returns the error of the last refresh without refreshing.
errors::Error StandingFile::Err() {
  std::lock_guard lock(mu_);
  return err_;
}

// ---------------------------------------------------------------------------
// Issued grants

errors::Status ValidIssued(const protocol::Grant& g) {
  if (!protocol::IsValidID(g.id)) return errors::Fail(gofmt::Errorf("id %q", g.id));
  // Either the standing flag or a file hash marks a standing grant.
  if (g.standing || !g.file_hash.empty()) return errors::Fail(errors::New("a standing grant is never issued"));
  if (!g.issuer) return errors::Fail(errors::New("no issuer"));
  if (g.kinds.empty()) return errors::Fail(errors::New("no kinds"));
  // at must be RFC3339 and until either project-end or RFC3339, so durations that Validate would
  // accept are refused here.
  if (!IsRFC3339(g.at) || (g.until != "project-end" && !IsRFC3339(g.until))) {
    return errors::Fail(gofmt::Errorf("at %q or until %q is no RFC3339 time", g.at, g.until));
  }
  if (auto a = protocol::ParseAddress(g.issuer->address); !a) return errors::Fail(errors::Wrap("issuer", a.error()));
  // The request checks run last, so an until with a local offset passes the RFC3339 test above and
  // is refused by Validate instead.
  protocol::GrantNewRequest req{g.agent, g.target, g.kinds, g.until, g.why};
  return req.Validate();
}

// A missing file yields no grants silently; any other failure, including having no locate
// function, is logged on every call, with an empty path when locating failed.
std::vector<protocol::Grant> IssuedFile::Load() {
  std::string path;
  auto loc = locate_ ? locate_()
                     : errors::Result<std::pair<std::string, std::int64_t>>(errors::Fail(errors::New("no location")));
  errors::Error err;
  if (!loc) {
    err = loc.error();
  } else {
    path = loc->first;
    auto grants = LoadIssued(loc->first, loc->second);
    if (grants) return std::move(*grants);
    if (errors::Is(grants.error(), errors::ErrNotExist)) return {};
    err = grants.error();
  }
  log::Warn("vormeld: issued grants refused; none apply",
            {{"path", path}, {"err", gofmt::Errorf("%w: %w", ErrIssuedFileRefused, err)}});
  return {};
}

// Marshals before touching the disk, then creates the folder 0700 if needed, checks that it
// belongs to uid and is closed to others, and only then writes atomically with mode 0600.
errors::Status IssuedFile::Save(const std::vector<protocol::Grant>& grants) {
  auto loc = locate_ ? locate_()
                     : errors::Result<std::pair<std::string, std::int64_t>>(errors::Fail(errors::New("no location")));
  if (!loc) return errors::Fail(gofmt::Errorf("%w: %w", ErrIssuedFileRefused, loc.error()));
  const auto& [path, uid] = *loc;
  IssuedRecord rec{grants};
  auto data = json::Marshal(rec);
  if (!data) return errors::Fail(gofmt::Errorf("%w: marshal: %w", ErrIssuedFileRefused, data.error()));
  std::string dir = tenant_types::ParentDir(path);
  auto owned_dir = [&]() -> errors::Status {
    if (auto st = tenant_types::MkdirAll(dir, 0700); !st) return st;
    // O_NOFOLLOW makes the open fail when the folder is a symlink, so a link is never checked in
    // place of the folder.
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errors::Fail(errors::Wrap("open its directory", errors::PathError("open", dir, errno)));
    auto st = CheckOwned(fd, uid, 022, true);
    ::close(fd);
    return st;
  };
  if (auto st = owned_dir(); !st)
    return errors::Fail(gofmt::Errorf("%w: %s: %w", ErrIssuedFileRefused, path, st.error()));
  if (auto st = atomic_file::Write(path, *data, 0600); !st) {
    return errors::Fail(gofmt::Errorf("%w: %w", ErrIssuedFileRefused, st.error()));
  }
  return errors::Ok();
}

// A file that is already gone counts as removed, so Discard can be called again safely.
errors::Status IssuedFile::Discard() {
  auto loc = locate_ ? locate_()
                     : errors::Result<std::pair<std::string, std::int64_t>>(errors::Fail(errors::New("no location")));
  if (!loc) return errors::Fail(gofmt::Errorf("%w: %w", ErrIssuedFileRefused, loc.error()));
  if (::unlink(loc->first.c_str()) != 0 && errno != ENOENT) {
    return errors::Fail(gofmt::Errorf("%w: %w", ErrIssuedFileRefused, errors::PathError("remove", loc->first, errno)));
  }
  return errors::Ok();
}

}  // namespace vormel::access_policy
