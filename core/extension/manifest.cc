/*
 * Parses an extension manifest from strict JSON into a Manifest record and can write a record back
 * out. The checks run in a fixed order and stop at the first fault, reported as a dotted field
 * path plus a short code, such as "commands[0].path" with "listed twice". The Parser's steps each
 * read the top-level object and fill the shared record m, and later steps look at fields filled by
 * earlier ones (files, permissions, hooks, box.files). Whether an "api" key is present decides if
 * the level-1 sections are allowed. The lower part turns an install root into an absolute
 * directory and rejects a running program that is older than the version a manifest needs.
 */
#include "core/extension/manifest.h"

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <set>

#include "core/extension/name.h"
#include "core/extension/strict_json.h"
#include "core/gofmt/gofmt.h"
#include "core/json/json.h"
#include "core/update/semver.h"

namespace vormel::extension {

// Sentinel errors. ToError, RootError and Wrapped put detailed text on top of one of these, so
// callers can match the kind of failure while keeping the full message.
const errors::Error ErrManifest = errors::New("extension: manifest");
const errors::Error ErrInstallRoot = errors::New("extension: install root");
const errors::Error ErrVersionUnknown = errors::New("extension: version unknown");
const errors::Error ErrTooOld = errors::New("extension: too old");

// Keeps the error's Text as the message and tags it with ErrManifest.
errors::Error ManifestError::ToError() const { return errors::WrapAll(Text(), {ErrManifest}); }

namespace {

using Value = JSONRef;
using Kind = JSONKind;
using JV = json::Value;
using Fault = std::optional<ManifestError>;
using Words = std::initializer_list<std::string_view>;

// The only environment names an object-form install_root may name. Parsing checks against this
// list, and Resolve checks again.
constexpr std::string_view kXDG[] = {"XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"};
// The closed set of method names any permissions list may contain. IsHostMethod searches it one
// entry at a time.
constexpr std::string_view kHostMethods[] = {
    "boxes.list",     "boxes.resolve",       "boxes.marked",       "box.extensions",
    "ext.socket.add", "ext.socket.remove",   "ext.socket.list",    "ext.call",
    "state.get",      "state.set",           "files.retire",       "log",
    "sessions.list",  "sessions.local.list", "sessions.local.get", "ssh.routes.list"};

// Builds a fault from a field path and a code. The code is the wording the user sees after the
// path.
ManifestError Fail(std::string field, std::string code) { return {std::move(field), std::move(code)}; }

// An empty parent means the top level, so "name" stays "name" and not ".name", while "hooks" with
// "install" gives "hooks.install".
std::string Join(std::string_view parent, std::string_view key) {
  if (parent.empty()) return std::string(key);
  return std::string(parent) + "." + std::string(key);
}

// For example, Index("files", 2) gives "files[2]".
std::string Index(std::string_view path, size_t i) { return std::string(path) + "[" + std::to_string(i) + "]"; }

// Produces the comma-separated list used in "not one of" messages, such as "bool, string, int".
std::string JoinWords(const std::vector<std::string_view>& words) {
  std::string out;
  for (size_t i = 0; i < words.size(); i++) {
    if (i) out += ", ";
    out += words[i];
  }
  return out;
}

// Decodes valid UTF-8 (the reader refused anything else) one code point at
// a time.
template <class Fn>
void ForEachRune(std::string_view s, Fn fn) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    char32_t r;
    int n;
    // The lead byte picks the sequence length and its payload bits. For 0xC3 0xA9 this gives (0x03
    // << 6) | 0x29 = 0xE9.
    if (c < 0x80) {
      r = c, n = 1;
    } else if (c < 0xe0) {
      r = c & 0x1f, n = 2;
    } else if (c < 0xf0) {
      r = c & 0x0f, n = 3;
    } else {
      r = c & 0x07, n = 4;
    }
    // The bound keeps reads inside the string. The outer loop still advances by n and ends once i
    // passes the end.
    for (int k = 1; k < n && i + k < s.size(); k++) r = (r << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    fn(r);
    i += n;
  }
}

// Covers C0 controls, DEL and the C1 range U+0080 to U+009F. It runs on decoded code points, so C1
// characters are caught as code points and not as raw bytes.
bool IsControl(char32_t r) { return r <= 0x1f || (r >= 0x7f && r <= 0x9f); }

bool MatchAll(std::string_view s, bool (*ok)(char)) { return std::all_of(s.begin(), s.end(), ok); }

// A lower-case letter followed by lower-case letters, digits or underscores. "a_1" passes, while
// "1a" and "" fail.
bool IsPlaceholderKey(std::string_view s) {
  if (s.empty() || s[0] < 'a' || s[0] > 'z') return false;
  return MatchAll(s.substr(1), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

// The first character must be ASCII alphanumeric, and the rest may also be dots or dashes.
// "com.example-x" passes and ".x" fails.
bool IsLaunchdLabel(std::string_view s) {
  auto alnum = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (s.empty() || !alnum(s[0])) return false;
  return std::all_of(s.begin() + 1, s.end(), [&](char c) { return alnum(c) || c == '.' || c == '-'; });
}

// Exactly ten characters, each an upper-case ASCII letter or a digit.
bool IsTeamID(std::string_view s) {
  return s.size() == 10 && MatchAll(s, [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

// "~/" followed by a safe relative path. "~/a/b" passes, while "~/", "~/../x" and "~/a//b" fail.
bool IsHomePath(std::string_view p) { return p.starts_with("~/") && IsSafePath(p.substr(2)); }

// Go's strconv.ParseInt(s, 10, 64) on a number's source text; JSON numbers
// carry no "+", so only a leading "-" may come before the digits.
std::optional<std::int64_t> ParseInt64(std::string_view text) {
  // Rejects text with a fraction or exponent, such as "1.0" or "1e3", so only integral source text
  // is read.
  if (text.find_first_of(".eE") != std::string_view::npos) return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars fails on out-of-range values and stops early on stray characters. Both cases give
  // nullopt, so "9223372036854775808" is rejected.
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

// Returns the member whatever its kind, so callers can tell an absent key apart from a present one
// of the wrong kind.
std::optional<Value> Get(const Value& obj, std::string_view key) {
  Value v = obj;
  if (!obj.Find(key, v)) return std::nullopt;
  return v;
}

// An absent key is reported at "<parent>.<key>" with the code "missing".
std::expected<Value, ManifestError> Required(const Value& obj, std::string_view parent, std::string_view key) {
  auto v = Get(obj, key);
  if (!v) return std::unexpected(Fail(Join(parent, key), "missing"));
  return *v;
}

// Gathers every key that is either outside allowed or inside level1. Keys() lists each level-1 key
// in both sets, so such a key is flagged when api is missing. Only the alphabetically first bad
// key is reported, so the result does not depend on member order. Keys "zed" and "box" without api
// give "box" with "needs api 1".
Fault CheckKeys(std::string_view parent, const Value& obj, Words allowed, Words level1 = {}) {
  std::vector<std::string_view> bad;
  for (Value member : obj) {
    std::string_view key = member.key();
    bool is_allowed = std::find(allowed.begin(), allowed.end(), key) != allowed.end();
    bool is_level1 = std::find(level1.begin(), level1.end(), key) != level1.end();
    if (!is_allowed || is_level1) bad.push_back(key);
  }
  if (bad.empty()) return std::nullopt;
  std::sort(bad.begin(), bad.end());
  // The first sorted key alone decides between "needs api 1" and "unknown field".
  bool is_level1 = std::find(level1.begin(), level1.end(), bad[0]) != level1.end();
  return Fail(Join(parent, bad[0]), is_level1 ? "needs api 1" : "unknown field");
}

using Rule = std::expected<std::string, ManifestError> (*)(const std::string& path, const Value& v);

// The value must be a string that the predicate accepts. Otherwise the given code is reported at
// path.
std::expected<std::string, ManifestError> Pattern(const std::string& path, const Value& v, bool (*ok)(std::string_view),
                                                  const char* code) {
  if (v.kind() != Kind::String || !ok(v.text())) return std::unexpected(Fail(path, code));
  return std::string(v.text());
}

// The 64 limit counts bytes, and it is only checked after IsName has accepted the text.
std::expected<std::string, ManifestError> CheckName(const std::string& path, const Value& v) {
  auto s = Pattern(path, v, IsName, "not lower-case letters, digits and dashes");
  if (s && s->size() > 64) return std::unexpected(Fail(path, "too long"));
  return s;
}
std::expected<std::string, ManifestError> CheckSemver(const std::string& path, const Value& v) {
  return Pattern(path, v, IsSemver, "not MAJOR.MINOR.PATCH");
}
std::expected<std::string, ManifestError> CheckSafe(const std::string& path, const Value& v) {
  return Pattern(path, v, IsSafePath, "not a safe relative path");
}
std::expected<std::string, ManifestError> CheckHome(const std::string& path, const Value& v) {
  return Pattern(path, v, IsHomePath, "not under ~/");
}
std::expected<std::string, ManifestError> CheckMethod(const std::string& path, const Value& v) {
  return Pattern(path, v, IsHostMethod, "not a host API method");
}

// Needs an exact string match. A miss lists every choice in the message.
std::expected<std::string, ManifestError> CheckEnum(const std::string& path, const Value& v,
                                                    std::vector<std::string_view> words) {
  if (v.kind() == Kind::String && std::find(words.begin(), words.end(), v.text()) != words.end()) {
    return std::string(v.text());
  }
  return std::unexpected(Fail(path, "not one of " + JoinWords(words)));
}

// Newlines are checked before control characters, so "a\nb" reports "not a single line". The limit
// counts code points, not bytes, so with limit 80 a run of 80 "é" (160 bytes) passes.
std::expected<std::string, ManifestError> CheckText(const std::string& path, const Value& v, size_t limit) {
  if (v.kind() != Kind::String) return std::unexpected(Fail(path, "not a string"));
  std::string_view s = v.text();
  if (s.empty()) return std::unexpected(Fail(path, "empty"));
  if (s.find_first_of("\n\r") != std::string_view::npos) return std::unexpected(Fail(path, "not a single line"));
  bool control = false;
  size_t runes = 0;
  ForEachRune(s, [&](char32_t r) {
    control = control || IsControl(r);
    runes++;
  });
  if (control) return std::unexpected(Fail(path, "has a control character"));
  if (runes > limit) return std::unexpected(Fail(path, "too long"));
  return std::string(s);
}

// May be empty and may span lines. Newline and tab are allowed, but every other control character,
// carriage return included, is rejected.
std::expected<std::string, ManifestError> CheckHelp(const std::string& path, const Value& v) {
  if (v.kind() != Kind::String) return std::unexpected(Fail(path, "not a string"));
  bool control = false;
  ForEachRune(v.text(), [&](char32_t r) { control = control || (IsControl(r) && r != '\n' && r != '\t'); });
  if (control) return std::unexpected(Fail(path, "has a control character"));
  return std::string(v.text());
}

// An absent help gives an empty string. Encode leaves out empty help, so an absent help and ""
// encode the same way.
std::expected<std::string, ManifestError> OptionalHelp(const Value& obj, std::string_view parent) {
  auto v = Get(obj, "help");
  if (v == std::nullopt) return std::string();
  return CheckHelp(Join(parent, "help"), *v);
}

// Checks each element with rule at its indexed path, then rejects a repeat of an earlier result.
// An empty array passes, and each caller decides whether empty is allowed.
template <class ElementRule>
std::expected<std::vector<std::string>, ManifestError> CheckStringList(const std::string& path, const Value& v,
                                                                       ElementRule rule) {
  if (v.kind() != Kind::Array) return std::unexpected(Fail(path, "not a list"));
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  size_t i = 0;
  for (Value e : v) {
    std::string at = Index(path, i++);
    auto s = rule(at, e);
    if (!s) return std::unexpected(s.error());
    if (!seen.insert(*s).second) return std::unexpected(Fail(at, "listed twice"));
    out.push_back(std::move(*s));
  }
  return out;
}

// Each element must be a host method that the top-level permissions list also names. This only
// works because the Permissions step runs before Commands and HooksStep.
std::expected<std::vector<std::string>, ManifestError> CheckPermissionList(const std::string& path, const Value& v,
                                                                           const std::vector<std::string>& allowed) {
  return CheckStringList(path, v,
                         [&](const std::string& at, const Value& e) -> std::expected<std::string, ManifestError> {
                           auto m = CheckMethod(at, e);
                           if (m && std::find(allowed.begin(), allowed.end(), *m) == allowed.end()) {
                             return std::unexpected(Fail(at, "not in permissions"));
                           }
                           return m;
                         });
}

// Every element must be an object. The reader gets the element's path and its zero-based index,
// and the first fault it returns stops the walk.
template <class Reader>
Fault ObjectList(const std::string& path, const Value& v, Reader reader) {
  if (v.kind() != Kind::Array) return Fail(path, "not a list");
  size_t i = 0;
  for (Value e : v) {
    std::string at = Index(path, i);
    if (e.kind() != Kind::Object) return Fail(at, "not an object");
    if (auto f = reader(at, e, i)) return f;
    i++;
  }
  return std::nullopt;
}

// An absent key counts as false.
std::expected<bool, ManifestError> OptionalBool(const Value& obj, std::string_view parent, std::string_view key) {
  auto v = Get(obj, key);
  if (v == std::nullopt) return false;
  if (v->kind() != Kind::Bool) return std::unexpected(Fail(Join(parent, key), "not a boolean"));
  return v->boolean();
}

// For example, OverlapCode("commands", 1) gives "overlaps commands[1].path".
std::string OverlapCode(std::string_view list, size_t i) { return "overlaps " + Index(list, i) + ".path"; }

// ---------------------------------------------------------------------------
// Commands.

struct CommandList {
  std::string_view field;                 // "commands" or "box.commands"
  const std::vector<std::string>* files;  // what {dir} may name
  std::string_view bin;                   // "vormel_bin" or "vormeld_bin"
  // Top-level permissions in both cases, since BoxCommands also passes m.permissions.
  const std::vector<std::string>* permissions;
};

// Accepts "dir", the bin name of this list, and "state.<key>". Under box.commands "{vormeld_bin}"
// is known while "{vormel_bin}" is not.
bool IsKnownPlaceholder(std::string_view name, std::string_view bin) {
  if (name == "dir" || name == bin) return true;
  return name.starts_with("state.") && IsPlaceholderKey(name.substr(6));
}

// Two passes. The first checks every brace pair, and the second limits what may follow "{dir}".
Fault CheckRunElement(const std::string& at, std::string_view s, const CommandList& list) {
  // Placeholders: braces never nest and have no escape.
  std::string_view rest = s;
  // Each round handles the next brace pair and then drops the text through its "}". In "a{dir}b}"
  // the second round sees "b}", finds a "}" with no "{", and fails.
  while (true) {
    size_t open = rest.find('{');
    size_t close = rest.find('}');
    if (open == std::string_view::npos && close == std::string_view::npos) break;
    if (open == std::string_view::npos || close < open) return Fail(at, "not a known placeholder");
    size_t end = rest.find('}', open);
    if (end == std::string_view::npos) return Fail(at, "not a known placeholder");
    // The text between the braces must be a known name, so "{}" and "{a{b}" both fail.
    if (!IsKnownPlaceholder(rest.substr(open + 1, end - open - 1), list.bin)) {
      return Fail(at, "not a known placeholder");
    }
    rest = rest.substr(end + 1);
  }
  // "{dir}" ends the element or is followed by "/" and exactly a listed file.
  constexpr std::string_view kDir = "{dir}";
  // Each "{dir}" must end the element or be followed by "/" and exactly a listed file. With files
  // ["bin/tool"], "{dir}/bin/tool" passes but "{dir}/bin", "{dir}x" and "{dir}/bin/tool --x" fail.
  for (size_t pos = s.find(kDir); pos != std::string_view::npos; pos = s.find(kDir, pos + 1)) {
    std::string_view after = s.substr(pos + kDir.size());
    if (after.empty()) continue;
    if (after[0] == '/' && std::find(list.files->begin(), list.files->end(), after.substr(1)) != list.files->end()) {
      continue;
    }
    return Fail(at, "not a listed file");
  }
  return std::nullopt;
}

// count is the length of the whole array, including elements not yet parsed, so a repeat on any
// element but the last fails. A required argument after any optional one fails. Duplicate names
// are checked before either rule.
Fault ParseArg(const std::string& at, const Value& obj, size_t k, std::vector<Arg>& args, size_t count) {
  if (auto f = CheckKeys(at, obj, {"name", "required", "repeat"})) return f;
  auto nv = Required(obj, at, "name");
  if (!nv) return nv.error();
  auto name = CheckName(Join(at, "name"), *nv);
  if (!name) return name.error();
  for (const auto& a : args) {
    if (a.name == *name) return Fail(Join(at, "name"), "listed twice");
  }
  auto required = OptionalBool(obj, at, "required");
  if (!required) return required.error();
  if (*required) {
    for (const auto& a : args) {
      if (!a.required) return Fail(Join(at, "required"), "after an optional argument");
    }
  }
  auto repeat = OptionalBool(obj, at, "repeat");
  if (!repeat) return repeat.error();
  if (*repeat && k + 1 != count) return Fail(Join(at, "repeat"), "not the last argument");
  args.push_back(Arg{*name, *required, *repeat});
  return std::nullopt;
}

// taken starts with the command's argument names, so a flag may not share a name with an argument
// or an earlier flag. "h" and "help" are always reserved.
Fault ParseFlag(const std::string& at, const Value& obj, std::set<std::string, std::less<>>& taken,
                std::vector<Flag>& flags) {
  if (auto f = CheckKeys(at, obj, {"name", "type", "default", "help"})) return f;
  Flag flag;
  auto nv = Required(obj, at, "name");
  if (!nv) return nv.error();
  auto name = CheckName(Join(at, "name"), *nv);
  if (!name) return name.error();
  if (*name == "h" || *name == "help") return Fail(Join(at, "name"), "reserved");
  if (!taken.insert(*name).second) return Fail(Join(at, "name"), "listed twice");
  flag.name = *name;
  auto tv = Required(obj, at, "type");
  if (!tv) return tv.error();
  auto type = CheckEnum(Join(at, "type"), *tv, {"bool", "string", "int"});
  if (!type) return type.error();
  flag.type = *type;
  if (auto d = Get(obj, "default")) {
    // The default must match the declared type. For int, the number's source text must parse as a
    // 64-bit integer, so 1.5 and 1e2 fail.
    if (flag.type == "bool" && d->kind() == Kind::Bool) {
      flag.default_ = d->boolean();
    } else if (flag.type == "string" && d->kind() == Kind::String) {
      flag.default_ = std::string(d->text());
    } else if (flag.type == "int" && d->kind() == Kind::Number && ParseInt64(d->text())) {
      flag.default_ = *ParseInt64(d->text());
    } else {
      return Fail(Join(at, "default"), "does not match type");
    }
  }
  auto help = OptionalHelp(obj, at);
  if (!help) return help.error();
  flag.help = *help;
  flags.push_back(std::move(flag));
  return std::nullopt;
}

// Checks the fields in a fixed order: path, summary, help, args, flags, run, then permissions.
// Flags follow args so that argument names are already taken.
Fault ParseCommand(const std::string& at, const Value& obj, const CommandList& list, Command& cmd) {
  if (auto f = CheckKeys(at, obj, {"path", "summary", "help", "args", "flags", "run", "permissions"})) return f;
  // path
  auto pv = Required(obj, at, "path");
  if (!pv) return pv.error();
  std::string path_field = Join(at, "path");
  if (pv->kind() != Kind::Array) return Fail(path_field, "not a list");
  // A path has one to three words, and each word must pass CheckName.
  if (pv->size() == 0) return Fail(path_field, "empty");
  if (pv->size() > 3) return Fail(path_field, "too long");
  size_t j = 0;
  for (Value word : *pv) {
    auto w = CheckName(Index(path_field, j++), word);
    if (!w) return w.error();
    cmd.path.push_back(*w);
  }
  // summary, help
  auto sv = Required(obj, at, "summary");
  if (!sv) return sv.error();
  // A summary is one line of at most 80 code points.
  auto summary = CheckText(Join(at, "summary"), *sv, 80);
  if (!summary) return summary.error();
  cmd.summary = *summary;
  auto help = OptionalHelp(obj, at);
  if (!help) return help.error();
  cmd.help = *help;
  // args
  if (auto av = Get(obj, "args")) {
    std::string field = Join(at, "args");
    // When args is not an array, count is 0 but is never used, because ObjectList fails "not a
    // list" before calling ParseArg.
    size_t count = av->kind() == Kind::Array ? av->size() : 0;
    auto f = ObjectList(field, *av, [&](const std::string& a_at, const Value& e, size_t k) {
      return ParseArg(a_at, e, k, cmd.args, count);
    });
    if (f) return f;
  }
  // flags
  if (auto fv = Get(obj, "flags")) {
    std::set<std::string, std::less<>> taken;
    for (const auto& a : cmd.args) taken.insert(a.name);
    auto f = ObjectList(Join(at, "flags"), *fv, [&](const std::string& f_at, const Value& e, size_t) {
      return ParseFlag(f_at, e, taken, cmd.flags);
    });
    if (f) return f;
  }
  // run
  auto rv = Required(obj, at, "run");
  if (!rv) return rv.error();
  std::string run_field = Join(at, "run");
  if (rv->kind() != Kind::Array) return Fail(run_field, "not a list");
  // run is a non-empty list of strings. Each string is checked against this list's files and bin
  // placeholder.
  if (rv->size() == 0) return Fail(run_field, "empty");
  j = 0;
  for (Value e : *rv) {
    std::string e_at = Index(run_field, j++);
    if (e.kind() != Kind::String) return Fail(e_at, "not a string");
    if (auto f = CheckRunElement(e_at, e.text(), list)) return f;
    cmd.run.emplace_back(e.text());
  }
  // permissions
  if (auto perm = Get(obj, "permissions")) {
    auto p = CheckPermissionList(Join(at, "permissions"), *perm, *list.permissions);
    if (!p) return p.error();
    cmd.permissions = std::move(*p);
  }
  return std::nullopt;
}

// True only for a strict prefix: ["a"] is a prefix of ["a","b"] but not of itself.
bool IsPrefix(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return a.size() < b.size() && std::equal(a.begin(), a.end(), b.begin());
}

Fault ParseCommands(const Value& v, const CommandList& list, std::vector<Command>& out) {
  std::string field(list.field);
  return ObjectList(field, v, [&](const std::string& at, const Value& obj, size_t) -> Fault {
    Command cmd;
    if (auto f = ParseCommand(at, obj, list, cmd)) return f;
    for (size_t j = 0; j < out.size(); j++) {
      if (out[j].path == cmd.path) return Fail(Join(at, "path"), "listed twice");
      if (IsPrefix(out[j].path, cmd.path) || IsPrefix(cmd.path, out[j].path)) {
        return Fail(Join(at, "path"), OverlapCode(field, j));
      }
    }
    out.push_back(std::move(cmd));
    return std::nullopt;
  });
}

// ---------------------------------------------------------------------------
// The top level and the sections.

class Parser {
 public:
  // level1_ depends only on whether "api" is present. API() then rejects any value but 1, so a
  // wrong value stops the run.
  explicit Parser(const Value& top) : top_(top), level1_(top.Has("api")) {}

  // The order matters. Files and Permissions come before Commands and HooksStep, and HooksStep
  // before BoxStep, which checks box files against hook files. EndRule comes last because it reads
  // both files and box.files.
  Fault Run() {
    for (auto step :
         {&Parser::Keys, &Parser::API, &Parser::Name, &Parser::Version, &Parser::MinVormel, &Parser::MinVormeld,
          &Parser::Target, &Parser::InstallRootStep, &Parser::Files, &Parser::Permissions, &Parser::Commands,
          &Parser::HooksStep, &Parser::Options, &Parser::BoxStep, &Parser::Marks, &Parser::EndRule}) {
      if (auto f = (this->*step)()) return f;
    }
    return std::nullopt;
  }

  // Filled step by step. It is complete only when Run returns no fault.
  Manifest m;

 private:
  Fault Keys() {
    Words all = {"api",         "name",        "version",  "min_vormel", "target",  "install_root", "files",
                 "min_vormeld", "permissions", "commands", "hooks",      "options", "box",          "marks"};
    if (level1_) return CheckKeys("", top_, all);
    // Without api, the level-1 keys are allowed and flagged at once, so each is reported as "needs
    // api 1".
    return CheckKeys("", top_, all, {"min_vormeld", "permissions", "commands", "hooks", "options", "box", "marks"});
  }

  Fault API() {
    auto v = Get(top_, "api");
    if (v == std::nullopt) return std::nullopt;
    // The value must be a number whose text parses to the integer 1, so "1.0" and 2 both fail.
    if (v->kind() != Kind::Number || ParseInt64(v->text()) != 1) return Fail("api", "not 1");
    m.api = 1;
    return std::nullopt;
  }

  // At the top level the field path is the bare key.
  Fault RequiredWith(std::string_view key, Rule rule, std::string& field) {
    auto v = Required(top_, "", key);
    if (!v) return v.error();
    auto s = rule(std::string(key), *v);
    if (!s) return s.error();
    field = std::move(*s);
    return std::nullopt;
  }
  Fault Name() { return RequiredWith("name", CheckName, m.name); }
  Fault Version() { return RequiredWith("version", CheckSemver, m.version); }
  Fault MinVormel() { return RequiredWith("min_vormel", CheckSemver, m.min_vormel); }

  // min_vormeld is required exactly when a "box" key is present, whatever that box holds. Its
  // format is checked before "needs box", so a malformed value without a box reports the format.
  Fault MinVormeld() {
    bool has_box = top_.Has("box");
    auto v = Get(top_, "min_vormeld");
    if (v == std::nullopt) return has_box ? Fault(Fail("min_vormeld", "missing")) : std::nullopt;
    if (v->kind() != Kind::String || !IsSemver(v->text())) return Fail("min_vormeld", "not MAJOR.MINOR.PATCH");
    if (!has_box) return Fail("min_vormeld", "needs box");
    m.min_vormeld = v->text();
    return std::nullopt;
  }

  // Any non-empty string is accepted. No further check applies.
  Fault Target() {
    auto v = Get(top_, "target");
    if (v == std::nullopt) return Fail("target", "missing");
    if (v->kind() != Kind::String) return Fail("target", "not a string");
    if (v->text().empty()) return Fail("target", "empty");
    m.target = v->text();
    return std::nullopt;
  }

  // The "~/" string form is allowed at either level, and the object form only under api 1. Without
  // api the key is required. With api it may be absent, and Resolve then fails with "the manifest
  // declares none".
  Fault InstallRootStep() {
    auto v = Get(top_, "install_root");
    if (v == std::nullopt) return level1_ ? std::nullopt : Fault(Fail("install_root", "missing"));
    if (v->kind() == Kind::Object) {
      if (!level1_) return Fail("install_root", "needs api 1");
      return InstallRootObject(*v);
    }
    if (v->kind() != Kind::String || !IsHomePath(v->text())) return Fail("install_root", "not under ~/");
    m.install_root.home = v->text();
    return std::nullopt;
  }

  // Checks env, path and default in that order. The record is written only after all three pass.
  Fault InstallRootObject(const Value& obj) {
    if (auto f = CheckKeys("install_root", obj, {"env", "path", "default"})) return f;
    auto env = Required(obj, "install_root", "env");
    if (!env) return env.error();
    auto e = CheckEnum("install_root.env", *env, {std::begin(kXDG), std::end(kXDG)});
    if (!e) return e.error();
    auto path = Required(obj, "install_root", "path");
    if (!path) return path.error();
    auto p = CheckSafe("install_root.path", *path);
    if (!p) return p.error();
    auto def = Required(obj, "install_root", "default");
    if (!def) return def.error();
    auto d = CheckHome("install_root.default", *def);
    if (!d) return d.error();
    m.install_root.env = *e;
    m.install_root.path = *p;
    m.install_root.default_ = *d;
    return std::nullopt;
  }

  // The key is always required. Under api 1 an empty list is left for EndRule, which accepts it
  // when box.files is non-empty.
  Fault Files() {
    auto v = Get(top_, "files");
    if (v == std::nullopt) return Fail("files", "missing");
    auto files = CheckStringList("files", *v, CheckSafe);
    if (!files) return files.error();
    if (!level1_ && files->empty()) return Fail("files", "empty");
    m.files = std::move(*files);
    return std::nullopt;
  }

  // Optional. When absent the list stays empty, so no command or hook may list any permission.
  Fault Permissions() {
    auto v = Get(top_, "permissions");
    if (v == std::nullopt) return std::nullopt;
    auto p = CheckStringList("permissions", *v, CheckMethod);
    if (!p) return p.error();
    m.permissions = std::move(*p);
    return std::nullopt;
  }

  // Here {dir} names top-level files and the bin placeholder is vormel_bin.
  Fault Commands() {
    auto v = Get(top_, "commands");
    if (v == std::nullopt) return std::nullopt;
    return ParseCommands(*v, {"commands", &m.files, "vormel_bin", &m.permissions}, m.commands);
  }

  Fault HooksStep() {
    auto v = Get(top_, "hooks");
    if (v == std::nullopt) return std::nullopt;
    if (v->kind() != Kind::Object) return Fail("hooks", "not an object");
    if (auto f = CheckKeys("hooks", *v, {"install", "update", "remove"})) return f;
    // Each of the three hooks is optional. A hook is parsed into a local and stored in its slot
    // only if it passes.
    for (auto [key, slot] : {std::pair{"install", &m.hooks.install}, std::pair{"update", &m.hooks.update},
                             std::pair{"remove", &m.hooks.remove}}) {
      auto h = Get(*v, key);
      if (h == std::nullopt) continue;
      Hook hook;
      if (auto f = ParseHook(Join("hooks", key), *h, hook)) return f;
      *slot = std::move(hook);
    }
    return std::nullopt;
  }

  Fault ParseHook(const std::string& at, const Value& v, Hook& hook) {
    if (v.kind() != Kind::Object) return Fail(at, "not an object");
    if (auto f = CheckKeys(at, v, {"file", "run", "permissions"})) return f;
    auto fv = Required(v, at, "file");
    if (!fv) return fv.error();
    auto file = CheckSafe(Join(at, "file"), *fv);
    if (!file) return file.error();
    // A hook file must not also appear in files, and Payload adds it separately.
    if (std::find(m.files.begin(), m.files.end(), *file) != m.files.end()) return Fail(Join(at, "file"), "in files");
    auto rv = Required(v, at, "run");
    if (!rv) return rv.error();
    auto run = CheckEnum(Join(at, "run"), *rv, {"exec"});
    if (!run) return run.error();
    if (auto p = Get(v, "permissions")) {
      auto perms = CheckPermissionList(Join(at, "permissions"), *p, m.permissions);
      if (!perms) return perms.error();
      hook.permissions = std::move(*perms);
    }
    hook.file = *file;
    hook.run = *run;
    return std::nullopt;
  }

  Fault Options() {
    auto v = Get(top_, "options");
    if (v == std::nullopt) return std::nullopt;
    // Option names must be unique among options, and the type is only bool or string, with no int
    // as flags have.
    return ObjectList("options", *v, [&](const std::string& at, const Value& obj, size_t) -> Fault {
      if (auto f = CheckKeys(at, obj, {"name", "type", "help"})) return f;
      Option o;
      auto nv = Required(obj, at, "name");
      if (!nv) return nv.error();
      auto name = CheckName(Join(at, "name"), *nv);
      if (!name) return name.error();
      for (const auto& prev : m.options) {
        if (prev.name == *name) return Fail(Join(at, "name"), "listed twice");
      }
      auto tv = Required(obj, at, "type");
      if (!tv) return tv.error();
      auto type = CheckEnum(Join(at, "type"), *tv, {"bool", "string"});
      if (!type) return type.error();
      auto help = OptionalHelp(obj, at);
      if (!help) return help.error();
      m.options.push_back(Option{*name, *type, *help});
      return std::nullopt;
    });
  }

  Fault Marks() {
    auto v = Get(top_, "marks");
    if (v == std::nullopt) return std::nullopt;
    // Ids must be unique among marks. Labels are single lines of at most 40 code points, and
    // advert is an optional name.
    return ObjectList("marks", *v, [&](const std::string& at, const Value& obj, size_t) -> Fault {
      if (auto f = CheckKeys(at, obj, {"id", "label", "advert"})) return f;
      auto iv = Required(obj, at, "id");
      if (!iv) return iv.error();
      auto id = CheckName(Join(at, "id"), *iv);
      if (!id) return id.error();
      for (const auto& prev : m.marks) {
        if (prev.id == *id) return Fail(Join(at, "id"), "listed twice");
      }
      auto lv = Required(obj, at, "label");
      if (!lv) return lv.error();
      auto label = CheckText(Join(at, "label"), *lv, 40);
      if (!label) return label.error();
      Mark mark{*id, *label, ""};
      if (auto a = Get(obj, "advert")) {
        auto advert = CheckName(Join(at, "advert"), *a);
        if (!advert) return advert.error();
        mark.advert = *advert;
      }
      m.marks.push_back(std::move(mark));
      return std::nullopt;
    });
  }

  Fault BoxStep() {
    auto v = Get(top_, "box");
    if (v == std::nullopt) return std::nullopt;
    if (v->kind() != Kind::Object) return Fail("box", "not an object");
    // Unknown keys are reported before emptiness, so {} fails "empty" and {"x":1} fails "unknown
    // field".
    if (auto f = CheckKeys("box", *v, {"files", "launch_agents", "service", "actions", "commands"})) return f;
    if (v->size() == 0) return Fail("box", "empty");
    Box box;
    // The order matters. Launch agents and actions must name box files, and service needs launch
    // agents to be already set.
    for (auto step : {&Parser::BoxFilesStep, &Parser::BoxLaunchAgents, &Parser::BoxService, &Parser::BoxActions,
                      &Parser::BoxCommands}) {
      if (auto f = (this->*step)(*v, box)) return f;
    }
    m.box = std::move(box);
    return std::nullopt;
  }

  Fault BoxFilesStep(const Value& obj, Box& box) {
    auto v = Get(obj, "files");
    if (v == std::nullopt) return std::nullopt;
    auto files = CheckStringList("box.files", *v, CheckSafe);
    if (!files) return files.error();
    // Uses hooks parsed earlier in Run. A box file may repeat neither a top-level file nor any
    // hook file.
    auto hooks = m.hooks.All();
    for (size_t i = 0; i < files->size(); i++) {
      const std::string& f = (*files)[i];
      if (std::find(m.files.begin(), m.files.end(), f) != m.files.end()) {
        return Fail(Index("box.files", i), "in files and box.files");
      }
      for (const auto& h : hooks) {
        if (h.file == f) return Fail(Index("box.files", i), "a hook file");
      }
    }
    box.files = std::move(*files);
    return std::nullopt;
  }

  Fault BoxLaunchAgents(const Value& obj, Box& box) {
    auto v = Get(obj, "launch_agents");
    if (v == std::nullopt) return std::nullopt;
    auto agents = CheckStringList("box.launch_agents", *v, CheckSafe);
    if (!agents) return agents.error();
    for (size_t i = 0; i < agents->size(); i++) {
      // Each launch agent must also be listed in box.files.
      if (std::find(box.files.begin(), box.files.end(), (*agents)[i]) == box.files.end()) {
        return Fail(Index("box.launch_agents", i), "not a listed file");
      }
    }
    box.launch_agents = std::move(*agents);
    return std::nullopt;
  }

  Fault BoxService(const Value& obj, Box& box) {
    auto v = Get(obj, "service");
    if (v == std::nullopt) return std::nullopt;
    if (v->kind() != Kind::Object) return Fail("box.service", "not an object");
    if (auto f = CheckKeys("box.service", *v, {"socket", "label", "team"})) return f;
    Service s;
    auto sv = Required(*v, "box.service", "socket");
    if (!sv) return sv.error();
    auto socket = CheckHome("box.service.socket", *sv);
    if (!socket) return socket.error();
    auto lv = Required(*v, "box.service", "label");
    if (!lv) return lv.error();
    auto label = Pattern("box.service.label", *lv, IsLaunchdLabel, "not a launchd label");
    if (!label) return label.error();
    auto tv = Required(*v, "box.service", "team");
    if (!tv) return tv.error();
    auto team = Pattern("box.service.team", *tv, IsTeamID, "not an Apple team id");
    if (!team) return team.error();
    // All three service fields are checked first, so a bad field is reported before a missing
    // launch agent.
    if (box.launch_agents.empty()) return Fail("box.service", "needs launch_agents");
    box.service = Service{*socket, *label, *team};
    return std::nullopt;
  }

  Fault BoxActions(const Value& obj, Box& box) {
    auto v = Get(obj, "actions");
    if (v == std::nullopt) return std::nullopt;
    // The size cap applies only to arrays. Any other kind reaches ObjectList and fails "not a
    // list".
    if (v->kind() == Kind::Array && v->size() > kMaxActions) return Fail("box.actions", "too long");
    return ObjectList("box.actions", *v, [&](const std::string& at, const Value& a, size_t) -> Fault {
      if (auto f = CheckKeys(at, a, {"name", "file", "run", "role", "help"})) return f;
      Action action;
      auto nv = Required(a, at, "name");
      if (!nv) return nv.error();
      auto name = CheckName(Join(at, "name"), *nv);
      if (!name) return name.error();
      auto fv = Required(a, at, "file");
      if (!fv) return fv.error();
      auto file = CheckSafe(Join(at, "file"), *fv);
      if (!file) return file.error();
      if (std::find(box.files.begin(), box.files.end(), *file) == box.files.end()) {
        return Fail(Join(at, "file"), "not a listed file");
      }
      auto rv = Required(a, at, "run");
      if (!rv) return rv.error();
      auto run = CheckEnum(Join(at, "run"), *rv, {"exec"});
      if (!run) return run.error();
      auto ov = Required(a, at, "role");
      if (!ov) return ov.error();
      auto role = CheckEnum(Join(at, "role"), *ov, {"owner"});
      if (!role) return role.error();
      auto help = OptionalHelp(a, at);
      if (!help) return help.error();
      // Duplicate names are checked after every other field, so a repeated name whose file is
      // unlisted reports the file.
      for (const auto& prev : box.actions) {
        if (prev.name == *name) return Fail(Join(at, "name"), "listed twice");
      }
      box.actions.push_back(Action{*name, *file, *run, *role, *help});
      return std::nullopt;
    });
  }

  Fault BoxCommands(const Value& obj, Box& box) {
    auto v = Get(obj, "commands");
    if (v == std::nullopt) return std::nullopt;
    // Here {dir} names box.files and the bin placeholder is vormeld_bin, but permissions still
    // come from the top level.
    return ParseCommands(*v, {"box.commands", &box.files, "vormeld_bin", &m.permissions}, box.commands);
  }

  Fault EndRule() {
    // Under api 1 at least one file must exist across files and box.files, reported at "files".
    // Hook files do not count.
    if (level1_ && m.files.empty() && m.BoxFiles().empty()) return Fail("files", "empty");
    return std::nullopt;
  }

  Value top_;
  bool level1_;
};

// ---------------------------------------------------------------------------
// Encoding, for a parse that must come back to the same record.

JV Strs(const std::vector<std::string>& list) {
  std::vector<JV> items;
  for (const auto& s : list) items.push_back(JV::Str(s));
  return JV::Array(std::move(items));
}

template <class T, class Fn>
JV List(const std::vector<T>& items, Fn fn) {
  std::vector<JV> out;
  for (const auto& i : items) out.push_back(fn(i));
  return JV::Array(std::move(out));
}

// path, summary, args, flags, run and permissions are always written, even when empty. help is
// written only when non-empty. Empty arrays parse back to empty lists.
JV Commands(const std::vector<Command>& cmds) {
  return List(cmds, [](const Command& c) {
    JV o = JV::Object();
    o.Set("path", Strs(c.path));
    o.Set("summary", JV::Str(c.summary));
    if (!c.help.empty()) o.Set("help", JV::Str(c.help));
    o.Set("args", List(c.args, [](const Arg& a) {
            return JV::Object(
                {{"name", JV::Str(a.name)}, {"required", JV::Bool(a.required)}, {"repeat", JV::Bool(a.repeat)}});
          }));
    o.Set("flags", List(c.flags, [](const Flag& f) {
            JV fo = JV::Object({{"name", JV::Str(f.name)}, {"type", JV::Str(f.type)}});
            // The default is written as whichever kind the variant holds. An int64 goes out as
            // number text, so -3 is written as -3.
            if (f.default_) {
              if (auto* b = std::get_if<bool>(&*f.default_)) {
                fo.Set("default", JV::Bool(*b));
              } else if (auto* str = std::get_if<std::string>(&*f.default_)) {
                fo.Set("default", JV::Str(*str));
              } else {
                fo.Set("default", JV::NumberText(std::to_string(std::get<std::int64_t>(*f.default_))));
              }
            }
            if (!f.help.empty()) fo.Set("help", JV::Str(f.help));
            return fo;
          }));
    o.Set("run", Strs(c.run));
    o.Set("permissions", Strs(c.permissions));
    return o;
  });
}

}  // namespace

// Returns copies of the hooks that are set, in install, update, remove order.
std::vector<Hook> Hooks::All() const {
  std::vector<Hook> out;
  for (const auto* h : {&install, &update, &remove}) {
    if (*h) out.push_back(**h);
  }
  return out;
}

// Returns a copy, or an empty list when there is no box.
std::vector<std::string> Manifest::BoxFiles() const { return box ? box->files : std::vector<std::string>{}; }

// Lists files, then box files, then hook files, keeping the first occurrence of each. Two hooks
// may name the same file, so if install and update both use "x.sh", it appears once.
std::vector<std::string> Manifest::Payload() const {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  auto add = [&](const std::string& p) {
    if (seen.insert(p).second) out.push_back(p);
  };
  for (const auto& f : files) add(f);
  for (const auto& f : BoxFiles()) add(f);
  for (const auto& h : hooks.All()) add(h.file);
  return out;
}

bool IsSafePath(std::string_view p) {
  if (p.empty() || p[0] == '/') return false;
  if (p.find('\\') != std::string_view::npos) return false;
  // Only the exact top-level names are refused, so "sub/SHA256SUMS" passes.
  if (p == "extension.json" || p == "SHA256SUMS") return false;
  for (char c : p) {
    if (static_cast<unsigned char>(c) < 0x20) return false;
  }
  size_t start = 0;
  while (true) {
    size_t slash = p.find('/', start);
    std::string_view seg = p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Splits on "/" and rejects empty, "." and ".." segments, so "a//b", "a/./b", "a/" and "../a"
    // all fail.
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Three decimal numbers without leading zeros, matched by hand rather than
// by a pattern engine on input that may be large.
bool IsSemver(std::string_view v) {
  int fields = 0;
  size_t i = 0;
  while (true) {
    size_t start = i;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') i++;
    size_t n = i - start;
    // An empty field or a leading zero fails. "1.02.3" fails and "0.0.0" passes.
    if (n == 0 || (n > 1 && v[start] == '0')) return false;
    fields++;
    if (fields == 3) return i == v.size();
    if (i >= v.size() || v[i] != '.') return false;
    i++;
  }
}

bool IsHostMethod(std::string_view m) {
  return std::find(std::begin(kHostMethods), std::end(kHostMethods), m) != std::end(kHostMethods);
}

// A reader error is reported at "manifest" with the reader's text. The root must be an object, and
// the first fault found by Run is returned.
std::expected<Manifest, ManifestError> Parse(std::string_view data) {
  auto top = ReadStrictJSON(data);
  if (!top) return std::unexpected(Fail("manifest", top.error().Text()));
  if (top->Root().kind() != Kind::Object) return std::unexpected(Fail("manifest", "not an object"));
  Parser p(top->Root());
  if (auto f = p.Run()) return std::unexpected(*f);
  return std::move(p.m);
}

// api and the level-1 sections are written only when api is 1, and min_vormeld only with a box.
// Level-1 lists and the hooks object are written even when empty.
std::string Encode(const Manifest& m) {
  JV o = JV::Object();
  if (m.api == 1) o.Set("api", JV::NumberText("1"));
  o.Set("name", JV::Str(m.name));
  o.Set("version", JV::Str(m.version));
  o.Set("min_vormel", JV::Str(m.min_vormel));
  if (m.box) o.Set("min_vormeld", JV::Str(m.min_vormeld));
  o.Set("target", JV::Str(m.target));
  // A home string wins, then the object form when env is set. With neither, the key is left out,
  // which parses back only under api 1.
  if (!m.install_root.home.empty()) {
    o.Set("install_root", JV::Str(m.install_root.home));
  } else if (!m.install_root.env.empty()) {
    o.Set("install_root", JV::Object({{"env", JV::Str(m.install_root.env)},
                                      {"path", JV::Str(m.install_root.path)},
                                      {"default", JV::Str(m.install_root.default_)}}));
  }
  o.Set("files", Strs(m.files));
  if (m.api == 1) {
    o.Set("permissions", Strs(m.permissions));
    o.Set("commands", Commands(m.commands));
    JV hooks = JV::Object();
    for (auto [key, slot] : {std::pair{"install", &m.hooks.install}, std::pair{"update", &m.hooks.update},
                             std::pair{"remove", &m.hooks.remove}}) {
      if (!*slot) continue;
      hooks.Set(key, JV::Object({{"file", JV::Str((*slot)->file)},
                                 {"run", JV::Str((*slot)->run)},
                                 {"permissions", Strs((*slot)->permissions)}}));
    }
    o.Set("hooks", std::move(hooks));
    o.Set("options", List(m.options, [](const Option& op) {
            JV v = JV::Object({{"name", JV::Str(op.name)}, {"type", JV::Str(op.type)}});
            if (!op.help.empty()) v.Set("help", JV::Str(op.help));
            return v;
          }));
    if (m.box) {
      JV b = JV::Object();
      b.Set("files", Strs(m.box->files));
      b.Set("launch_agents", Strs(m.box->launch_agents));
      if (const auto& s = m.box->service) {
        b.Set("service",
              JV::Object({{"socket", JV::Str(s->socket)}, {"label", JV::Str(s->label)}, {"team", JV::Str(s->team)}}));
      }
      b.Set("actions", List(m.box->actions, [](const Action& a) {
              JV v = JV::Object({{"name", JV::Str(a.name)},
                                 {"file", JV::Str(a.file)},
                                 {"run", JV::Str(a.run)},
                                 {"role", JV::Str(a.role)}});
              if (!a.help.empty()) v.Set("help", JV::Str(a.help));
              return v;
            }));
      b.Set("commands", Commands(m.box->commands));
      o.Set("box", std::move(b));
    }
    o.Set("marks", List(m.marks, [](const Mark& mk) {
            JV v = JV::Object({{"id", JV::Str(mk.id)}, {"label", JV::Str(mk.label)}});
            if (!mk.advert.empty()) v.Set("advert", JV::Str(mk.advert));
            return v;
          }));
  }
  // Nothing in a record makes the writer fail (no floats).
  auto text = json::Marshal(o);
  // If the writer fails, the result is an empty string.
  return text ? *text : std::string();
}

// ---------------------------------------------------------------------------
// Install roots and the version gate.

namespace {

// Declared ahead because IsCleanAbsolute calls it before its definition.
std::string Clean(std::string_view p);

// Passes only when cleaning changes nothing. "/home/u" and "/" pass, while "/home/u/" and
// "/a/../b" fail.
bool IsCleanAbsolute(std::string_view p) { return !p.empty() && p[0] == '/' && Clean(p) == p; }

// Go's path.Clean for absolute paths.
std::string Clean(std::string_view p) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // "<=" makes the loop visit the text after a final slash, where the segment is empty and
  // skipped.
  while (start <= p.size()) {
    size_t slash = p.find('/', start);
    std::string_view seg = p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // ".." at the root is dropped. "/a/./b/../c" gives "/a/c" and "/../a" gives "/a".
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string out;
  for (auto s : parts) {
    out += "/";
    out += s;
  }
  return out.empty() ? "/" : out;
}

// Gives a message of the form "extension: install root: <text>".
errors::Error RootError(std::string text) {
  return errors::WrapAll(ErrInstallRoot.Text() + ": " + text, {ErrInstallRoot});
}

// Replaces "~" with home and cleans the result. Home "/u" with "~/x/y" gives "/u/x/y".
errors::Result<std::string> UnderHome(std::string_view home, std::string_view p) {
  if (!IsHomePath(p)) return errors::Fail(RootError(gofmt::Quote(p) + " is not under ~/"));
  return Clean(std::string(home) + "/" + std::string(p.substr(2)));
}

int CompareSemver(std::string_view a, std::string_view b) {
  // Field n is the text after n dots, up to the next dot. Text that is not all digits, or that
  // overflows, reads as 0.
  auto field = [](std::string_view s, int n) -> unsigned long long {
    for (int i = 0; i < n; i++) {
      size_t dot = s.find('.');
      s = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
    }
    s = s.substr(0, s.find('.'));
    unsigned long long v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && p == s.data() + s.size() ? v : 0;
  };
  for (int i = 0; i < 3; i++) {
    auto x = field(a, i), y = field(b, i);
    // The comparison is numeric, so "1.10.0" is newer than "1.9.0".
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

errors::Error Wrapped(const errors::Error& sentinel, const std::string& text) {
  // Gives a message of the form "<sentinel text>: <text>", tagged with the sentinel.
  return errors::WrapAll(sentinel.Text() + ": " + text, {sentinel});
}

}  // namespace

errors::Result<std::string> InstallRoot::Resolve(std::string_view home_dir,
                                                 const std::function<std::string(std::string_view)>& lookup) const {
  // The home directory must be absolute and clean before either form is used.
  if (!IsCleanAbsolute(home_dir)) {
    return errors::Fail(RootError("home " + gofmt::Quote(home_dir) + " is not an absolute, clean path"));
  }
  if (!home.empty()) return UnderHome(home_dir, home);
  if (env.empty()) return errors::Fail(RootError("the manifest declares none"));
  // Repeats the parse-time checks, so a record built in code still only resolves under a listed
  // XDG name and a safe path.
  if (std::find(std::begin(kXDG), std::end(kXDG), env) == std::end(kXDG)) {
    return errors::Fail(RootError(env + " is not one of " + JoinWords({std::begin(kXDG), std::end(kXDG)})));
  }
  if (!IsSafePath(path)) return errors::Fail(RootError("path " + gofmt::Quote(path) + " is not a safe relative path"));
  // A missing lookup or an empty value falls back to the "~/" default.
  std::string v = lookup ? lookup(env) : std::string();
  if (v.empty()) return UnderHome(home_dir, default_);
  // With XDG_DATA_HOME=/d and path "ext/x" this gives "/d/ext/x". A value of "/d/" fails because
  // it is not clean.
  if (IsCleanAbsolute(v)) return Clean(v + "/" + path);
  return errors::Fail(RootError(env + "=" + gofmt::Quote(v) + " is not an absolute, clean path"));
}

errors::Status CheckMin(std::string_view program, std::string_view running, std::string_view need) {
  std::string prog(program);
  // The needed version must be MAJOR.MINOR.PATCH, or the check fails as ErrVersionUnknown.
  if (!IsSemver(need)) {
    return errors::Fail(Wrapped(ErrVersionUnknown, "the extension needs " + prog + " " + gofmt::Quote(need) +
                                                       ", which is not MAJOR.MINOR.PATCH"));
  }
  // A program reporting "dev" is always rejected here, as ErrVersionUnknown.
  if (running == "dev") {
    return errors::Fail(
        Wrapped(ErrVersionUnknown, prog + " reports " + gofmt::Quote(running) + ", which only a dev build accepts"));
  }
  std::string v = update::ParseSemver(running);
  if (v.empty()) {
    return errors::Fail(
        Wrapped(ErrVersionUnknown, prog + " reports " + gofmt::Quote(running) + ", which is not a version"));
  }
  // An equal version passes. Only a strictly older one fails, as ErrTooOld.
  if (CompareSemver(v, need) < 0) {
    return errors::Fail(
        Wrapped(ErrTooOld, "needs " + prog + " " + std::string(need) + " or newer, this is " + prog + " " + v));
  }
  return errors::Ok();
}

}  // namespace vormel::extension
