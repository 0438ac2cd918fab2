#include "daemon/internal/pty_serve/relay.h"

#include <poll.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "core/json/json.h"
#include "core/osys/osys.h"
#include "core/osys/wake.h"
#include "core/protocol/frame.h"
#include "core/protocol/pty_frame.h"
#include "daemon/internal/pty_serve/lifter.h"

namespace vormel::pty_serve {

const errors::Error ErrParked = errors::New("pty_serve: away attach parked until the first wake");

Option WithIdleTimeout(std::chrono::nanoseconds d) {
  return [d](Config& c) {
    if (d.count() > 0) c.idle_timeout = d;
  };
}
Option WithHistorySize(bool on) {
  return [on](Config& c) { c.history_size = on; };
}
Option WithShell(bool on) {
  return [on](Config& c) { c.shell = on; };
}
Option WithRelease(std::function<void()> f) {
  return [f = std::move(f)](Config& c) { c.release = f; };
}
Option WithDemote(SignalPtr s) {
  return [s = std::move(s)](Config& c) { c.demoted = s; };
}
Option WithOnInput(std::function<void()> f) {
  return [f = std::move(f)](Config& c) { c.on_input = f; };
}
Option WithOnActivity(std::function<void()> f) {
  return [f = std::move(f)](Config& c) { c.on_activity = f; };
}
Option WithInputGate(std::shared_ptr<Gate> g) {
  return [g = std::move(g)](Config& c) { c.gate = g; };
}
Option WithReadOnlyFeed(FeedFunc feed) {
  return [f = std::move(feed)](Config& c) { c.feed = f; };
}
Option WithStartOnFeed(bool fallback) {
  return [fallback](Config& c) {
    c.start_on_feed = true;
    c.holder_fallback = fallback;
  };
}
Option WithOnFeedStart(std::function<void()> f) {
  return [f = std::move(f)](Config& c) { c.on_feed_start = f; };
}
Option WithFeedWake(FiveScreensFunc wake) {
  return [w = std::move(wake)](Config& c) { c.feed_wake = w; };
}
Option WithOnEnd(std::function<void(std::string_view, std::chrono::nanoseconds)> f) {
  return [f = std::move(f)](Config& c) { c.on_end = f; };
}
Option WithCloseReason(std::function<void(std::string_view, std::string_view)> f) {
  return [f = std::move(f)](Config& c) { c.on_close = f; };
}
Option WithRoleFrames(std::function<bool()> take) {
  return [take = std::move(take)](Config& c) {
    c.role_frames = true;
    c.on_take = take;
  };
}
Option WithBoundedReattach(std::function<bool()> holder_supports, bool reattach_info) {
  return [h = std::move(holder_supports), reattach_info](Config& c) {
    c.bounded_holder = h;
    c.reattach_info = reattach_info;
  };
}
Option WithAttachRefusal(std::function<std::optional<std::string>(const errors::Error&)> refuse) {
  return [r = std::move(refuse)](Config& c) { c.refuse = r; };
}
Option WithActivityFrames(std::function<void()> on_activity,
                          std::function<std::function<void()>(std::function<void(bool)>)> last_active) {
  return [a = std::move(on_activity), l = std::move(last_active)](Config& c) {
    c.on_activity_frame = a;
    c.last_active = l;
  };
}
Option WithAway(AttachFunc parked, bool away) {
  return [p = std::move(parked), away](Config& c) {
    c.has_away = true;
    c.parked = p;
    c.start_away = away;
  };
}

Option WithHostStats(HostSampler sampler, std::chrono::nanoseconds every) {
  return [s = std::move(sampler), every](Config& c) {
    if (!s || every.count() <= 0) return;
    c.host_stats = s;
    c.host_every = every;
  };
}
Option WithModeFrames(std::function<protocol::ModeFrame()> frame, std::function<ModeChangeWait()> changes) {
  return [f = std::move(frame), ch = std::move(changes)](Config& c) {
    c.mode_frame = f;
    c.mode_changes = ch;
  };
}

namespace {

using Clock = std::chrono::steady_clock;

std::string BE64(std::int64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[std::size_t(i)] = char(std::uint64_t(v) >> (56 - 8 * i));
  return s;
}

std::int64_t FromBE64(std::string_view p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | std::uint8_t(p[std::size_t(i)]);
  return std::int64_t(v);
}

// Every write to the client goes through here: one frame or a batch of whole
// frames per call, so the frames of different tasks never interleave.
class SyncWriter final : public protocol::Writer {
 public:
  explicit SyncWriter(protocol::Writer& w) : w_(w) {}
  errors::Status Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    return w_.Write(data);
  }

 private:
  std::mutex mu_;
  protocol::Writer& w_;
};

// The reading with the daemon's clock and local zone at this moment.
std::string HostStatsPayload(const protocol::HostStats& stats) {
  protocol::HostStatsFrame f{.stats = stats};
  auto now = osys::Now();
  f.server_unix_nano = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  if (::localtime_r(&t, &tm) != nullptr) {
    if (tm.tm_zone != nullptr) f.server_zone = tm.tm_zone;
    f.server_offset = json::Int(tm.tm_gmtoff);
  }
  auto text = json::Marshal(f);
  return text ? *text : std::string("{}");
}

// Frames read in bulk: every whole frame already received is handed out as
// a view into one buffer, so a burst from a peer costs one read and no copy
// of its own.
class FrameBuffer {
 public:
  struct Frame {
    std::uint8_t type = 0;
    std::string_view payload;
    std::string_view raw;  // head and payload, as received
  };
  enum class Got { kFrame, kMore, kBad };

