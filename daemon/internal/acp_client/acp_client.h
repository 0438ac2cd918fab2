// The client side of the Agent Client Protocol towards one agent process:
// JSON-RPC 2.0, one object a line, written to the agent's standard input and
// read from its standard output. A Conn matches responses to the requests
// waiting for them and hands the agent's own requests and notifications to a
// Handler. A Conn that failed stays failed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context/context.h"
#include "core/errors/errors.h"
#include "core/json/json.h"

namespace vormel::acp_client {

extern const errors::Error ErrAgentClosed;       // "acp_client: the agent connection is closed"
extern const errors::Error ErrNotJSONRPC;        // "acp_client: the agent wrote a line that is not JSON-RPC"
extern const errors::Error ErrLineOverBound;     // "acp_client: the agent wrote a line over the bound"
extern const errors::Error ErrParamsEncode;      // "acp_client: params do not encode"
extern const errors::Error ErrNoPendingRequest;  // "acp_client: a response names no pending request"
extern const errors::Error ErrProtocolVersion;   // "acp_client: the agent speaks another ACP protocol version"
extern const errors::Error ErrNoSessionID;       // "acp_client: session/new answered no sessionId"
// Wrapped by every error the agent answered with (AsRPCError reads it back).
extern const errors::Error ErrRPC;

// The protocol version this client speaks.
inline constexpr int kProtocolVersion = 1;
// The longest line read from an agent, its line feed included.
inline constexpr std::size_t kMaxLine = std::size_t(4) << 20;
// Agent requests answered in tasks of their own at once; past this many,
// the read task answers the next one itself before reading on.
inline constexpr int kMaxAnswering = 64;

struct RPCError {
  json::Int code = 0;
  std::string message;
  json::Raw data;

  // "acp_client: json-rpc error %d: %s", wrapping ErrRPC.
  errors::Error Err() const;

