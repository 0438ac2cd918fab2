// The format of an ACP harness's transcript (one JSON record a line in the
// harness's line transcript), and two tools of its viewers: a guard that
// fails a viewer stream whose reader stopped reading, and a tail that
// follows a growing transcript page by page.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/context/context.h"
#include "core/errors/errors.h"
#include "core/json/json.h"
#include "core/protocol/harness_turn.h"

namespace vormel::acp_transcript {

extern const errors::Error ErrInvalidRecord;  // "acp_transcript: invalid record"
extern const errors::Error ErrViewerStalled;  // "acp_transcript: the viewer stopped reading"

// One transcript line. Every key after kind is left out when empty.
struct Record {
  std::string at;
  std::string kind;
  json::Raw update;  // the agent's session/update params, unchanged
  std::string message;
  std::string prompt;
  std::string state;
  std::string stop_reason;
  std::string reason;
  json::Int replayed = 0;
  json::Int turn = 0;
  std::string permission;
  std::string tool;
  std::string tool_call;
  std::string title;
  std::vector<protocol::PermissionOption> options;
  std::string deadline_at;
  std::string outcome;
  std::string option;
  std::string by;

  errors::Status Validate() const;

  VORMEL_JSON(Record, "acp_transcript.Record", json::F(&S::at, "at"), json::F(&S::kind, "kind"),
              json::F(&S::update, "update", json::OmitEmpty), json::F(&S::message, "message", json::OmitEmpty),
              json::F(&S::prompt, "prompt", json::OmitEmpty), json::F(&S::state, "state", json::OmitEmpty),
              json::F(&S::stop_reason, "stop_reason", json::OmitEmpty), json::F(&S::reason, "reason", json::OmitEmpty),
              json::F(&S::replayed, "replayed", json::OmitEmpty), json::F(&S::turn, "turn", json::OmitEmpty),
              json::F(&S::permission, "permission", json::OmitEmpty), json::F(&S::tool, "tool", json::OmitEmpty),
              json::F(&S::tool_call, "tool_call", json::OmitEmpty), json::F(&S::title, "title", json::OmitEmpty),
              json::F(&S::options, "options", json::OmitEmpty),
              json::F(&S::deadline_at, "deadline_at", json::OmitEmpty),
              json::F(&S::outcome, "outcome", json::OmitEmpty), json::F(&S::option, "option", json::OmitEmpty),
              json::F(&S::by, "by", json::OmitEmpty));
};

// UTC, RFC 3339 with nanoseconds, trailing zeros of the fraction dropped.
std::string Stamp(std::chrono::system_clock::time_point t);
// The record's JSON (no line feed), once it validates.
errors::Result<std::string> Encode(const Record& r);

// Guards the socket of one viewer stream: a write that cannot finish within
// limit marks the guard stalled for good, runs onStall once, and every later
// write fails at once. The write waits on the caller's thread (the guard
// sets the socket's send timeout to the limit; a non-blocking socket is
// waited for in poll), so no write is ever left hanging on the socket.
class StallGuard {
 public:
  StallGuard(int fd, std::chrono::nanoseconds limit, std::function<void()> on_stall);
  // The whole of data, or ErrViewerStalled (then nothing more is written).
  errors::Result<std::size_t> Write(std::string_view data);
  bool Stalled() const { return stalled_.load(); }

 private:
  void stall();
  int fd_;
  std::chrono::nanoseconds limit_;
  std::function<void()> on_stall_;
  std::once_flag once_;
  std::mutex mu_;
  std::atomic<bool> stalled_{false};
};

struct Page {
  std::int64_t First = 0;
  std::vector<std::string> Lines;
  std::int64_t Total = 0;
  bool Gap = false;  // lines between Next and First no longer exist
};

// What a page reader gives: the lines from the first one that still exists
// at or after from, the transcript's line count, and the first line's number.
struct PageRead {
  std::vector<std::string> lines;
  std::int64_t total = 0;
  std::int64_t first = 0;
};

struct Waited {
  Page page;
  bool ended = false;
};

class Tail {
 public:
  std::function<errors::Result<PageRead>(std::int64_t from, int max)> Read;
  std::function<bool()> Live;
  std::int64_t Next = 0;
  int Max = 0;
  std::chrono::nanoseconds Every{0};  // 100 ms when not positive

  errors::Result<Page> Poll();
  // A page with lines, or the end of a harness that stopped (ended), or the
  // context's error.
  errors::Result<Waited> Wait(const context::Context& ctx);
};

}  // namespace vormel::acp_transcript
