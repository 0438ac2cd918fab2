/*
 * Turns a holderCfg into the flag-and-value list given to a holder process, and parses that list
 * back. Encoding always writes the fixed flags, replacing a bad term, colour term, language,
 * colour or opened kind with a default or an empty value. It adds cwd, aqua-downgrade and data-dir
 * only when they are set. Parsing takes the list strictly as flag-value pairs and refuses a
 * missing value, a repeated or unknown flag, or a malformed number, boolean, mode or cwd; it
 * checks the sid last. HolderArgs builds a start config with startCfg and puts the holder word
 * before the pairs.
 */
#include "daemon/internal/tenant/pty/args.h"

#include <array>
#include <set>

#include "core/gofmt/gofmt.h"
#include "daemon/internal/spawn/spawn.h"
#include "daemon/internal/tenant/session/session.h"
#include "daemon/internal/term_reply/term_reply.h"

namespace vormel::tenant::pty {

namespace {

// Accepts 1 to 64 characters, each an ASCII letter, a digit or one of extra. "xterm 256" fails on
// its space, so validateTerm falls back to xterm-256color.
bool AllOf(std::string_view s, std::string_view extra) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              extra.find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Any kind outside the five listed becomes empty, so an unknown kind is sent as an empty value,
// not dropped.
std::string OpenedKind(std::string_view kind) {
  for (std::string_view k : {"app", "cli", "tui", "agent", "stream"}) {
    if (kind == k) return std::string(kind);
  }
  return {};
}

std::string SafeColor(std::string_view spec) {
  return term_reply::IsSafeColorSpec(spec) ? std::string(spec) : std::string();
}

// strconv.ParseUint(v, 10, 16) with its error texts.
errors::Result<std::uint16_t> ParseSize(std::string_view v) {
  auto fail = [&](std::string_view why) {
    return errors::Fail(gofmt::Errorf("strconv.ParseUint: parsing %q: %s", v, why));
  };
  if (v.empty()) return fail("invalid syntax");
  std::uint64_t n = 0;
  bool range = false;
  for (char c : v) {
    if (c < '0' || c > '9') return fail("invalid syntax");
    n = n * 10 + std::uint64_t(c - '0');
    // Once past 0xffff, n is pinned at 0x10000, so further digits keep it bounded instead of
    // overflowing. "70000" ends with range set and gives "value out of range", but a non-digit
    // anywhere still returns invalid syntax at once.
    if (n > 0xffff) range = true, n = 0x10000;
  }
  if (range) return fail("value out of range");
  return std::uint16_t(n);
}

// strconv.ParseBool with its error text.
errors::Result<bool> ParseBool(std::string_view v) {
  // Only these exact spellings count; "yes" or " true" fail with invalid syntax.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return false;
  }
  return errors::Fail(gofmt::Errorf("strconv.ParseBool: parsing %q: invalid syntax", v));
}

// Matches the flag by its exact text and stores most values unchecked; term, lang and colours are
// cleaned only when encoded again.
errors::Status ApplyHolderArg(holderCfg& cfg, std::string_view flag, std::string_view value) {
  auto store = [&](std::string& field) {
    field = std::string(value);
    return errors::Ok();
  };
  auto bad = [&](const errors::Error& e) {
    // substr(2) drops the leading dashes, so "--cols" with "abc" reads holder bad cols "abc",
    // followed by the ParseUint error.
    return errors::Fail(gofmt::Errorf("tenant/pty: holder bad %s %q: %w", flag.substr(2), value, e));
  };
  if (flag == "--sid") return store(cfg.sid);
  if (flag == "--term") return store(cfg.term);
  if (flag == "--color-term") return store(cfg.color_term);
  if (flag == "--lang") return store(cfg.lang);
  if (flag == "--holder-version") return store(cfg.holder_version);
  if (flag == "--shell") return store(cfg.shell);
  if (flag == "--fg") return store(cfg.fg);
  if (flag == "--bg") return store(cfg.bg);
  if (flag == "--cursor") return store(cfg.cursor);
  if (flag == "--opened-kind") return store(cfg.opened_kind);
  if (flag == "--cols" || flag == "--rows") {
    auto n = ParseSize(value);
    if (!n) return bad(n.error());
    (flag == "--cols" ? cfg.cols : cfg.rows) = *n;
    return errors::Ok();
  }
  if (flag == "--aqua" || flag == "--aqua-downgrade") {
    auto b = ParseBool(value);
    if (!b) return bad(b.error());
    (flag == "--aqua" ? cfg.aqua : cfg.aqua_downgrade) = *b;
    return errors::Ok();
  }
  if (flag == "--mode") {
    if (value != kModeSpawn && value != kModeReestablish) {
      return errors::Fail(gofmt::Errorf("tenant/pty: bad holder mode %q", value));
    }
    return store(cfg.mode);
  }
  if (flag == "--cwd") {
    if (auto st = spawn::ValidateCwdShape(value); !st) {
      return errors::Fail(gofmt::Errorf("tenant/pty: holder %w", st.error()));
    }
    return store(cfg.cwd);
  }
  if (flag == "--data-dir") {
    // data_dir_given records that the flag was present even with an empty value, which data_dir
    // alone cannot show.
    cfg.data_dir_given = true;
    return store(cfg.data_dir);
  }
  return errors::Fail(gofmt::Errorf("tenant/pty: holder: unknown argument %q", flag));
}

}  // namespace