  VORMEL_JSON(RPCError, "acp_client.RPCError", json::F(&S::code, "code"), json::F(&S::message, "message"),
              json::F(&S::data, "data", json::OmitEmpty));
};

// The agent's error answer that err is or wraps, if any.
std::optional<RPCError> AsRPCError(const errors::Error& err);

// ACP records.
struct FSCapabilities {
  bool readTextFile = false;
  bool writeTextFile = false;
  VORMEL_JSON(FSCapabilities, "acp_client.FSCapabilities", json::F(&S::readTextFile, "readTextFile"),
              json::F(&S::writeTextFile, "writeTextFile"));
};

struct ClientCapabilities {
  FSCapabilities fs;
  bool terminal = false;
  VORMEL_JSON(ClientCapabilities, "acp_client.ClientCapabilities", json::F(&S::fs, "fs"),
              json::F(&S::terminal, "terminal"));
};

struct InitializeParams {
  json::Int protocolVersion = 0;
  ClientCapabilities clientCapabilities;
  VORMEL_JSON(InitializeParams, "acp_client.InitializeParams", json::F(&S::protocolVersion, "protocolVersion"),
              json::F(&S::clientCapabilities, "clientCapabilities"));
};

struct MCPCapabilities {
  bool http = false;
  bool sse = false;
  VORMEL_JSON(MCPCapabilities, "acp_client.MCPCapabilities", json::F(&S::http, "http"), json::F(&S::sse, "sse"));
};

struct PromptCapabilities {
  bool image = false;
  bool audio = false;
  bool embeddedContext = false;
  VORMEL_JSON(PromptCapabilities, "acp_client.PromptCapabilities", json::F(&S::image, "image"),
              json::F(&S::audio, "audio"), json::F(&S::embeddedContext, "embeddedContext"));
};

struct AgentCapabilities {
  bool loadSession = false;
  MCPCapabilities mcpCapabilities;
  PromptCapabilities promptCapabilities;
  VORMEL_JSON(AgentCapabilities, "acp_client.AgentCapabilities", json::F(&S::loadSession, "loadSession"),
              json::F(&S::mcpCapabilities, "mcpCapabilities"), json::F(&S::promptCapabilities, "promptCapabilities"));
};

struct Implementation {
  std::string name;
  std::string version;
  VORMEL_JSON(Implementation, "acp_client.Implementation", json::F(&S::name, "name"),
              json::F(&S::version, "version", json::OmitEmpty));
};

struct InitializeResult {
  json::Int protocolVersion = 0;
  AgentCapabilities agentCapabilities;
  std::optional<Implementation> agentInfo;
  std::vector<json::Raw> authMethods;
  VORMEL_JSON(InitializeResult, "acp_client.InitializeResult", json::F(&S::protocolVersion, "protocolVersion"),
              json::F(&S::agentCapabilities, "agentCapabilities"), json::F(&S::agentInfo, "agentInfo", json::OmitEmpty),
              json::F(&S::authMethods, "authMethods", json::OmitEmpty));
};

struct EnvVariable {
  std::string name;
  std::string value;
  VORMEL_JSON(EnvVariable, "acp_client.EnvVariable", json::F(&S::name, "name"), json::F(&S::value, "value"));
};

// args and env are written as [] when empty, never null.
struct MCPServerStdio {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::vector<EnvVariable> env;
  VORMEL_JSON(MCPServerStdio, "acp_client.MCPServerStdio", json::F(&S::name, "name"), json::F(&S::command, "command"),
              json::F(&S::args, "args", json::EmptyNotNull), json::F(&S::env, "env", json::EmptyNotNull));
};

struct NewSessionParams {
  std::string cwd;
  std::vector<MCPServerStdio> mcpServers;
  VORMEL_JSON(NewSessionParams, "acp_client.NewSessionParams", json::F(&S::cwd, "cwd"),
              json::F(&S::mcpServers, "mcpServers", json::EmptyNotNull));
};

struct NewSessionResult {
  std::string sessionId;
  VORMEL_JSON(NewSessionResult, "acp_client.NewSessionResult", json::F(&S::sessionId, "sessionId"));
};

struct LoadSessionParams {
  std::string sessionId;
  std::string cwd;
  std::vector<MCPServerStdio> mcpServers;
  VORMEL_JSON(LoadSessionParams, "acp_client.LoadSessionParams", json::F(&S::sessionId, "sessionId"),
              json::F(&S::cwd, "cwd"), json::F(&S::mcpServers, "mcpServers", json::EmptyNotNull));
};

struct ContentBlock {
  std::string type;
  std::string text;
  VORMEL_JSON(ContentBlock, "acp_client.ContentBlock", json::F(&S::type, "type"),
              json::F(&S::text, "text", json::OmitEmpty));
};

struct PromptParams {
  std::string sessionId;
  std::vector<ContentBlock> prompt;
  VORMEL_JSON(PromptParams, "acp_client.PromptParams", json::F(&S::sessionId, "sessionId"),
              json::F(&S::prompt, "prompt", json::EmptyNotNull));
};

struct PromptResult {
  std::string stopReason;
  VORMEL_JSON(PromptResult, "acp_client.PromptResult", json::F(&S::stopReason, "stopReason"));
};

struct CancelParams {
  std::string sessionId;
  VORMEL_JSON(CancelParams, "acp_client.CancelParams", json::F(&S::sessionId, "sessionId"));
};

struct PermissionToolCall {
  std::string toolCallId;
  std::string title;
  std::string kind;
  VORMEL_JSON(PermissionToolCall, "acp_client.PermissionToolCall", json::F(&S::toolCallId, "toolCallId"),
              json::F(&S::title, "title", json::OmitEmpty), json::F(&S::kind, "kind", json::OmitEmpty));
};

struct PermissionOption {
  std::string optionId;
  std::string name;
  std::string kind;
  VORMEL_JSON(PermissionOption, "acp_client.PermissionOption", json::F(&S::optionId, "optionId"),
              json::F(&S::name, "name"), json::F(&S::kind, "kind"));
};

struct RequestPermissionParams {
  std::string sessionId;
  PermissionToolCall toolCall;
  std::vector<PermissionOption> options;
  VORMEL_JSON(RequestPermissionParams, "acp_client.RequestPermissionParams", json::F(&S::sessionId, "sessionId"),
              json::F(&S::toolCall, "toolCall"), json::F(&S::options, "options"));
};

struct PermissionOutcome {
  std::string outcome;
  std::string optionId;
  VORMEL_JSON(PermissionOutcome, "acp_client.PermissionOutcome", json::F(&S::outcome, "outcome"),
              json::F(&S::optionId, "optionId", json::OmitEmpty));
};

struct PermissionResult {
  PermissionOutcome outcome;
  VORMEL_JSON(PermissionResult, "acp_client.PermissionResult", json::F(&S::outcome, "outcome"));
};

// What a handler answers an agent's request with: the result as JSON text,
// or the error.
struct Answer {
  json::Raw result;
  std::optional<RPCError> error;
};

// Receives what the agent sends on its own. Notification runs on the read
// task, in line order, and must return promptly; Request runs in a task of
// its own and may block until ctx ends (the Conn going away).
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void Notification(std::string_view method, const json::Raw& params) = 0;
  virtual Answer Request(const context::Context& ctx, std::string_view method, const json::Raw& params) = 0;
};