  explicit FrameBuffer(Conn& r) : r_(r), data_(kSize, '\0') {}

  // The next whole frame already buffered (kFrame), none yet (kMore), or a
  // head no frame may have (kBad). A view lasts until the next Fill.
  Got Next(Frame& f) {
    if (len_ - pos_ < kHead) return Got::kMore;
    const char* head = data_.data() + pos_;
    const auto [type, n] = protocol::DecodePTYHead(head);
    if (!protocol::IsPTYFrameType(type) || n > protocol::MaxFrame) return Got::kBad;
    if (len_ - pos_ < kHead + n) {
      want_ = kHead + n;
      return Got::kMore;
    }
    f.type = type;
    f.raw = std::string_view(head, kHead + n);
    f.payload = f.raw.substr(kHead);
    pos_ += kHead + n;
    return Got::kFrame;
  }

  // Reads what the peer sent since; fails at its end.
  errors::Status Fill() {
    if (pos_ == len_) {
      pos_ = len_ = 0;
      if (data_.size() > kSize) data_.resize(kSize);
    } else if (pos_ > 0) {
      std::copy(data_.begin() + std::ptrdiff_t(pos_), data_.begin() + std::ptrdiff_t(len_), data_.begin());
      len_ -= pos_;
      pos_ = 0;
    }
    // Bytes made in memory are taken over whole, without a copy.
    if (len_ == 0 && r_.Swap(data_)) {
      len_ = data_.size();
      want_ = 0;
      return errors::Ok();
    }
    if (data_.size() < kSize) data_.resize(kSize);
    // Room for a big frame grows as its bytes come (at most doubling), never
    // to the length its head announces.
    if (want_ > data_.size() && len_ == data_.size()) data_.resize(std::min(want_, 2 * data_.size()));
    want_ = 0;
    auto n = r_.Read(std::span<char>(data_.data() + len_, data_.size() - len_));
    if (!n) return errors::Fail(n.error());
    len_ += *n;
    return errors::Ok();
  }

 private:
  static constexpr std::size_t kHead = protocol::PTYHeadBytes;
  static constexpr std::size_t kSize = 64 << 10;
  Conn& r_;
  std::string data_;
  std::size_t pos_ = 0, len_ = 0, want_ = 0;
};

// Frames for the client gathered while more are already at hand, written in
// one call before the pump waits again. A frame past the gathering limit
// with nothing gathered before it goes out at once, without a copy; a
// failed write is also Flush's answer.
class Batch final : public protocol::Writer {
 public:
  explicit Batch(protocol::Writer& out) : out_(out) {}
  errors::Status Write(std::string_view data) override {
    if (!failed_) return failed_;
    if (data_.empty() && data.size() >= kFlushAt) {
      failed_ = out_.Write(data);
      return failed_;
    }
    data_.append(data);
    return errors::Ok();
  }
  bool Full() const { return data_.size() >= kFlushAt; }
  errors::Status Flush() {
    if (!failed_) return failed_;
    if (data_.empty()) return errors::Ok();
    auto st = out_.Write(data_);
    data_.clear();
    return st;
  }

 private:
  static constexpr std::size_t kFlushAt = 256 << 10;
  protocol::Writer& out_;
  std::string data_;
  errors::Status failed_;
};

// How long the pump looks out for the echo of a key before it sleeps again.
constexpr auto kEchoWatch = std::chrono::microseconds(250);
// The most input that counts as a key (see Forward).
constexpr std::size_t kKeyMax = 64;

enum class Lead { kPlain, kBounded, kFiveScreens, kQuiet };

constexpr auto kKeepalive = std::chrono::nanoseconds(3'333'333'333);  // a third of the holder's limit
constexpr auto kFiveAnswerLimit = std::chrono::seconds(10);
// How long the switch from the input-only connection to the full attach
// waits for the holder to take in the keys sent on the former.
constexpr auto kInputOnlyDrain = std::chrono::seconds(1);

// Hands feed items from the feed's reader task to the pump, one at a time.
class ItemSlot {
 public:
  // Waits until the pump took the previous item; false once stopped.
  bool Put(Feed::Item item) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !slot_ || stopped_; });
    if (stopped_) return false;
    slot_ = std::move(item);
    ready_->Set();
    return true;
  }
  void CloseQueue() {
    std::lock_guard lock(mu_);
    closed_ = true;
    ready_->Set();
  }
  void Stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }
  SignalPtr Ready() {
    std::lock_guard lock(mu_);
    return ready_;
  }
  // An item, or none when the queue closed.
  std::optional<Feed::Item> Take() {
    std::lock_guard lock(mu_);
    if (!slot_) return std::nullopt;
    auto item = std::move(slot_);
    slot_.reset();
    if (!closed_) ready_ = std::make_shared<Signal>();
    cv_.notify_all();
    return item;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Feed::Item> slot_;
  bool closed_ = false;
  bool stopped_ = false;
  SignalPtr ready_ = std::make_shared<Signal>();
};

