/*
 * Runs short JSON-RPC exchanges with an agent program started as the account, each in a fresh
 * private scratch folder. Probe sends initialize and then session/new offering one MCP server, and
 * turns the outcome into a Probed report with a reason. AskQuota sends initialize and then the
 * private quota request. versionFlag reads the first printable line of `path --version`.
 * conversation::call writes one request line and reads lines through readReply until the reply
 * with its id arrives, the shared deadline passes or the context ends. Every path that starts a
 * child stops it and then removes the scratch folder.
 */
#include "daemon/internal/acp_discovery/probe.h"

#include <stdlib.h>

#include <filesystem>
#include <map>

#include "core/gofmt/gofmt.h"
#include "core/gotime/gotime.h"
#include "core/unicode/unicode.h"
#include "core/unicode/utf8.h"
#include "daemon/internal/paths/text.h"

namespace vormel::acp_discovery {

// Calls wrap this with %w, so callers can test a timeout with errors::Is.
const errors::Error ErrNoAnswer = errors::New("no answer within the probe timeout");

namespace {

struct rpcError {
  json::Int code = 0;
  std::string message;
  VORMEL_JSON(rpcError, "acp_discovery.rpcError", json::F(&S::code, "code"), json::F(&S::message, "message"));
};

// id is optional so that lines without one, which are notifications, can be told apart. A
// non-empty method marks a request from the agent. result stays raw for the caller to decode.
struct rpcReply {
  std::optional<json::Int> id;
  std::string method;
  json::Raw result;
  std::optional<rpcError> error;
  VORMEL_JSON(rpcReply, "acp_discovery.rpcReply", json::F(&S::id, "id"), json::F(&S::method, "method"),
              json::F(&S::result, "result"), json::F(&S::error, "error"));
};

struct agentInfo {
  std::string version;
  VORMEL_JSON(agentInfo, "acp_discovery.agentInfo", json::F(&S::version, "version"));
};

// _meta is where Probe looks for the vormel/quota flag.
struct agentCapabilities {
  bool loadSession = false;
  json::Raw mcpCapabilities;
  std::map<std::string, json::Value> meta;
  VORMEL_JSON(agentCapabilities, "acp_discovery.agentCapabilities", json::F(&S::loadSession, "loadSession"),
              json::F(&S::mcpCapabilities, "mcpCapabilities"), json::F(&S::meta, "_meta"));
};

// authMethods is only checked for being non-empty, so its items stay raw.
struct initializeResult {
  json::Int protocolVersion = 0;
  agentCapabilities caps;
  std::vector<json::Raw> authMethods;
  std::optional<agentInfo> info;
  VORMEL_JSON(initializeResult, "acp_discovery.initializeResult", json::F(&S::protocolVersion, "protocolVersion"),
              json::F(&S::caps, "agentCapabilities"), json::F(&S::authMethods, "authMethods"),
              json::F(&S::info, "agentInfo"));
};

// The client offers no file access and no terminal to the agent.
constexpr std::string_view kInitializeParams =
    R"({"protocolVersion":1,"clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false},"terminal":false}})";

// A fresh private folder in the system's temporary folder.
errors::Result<std::string> makeTemp(std::string_view prefix) {
  std::error_code ec;
  auto base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string tmpl = (base / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) return errors::Fail(errors::PathError("mkdtemp", tmpl, errno));
  return tmpl;
}

void removeTemp(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);  // a leftover scratch folder harms nobody
}

}  // namespace

