// A per-account log of connection events (handshake, replay and first-frame
// timings of attaches), one JSON line per event in one file per UTC day,
// rotated by size. It never fails its caller: the first failure to encode,
// open, rotate or write switches it off for good and later lines are lost.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/errors/errors.h"
#include "core/json/json.h"

namespace vormel::conn_log {

// One line of the log. Members without OmitEmpty are always written.
struct Entry {
  std::string TS;  // set by Write; a given value is replaced
  std::string Comp;
  std::string Trace;
  std::string SID;
  std::string Event;
  std::string Cause;
  std::int64_t IdleMillis = 0;
  std::string DaemonVer;
  std::string Watchdog;
  json::Int Number = 0;
  std::int64_t WaitedMillis = 0;
  bool FreshCarrier = false;
  std::int64_t OpenMillis = 0;
  std::int64_t AuthMillis = 0;
  std::int64_t InitMillis = 0;
  bool OK = false;
  std::int64_t TotalMillis = 0;
  std::string Plan;
  std::int64_t ReplayBytes = 0;
  std::int64_t FirstFrameMillis = 0;
  std::int64_t FromOffset = 0;
  std::int64_t ServeMillis = 0;
  std::int64_t ReattachInfoMillis = 0;
  std::int64_t RoleMillis = 0;
  std::int64_t ReplayReadMillis = 0;
  std::int64_t ReplayRenderedMillis = 0;

  VORMEL_JSON(Entry, "conn_log.Entry", json::F(&S::TS, "ts"), json::F(&S::Comp, "comp"),
              json::F(&S::Trace, "trace", json::OmitEmpty), json::F(&S::SID, "sid", json::OmitEmpty),
              json::F(&S::Event, "event"), json::F(&S::Cause, "cause", json::OmitEmpty),
              json::F(&S::IdleMillis, "idle_ms"), json::F(&S::DaemonVer, "daemon_ver", json::OmitEmpty),
              json::F(&S::Watchdog, "watchdog", json::OmitEmpty), json::F(&S::Number, "n"),
              json::F(&S::WaitedMillis, "waited_ms"), json::F(&S::FreshCarrier, "fresh_carrier"),
              json::F(&S::OpenMillis, "open_ms"), json::F(&S::AuthMillis, "auth_ms"),
              json::F(&S::InitMillis, "init_ms"), json::F(&S::OK, "ok"), json::F(&S::TotalMillis, "total_ms"),
              json::F(&S::Plan, "plan", json::OmitEmpty), json::F(&S::ReplayBytes, "replay_bytes"),
              json::F(&S::FirstFrameMillis, "first_frame_ms"), json::F(&S::FromOffset, "from_offset"),
              json::F(&S::ServeMillis, "serve_ms"),
              json::F(&S::ReattachInfoMillis, "reattach_info_ms", json::OmitEmpty),
              json::F(&S::RoleMillis, "role_ms", json::OmitEmpty),
              json::F(&S::ReplayReadMillis, "replay_read_ms", json::OmitEmpty),
              json::F(&S::ReplayRenderedMillis, "replay_rendered_ms", json::OmitEmpty));
};

using Clock = std::function<std::chrono::system_clock::time_point()>;

// Where a Writer's lines go. Write takes one whole block and reports how
// many bytes it wrote; an error means the block may be lost.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual errors::Result<std::size_t> Write(std::string_view block) = 0;
};

// Creates dir (and missing parents, mode 0700) and opens today's file
// "<prefix>-YYYY-MM-DD.log" in it (UTC date, appending, mode 0600). The
// returned sink switches to the next day's file by itself and rotates a file
// that has reached max_bytes before the next write. An empty clock is the
// system clock.
errors::Result<std::shared_ptr<Sink>> OpenDir(std::string_view dir, std::string_view prefix, std::int64_t max_bytes,
                                              Clock now = {});

class Writer {
 public:
  // Safe from any thread; lines never interleave.
  void Write(Entry entry);
  bool Disabled();

 private:
  friend std::shared_ptr<Writer> New(std::shared_ptr<Sink> sink, Clock now);
  std::shared_ptr<Sink> w_;
  Clock now_;
  std::mutex mu_;
  bool disabled_ = false;
};

// A Writer over the sink; a missing sink gives a switched-off writer.
std::shared_ptr<Writer> New(std::shared_ptr<Sink> sink, Clock now = {});

// A missing writer is a switched-off one.
inline void Write(Writer* w, Entry entry) {
  if (w != nullptr) w->Write(std::move(entry));
}
inline bool Disabled(Writer* w) { return w == nullptr || w->Disabled(); }

}  // namespace vormel::conn_log