// Waits for any of the signals or ctx; returns the index of the first set
// one, or -1 when ctx ended.
int WaitAny(const context::Context& ctx, const std::vector<SignalPtr>& sigs) {
  for (;;) {
    for (std::size_t i = 0; i < sigs.size(); ++i) {
      if (sigs[i]->IsSet()) return int(i);
    }
    if (ctx.Done()) return -1;
    std::vector<pollfd> fds;
    for (const auto& s : sigs) fds.push_back({s->Ctx().Fd(), POLLIN, 0});
    fds.push_back({ctx.Fd(), POLLIN, 0});
    (void)::poll(fds.data(), fds.size(), ctx.Fd() >= 0 ? -1 : 100);
  }
}

class Relay {
 public:
  Relay(const context::Context& ctx, AttachFunc attach, std::string sid, std::uint16_t cols, std::uint16_t rows,
        std::int64_t since, BlobWriter blob, Conn& client, std::vector<Option> options)
      : attach_(std::move(attach)),
        sid_(std::move(sid)),
        since_(since),
        blob_(std::move(blob)),
        client_(client),
        out_(client) {
    for (auto& o : options) o(cfg_);
    if (!cfg_.gate) cfg_.gate = std::make_shared<Gate>(true);
    size_ = (std::uint32_t(cols) << 16) | rows;
    auto [c, cancel] = context::WithCancel(ctx);
    ctx_ = c;
    cancel_ = cancel;
    if (cfg_.has_away) away_on_ = cfg_.start_away;
  }

  errors::Status Run();

 private:
  struct LoopEnd {
    bool done = true;
    errors::Status st;
  };

  std::uint16_t Cols() const { return std::uint16_t(size_.load() >> 16); }
  std::uint16_t Rows() const { return std::uint16_t(size_.load() & 0xFFFF); }

  errors::Result<std::shared_ptr<Conn>> Open(const AttachFunc& attach, std::int64_t offset, Lead lead,
                                             std::uint16_t cols, std::uint16_t rows);
  bool Bounded() const { return cfg_.bounded_holder && cfg_.bounded_holder(); }
  std::optional<std::string> RefusalOf(const errors::Error& err) const {
    if (!cfg_.refuse || !err) return std::nullopt;
    return cfg_.refuse(err);
  }
  void RefuseBy(const std::string& text);
  void EndWith(std::string_view reason);
  void RecordCloser(std::string_view reason);
  std::string ChooseClosing();
  void ClientWriteFailure();
  void Finish(std::optional<std::string_view> reason);
  void FinishOpenFailed();

  LoopEnd HolderLoop(const std::shared_ptr<Conn>& conn);
  bool FallBackOrWake();
  bool Withheld(std::uint8_t type, std::string_view payload, protocol::Writer& to);
  void Delivered(std::uint8_t type, std::string_view payload);
  bool LiftAway(std::string_view payload, protocol::Writer& to);
  errors::Status Pump();
  // Each returns false when the relay stops.
  bool OpenWake(const protocol::AwayFrame& wake);
  errors::Result<std::unique_ptr<Feed>> OpenFeed();
  bool HolderInstead();
  enum class FeedEnd { kStop, kGateOpened };
  FeedEnd FollowFeed(Feed& feed);
  bool DeliverItem(const Feed::Item& item);
  bool FeedWake(const protocol::AwayFrame& wake);
  bool RelayFiveAnswer(Conn& conn);
  bool Reattach();
  void EnterInputOnly();
  void HaltKeepalive();
  bool PendingWake(protocol::AwayFrame& out);

  void AwaitHolder(Conn& conn);
  void ReadClient();
  bool Forward(std::uint8_t type, std::string_view payload);
  void AwayFrame(std::string_view payload);
  bool SendRole(bool force);
  errors::Status SendMode();
  void HostStatsLoop(const context::Context& ctx);

  Config cfg_;
  context::Context ctx_;
  context::CancelFunc cancel_;
  AttachFunc attach_;
  std::string sid_;
  std::int64_t since_;
  BlobWriter blob_;
  Conn& client_;
  SyncWriter out_;
  HolderLink link_;
  IdleTracker idle_;
  BlobAssembler blobs_;
  std::atomic<std::uint32_t> size_{0};

  // End record.
  std::atomic<bool> bye_{false};
  std::mutex end_mu_;
  std::optional<std::string> closer_;
  bool closer_refusal_ = false;
  SignalPtr client_done_ = std::make_shared<Signal>();
  std::string reason_, closed_reason_, wire_;

  // Pump state (the pump task only).
  std::int64_t offset_ = 0;
  bool have_offset_ = false, saw_replay_ = false, seeded_ = false;
  std::int64_t skip_to_ = 0;
  bool start_pending_ = false, fallback_armed_ = false;
  std::optional<context::Thread> keepalive_;
  errors::Status client_write_;  // the client write that failed while following a feed

  // The pump's wait for the holder.
  osys::Wake nudge_;
  std::atomic<bool> pump_asleep_{false};

  // Away state.
  std::atomic<bool> away_on_{false};
  std::mutex wake_mu_;
  std::optional<protocol::AwayFrame> wake_;
  SignalPtr wake_ready_ = std::make_shared<Signal>();
  NoticeLifter lift_;

  // Role frames.
  std::mutex role_mu_;
  bool role_sent_ = false, role_has_ = false;

  // Mode frames (the mode sender only).
  std::string mode_sent_;
};

