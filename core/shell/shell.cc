/*
 * Identifies which shell or program a path runs and maps a shell to its measured capabilities. One
 * static table, scanned in order, holds each known shell's banner, startup kind, POSIX flag and
 * version rows; ParseVersionOutput, NameOf, StartupOf and Lookup all read it. Identify tries the
 * `--version` banner, then the base name, then the caller's listed flag. Lookup turns the
 * resulting identity into capabilities.
 */
#include "core/shell/shell.h"

#include <array>
#include <vector>

#include "core/gofmt/gofmt.h"
#include "core/unicode/utf8.h"

namespace vormel::shell {

// Every Validate failure wraps this with %w, so errors::Is matches any of them whatever detail
// text follows.
const errors::Error ErrInvalidIdentity = errors::New("shell: invalid identity");

namespace {

struct VersionRow {
  Version from;
  int paste;
  int queries;
  bool retitles;
  bool kitty;
  std::string_view evidence;
};

// Lookup starts at rows.front() and keeps the last row reached. Rows must therefore be non-empty,
// ascending and begin at 0.0.0.
struct KnownShell {
  std::string_view name;
  std::string_view banner;  // empty: the shell has no --version banner
  int startup;
  bool posix;
  std::vector<VersionRow> rows;  // ascending thresholds
};

// dash and sh have empty banners, so ParseVersionOutput never matches them and Lookup always gives
// their single row.
const std::vector<KnownShell>& knownShells() {
  static const std::vector<KnownShell> table = {
      {"bash",
       "GNU bash, version ",
       kStartupBashProfile,
       true,
       {
           {{0, 0, 0},
            kPasteTyped,
            kQueriesNone,
            false,
            false,
            "readline before 7 (bash 4.4) has no bracketed paste: pasted markers are typed"},
           {{4, 4, 0},
            kPasteConsumed,
            kQueriesNone,
            false,
            false,
            "readline 7 (bash 4.4) reads the paste markers but leaves mode 2004 off by default"},
           {{5, 1, 0},
            kPasteEveryPrompt,
            kQueriesNone,
            false,
            false,
            "readline 8.1 (bash 5.1) enables bracketed paste by default and sets mode 2004 at each prompt"},
       }},
      {"zsh",
       "zsh ",
       kStartupZprofile,
       true,
       {
           {{0, 0, 0}, kPasteTyped, kQueriesNone, false, false, "zle before 5.1 has no bracketed-paste support"},
           {{5, 1, 0},
            kPasteEveryPrompt,
            kQueriesNone,
            false,
            false,
            "zle turns bracketed paste on at each prompt from 5.1 on"},
       }},
      {"fish",
       "fish, version ",
       kStartupFishConfig,
       false,
       {
           {{0, 0, 0}, kPasteTyped, kQueriesNone, true, false, "old fish: no bracketed paste, retitles each prompt"},
           {{2, 6, 0}, kPasteEveryPrompt, kQueriesNone, true, false, "bracketed paste arrived with fish 2.6"},
           {{4, 0, 0}, kPasteEveryPrompt, kQueriesNone, true, true, "fish 4.0 speaks the kitty keyboard protocol"},
           {{4, 1, 0},
            kPasteEveryPrompt,
            kQueriesAtStart,
            true,
            true,
            "fish 4.1 queries the terminal's attributes at start-up"},
           {{4, 2, 0},
            kPasteEveryPrompt,
            kQueriesEveryPrompt,
            true,
            true,
            "fish 4.2 sends a primary device-attribute query before each prompt"},
       }},
      {"dash",
       "",
       kStartupNone,
       true,
       {
           {{0, 0, 0}, kPasteTyped, kQueriesNone, false, false, "dash has no line editor and no --version"},
       }},
      {"sh",
       "",
       kStartupNone,
       true,
       {
           {{0, 0, 0},
            kPasteTyped,
            kQueriesNone,
            false,
            false,
            "an sh without --version behaves as dash; one that answers as bash is identified as bash"},
       }},
  };
  return table;
}

const KnownShell* findShell(std::string_view name) {
  for (const auto& s : knownShells()) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

// Only POSIX and Default are set; Name stays empty, Paste typed, Queries unknown and Version
// 0.0.0.
Capabilities defaultCapabilities() {
  Capabilities c;
  c.POSIX = true;
  c.Default = true;
  c.Evidence = "safe default: unknown program, unknown shell or unknown version (see defaultCapabilities)";
  return c;
}

// Terminal multiplexers run shells; they are never one themselves.
bool isNotLineEditor(std::string_view name) { return name == "tmux" || name == "screen"; }

// Tested on decoded code points, so the C1 range catches U+0085 (bytes C2 85).
bool isControl(char32_t r) { return r < 0x20 || r == 0x7F || (r >= 0x80 && r <= 0x9F); }

// Size is checked before UTF-8 and control characters, so an overlong string reports its length
// first. Validity is checked before decoding, so each DecodeRune step advances at least one byte.
errors::Status checkText(std::string_view member, std::string_view value, std::size_t limit) {
  if (value.size() > limit) {
    return errors::Fail(gofmt::Errorf("%w: %s is %d bytes, limit %d", ErrInvalidIdentity, member, value.size(), limit));
  }
  if (!unicode::ValidString(value)) {
    return errors::Fail(gofmt::Errorf("%w: %s is not valid UTF-8", ErrInvalidIdentity, member));
  }
  std::string_view rest = value;
  while (!rest.empty()) {
    auto d = unicode::DecodeRune(rest);
    if (isControl(d.rune)) {
      return errors::Fail(gofmt::Errorf("%w: %s holds control character %U", ErrInvalidIdentity, member, d.rune));
    }
    rest.remove_prefix(std::size_t(d.size));
  }
  return errors::Ok();
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The longest prefix of digits and at most two dots, a dot counting only
// after a digit; trailing dots dropped.
std::string_view leadingVersion(std::string_view s) {
  std::size_t i = 0;
  int dots = 0;
  while (i < s.size()) {
    char c = s[i];
    if (isDigit(c)) {
      i++;
    } else if (c == '.' && i > 0 && s[i - 1] != '.' && dots < 2) {
      dots++;
      i++;
    } else {
      break;
    }
  }
  std::string_view v = s.substr(0, i);
  while (!v.empty() && v.back() == '.') v.remove_suffix(1);
  return v;
}

}  // namespace

// An empty identity is valid, and so is any other kind. The order of checks decides which message
// wins when several apply.
errors::Status Identity::Validate() const {
  if (auto st = checkText("kind", Kind, kMaxKindLen); !st) return st;
  if (auto st = checkText("name", Name, kMaxNameLen); !st) return st;
  if (Name.find('/') != std::string::npos) {
    return errors::Fail(gofmt::Errorf("%w: name holds a path separator", ErrInvalidIdentity));
  }
  if (auto st = checkText("path", Path, kMaxPathLen); !st) return st;
  // The version must survive a parse-and-print round trip. "5.1" and "05.1.0" both print as 5.1.0
  // and fail; "0.0.0" fails to parse at all.
  if (!Version.empty()) {
    if (Version.size() > kMaxVersionLen) {
      return errors::Fail(gofmt::Errorf("%w: version is %d bytes", ErrInvalidIdentity, Version.size()));
    }
    auto [v, ok] = ParseVersion(Version);
    if (!ok || v.String() != Version) {
      return errors::Fail(
          gofmt::Errorf("%w: version %q is not canonical major.minor.patch", ErrInvalidIdentity, Version));
    }
  }
  // Only the two known kinds need a name.
  if ((Kind == kKindShell || Kind == kKindProgram) && Name.empty()) {
    return errors::Fail(gofmt::Errorf("%w: kind %q with no name", ErrInvalidIdentity, Kind));
  }
  return errors::Ok();
}

Identity Identity::Normalized() const {
  Identity out = *this;
  if (out.Kind != kKindShell && out.Kind != kKindProgram) out.Kind.clear();
  return out;
}

// The zero version prints as empty text, like an identity with no version.
std::string Version::String() const {
  if (IsZero()) return "";
  return fmt::format("{}.{}.{}", Major, Minor, Patch);
}

int Version::Compare(const Version& o) const {
  const std::array<int, 3> a{Major, Minor, Patch}, b{o.Major, o.Minor, o.Patch};
  for (std::size_t i = 0; i < 3; i++) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

// Parts of at most four digits keep each value at or below 9999, so the int cannot overflow.
// Leading zeros are accepted.
std::pair<Version, bool> ParseVersion(std::string_view text) {
  std::array<int, 3> parts{0, 0, 0};
  int n = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (n == 3 || part.empty() || part.size() > 4) return {{}, false};
    int v = 0;
    for (char c : part) {
      if (!isDigit(c)) return {{}, false};
      v = v * 10 + (c - '0');
    }
    parts[std::size_t(n++)] = v;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // A single part such as "5" is refused; with two parts the patch stays 0.
  if (n < 2) return {{}, false};
  Version out{parts[0], parts[1], parts[2]};
  if (out.IsZero()) return {{}, false};
  return {out, true};
}

// The banner must open the first line, whose trailing CRs are dropped. If a banner matches but has
// no readable version, the scan goes on and ends with ok false.
ParsedVersionOutput ParseVersionOutput(std::string_view output) {
  std::string_view line = output.substr(0, output.find('\n'));
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  for (const auto& s : knownShells()) {
    if (s.banner.empty() || !line.starts_with(s.banner)) continue;
    auto [v, ok] = ParseVersion(leadingVersion(line.substr(s.banner.size())));
    if (ok) return {std::string(s.name), v, true};
  }
  return {};
}

// Only one leading dash is removed, and only when something follows: "-bash" gives "bash" and
// "--x" gives "-x". A lone "-" or a trailing slash gives "".
std::string BaseName(std::string_view path) {
  std::size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (base == "-") return "";
  if (base.size() >= 2 && base.front() == '-') base.remove_prefix(1);
  return std::string(base);
}

std::pair<std::string, bool> NameOf(std::string_view path) {
  std::string base = BaseName(path);
  if (!base.empty() && findShell(base) != nullptr) return {base, true};
  return {"", false};
}

// The banner wins over the path, so a /bin/sh that answers as bash is bash at its own path. Next
// comes a known base name, then an empty base, which gives the empty identity. For any other name,
// `listed` makes it a shell unless it is a multiplexer.
Identity Identify(std::string_view path, std::string_view version_output, bool listed) {
  if (auto parsed = ParseVersionOutput(version_output); parsed.ok) {
    // Stored canonically, so zsh's "5.9" becomes "5.9.0" and passes Validate.
    return {std::string(kKindShell), parsed.name, parsed.version.String(), std::string(path)};
  }
  if (auto [name, ok] = NameOf(path); ok) {
    return {std::string(kKindShell), name, "", std::string(path)};
  }
  std::string base = BaseName(path);
  if (base.empty()) return {};
  if (listed && !isNotLineEditor(base)) {
    return {std::string(kKindShell), base, "", std::string(path)};
  }
  return {std::string(kKindProgram), base, "", std::string(path)};
}

// Multiplexers are refused before the exact-path check, so a listed /usr/bin/tmux still fails. A
// base-name match lets /usr/bin/bash in the list cover /bin/bash.
bool ShellList::Lists(std::string_view path) const {
  std::string base = BaseName(path);
  if (isNotLineEditor(base)) return false;
  if (paths.contains(std::string(path))) return true;
  return !base.empty() && names.contains(base);
}

namespace {

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// Each line is trimmed, cut at '#' and trimmed again. Relative paths and paths holding a space or
// tab are skipped, and duplicates collapse in the sets.
ShellList ParseShellList(std::string_view text) {
  ShellList list;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line with no newline is still read.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    line = trimSpace(line);
    line = trimSpace(line.substr(0, line.find('#')));
    if (line.empty() || line.front() != '/' || line.find_first_of(" \t") != std::string_view::npos) continue;
    list.paths.insert(std::string(line));
    if (std::string base = BaseName(line); !base.empty()) list.names.insert(std::move(base));
  }
  return list;
}

// dash and sh give kStartupNone, which differs from the empty optional returned for unknown names.
std::optional<int> StartupOf(std::string_view name) {
  if (const KnownShell* s = findShell(name)) return s->startup;
  return std::nullopt;
}

// Kind must be exactly "shell" and the name known. A shell with a banner needs a parsable version,
// so bash with none gets the default; other shells use their first row whatever the version. Fish
// 4.1.2 reaches 4.1.0 but not 4.2.0, so the 4.1.0 row is kept.
Capabilities Lookup(const Identity& id) {
  if (id.Kind != kKindShell) return defaultCapabilities();
  const KnownShell* s = findShell(id.Name);
  if (s == nullptr) return defaultCapabilities();
  const VersionRow* row = &s->rows.front();
  if (!s->banner.empty()) {
    auto [v, ok] = ParseVersion(id.Version);
    if (!ok) return defaultCapabilities();
    for (const auto& r : s->rows) {
      if (v.AtLeast(r.from)) row = &r;
    }
  }
  Capabilities c;
  c.Name = std::string(s->name);
  // This is the row's threshold, not the shell's own version: bash 5.2.15 reports 5.1.0.
  c.Version = row->from;
  c.StartupStyle = s->startup;
  c.Paste = row->paste;
  c.Queries = row->queries;
  c.RetitlesEveryPrompt = row->retitles;
  c.KittyKeyboard = row->kitty;
  c.POSIX = s->posix;
  c.Default = false;
  c.Evidence = std::string(row->evidence);
  return c;
}

}  // namespace vormel::shell