namespace internal {

// The method is JSON-encoded so that quotes are escaped, while params is inserted as is and must
// already be valid JSON. Each request is one newline-ended line.
std::expected<std::string, callError> conversation::call(const context::Context& ctx, json::Int id,
                                                         std::string_view method, std::string_view params) {
  auto m = json::Marshal(std::string(method));
  std::string req =
      fmt::format("{{\"jsonrpc\":\"2.0\",\"id\":{},\"method\":{},\"params\":{}}}\n", id, m ? *m : "\"\"", params);
  if (auto st = child_.Write(req); !st) {
    return std::unexpected(callError{gofmt::Errorf("send %s: %w", method, st.error()), {}});
  }
  while (true) {
    bool timed_out = false;
    // deadline_ is shared by every call on this conversation, so a slow initialize leaves less
    // time for the calls after it.
    auto l = child_.Next(ctx, deadline_, &timed_out);
    if (!l) {
      if (timed_out) {
        return std::unexpected(
            callError{gofmt::Errorf("%s: %w (%s)", method, ErrNoAnswer, gotime::DurationString(timeout_)), {}});
      }
      // A canceled context returns the context's own error unwrapped, for example "context
      // canceled".
      if (ctx.Done()) return std::unexpected(callError{ctx.Err(), {}});
      return std::unexpected(callError{gofmt::Errorf("%s: %w", method, l.error()), {}});
    }
    // Keeps reading while readReply finds nothing for this id.
    if (auto r = readReply(*l, id)) return std::move(*r);
  }
}

std::optional<std::expected<std::string, callError>> readReply(std::string_view line, json::Int id) {
  std::string_view text = paths::TrimSpace(line);
  if (text.empty()) return std::nullopt;
  rpcReply reply;
  if (auto st = json::Unmarshal(text, reply); !st) {
    // Only the first 80 bytes of the offending line go into the error.
    return std::unexpected(callError{gofmt::Errorf("not JSON-RPC: %q", text.substr(0, 80)), {}});
  }
  // A line with a method is a request or a notification from the agent. A reply for another id is
  // skipped as well.
  if (!reply.id || *reply.id != id || !reply.method.empty()) return std::nullopt;  // notifications, requests, other ids
  if (reply.error) {
    return std::unexpected(
        callError{gofmt::Errorf("json-rpc error %d: %s", reply.error->code, reply.error->message), reply.error->code});
  }
  // A missing result becomes "null", so decoding it still sees valid JSON.
  return reply.result.text.empty() ? std::string("null") : reply.result.text;
}

}  // namespace internal

// Takes one rune at a time, drops invalid and unprintable runes, and stops before a rune that
// would pass 64 bytes, so no rune is cut in half. For example, "v1\x01.2" becomes "v1.2".
std::string cleanVersion(std::string_view text) {
  std::string_view s = paths::TrimSpace(text);
  std::string out;
  while (!s.empty()) {
    auto d = unicode::DecodeRune(s);
    std::string_view bytes = s.substr(0, std::size_t(d.size));
    s.remove_prefix(std::size_t(d.size));
    if (d.rune == unicode::kReplacementChar || !unicode::IsPrint(d.rune)) continue;
    if (out.size() + bytes.size() > kMaxVersion) break;
    out.append(bytes);
  }
  // Trims again because the cut at 64 bytes may leave a trailing space.
  return std::string(paths::TrimSpace(out));
}

