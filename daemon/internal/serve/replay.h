// Stream wrappers of the stream loops: the replay stream, which lets a
// handler notice that its client hung up while a broker call blocks,
// without losing a byte the client sent meanwhile; the counting stream;
// and the drains by which a loop that only writes notices the hang-up.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/context/context.h"
#include "core/errors/errors.h"
#include "daemon/internal/broker/latch.h"
#include "daemon/internal/serve/stream.h"

namespace vormel::serve {

class ReplayStream final : public Stream {
 public:
  explicit ReplayStream(Stream& inner) : inner_(inner) {}
  // A background reader still inside a read is ended by closing the
  // wrapped stream (the stream is finished when its wrapper goes).
  ~ReplayStream() override;
  ReplayStream(const ReplayStream&) = delete;
  ReplayStream& operator=(const ReplayStream&) = delete;

  // Bytes the background reader took come first, oldest first; then its
  // read error, for good; else a direct read of the wrapped stream, once
  // the background reader has left its read.
  errors::Result<std::size_t> Read(std::span<char> buf) override;
  errors::Status Write(std::string_view data) override { return inner_.Write(data); }
  void Close() override { inner_.Close(); }
  void SetDeadline(std::optional<context::Clock::time_point> t) override { inner_.SetDeadline(t); }
  Stream& inner() { return inner_; }

  struct Watch {
    context::Context ctx;          // cancelled when the client hangs up
    std::function<void()> disarm;  // call as soon as the watched call returns
  };
  // Arms a watch around a blocking call: a background reader keeps
  // reading the client, and its end cancels the returned context.
  Watch WatchHangup(const context::Context& ctx);

 private:
  struct Watcher {
    bool done = false;
    std::optional<context::CancelFunc> armed;
    std::uint64_t gen = 0;
  };
  void ReadUntilParked(std::shared_ptr<Watcher> w);

  Stream& inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string pending_;
  std::size_t pending_pos_ = 0;
  errors::Error err_;
  std::shared_ptr<Watcher> handoff_;
  std::shared_ptr<Watcher> watcher_;
  context::Thread reader_;
};

// Counts what passes, for the relay's audit line.
class CountingStream final : public Stream {
 public:
  explicit CountingStream(Stream& inner) : inner_(inner) {}
  errors::Result<std::size_t> Read(std::span<char> buf) override;
  errors::Status Write(std::string_view data) override;
  void Close() override { inner_.Close(); }
  void SetDeadline(std::optional<context::Clock::time_point> t) override { inner_.SetDeadline(t); }
  std::int64_t BytesIn() const { return in_.load(); }
  std::int64_t BytesOut() const { return out_.load(); }
  Stream& inner() { return inner_; }

 private:
  Stream& inner_;
  std::atomic<std::int64_t> in_{0};
  std::atomic<std::int64_t> out_{0};
};

// Reads and throws away everything the client sends until a read fails
// (its end included); then `closed` fires and `on_closed` runs (on the
// drain's task). The owner's destruction closes the stream if the client
// is still there, and joins the task.
class Drain {
 public:
  explicit Drain(Stream& stream, std::function<void()> on_closed = nullptr);
  ~Drain();
  Drain(const Drain&) = delete;
  Drain& operator=(const Drain&) = delete;
  const broker::Latch& closed() const { return *closed_; }

 private:
  Stream& stream_;
  std::shared_ptr<broker::Latch> closed_ = std::make_shared<broker::Latch>();
  context::Thread task_;
};

// The drain of a stream loop: `ctx` is a child of the given context that
// ends when the client hangs up (`hangup` fires) or the owner goes.
struct DrainedContext {
  DrainedContext(const context::Context& parent, Stream& stream)
      : DrainedContext(context::WithCancel(parent), stream) {}
  ~DrainedContext() { cancel(); }
  DrainedContext(const DrainedContext&) = delete;
  DrainedContext& operator=(const DrainedContext&) = delete;

  context::Context ctx;
  context::CancelFunc cancel;
  Drain drain;
  const broker::Latch& hangup() const { return drain.closed(); }

 private:
  DrainedContext(context::WithCancelResult wc, Stream& stream)
      : ctx(wc.ctx), cancel(wc.cancel), drain(stream, [cancel = wc.cancel] { cancel(); }) {}
};

}  // namespace vormel::serve