errors::Result<std::shared_ptr<Conn>> Relay::Open(const AttachFunc& attach, std::int64_t offset, Lead lead,
                                                  std::uint16_t cols, std::uint16_t rows) {
  auto conn = attach(sid_, cols, rows, offset);
  if (!conn) return errors::Fail(conn.error());
  auto fail = [&](std::string_view what, const errors::Error& err) -> errors::Result<std::shared_ptr<Conn>> {
    (*conn)->Close();
    return errors::Fail(errors::Wrap(what, err));
  };
  Conn& c = **conn;
  if (auto st = c.Write(BE64(offset)); !st) return fail("pty_serve: write since-offset", st.error());
  if (lead == Lead::kQuiet) {
    if (auto st = protocol::WritePTYFrame(c, protocol::PTYPing, std::string(8, '\0')); !st) {
      return fail("pty_serve: write lead frame", st.error());
    }
    return conn;
  }
  if (lead == Lead::kBounded || lead == Lead::kFiveScreens) {
    bool five = lead == Lead::kFiveScreens;
    if (auto st = protocol::WritePTYFrame(c, protocol::PTYReattach, std::string(1, five ? '\5' : '\2')); !st) {
      return fail(five ? "pty_serve: write five-screen request" : "pty_serve: write bounded request", st.error());
    }
  }
  if (auto st = protocol::WriteResize(c, cols, rows); !st) return fail("pty_serve: write resize", st.error());
  return conn;
}

void Relay::RecordCloser(std::string_view reason) {
  std::lock_guard lock(end_mu_);
  if (!closer_) closer_ = std::string(reason);
}

void Relay::RefuseBy(const std::string& text) {
  std::lock_guard lock(end_mu_);
  if (closer_) return;
  closer_ = text;
  closer_refusal_ = true;
}

void Relay::EndWith(std::string_view reason) {
  RecordCloser(reason);
  link_.Close();
}

std::string Relay::ChooseClosing() {
  std::lock_guard lock(end_mu_);
  if (bye_) {
    reason_ = "bye";
    return {};
  }
  if (closer_) {
    reason_ = closer_refusal_ ? "refused" : *closer_;
    wire_ = *closer_;
    return wire_;
  }
  if (ctx_.Done()) {
    reason_ = wire_ = "detached";
    return wire_;
  }
  wire_ = "exited";
  reason_ = client_done_->IsSet() ? "client_gone" : "holder_lost";
  return wire_;
}

void Relay::ClientWriteFailure() {
  std::lock_guard lock(end_mu_);
  if (closer_) {
    reason_ = closer_refusal_ ? "refused" : *closer_;
    wire_ = *closer_;
  } else if (ctx_.Done()) {
    reason_ = wire_ = "detached";
  } else {
    reason_ = "client_gone";
    wire_ = "exited";
  }
}

void Relay::Finish(std::optional<std::string_view> reason) {
  if (reason) RecordCloser(*reason);
  std::string frame = ChooseClosing();
  if (!frame.empty()) (void)protocol::WriteClosed(out_, frame);  // the client may already be gone
}

// A holder or feed that could not be opened: "superseded", unless the open
// failed because the relay's context ended (the process stops), which the
// client is told as a detach.
void Relay::FinishOpenFailed() {
  if (ctx_.Done()) return Finish(std::nullopt);
  Finish("superseded");
}

bool Relay::LiftAway(std::string_view payload, protocol::Writer& to) {
  if (!cfg_.has_away) return false;
  bool away = away_on_;
  lift_.Feed(payload, [&](std::string_view kind, std::string_view raw, std::string_view at) {
    if (away) (void)protocol::WriteAwayNotice(to, kind, raw, at);  // write errors end the relay elsewhere
  });
  return away;
}

bool Relay::Withheld(std::uint8_t type, std::string_view payload, protocol::Writer& to) {
  if (!cfg_.has_away) return false;
  switch (type) {
    case protocol::PTYReplay:
    case protocol::PTYRepaint:
    case protocol::PTYReattach: return away_on_;
    case protocol::PTYLive: return LiftAway(payload, to);
    default: return false;
  }
}

void Relay::Delivered(std::uint8_t type, std::string_view payload) {
  if (type == protocol::PTYReattach) {
    if (auto info = protocol::DecodeReattachInfo(payload)) {
      offset_ = info->offset;
      have_offset_ = saw_replay_ = seeded_ = true;
    }
  } else if (type == protocol::PTYReplay) {
    if (seeded_) return;
    if (!saw_replay_ && payload.size() >= 8) {
      saw_replay_ = true;
      std::int64_t start = FromBE64(payload);
      offset_ = start + std::int64_t(payload.size()) - 8;
      have_offset_ = start > 0;
    } else if (have_offset_) {
      offset_ += std::int64_t(payload.size());
    }
  } else if (type == protocol::PTYLive && have_offset_) {
    saw_replay_ = true;
    offset_ += std::int64_t(payload.size());
  }
}

bool Relay::FallBackOrWake() {
  {
    std::lock_guard lock(wake_mu_);
    if (wake_) return true;
  }
  if (!cfg_.feed || cfg_.gate->IsOpen() || link_.IsClosed() || ctx_.Done()) return false;
  std::lock_guard lock(end_mu_);
  return !closer_;  // a writer's relay never falls back
}

bool Relay::PendingWake(protocol::AwayFrame& out) {
  std::lock_guard lock(wake_mu_);
  if (!wake_) return false;
  out = *wake_;
  wake_.reset();
  wake_ready_ = std::make_shared<Signal>();
  return true;
}

