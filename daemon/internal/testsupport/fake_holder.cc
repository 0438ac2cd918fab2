/*
 * Serves the holder end of a session socket for tests. Each FakeHolder runs Serve on its own
 * thread: it reads the 8-byte big-endian lead, and for a non-negative lead reads one frame and
 * answers with an optional reattach frame, the replay and the history size, then echoes input
 * frames as live output. Everything Serve records sits under mu_, and cv_ wakes the Wait methods.
 * FakeHolders installs the backend's on-connect hook, so each new holder connection gets a
 * FakeHolder built from that session's script.
 */
#include "daemon/internal/testsupport/fake_holder.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace vormel::testsupport {

namespace {

// A reader that gives up once the context is done.
class CtxReader final : public protocol::Reader {
 public:
  CtxReader(const context::Context& ctx, int fd) : ctx_(ctx), fd_(fd) {}
  // Polls first so that stopping the thread's context wakes a blocked read. Any poll result other
  // than ready is reported as ErrClosed, which ends Serve's loop.
  errors::Result<std::size_t> Read(std::span<char> buf) override {
    auto p = context::Poll(ctx_, fd_, POLLIN);
    if (!p) return errors::Fail(p.error());
    if (*p != context::PollResult::kReady) return errors::Fail(errors::ErrClosed);
    return protocol::FdReader(fd_).Read(buf);
  }

 private:
  context::Context ctx_;
  int fd_;
};

// Writes v's two's-complement bits with the most significant byte first: 1 gives seven zero bytes
// then 0x01, and -1 gives eight 0xff bytes.
std::string BE64(std::int64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = char(std::uint64_t(v) >> (56 - 8 * i));
  return s;
}

// Reverses BE64: eight 0xff bytes read back as -1.
std::int64_t FromBE64(const char* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | std::uint8_t(p[i]);
  return std::int64_t(v);
}

// A generous bound against hangs; no test measures it.
constexpr auto kWaitLimit = std::chrono::seconds(20);

}  // namespace

// If the thread can't start, gone_ is set at once so the Wait methods return without running to
// the limit.
FakeHolder::FakeHolder(int fd, FakeHolderScript script) : fd_(fd), script_(std::move(script)) {
  auto t = context::Thread::Start(context::Background(), [this](const context::Context& ctx) { Serve(ctx); });
  if (t) {
    thread_ = std::move(*t);
  } else {
    gone_ = true;
  }
}

// Stop cancels the context that CtxReader polls, so Join can't hang on a blocked read. The
// descriptor is closed only after the join, so Serve never reads a closed fd.
FakeHolder::~FakeHolder() {
  thread_.Stop();
  if (thread_.Joinable()) thread_.Join();
  ::close(fd_);
}

void FakeHolder::Serve(const context::Context& ctx) {
  CtxReader r(ctx, fd_);
  protocol::FdWriter w(fd_);
  // Every exit path of Serve ends here, so waiters always wake when the client goes away.
  auto finish = [this] {
    std::lock_guard lock(mu_);
    gone_ = true;
    cv_.notify_all();
  };
  char lead[8];
  if (!protocol::ReadFull(r, lead)) return finish();
  std::int64_t v = FromBE64(lead);
  {
    std::lock_guard lock(mu_);
    lead_ = v;
    cv_.notify_all();
  }
  if (v == -4) {  // five-screen replay: the offset comes before the frames
    char off[8];
    if (!protocol::ReadFull(r, off)) return finish();
    std::lock_guard lock(mu_);
    five_offset_ = FromBE64(off);
  }
  // Only non-negative leads get the reply and the echo; negative leads just have their frames
  // recorded. The replay payload is the 8-byte baseline followed by the bytes, and the history
  // size adds them: baseline 100 with 20 replay bytes gives 120.
  if (v >= 0) {
    auto f = protocol::ReadPTYFrame(r);
    if (!f) return finish();
    {
      std::lock_guard lock(mu_);
      frames_.push_back(*f);
    }
    // Write errors are ignored; a client that has gone shows up as a failed read below.
    if (!script_.reattach_json.empty()) (void)protocol::WritePTYFrame(w, protocol::PTYReattach, script_.reattach_json);
    (void)protocol::WritePTYFrame(w, protocol::PTYReplay, BE64(script_.baseline) + script_.replay);
    (void)protocol::WriteHistorySize(w, script_.baseline + std::int64_t(script_.replay.size()));
  }
  for (;;) {
    auto f = protocol::ReadPTYFrame(r);
    if (!f) break;
    {
      std::lock_guard lock(mu_);
      frames_.push_back(*f);
      if (f->type == protocol::PTYInput) input_ += f->payload;
      cv_.notify_all();
    }
    if (v >= 0 && f->type == protocol::PTYInput) (void)protocol::WritePTYFrame(w, protocol::PTYLive, f->payload);
  }
  finish();
}

std::optional<std::int64_t> FakeHolder::WaitLead() {
  std::unique_lock lock(mu_);
  // Bounded by kWaitLimit; on a time-out lead_ is returned as it stands, possibly empty.
  cv_.wait_for(lock, kWaitLimit, [&] { return lead_.has_value() || gone_; });
  return lead_;
}

bool FakeHolder::WaitInput(std::string_view want) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, kWaitLimit, [&] { return input_.find(want) != std::string::npos || gone_; });
  // Checked again after the wait, so a time-out or a gone client gives false.
  return input_.find(want) != std::string::npos;
}

std::optional<std::int64_t> FakeHolder::FiveScreenOffset() {
  std::lock_guard lock(mu_);
  return five_offset_;
}

std::vector<protocol::PTYFrame> FakeHolder::Frames() {
  std::lock_guard lock(mu_);
  return frames_;
}

void FakeHolder::WaitGone() {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, kWaitLimit, [&] { return gone_; });
}

FakeHolders::FakeHolders(FakeHolderBackend& backend) : backend_(backend) {
  // The hook runs without the backend's lock and takes mu_ itself. The new FakeHolder owns peer,
  // and the script is copied, so a later SetScript only affects later connections.
  backend_.SetOnConnect([this](std::string_view sid, int peer) {
    std::lock_guard lock(mu_);
    FakeHolderScript script;
    if (auto it = scripts_.find(sid); it != scripts_.end()) script = it->second;
    holders_.emplace_back(std::string(sid), std::make_unique<FakeHolder>(peer, std::move(script)));
  });
}

FakeHolders::~FakeHolders() {
  // Unhooks first so no holder is added while the list is cleared; clearing runs each FakeHolder's
  // destructor, which joins its thread.
  backend_.SetOnConnect(nullptr);
  std::lock_guard lock(mu_);
  holders_.clear();
}

void FakeHolders::SetScript(std::string_view sid, FakeHolderScript script) {
  std::lock_guard lock(mu_);
  scripts_[std::string(sid)] = std::move(script);
}

// The pointers stay owned by holders_ and remain valid until this object is destroyed.
std::vector<FakeHolder*> FakeHolders::Of(std::string_view sid) {
  std::lock_guard lock(mu_);
  std::vector<FakeHolder*> out;
  for (auto& [s, h] : holders_) {
    if (s == sid) out.push_back(h.get());
  }
  return out;
}

}  // namespace vormel::testsupport