Probed Probe(const context::Context& ctx, const Account& account, const std::vector<std::string>& argv,
             std::chrono::nanoseconds timeout) {
  Probed out;
  // Marks the outcome as probe-failed with the error's text. Its returned copy is used only for
  // early exits.
  auto fail = [&](const errors::Error& err) {
    out.Usable = false;
    out.Reason = "probe-failed";
    out.Err = err.Text();
    return out;
  };
  auto dir = makeTemp("vormel-acp-probe-");
  if (!dir) return fail(dir.error());
  auto child = internal::startChild(account, *dir, argv);
  if (!child) {
    removeTemp(*dir);
    return fail(child.error());
  }
  // The deadline is fixed once here, so timeout bounds initialize and session/new together.
  internal::conversation conv(**child, context::Clock::now() + timeout, timeout);
  // An immediately called lambda, so that every early return still reaches Stop and removeTemp.
  [&] {
    auto init = conv.call(ctx, 1, "initialize", kInitializeParams);
    if (!init) return (void)fail(init.error().err);
    initializeResult res;
    if (auto st = json::Unmarshal(*init, res); !st) {
      return (void)fail(gofmt::Errorf("initialize result: %w", st.error()));
    }
    // A zero or missing protocolVersion counts as a failed probe.
    if (res.protocolVersion <= 0) {
      return (void)fail(gofmt::Errorf("initialize answered protocolVersion %d", res.protocolVersion));
    }
    out.ProtocolVersion = res.protocolVersion;
    out.LoadSession = res.caps.loadSession;
    if (auto it = res.caps.meta.find("vormel/quota"); it != res.caps.meta.end()) {
      // Quota is set only when _meta["vormel/quota"] is the JSON value true.
      out.Quota = it->second.kind() == json::Value::Kind::Bool && it->second.boolean();
    }
    if (res.info) out.Version = cleanVersion(res.info->version);
    auto cwd = json::Marshal(*dir);
    // session/new names the scratch folder as cwd and offers an MCP server whose command exits at
    // once. Accepting it is what makes the agent usable.
    std::string params = fmt::format(
        R"({{"cwd":{},"mcpServers":[{{"name":"vormel-probe","command":"/bin/sh","args":["-c","exit 0"],"env":[]}}]}})",
        cwd ? *cwd : "\"\"");
    auto sess = conv.call(ctx, 2, "session/new", params);
    if (sess) {
      out.Usable = true;
      out.SupportsMCPServers = true;
      return;
    }
    out.Err = sess.error().err.Text();
    // No JSON-RPC code means the call failed to send, read or finish in time, which is
    // probe-failed. Code -32000 or any advertised auth method means auth-required, as for the test
    // agent started with --session-error=-32000. Any other error code means no-mcp-servers.
    if (!sess.error().code) {
      out.Reason = "probe-failed";
    } else if (*sess.error().code == -32000 || !res.authMethods.empty()) {
      out.Reason = "auth-required";
    } else {
      out.Reason = "no-mcp-servers";
    }
  }();
  (*child)->Stop();
  removeTemp(*dir);
  return out;
}

errors::Result<protocol::HarnessQuota> AskQuota(const context::Context& ctx, const Account& account,
                                                const std::vector<std::string>& argv) {
  auto dir = makeTemp("vormel-acp-quota-");
  if (!dir) return errors::Fail(dir.error());
  auto child = internal::startChild(account, *dir, argv);
  if (!child) {
    removeTemp(*dir);
    return errors::Fail(child.error());
  }
  // The time left is measured just after the child starts.
  const auto deadline = ctx.Deadline().value_or(context::Clock::now() + std::chrono::seconds(10));
  // Time-out texts show what was left of the deadline, to the millisecond.
  const auto left = std::chrono::round<std::chrono::milliseconds>(deadline - context::Clock::now());
  internal::conversation conv(**child, deadline, left);
  auto asked = [&]() -> errors::Result<protocol::HarnessQuota> {
    if (auto init = conv.call(ctx, 1, "initialize", kInitializeParams); !init) return errors::Fail(init.error().err);
    auto res = conv.call(ctx, 2, "_vormel/quota", "{}");
    if (!res) return errors::Fail(res.error().err);
    protocol::HarnessQuota row;
    if (auto st = json::Unmarshal(*res, row); !st) {
      return errors::Fail(gofmt::Errorf("%s result: %w", "_vormel/quota", st.error()));
    }
    return row;
  }();
  (*child)->Stop();
  removeTemp(*dir);
  return asked;
}

std::string versionFlag(const context::Context& ctx, const Account& account, const std::string& path) {
  auto dir = makeTemp("vormel-acp-version-");
  if (!dir) return "";
  std::string version;
  auto child = internal::startChild(account, *dir, {path, "--version"});
  // When the child cannot start, the result is an empty version.
  if (child) {
    (*child)->CloseStdin();
    // versionLimit is read on every call, so an override in a test takes effect.
    const auto until = context::Clock::now() + versionLimit;
    // Reads lines until one cleans to non-empty text, or until the deadline or end of output stops
    // Next.
    while (version.empty()) {
      auto l = (*child)->Next(ctx, until);
      if (!l) break;
      version = cleanVersion(*l);
    }
    (*child)->Stop();
  }
  removeTemp(*dir);
  return version;
}

}  // namespace vormel::acp_discovery