errors::Result<std::unique_ptr<Feed>> Relay::OpenFeed() {
  bool pending = std::exchange(start_pending_, false);
  if (!cfg_.feed) return errors::Fail(errors::New("pty_serve: no feed"));
  auto feed = cfg_.feed(ctx_);
  if (feed && pending && cfg_.on_feed_start) cfg_.on_feed_start();
  if (!feed && pending) fallback_armed_ = cfg_.holder_fallback;
  return feed;
}

bool Relay::HolderInstead() {
  if (!std::exchange(fallback_armed_, false)) return false;
  auto conn = Open(attach_, have_offset_ ? offset_ : 0, Lead::kQuiet, Cols(), Rows());
  if (!conn) {
    if (auto text = RefusalOf(conn.error())) RefuseBy(*text);
    return false;
  }
  return link_.Attach(*conn);
}

bool Relay::Reattach() {
  auto conn = Open(attach_, have_offset_ ? offset_ : 0, Lead::kPlain, Cols(), Rows());
  if (!conn) {
    if (auto text = RefusalOf(conn.error())) RefuseBy(*text);
    FinishOpenFailed();
    return false;
  }
  if (!link_.Attach(*conn)) {
    Finish(std::nullopt);
    return false;
  }
  return true;
}

void Relay::EnterInputOnly() {
  auto conn = attach_(sid_, Cols(), Rows(), -1);
  if (!conn) return;                // the relay keeps following its feed
  if (!(*conn)->Write(BE64(-1))) {  // "pty_serve: write input-only offset"
    (*conn)->Close();
    return;
  }
  if (!link_.Attach(*conn)) return;
  auto t = context::Thread::Start(ctx_, [this](const context::Context& ctx) {
    auto done = link_.Done();
    while (!done->Wait(context::WithTimeout(ctx, kKeepalive).ctx)) {
      if (ctx.Done() || !link_.Ping()) return;
    }
  });
  if (t) keepalive_ = std::move(*t);
}

void Relay::HaltKeepalive() {
  if (!keepalive_) return;
  keepalive_->Stop();
  keepalive_->Join();
  keepalive_.reset();
}

bool Relay::DeliverItem(const Feed::Item& item) {
  if (item.offset > skip_to_ && !LiftAway(item.payload, out_)) {
    if (auto st = protocol::WritePTYFrame(out_, protocol::PTYLive, item.payload); !st) {
      ClientWriteFailure();
      client_write_ = st;
      return false;
    }
  }
  offset_ = std::max(offset_, item.offset);
  have_offset_ = true;
  return true;
}

bool Relay::RelayFiveAnswer(Conn& conn) {
  for (;;) {
    auto f = protocol::ReadPTYFrame(conn);
    if (!f) return true;  // the answer ended, or its time ran out
    if (f->type == protocol::PTYReattach) {
      auto info = protocol::DecodeReattachInfo(f->payload);
      if (!info) return true;
      skip_to_ = offset_ = info->offset;
      have_offset_ = true;
      if (!cfg_.reattach_info) continue;
    }
    if (auto st = protocol::WritePTYFrame(out_, f->type, f->payload); !st) {
      ClientWriteFailure();
      client_write_ = st;
      return false;
    }
  }
}

bool Relay::FeedWake(const protocol::AwayFrame& wake) {
  auto back = [&] {
    away_on_ = false;
    lift_.Reset();
  };
  if (!cfg_.feed_wake) {
    back();
    return true;
  }
  auto conn = cfg_.feed_wake(sid_, wake.from_offset, wake.cols, wake.rows);
  if (!conn) {
    if (auto text = RefusalOf(conn.error())) RefuseBy(*text);
    FinishOpenFailed();
    back();
    return false;
  }
  // The answer is bounded in time: a holder that says nothing more is left.
  std::shared_ptr<Conn> c = *conn;
  auto limit = context::Thread::Start(ctx_, [c](const context::Context& ctx) {
    if (!ctx.WaitFor(kFiveAnswerLimit)) c->Close();
  });
  bool go_on = RelayFiveAnswer(*c);
  c->Close();
  if (limit) {
    limit->Stop();
    limit->Join();
  }
  back();
  return go_on;
}

