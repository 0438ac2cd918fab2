/*
 * Reads the current quota of three harness kinds and holds the parsing they share. Each reader
 * takes the row Kinds built and returns a copy: Claude Code is asked over a child process's
 * stream-json control channel, Grok's figure comes from the newest matching line in the tail of
 * its own log, and Kimi's from a usage endpoint called with the key kept in the account home.
 * Failures go through Failed, which clears the windows, and parsed windows pass through
 * toProtocol. Numbers taken from outside must be finite, and lines, log bytes, body bytes and key
 * bytes are all capped.
 */
#include "daemon/internal/harness_quota/readers.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

#include "core/gofmt/gofmt.h"
#include "core/json/json.h"
#include "core/unicode/unicode.h"
#include "core/unicode/utf8.h"
#include "daemon/internal/harness_quota/record.h"
#include "daemon/internal/paths/text.h"

namespace vormel::harness_quota {

namespace {

// The reasons shown for an answer that cannot be parsed and for a context that ended before the
// answer came.
constexpr std::string_view kUnreadable = "the usage report could not be read";
constexpr std::string_view kLate = "the reader did not answer in time";
// Caps on lines read from the Claude child, on bytes of Grok log tail and of a Kimi HTTP body, and
// on bytes of the Kimi key file.
constexpr std::size_t kMaxLines = 4096;
constexpr std::size_t kMaxBody = 1048576;
constexpr std::size_t kMaxKey = 4096;

// Any JSON value, object or not; text that does not parse gives nothing rather than an error.
std::optional<json::Value> ParseValue(std::string_view text) {
  json::Value v;
  if (auto st = json::Unmarshal(text, v); !st) return std::nullopt;
  return v;
}

// A finite JSON number: a value that overflows to infinity would make the
// whole record unwritable later.
std::optional<double> NumberOf(const json::Value* v) {
  if (v == nullptr || v->kind() != json::Value::Kind::Number) return std::nullopt;
  char* end = nullptr;
  // The number is reparsed from its JSON text, so a literal such as 1e400 parses but is infinite
  // and is refused.
  const double d = std::strtod(v->text().c_str(), &end);
  if (end == v->text().c_str() || !std::isfinite(d)) return std::nullopt;
  return d;
}

// Gives null for a null or non-object value, so lookups chain without checks at each step.
const json::Value* Member(const json::Value* v, std::string_view key) {
  if (v == nullptr || v->kind() != json::Value::Kind::Object) return nullptr;
  return v->Find(key);
}

std::optional<std::string> StringOf(const json::Value* v) {
  if (v == nullptr || v->kind() != json::Value::Kind::String) return std::nullopt;
  return v->text();
}

bool IsObject(const json::Value* v) { return v != nullptr && v->kind() == json::Value::Kind::Object; }

// Takes the row by value, so kind, program and the other fields survive while auth, state and
// reason are replaced and no stale window remains.
protocol::HarnessQuota Failed(protocol::HarnessQuota row, std::string auth, std::string state, std::string reason) {
  row.auth = std::move(auth);
  row.state = std::move(state);
  row.reason = std::move(reason);
  row.windows.clear();
  return row;
}

// session and weekly_all get fixed names, weekly_scoped with a model gets Weekly, a separator and
// the model, and any other kind is shown as it stands.
std::string WindowName(std::string_view kind, std::string_view model) {
  if (kind == "session") return "Session";
  if (kind == "weekly_all") return "Weekly";
  if (kind == "weekly_scoped" && !model.empty()) return "Weekly \xc2\xb7 " + std::string(model);
  return std::string(kind);
}

// ASCII-only lowering, used for case-insensitive matches of model names and error text.
std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

}  // namespace

std::vector<protocol::QuotaWindow> toProtocol(const std::vector<window>& windows) {
  std::vector<protocol::QuotaWindow> out;
  for (const auto& w : windows) {
    protocol::QuotaWindow q;
    q.kind = w.Kind;
    q.name = w.Name;
    q.percent = w.Percent;
    q.severity = w.Severity;
    q.active = w.Active;
    q.locked_reason = w.LockedReason;
    // An absent reset leaves resets_at empty; a present one is written in UTC with fractional
    // seconds.
    if (w.ResetsAt) q.resets_at = gotime::FormatRFC3339Nano(w.ResetsAt->UTC());
    out.push_back(std::move(q));
  }
  return out;
}

std::string printable(std::string_view text) {
  std::string out;
  std::size_t runes = 0;
  // Works rune by rune and stops after 300 runes; an undecodable byte or an unprintable rune
  // becomes a space, then both ends are trimmed, so a newline inside becomes a space.
  while (!text.empty() && runes < 300) {
    auto d = unicode::DecodeRune(text);
    const bool bad = d.rune == unicode::kRuneError && d.size == 1;
    if (bad || !unicode::IsPrint(d.rune)) {
      out.push_back(' ');
    } else {
      out.append(text.substr(0, std::size_t(d.size)));
    }
    text.remove_prefix(std::size_t(d.size));
    ++runes;
  }
  return std::string(paths::TrimSpace(out));
}

errors::Result<gotime::Time> ParseStamp(std::string_view text) {
  text = paths::TrimSpace(text);
  // A stamp with a zone is accepted first and converted to UTC.
  if (auto t = gotime::ParseRFC3339(text)) return t->UTC();
  // The zone-less form: the same text read as UTC.
  if (text.find_first_of("Zz+") == std::string_view::npos && text.rfind('-') < 10) {
    // Retried only when the text has no Z, z or plus sign and its last hyphen lies within the
    // first ten bytes; a text with a minus offset has a later hyphen, and a text with no hyphen
    // gives npos, so neither is retried.
    if (auto t = gotime::ParseRFC3339(std::string(text) + "Z")) return t->UTC();
  }
  return errors::Fail(gofmt::Errorf("parsing time %q: cannot parse as a date and time", text));
}

// ---- Claude Code ----

namespace {

// request_id quota is what ReadClaudeCode matches in the answer; the trailing newline ends the
// single stream-json message.
constexpr std::string_view kUsageRequest =
    R"({"type":"control_request","request_id":"quota","request":{"subtype":"get_usage","skip_behaviors":true}})"
    "\n";

// A window from the per-key form of rate_limits; obj points into the parsed value and lives only
// as long as it.
struct fallback {
  std::string kind;
  std::string model;
  const json::Value* obj;
};

std::optional<std::vector<fallback>> FallbackWindows(const json::Value& limits) {
  static const std::set<std::string, std::less<>> kModels = {"opus", "sonnet", "haiku"};
  std::vector<std::string> keys;
  for (const auto& [k, v] : limits.members()) {
    std::string_view bare = k;
    if (bare.starts_with("seven_day_")) bare.remove_prefix(10);
    // Keeps five_hour, seven_day and any key naming one of the three models, alone or after
    // seven_day_, such as seven_day_opus.
    if (k == "five_hour" || k == "seven_day" || kModels.contains(bare)) keys.push_back(k);
  }
  // Orders five_hour, then seven_day, then model keys by name, so the result does not depend on
  // member order.
  auto rank = [](const std::string& k) { return k == "five_hour" ? 0 : k == "seven_day" ? 1 : 2; };
  std::sort(keys.begin(), keys.end(), [&](const std::string& a, const std::string& b) {
    if (rank(a) != rank(b)) return rank(a) < rank(b);
    return a < b;
  });
  std::vector<fallback> out;
  for (const auto& k : keys) {
    const json::Value* v = limits.Find(k);
    // Entries that are not objects or lack a finite utilization are dropped rather than failing
    // the parse.
    if (!IsObject(v) || !NumberOf(v->Find("utilization"))) continue;
    fallback f{.obj = v};
    if (k == "five_hour") {
      f.kind = "session";
    } else if (k == "seven_day") {
      f.kind = "weekly_all";
    } else {
      f.kind = "weekly_scoped";
      f.model = k.starts_with("seven_day_") ? k.substr(10) : k;
      // The model comes from the key, so seven_day_opus and opus both give Opus; it is never empty
      // because it matched the model set.
      f.model[0] = char(std::toupper(static_cast<unsigned char>(f.model[0])));
    }
    out.push_back(std::move(f));
  }
  return out;
}

// Absent is fine; present must parse.
bool ResetOf(const json::Value* v, std::optional<gotime::Time>& out) {
  if (v == nullptr || v->is_null()) return true;
  auto s = StringOf(v);
  if (!s) return false;
  auto t = gotime::ParseRFC3339(*s);
  if (!t) return false;
  out = t->UTC();
  return true;
}

// Takes scope.model when it is a string, else its display_name when it is an object, else empty.
std::string ScopeModel(const json::Value* entry) {
  const json::Value* model = Member(Member(entry, "scope"), "model");
  if (auto s = StringOf(model)) return *s;
  if (auto s = StringOf(Member(model, "display_name"))) return *s;
  return "";
}

}  // namespace

// The limits array is preferred, and one entry without a kind, a finite percent or a readable
// reset fails the whole parse instead of being skipped.
std::optional<std::vector<window>> parseRateLimits(std::string_view rate_limits) {
  auto obj = ParseValue(rate_limits);
  if (!obj || obj->kind() != json::Value::Kind::Object) return std::nullopt;
  auto fallbacks = FallbackWindows(*obj);
  std::vector<window> out;
  if (const json::Value* limits = obj->Find("limits"); limits != nullptr && !limits->is_null()) {
    if (limits->kind() != json::Value::Kind::Array) return std::nullopt;
    for (const auto& e : limits->items()) {
      if (!IsObject(&e)) return std::nullopt;
      auto kind = StringOf(e.Find("kind"));
      auto percent = NumberOf(e.Find("percent"));
      if (!kind || kind->empty() || !percent) return std::nullopt;
      window w;
      if (!ResetOf(e.Find("resets_at"), w.ResetsAt)) return std::nullopt;
      const std::string model = ScopeModel(&e);
      w.Kind = *kind;
      w.Name = WindowName(*kind, model);
      w.Percent = *percent;
      w.Severity = StringOf(e.Find("severity")).value_or("");
      if (const json::Value* a = e.Find("is_active"); a && a->kind() == json::Value::Kind::Bool)
        w.Active = a->boolean();
      // locked_reason comes only from the per-key form, so it is borrowed from the fallback with
      // the same kind and, ignoring case, the same model: a weekly_scoped sonnet entry matches the
      // seven_day_sonnet key.
      for (const auto& f : *fallbacks) {
        if (f.kind == w.Kind && Lower(f.model) == Lower(model)) {
          w.LockedReason = StringOf(f.obj->Find("locked_reason")).value_or("");
          break;
        }
      }
      out.push_back(std::move(w));
    }
    // An empty limits array falls through to the per-key windows, as a null or missing one does.
    if (!out.empty()) return out;
  }
  // Neither form gave a window, so the answer counts as unreadable.
  if (fallbacks->empty()) return std::nullopt;
  for (const auto& f : *fallbacks) {
    window w;
    if (!ResetOf(f.obj->Find("resets_at"), w.ResetsAt)) return std::nullopt;
    w.Kind = f.kind;
    w.Name = WindowName(f.kind, f.model);
    // Always holds a value: FallbackWindows kept only entries whose utilization is a finite
    // number.
    w.Percent = *NumberOf(f.obj->Find("utilization"));
    w.LockedReason = StringOf(f.obj->Find("locked_reason")).value_or("");
    out.push_back(std::move(w));
  }
  return out;
}

// Starts as failed with unknown auth, so any shape not recognized below ends there.
protocol::HarnessQuota parseUsage(std::string_view payload) {
  protocol::HarnessQuota r;
  r.auth = "unknown";
  r.state = "failed";
  r.reason = std::string(kUnreadable);
  auto v = ParseValue(payload);
  if (!IsObject(v ? &*v : nullptr)) return r;
  // Only an explicit false means logged out; a missing or non-boolean field goes on as signed in.
  if (const json::Value* a = v->Find("rate_limits_available");
      a && a->kind() == json::Value::Kind::Bool && !a->boolean()) {
    r.auth = "auth_required";
    r.state = "not_logged_in";
    r.reason = "not logged in, or the login is in the keychain only";
    return r;
  }
  r.auth = "signed_in";
  r.plan = StringOf(v->Find("subscription_type")).value_or("");
  const json::Value* limits = v->Find("rate_limits");
  // A null rate_limits is a valid answer with no windows, while a missing one stays failed though
  // auth is already signed_in.
  if (limits != nullptr && limits->is_null()) {
    r.state = "ok";
    r.reason = "no plan limits (API-key login)";
    return r;
  }
  if (limits == nullptr) return r;
  // The limits are written back to text so that parseRateLimits works on text alone.
  auto text = json::Marshal(*limits);
  if (!text) return r;
  auto windows = parseRateLimits(*text);
  if (!windows) return r;
  r.state = "ok";
  r.reason.clear();
  r.windows = toProtocol(*windows);
  return r;
}

protocol::HarnessQuota ReadClaudeCode(const context::Context& ctx, const Account& account,
                                      const protocol::HarnessQuota& row) {
  // Without a program there is nothing to ask; the auth Kinds found is kept.
  if (row.program.empty()) {
    return Failed(row, row.auth.empty() ? "unknown" : row.auth, "failed", "claude is not on the account PATH");
  }
  // Runs claude as the account in its home, in print mode with stream-json input and output,
  // strict MCP config, an empty setting-sources value and no session persistence.
  auto child = acp_discovery::StartAccountChild(
      account, account.Home,
      {row.program, "-p", "--verbose", "--input-format", "stream-json", "--output-format", "stream-json",
       "--strict-mcp-config", "--setting-sources", "", "--no-session-persistence"});
  if (!child) return Failed(row, "unknown", "failed", printable(child.error().Text()));
  // Stops the child on every return below, the early failures included.
  struct Stopper {
    acp_discovery::AccountChild& c;
    ~Stopper() { c.Stop(); }
  } stopper{*child};
  (void)child->Write(kUsageRequest);  // a failed write shows as no answer below
  // Closing stdin leaves the one request as the child's whole input.
  child->CloseStdin();
  // Lines that are not the matching control_response are skipped; after kMaxLines lines without it
  // the read ends as unreadable.
  for (std::size_t i = 0; i < kMaxLines; ++i) {
    auto line = child->ReadLine(ctx);
    if (!line) {
      // A failed read after the context is done counts as a timeout; any other failed read is
      // unreadable.
      if (ctx.Done()) return Failed(row, "unknown", "timeout", std::string(kLate));
      return Failed(row, "unknown", "failed", std::string(kUnreadable));
    }
    auto v = ParseValue(*line);
    if (!v || StringOf(Member(&*v, "type")) != "control_response") continue;
    const json::Value* resp = Member(&*v, "response");
    if (StringOf(Member(resp, "request_id")) != "quota") continue;
    const std::string subtype = StringOf(Member(resp, "subtype")).value_or("");
    protocol::HarnessQuota out = row;
    if (subtype == "error") {
      const std::string err = StringOf(Member(resp, "error")).value_or("");
      // An error about an unsupported subtype marks a harness too old to report usage; other error
      // text is shown through printable.
      if (Lower(err).find("unsupported control request subtype") != std::string::npos) {
        return Failed(row, "unknown", "old_harness", "this claude has no usage report; update Claude Code");
      }
      return Failed(row, "unknown", "failed", printable(err));
    }
    if (subtype != "success") return Failed(row, "unknown", "failed", std::string(kUnreadable));
    // A success without an inner response becomes the text null, which parseUsage reports as
    // unreadable.
    std::string payload = "null";
    if (const json::Value* inner = Member(resp, "response")) {
      if (auto t = json::Marshal(*inner)) payload = *t;
    }
    auto u = parseUsage(payload);
    // Only the quota fields come from the answer; transport, agent and program stay as the row had
    // them.
    out.auth = u.auth;
    out.state = u.state;
    out.reason = u.reason;
    out.plan = u.plan;
    out.windows = u.windows;
    return out;
  }
  return Failed(row, "unknown", "failed", std::string(kUnreadable));
}

// ---- Grok ----

namespace {

// A regular file opened without blocking: a FIFO in its place must not hold
// a reader past its deadline.
int OpenRegular(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st{};
  // The type is checked on the opened descriptor, so what is read is the file that was checked.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Gives the last max bytes of a regular file, or nothing when it cannot be opened or read.
std::optional<std::string> ReadTail(const std::string& path, std::size_t max) {
  const int fd = OpenRegular(path);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  // Reads only the last max bytes: a file of max plus 10 bytes starts at offset 10, and a smaller
  // file is read whole.
  off_t off = st.st_size > off_t(max) ? st.st_size - off_t(max) : 0;
  std::string data(max, '\0');
  std::size_t got = 0;
  while (got < max) {
    const ssize_t n = ::pread(fd, data.data() + got, max - got, off + off_t(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    // End of file before max ends the loop, so a file that shrank after fstat yields fewer bytes.
    if (n == 0) break;
    got += std::size_t(n);
  }
  data.resize(got);
  return data;
}

// A number, or an object whose val is one; finite only.
std::optional<double> GrokNumber(const json::Value* v) {
  if (auto n = NumberOf(v)) return n;
  return NumberOf(Member(v, "val"));
}

std::optional<GrokLine> ParseGrokLine(std::string_view text) {
  auto v = ParseValue(text);
  if (!v) return std::nullopt;
  const json::Value* c = Member(&*v, "ctx");
  const json::Value* config = Member(c, "config");
  // Only lines whose ctx object holds a non-null config count; a missing or non-object ctx rejects
  // the line.
  if (config == nullptr || config->is_null()) return std::nullopt;
  auto ts = StringOf(v->Find("ts"));
  if (!ts) return std::nullopt;
  auto at = ParseStamp(*ts);
  if (!at) return std::nullopt;
  GrokLine g;
  g.At = *at;
  g.Plan = StringOf(Member(c, "subscriptionTier")).value_or("");
  // The reset is currentPeriod.end when it parses, else billingPeriodEnd; when neither parses it
  // stays empty.
  if (auto end = StringOf(Member(Member(config, "currentPeriod"), "end"))) {
    if (auto t = ParseStamp(*end)) g.ResetsAt = *t;
  }
  if (!g.ResetsAt) {
    if (auto end = StringOf(Member(config, "billingPeriodEnd"))) {
      if (auto t = ParseStamp(*end)) g.ResetsAt = *t;
    }
  }
  // Only a cap above zero makes an on-demand figure, which keeps the later division by the cap off
  // zero; a missing used counts as 0.
  if (auto cap = GrokNumber(Member(config, "onDemandCap")); cap && *cap > 0) {
    g.Cap = *cap;
    g.Used = GrokNumber(Member(config, "onDemandUsed")).value_or(0);
    g.OnDemand = true;
  }
  return g;
}

}  // namespace

std::optional<GrokLine> NewestGrokLine(const std::string& path, const gotime::Time& since) {
  auto data = ReadTail(path, kMaxBody);
  if (!data) return std::nullopt;
  std::string_view rest = *data;
  // Walks the tail from its last line backwards; the first line with the marker text that parses
  // and is newer than since wins, and a zero since accepts any such line.
  while (true) {
    const auto lf = rest.rfind('\n');
    std::string_view piece = lf == std::string_view::npos ? rest : rest.substr(lf + 1);
    if (piece.find("fetched credits config") != std::string_view::npos) {
      if (auto g = ParseGrokLine(piece); g && (IsZero(since) || g->At > since)) return g;
    }
    if (lf == std::string_view::npos) return std::nullopt;
    rest = rest.substr(0, lf);
  }
}

protocol::HarnessQuota ReadGrok(const context::Context&, const Account& account, const protocol::HarnessQuota& row) {
  const std::string grok = account.Home + "/.grok";
  struct stat st{};
  // Only the presence of auth.json is checked, and lstat counts a link even when its target is
  // missing.
  if (::lstat((grok + "/auth.json").c_str(), &st) != 0) {
    return Failed(row, "auth_required", "not_logged_in", "Grok has no saved login; run grok login");
  }
  gotime::Time since = ZeroTime();
  // The row's previous measurement time, when it parses, limits the search to newer log lines.
  if (auto t = ParseStamp(row.measured_at); t && !row.measured_at.empty()) since = *t;
  auto line = NewestGrokLine(grok + "/logs/unified.jsonl", since);
  constexpr std::string_view kNoFigure = "Grok weekly window unavailable, and Grok's log holds no on-demand figure";
  if (line && line->OnDemand) {
    protocol::HarnessQuota out = row;
    out.auth = "signed_in";
    out.state = "ok";
    out.reason.clear();
    out.plan = line->Plan;
    // Percent is used over cap, so 3 used of a cap of 12 gives 25.
    out.windows = toProtocol({window{.Kind = "on_demand",
                                     .Name = "On-demand",
                                     .Percent = 100 * line->Used / line->Cap,
                                     .ResetsAt = line->ResetsAt}});
    // The cap is positive, but a used near the largest double still overflows to infinity, which
    // is reported as no figure.
    if (!std::isfinite(out.windows[0].percent)) return Failed(row, "signed_in", "failed", std::string(kNoFigure));
    return out;
  }
  // With no line newer than the last measurement the row is returned as it was, marked unchanged,
  // instead of failing.
  if (!line && !IsZero(since)) {
    protocol::HarnessQuota out = row;
    out.source = "unchanged";
    return out;
  }
  return Failed(row, "signed_in", "failed", std::string(kNoFigure));
}

// ---- Kimi ----

namespace {

// A number or a numeric string; finite only ("NaN" and "Infinity" are
// strings strtod would take).
std::optional<double> AsNumber(const json::Value* v) {
  if (auto n = NumberOf(v)) return n;
  auto s = StringOf(v);
  if (!s) return std::nullopt;
  const std::string t(paths::TrimSpace(*s));
  if (t.empty()) return std::nullopt;
  char* end = nullptr;
  const double d = std::strtod(t.c_str(), &end);
  // The whole trimmed string must be the number: "12" passes and "12 MB" fails.
  if (end != t.c_str() + t.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

std::optional<window> KimiWindow(std::string kind, std::string name, const json::Value* detail) {
  if (!IsObject(detail)) return std::nullopt;
  auto limit = AsNumber(detail->Find("limit"));
  auto remaining = AsNumber(detail->Find("remaining"));
  if (!limit || !remaining || !(*limit > 0)) return std::nullopt;
  // Remaining above the limit gives zero used, not a negative share.
  const double used = std::max(*limit - *remaining, 0.0);
  window w{.Kind = std::move(kind), .Name = std::move(name)};
  // Rounds to two decimals: limit 300 and remaining 200 give 33.333..., stored as 33.33.
  w.Percent = std::round(used * 100 / *limit * 100) / 100;
  if (!std::isfinite(w.Percent)) return std::nullopt;
  // Zero or negative remaining marks the window limit_reached.
  if (*remaining <= 0) w.LockedReason = "limit_reached";
  if (auto s = StringOf(detail->Find("resetTime"))) {
    // The reset keeps whole seconds only; a time that does not parse leaves the window without
    // one.
    if (auto t = ParseStamp(paths::TrimSpace(*s))) w.ResetsAt = gotime::Time::Unix(t->sec);
  }
  return w;
}

std::optional<std::int64_t> WholeDuration(const json::Value* win) {
  auto d = NumberOf(Member(win, "duration"));
  // The duration must be whole and at most 1e15 in size, so the conversion to int64 cannot
  // overflow.
  if (!d || std::trunc(*d) != *d || std::fabs(*d) > 1e15) return std::nullopt;
  return std::int64_t(*d);
}

std::string UnitOf(const json::Value* win) {
  return std::string(paths::TrimSpace(StringOf(Member(win, "timeUnit")).value_or("")));
}

bool IsFiveHour(const json::Value* win) {
  auto d = WholeDuration(win);
  if (!d) return false;
  const std::string unit = UnitOf(win);
  // Five hours written in minutes or in hours counts; any other unit does not.
  return (unit == "TIME_UNIT_MINUTE" && *d == 300) || (unit == "TIME_UNIT_HOUR" && *d == 5);
}

std::optional<window> ExtraWindow(const json::Value* win, const json::Value* detail) {
  static const std::map<std::string, std::string, std::less<>> kUnits = {
      {"TIME_UNIT_MINUTE", "minute"}, {"TIME_UNIT_HOUR", "hour"}, {"TIME_UNIT_DAY", "day"}};
  auto it = kUnits.find(UnitOf(win));
  auto d = WholeDuration(win);
  if (it == kUnits.end() || !d) return std::nullopt;
  // A whole duration and a known unit name the window: 7 days gives kind 7_day and name 7-day;
  // other units drop the entry.
  return KimiWindow(gofmt::Sprintf("%d_%s", *d, it->second), gofmt::Sprintf("%d-%s", *d, it->second), detail);
}

void CurlInit() {
  static std::once_flag once;
  // curl_global_init runs once per process, before the first handle is made.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Fetched {
  long status = 0;
  std::string body;
};

struct Sink {
  const context::Context* ctx;
  std::string body;
  bool cut = false;  // the body went past the cap and the rest was not read
};

std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  const std::size_t len = size * n;
  // Keeps what fits under kMaxBody; returning less than was offered makes curl stop with a write
  // error, and cut marks that stop as the cap.
  const std::size_t room = kMaxBody - s->body.size();
  s->body.append(data, std::min(len, room));
  if (len <= room) return len;
  s->cut = true;
  return 0;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero return aborts the transfer once the context is done.
  return static_cast<Sink*>(user)->ctx->Done() ? 1 : 0;
}

// Plain http only to a loopback address (tests); everything else needs
// https, so the key never crosses a network in the clear.
bool SafeBase(std::string_view base) {
  if (base.starts_with("https://")) return true;
  if (!base.starts_with("http://")) return false;
  std::string_view host = base.substr(7);
  // The host part ends at the first slash, question mark or hash.
  host = host.substr(0, host.find_first_of("/?#"));
  // Any user part before an at sign is refused outright, so the checks below see only a bare host
  // and port.
  if (auto at = host.rfind('@'); at != std::string_view::npos) return false;
  if (host.starts_with("[::1]")) return true;
  host = host.substr(0, host.find(':'));
  return host == "localhost" || host.starts_with("127.");
}

// Sends one GET with the key as a bearer token and gives the status with at most kMaxBody bytes of
// body, or nothing when the transfer fails.
std::optional<Fetched> Fetch(const context::Context& ctx, const std::string& url, const std::string& key,
                             const std::string& ca_file) {
  CurlInit();
  CURL* c = curl_easy_init();
  if (c == nullptr) return std::nullopt;
  struct Cleanup {
    CURL* c;
    curl_slist* h = nullptr;
    ~Cleanup() {
      curl_slist_free_all(h);
      curl_easy_cleanup(c);
    }
  } cleanup{c};
  const std::string auth = "Authorization: Bearer " + key;
  cleanup.h = curl_slist_append(cleanup.h, auth.c_str());
  cleanup.h = curl_slist_append(cleanup.h, "Accept: application/json");
  Sink sink{&ctx, {}};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, cleanup.h);
  // The key goes to this one address: no redirect is followed at all.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Only the http and https schemes are allowed on this handle.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_VERBOSE, 0L);
  // Keeps libcurl from using signals for its timeouts, which matters when threads are in use.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // A 30-second ceiling for the whole transfer, besides the context check in OnProgress.
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  // The progress callback is called only while NOPROGRESS is off.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &sink);
  if (!ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca_file.c_str());
  // A write error caused by the body cap is not a failure: the capped body is returned with its
  // status.
  if (auto rc = curl_easy_perform(c); rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.cut)) return std::nullopt;
  Fetched f;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &f.status);
  f.body = std::move(sink.body);
  return f;
}

std::string ReadKey(const std::string& home) {
  const int fd = OpenRegular(home + "/.kimi-code/.local.api");
  if (fd < 0) return "";
  // Reads at most kMaxKey bytes and ignores the rest; surrounding spaces and newlines are then
  // trimmed.
  std::string data(kMaxKey, '\0');
  std::size_t got = 0;
  while (got < kMaxKey) {
    const ssize_t n = ::read(fd, data.data() + got, kMaxKey - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += std::size_t(n);
  }
  ::close(fd);
  data.resize(got);
  return std::string(paths::TrimSpace(data));
}

}  // namespace

// Output order is the 5-hour window, then the 7-day window from usage, then other limits in
// listing order; no window at all gives nothing.
std::optional<std::vector<window>> KimiWindows(std::string_view body) {
  auto v = ParseValue(body);
  if (!v || !IsObject(&*v)) return std::nullopt;
  std::optional<window> five;
  std::vector<window> extra;
  if (const json::Value* limits = v->Find("limits"); limits && limits->kind() == json::Value::Kind::Array) {
    for (const auto& e : limits->items()) {
      if (!IsObject(&e)) continue;
      const json::Value* win = e.Find("window");
      // A window that is not an object is treated as absent, so that entry fails both checks
      // below.
      if (!IsObject(win)) win = nullptr;
      const json::Value* detail = e.Find("detail");
      // Only the first five-hour entry whose detail reads becomes five_hour; a later five-hour
      // entry goes to ExtraWindow and gets a name such as 300-minute.
      if (!five && IsFiveHour(win)) {
        five = KimiWindow("five_hour", "5-hour", detail);
      } else if (auto w = ExtraWindow(win, detail)) {
        extra.push_back(std::move(*w));
      }
    }
  }
  std::vector<window> out;
  if (five) out.push_back(std::move(*five));
  // The 7-day figure comes from the top-level usage object, not from limits.
  if (auto seven = KimiWindow("seven_day", "7-day", v->Find("usage"))) out.push_back(std::move(*seven));
  for (auto& w : extra) out.push_back(std::move(w));
  if (out.empty()) return std::nullopt;
  return out;
}

protocol::HarnessQuota Kimi::Read(const context::Context& ctx, const Account& account,
                                  const protocol::HarnessQuota& row) const {
  const std::string key = ReadKey(account.Home);
  if (key.empty()) {
    return Failed(row, "auth_required", "not_logged_in", "no Kimi Code key at ~/.kimi-code/.local.api");
  }
  // Trailing slashes are removed so that base plus /v1/usages has exactly one slash between them.
  std::string base = Base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Checked before the key is placed in any request.
  if (!SafeBase(base)) {
    return Failed(row, "signed_in", "failed", "Kimi's usage address is not https; the key is not sent");
  }
  auto got = Fetch(ctx, base + "/v1/usages", key, CAFile);
  if (!got) {
    if (ctx.Done()) return Failed(row, "signed_in", "timeout", std::string(kLate));
    return Failed(row, "signed_in", "failed", "Kimi's usage endpoint did not answer");
  }
  // Only 401 means the key was refused; any other status but 200 is a plain failure that shows the
  // status.
  if (got->status == 401) return Failed(row, "auth_required", "not_logged_in", "Kimi refused the key");
  if (got->status != 200) {
    return Failed(row, "signed_in", "failed", gofmt::Sprintf("Kimi's usage endpoint answered HTTP %d", got->status));
  }
  auto windows = KimiWindows(got->body);
  // A 200 whose body gives no window is reported as unreadable.
  if (!windows) return Failed(row, "signed_in", "failed", std::string(kUnreadable));
  protocol::HarnessQuota out = row;
  out.auth = "signed_in";
  out.state = "ok";
  out.reason.clear();
  out.windows = toProtocol(*windows);
  return out;
}

}  // namespace vormel::harness_quota