std::string validateTerm(std::string_view term) { return AllOf(term, "._-") ? std::string(term) : "xterm-256color"; }

// Only truecolor and 24bit pass; anything else becomes empty.
std::string validateColorTerm(std::string_view ct) {
  return ct == "truecolor" || ct == "24bit" ? std::string(ct) : std::string();
}

std::string validateLang(std::string_view lang) { return AllOf(lang, "._@-") ? std::string(lang) : "C.UTF-8"; }

// Every fixed flag is written even with an empty value, so parseHolderArgs always finds a value
// after it.
std::vector<std::string> encodeHolderArgs(const holderCfg& c) {
  std::vector<std::string> a = {
      "--sid",
      c.sid,
      "--cols",
      std::to_string(c.cols),
      "--rows",
      std::to_string(c.rows),
      "--term",
      validateTerm(c.term),
      "--color-term",
      validateColorTerm(c.color_term),
      "--lang",
      validateLang(c.lang),
      "--mode",
      c.mode,
      "--holder-version",
      c.holder_version,
      "--fg",
      SafeColor(c.fg),
      "--bg",
      SafeColor(c.bg),
      "--cursor",
      SafeColor(c.cursor),
      "--shell",
      c.shell,
      "--aqua",
      c.aqua ? "true" : "false",
      "--opened-kind",
      OpenedKind(c.opened_kind),
  };
  // The optional pairs follow only when set, so a config with no cwd leaves out --cwd entirely.
  if (!c.cwd.empty()) a.insert(a.end(), {"--cwd", c.cwd});
  if (c.aqua_downgrade) a.insert(a.end(), {"--aqua-downgrade", "true"});
  if (!c.data_dir.empty()) a.insert(a.end(), {"--data-dir", c.data_dir});
  return a;
}

errors::Result<holderCfg> parseHolderArgs(const std::vector<std::string>& args) {
  holderCfg cfg;
  std::set<std::string> seen;
  // Steps two at a time, so an odd-length list fails on its last flag for want of a value.
  for (std::size_t i = 0; i < args.size(); i += 2) {
    const std::string& flag = args[i];
    if (i + 1 >= args.size()) return errors::Fail(gofmt::Errorf("tenant/pty: holder %s needs a value", flag));
    // A repeat is caught before its value is applied, so the first value is never overwritten.
    if (!seen.insert(flag).second) return errors::Fail(gofmt::Errorf("tenant/pty: holder %s given twice", flag));
    if (auto st = ApplyHolderArg(cfg, flag, args[i + 1]); !st) return errors::Fail(st.error());
  }
  // The sid is checked after every pair, whatever its position in the list.
  if (auto st = session::ValidateSid(cfg.sid); !st) return errors::Fail(st.error());
  return cfg;
}

// Fills only the fields common to both modes; shell, colours, kind, cwd and aqua stay at their
// defaults for the caller to set.
holderCfg startCfg(std::string_view sid, tenant_types::WinSize size, std::string_view mode,
                   std::string_view holder_version, const tenant_types::TermEnv& env) {
  holderCfg c;
  c.sid = std::string(sid);
  c.cols = size.Cols;
  c.rows = size.Rows;
  c.term = env.Term;
  c.color_term = env.ColorTerm;
  c.lang = env.Lang;
  c.mode = std::string(mode);
  c.holder_version = std::string(holder_version);
  return c;
}

std::vector<std::string> HolderArgs(std::string_view sid, tenant_types::WinSize size, bool reestablish,
                                    std::string_view holder_version, std::string_view shell,
                                    const tenant_types::TermEnv& env, const tenant_types::TermColors& colors,
                                    std::string_view opened_kind, std::string_view cwd) {
  holderCfg c = startCfg(sid, size, reestablish ? kModeReestablish : kModeSpawn, holder_version, env);
  c.shell = std::string(shell);
  c.aqua = true;
  // A reestablishing holder gets no colours, opened kind or cwd, so those are sent as empty values
  // and --cwd is left out.
  if (!reestablish) {
    c.fg = colors.FG;
    c.bg = colors.BG;
    c.cursor = colors.Cursor;
    c.opened_kind = std::string(opened_kind);
    c.cwd = std::string(cwd);
  }
  // "holder" leads the list, and the encoded flag pairs follow it.
  std::vector<std::string> out = {"holder"};
  auto rest = encodeHolderArgs(c);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

}  // namespace vormel::tenant::pty