Relay::FeedEnd Relay::FollowFeed(Feed& feed) {
  ItemSlot slot;
  auto reader = context::Thread::Start(context::Background(), [&](const context::Context&) {
    for (;;) {
      auto item = feed.Next();
      if (!item) {
        slot.CloseQueue();
        return;
      }
      if (!slot.Put(std::move(*item))) return;
    }
  });
  auto cleanup = [&](bool to_holder = false) {
    if (keepalive_) {
      HaltKeepalive();
      // The holder serves the input-only connection in a task of its own:
      // keys still on their way there could reach the terminal after newer
      // ones typed on the full attach, unless it took them in first.
      if (to_holder) {
        link_.DetachDrained(kInputOnlyDrain);
      } else {
        link_.Detach();
      }
    }
    slot.Stop();
    feed.Close();
    if (reader) reader->Join();
  };
  if (!reader) {
    Finish(std::nullopt);
    cleanup();
    return FeedEnd::kStop;
  }
  bool armed = true;
  for (;;) {
    SignalPtr wake;
    {
      std::lock_guard lock(wake_mu_);
      wake = wake_ready_;
    }
    // The link's end, a wake and the gate opening come before items, so a
    // flood of output cannot starve them.
    std::vector<SignalPtr> sigs = {link_.Done()};
    if (cfg_.has_away) sigs.push_back(wake);
    SignalPtr opened = cfg_.gate->Opened();
    if (armed) sigs.push_back(opened);
    sigs.push_back(slot.Ready());
    int which = WaitAny(ctx_, sigs);
    if (which < 0 || sigs[std::size_t(which)] == link_.Done()) {
      Finish(std::nullopt);
      cleanup();
      return FeedEnd::kStop;
    }
    if (cfg_.has_away && sigs[std::size_t(which)] == wake) {
      protocol::AwayFrame w;
      if (PendingWake(w) && !FeedWake(w)) {
        cleanup();
        return FeedEnd::kStop;
      }
      continue;
    }
    if (armed && sigs[std::size_t(which)] == opened) {
      if (have_offset_) {
        cleanup(true);
        return FeedEnd::kGateOpened;
      }
      EnterInputOnly();
      armed = false;
      continue;
    }
    auto item = slot.Take();
    if (!item) {  // the feed ended
      Finish(std::nullopt);
      cleanup();
      return FeedEnd::kStop;
    }
    if (!DeliverItem(*item)) {
      cleanup();
      return FeedEnd::kStop;
    }
    if (!armed) {
      if (cfg_.gate->IsOpen()) {
        cleanup(true);
        return FeedEnd::kGateOpened;
      }
      armed = true;
    }
  }
}

Relay::LoopEnd Relay::HolderLoop(const std::shared_ptr<Conn>& conn) {
  FrameBuffer in(*conn);
  Batch batch(out_);
  auto write_failed = [&](errors::Status st) -> LoopEnd {
    ClientWriteFailure();
    return {true, std::move(st)};
  };
  bool answered = false;
  for (;;) {
    FrameBuffer::Frame f;
    auto got = in.Next(f);
    if (got == FrameBuffer::Got::kFrame && !answered) {
      answered = true;
      link_.OpenWrites(conn);
    }
    if (got != FrameBuffer::Got::kFrame || batch.Full()) {
      if (auto st = batch.Flush(); !st) return write_failed(st);
    }
    if (got == FrameBuffer::Got::kBad) break;
    if (got == FrameBuffer::Got::kMore) {
      AwaitHolder(*conn);
      if (!in.Fill()) break;
      continue;
    }
    if (f.type == protocol::PTYHistorySize && !cfg_.history_size) continue;
    if (f.type == protocol::PTYShell && !cfg_.shell) continue;
    bool withheld = (f.type == protocol::PTYReattach && !cfg_.reattach_info) || Withheld(f.type, f.payload, batch);
    if (!withheld) (void)batch.Write(f.raw);  // passed on as it came
    Delivered(f.type, f.payload);
    if (!withheld && f.type == protocol::PTYClosed) {
      if (auto st = batch.Flush(); !st) return write_failed(st);
      std::lock_guard lock(end_mu_);
      reason_ = "shell_exited";
      auto text = protocol::DecodeClosed(f.payload);
      closed_reason_ = text ? *text : std::string(f.payload);
      wire_ = closed_reason_;
      return {true, errors::Ok()};
    }
  }
  if (FallBackOrWake()) return {false, errors::Ok()};
  Finish(std::nullopt);
  return {true, errors::Ok()};
}

// A key that reaches the holder while the pump sleeps wakes the pump at
// once, and the pump then watches for the echo for a moment instead of
// sleeping: the echo finds it awake and is spared the pump's wake-up, most of
// the relay's share of a key's round trip. The watch is bounded and yields
// the processor to anyone who wants it.
void Relay::AwaitHolder(Conn& conn) {
  const int fd = conn.ReadableFd();
  if (fd < 0 || nudge_.fd() < 0) return;  // the read blocks instead
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {nudge_.fd(), POLLIN, 0}};
    pump_asleep_ = true;
    int n = ::poll(p, 2, -1);
    pump_asleep_ = false;
    if (n < 0 && errno != EINTR) return;
    if (p[0].revents != 0) return;
    if (p[1].revents == 0) continue;
    nudge_.Clear();
    const auto until = Clock::now() + kEchoWatch;
    do {
      pollfd q{fd, POLLIN, 0};
      if (::poll(&q, 1, 0) != 0) return;
      ::sched_yield();
    } while (Clock::now() < until);
  }
}

bool Relay::OpenWake(const protocol::AwayFrame& wake) {
  auto conn = Open(attach_, wake.from_offset, Bounded() ? Lead::kFiveScreens : Lead::kPlain, wake.cols, wake.rows);
  if (!conn) {
    if (auto text = RefusalOf(conn.error())) RefuseBy(*text);
    FinishOpenFailed();
    return false;
  }
  away_on_ = false;
  lift_.Reset();
  offset_ = wake.from_offset;
  have_offset_ = offset_ > 0;
  // Keys typed during the switch go out once the holder answered, which it
  // does after taking in those left on the connection this one replaces.
  if (!link_.Attach(*conn, /*writable=*/false)) {
    Finish(std::nullopt);
    return false;
  }
  return true;
}