struct Initialized {
  json::Int protocolVersion = 0;
  AgentCapabilities capabilities;
  std::optional<Implementation> agentInfo;
  std::vector<json::Raw> authMethods;
};

class Conn {
 public:
  // Takes both descriptors (the agent's standard output to read, its
  // standard input to write) and starts the read task at once.
  static std::shared_ptr<Conn> New(int agent_stdout, int agent_stdin, std::shared_ptr<Handler> h);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // One request with params given as JSON text (empty: none); the result's
  // text into *result when given.
  errors::Status CallRaw(const context::Context& ctx, std::string_view method, std::string_view params,
                         json::Raw* result);
  // One request; the result decoded into *result when given and not empty.
  template <class P, class R>
  errors::Status Call(const context::Context& ctx, std::string_view method, const P& params, R* result) {
    auto text = json::Marshal(params);
    if (!text) return errors::Fail(paramsError(text.error()));
    json::Raw raw;
    if (auto st = CallRaw(ctx, method, *text, &raw); !st) return st;
    if (result == nullptr || raw.empty()) return errors::Ok();
    return decodeResult(json::Unmarshal(raw.text, *result));
  }
  // A notification (a frame without an id).
  errors::Status Notify(std::string_view method, std::string_view params);

  void Fail(const errors::Error& err);
  errors::Error Err() const;
  // Done once the connection has failed.
  const context::Context& Done() const { return done_.ctx; }
  // Closes the agent's standard input; a write waiting on it returns.
  void CloseInput();
  // True when every agent request being answered was answered within d.
  bool AwaitAnswers(std::chrono::nanoseconds d);

  errors::Result<Initialized> Initialize(const context::Context& ctx);
  errors::Result<std::string> NewSession(const context::Context& ctx, std::string_view cwd,
                                         const std::vector<MCPServerStdio>& servers);
  errors::Status LoadSession(const context::Context& ctx, std::string_view session_id, std::string_view cwd,
                             const std::vector<MCPServerStdio>& servers);
  // The stop reason, or the call's error.
  errors::Result<std::string> Prompt(const context::Context& ctx, std::string_view session_id,
                                     const std::vector<ContentBlock>& blocks);
  errors::Status Cancel(std::string_view session_id);

 private:
  struct slot;
  Conn(int rfd, int wfd, std::shared_ptr<Handler> h);
  static errors::Error paramsError(const errors::Error& e);
  static errors::Status decodeResult(errors::Status st);
  errors::Status writeFrame(std::string line);
  void readLoop(const context::Context& ctx);
  errors::Status dispatch(const context::Context& ctx, std::string_view line);
  errors::Status route(std::string_view id, const json::Raw& result, const std::optional<RPCError>& err);
  void answer(const context::Context& ctx, std::string id, std::string method, json::Raw params);
  void dropPending(std::int64_t id);

  int rfd_;
  std::shared_ptr<Handler> h_;

  std::mutex wmu_;
  int wfd_;
  context::WithCancelResult input_;  // cancelled when the input closes

  mutable std::mutex mu_;
  std::int64_t next_ = 0;
  std::map<std::int64_t, std::shared_ptr<slot>> pending_;
  errors::Error err_;
  context::WithCancelResult done_;

  std::mutex ans_mu_;
  std::condition_variable ans_cv_;
  int answers_ = 0;

  // Last: stopped and joined first.
  std::unique_ptr<context::Group> answering_;
  context::Thread reader_;
};

}  // namespace vormel::acp_client