errors::Status Relay::Pump() {
  for (;;) {
    if (auto c = link_.Current()) {
      saw_replay_ = seeded_ = false;
      auto end = HolderLoop(c);
      if (end.done) return end.st;
      link_.Detach();
    }
    // Await a wake, unless the feed follower takes it.
    bool pending = false;
    {
      std::lock_guard lock(wake_mu_);
      pending = wake_.has_value();
    }
    bool feed_takes = cfg_.feed && !cfg_.gate->IsOpen();
    if (cfg_.has_away && (away_on_ || pending) && !feed_takes) {
      SignalPtr ready;
      {
        std::lock_guard lock(wake_mu_);
        ready = wake_ready_;
      }
      if (WaitAny(ctx_, {ready, link_.Done()}) != 0) {
        Finish(std::nullopt);
        return errors::Ok();
      }
      protocol::AwayFrame wake;
      if (!PendingWake(wake)) continue;
      if (!OpenWake(wake)) return errors::Ok();
      continue;
    }
    auto feed = OpenFeed();
    if (!feed) {
      if (HolderInstead()) continue;
      FinishOpenFailed();
      return errors::Ok();
    }
    auto end = FollowFeed(**feed);
    if (end == FeedEnd::kStop) return client_write_;
    if (!Reattach()) return errors::Ok();
  }
}

bool Relay::Forward(std::uint8_t type, std::string_view payload) {
  if (type == protocol::PTYResize) {
    if (auto r = protocol::DecodeResize(payload)) size_ = (std::uint32_t(r->cols) << 16) | r->rows;
  }
  bool open = cfg_.gate->IsOpen();
  // Clearing the scrollback erases history every viewer shares: it needs the
  // gate like input does.
  if (!open && (type == protocol::PTYInput || type == protocol::PTYResize || type == protocol::PTYClearScrollback)) {
    return true;
  }
  if (type == protocol::PTYInput && cfg_.on_input) cfg_.on_input();
  if ((type == protocol::PTYInput || type == protocol::PTYResize) && cfg_.on_activity) cfg_.on_activity();
  // A key's sender woke this task and is about to wait for the echo: it
  // goes to sleep first, so this task is alone on its processor when it
  // wakes the holder, and the holder's task may run here instead of on an
  // idle processor that has to be woken first (on a virtual machine most of
  // the relay's share of a key's round trip).
  if (type == protocol::PTYInput && payload.size() <= kKeyMax) ::sched_yield();
  auto st = link_.Write(type, payload, open);
  return st || !open;
}

void Relay::AwayFrame(std::string_view payload) {
  if (!cfg_.has_away) return;
  auto f = protocol::DecodeAway(payload);
  if (!f || !f->Validate()) return;
  if (f->away) {
    away_on_ = true;
    return;
  }
  size_ = (std::uint32_t(f->cols) << 16) | f->rows;
  {
    std::lock_guard lock(wake_mu_);
    wake_ = *f;  // the newest wake wins
    wake_ready_->Set();
  }
  link_.Detach();
}

bool Relay::SendRole(bool force) {
  std::lock_guard lock(role_mu_);
  bool writer = cfg_.gate->IsOpen();
  if (role_has_ && writer == role_sent_ && !force) return true;
  role_sent_ = writer;
  role_has_ = true;
  return bool(protocol::WritePTYFrame(out_, protocol::PTYRole, std::string(1, writer ? '\1' : '\0')));
}

errors::Status Relay::SendMode() {
  protocol::ModeFrame f = cfg_.mode_frame();
  auto text = json::Marshal(f);
  if (!text) return errors::Fail(text.error());
  if (*text == mode_sent_) return errors::Ok();
  if (auto st = protocol::WriteMode(out_, f.mode, f.bound, f.writer, f.writer_input_at); !st) return st;
  mode_sent_ = std::move(*text);
  return errors::Ok();
}

void Relay::HostStatsLoop(const context::Context& ctx) {
  do {
    if (auto stats = cfg_.host_stats()) {
      (void)protocol::WritePTYFrame(out_, protocol::PTYHostStats, HostStatsPayload(*stats));  // best effort
    }
  } while (!client_done_->Wait(context::WithTimeout(ctx, cfg_.host_every).ctx) && !ctx.Done());
}

void Relay::ReadClient() {
  FrameBuffer in(client_);
  for (;;) {
    FrameBuffer::Frame f;
    auto got = in.Next(f);
    if (got == FrameBuffer::Got::kBad) break;
    if (got == FrameBuffer::Got::kMore) {
      if (!in.Fill()) break;
      continue;
    }
    idle_.Touch();
    const std::string_view p = f.payload;
    switch (f.type) {
      case protocol::PTYInput:
      case protocol::PTYResize:
      case protocol::PTYClearScrollback:
      case protocol::PTYRepaintRequest:
        if (cfg_.has_away && away_on_ && !link_.Current()) break;
        if (!Forward(f.type, p)) goto end;
        if (f.type == protocol::PTYInput && pump_asleep_) nudge_.Raise();
        break;
      case protocol::PTYBlob: blobs_.Feed(ctx_, out_, blob_, p); break;
      case protocol::PTYBye:
        if (p.size() != 1) break;
        if (cfg_.release) cfg_.release();
        if (!protocol::WritePTYFrame(out_, protocol::PTYByeAck, "")) goto end;
        bye_ = true;
        goto end;
      case protocol::PTYTake:
        if (cfg_.role_frames && p.empty() && cfg_.on_take && !cfg_.on_take()) (void)SendRole(true);
        break;
      case protocol::PTYAway: AwayFrame(p); break;
      case protocol::PTYActivity:
        if (protocol::DecodeActivity(p) && cfg_.on_activity_frame) cfg_.on_activity_frame();
        break;
      case protocol::PTYPing:
        if (p.size() == 8 && !protocol::WritePTYFrame(out_, protocol::PTYPingEcho, p)) goto end;
        break;
      default: break;  // the command line (4) and the rest never reach the holder
    }
  }
end:
  client_done_->Set();
}

errors::Status Relay::Run() {
  auto start = Clock::now();
  struct Last {
    Relay* r;
    ~Last() {
      if (r->cfg_.on_close) r->cfg_.on_close(r->reason_, r->closed_reason_);
    }
  } last{this};
  struct Cancel {
    context::CancelFunc c;
    ~Cancel() { c(); }
  } cancel{cancel_};

  // The first holder.
  std::shared_ptr<Conn> first;
  start_pending_ = cfg_.start_on_feed;
  const AttachFunc& opener = cfg_.has_away && away_on_ && cfg_.parked ? cfg_.parked : attach_;
  errors::Result<std::shared_ptr<Conn>> conn = std::shared_ptr<Conn>();
  if (!cfg_.start_on_feed) conn = Open(opener, since_, Bounded() ? Lead::kBounded : Lead::kPlain, Cols(), Rows());
  if (!conn) {
    if (&opener == &cfg_.parked && errors::Is(conn.error(), ErrParked)) {
      // Parked: no holder until the first wake.
    } else if (auto text = RefusalOf(conn.error())) {
      RefuseBy(*text);
      reason_ = "refused";
      wire_ = *text;
      (void)protocol::WriteClosed(out_, *text);  // the stream ends either way
      return errors::Ok();
    } else {
      return errors::Fail(conn.error());
    }
  } else {
    first = *conn;
  }
  if (first) {
    (void)link_.Attach(first);
  } else {
    link_.Detach();  // parked or on a feed: frames wait for (or skip) a holder
  }
  struct CloseLink {
    HolderLink& l;
    ~CloseLink() { l.Close(); }
  } close_link{link_};

  context::Group tasks(ctx_);
  if (cfg_.role_frames && !SendRole(false)) return errors::Fail(errors::New("pty_serve: write role frame"));
  if (cfg_.mode_frame && cfg_.mode_changes) {
    auto changed = cfg_.mode_changes();
    if (auto st = SendMode(); !st) return st;
    (void)tasks.Go([this, changed](const context::Context& ctx) mutable {
      for (;;) {
        if (!changed(ctx) || ctx.Done() || client_done_->IsSet()) return;
        changed = cfg_.mode_changes();
        if (!SendMode()) return;
      }
    });
  }
  std::function<void()> stop_last;
  if (cfg_.last_active) {
    stop_last = cfg_.last_active([this](bool last) { (void)protocol::WriteLastActive(out_, last); });
  }
  idle_.Touch();

  context::Thread reader;
  if (auto t = context::Thread::Start(context::Background(), [this](const context::Context&) { ReadClient(); })) {
    reader = std::move(*t);
  } else {
    client_done_->Set();
  }
  if (cfg_.idle_timeout.count() > 0) {
    (void)tasks.Go([this](const context::Context& ctx) {
      auto tick = cfg_.idle_timeout / 4;
      if (tick.count() <= 0) tick = cfg_.idle_timeout;
      while (!client_done_->Wait(context::WithTimeout(ctx, tick).ctx)) {
        if (ctx.Done()) return;
        if (idle_.IdleFor() >= cfg_.idle_timeout) return EndWith("idle");
      }
    });
  }
  if (cfg_.host_stats) {
    (void)tasks.Go([this](const context::Context& ctx) { HostStatsLoop(ctx); });
  }
  if (cfg_.demoted) {
    (void)tasks.Go([this](const context::Context& ctx) {
      if (WaitAny(ctx, {cfg_.demoted, client_done_}) == 0) {
        cfg_.gate->Set(false);
        EndWith("superseded");
      }
    });
  }
  // The client's end closes the holder link, the caller's end detaches; the
  // same task sends the role frame again at each change of the gate (one
  // thread fewer to start before the first frame).
  (void)tasks.Go([this](const context::Context& ctx) {
    bool roles = cfg_.role_frames;
    for (;;) {
      std::vector<SignalPtr> sigs = {client_done_};
      if (roles) {
        sigs.push_back(cfg_.gate->Changes());
        roles = SendRole(false);  // a failed write ends the role frames only
        if (!roles) sigs.pop_back();
      }
      const int which = WaitAny(ctx, sigs);
      if (which == 0) return link_.Close();
      if (which < 0) {
        if (ctx_.Done()) EndWith("detached");  // the caller's end, not the tasks' stop below
        return;
      }
    }
  });
  auto st = Pump();
  HaltKeepalive();
  tasks.Stop();
  tasks.Wait();
  client_.Close();
  if (reader.Joinable()) reader.Join();
  if (stop_last) stop_last();
  if (cfg_.on_end) cfg_.on_end(wire_, Clock::now() - start);
  return st;
}

}  // namespace

errors::Status Serve(const context::Context& ctx, AttachFunc attach, std::string sid, std::uint16_t cols,
                     std::uint16_t rows, std::int64_t since, BlobWriter blob, Conn& client,
                     std::vector<Option> options) {
  Relay r(ctx, std::move(attach), std::move(sid), cols, rows, since, std::move(blob), client, std::move(options));
  return r.Run();
}

}  // namespace vormel::pty_serve
