// The pieces the harness verbs and the harness streams share: the reply
// text of a broker failure, the audited access decision on a harness, the
// ACP transcript reads and tails, and the range checks of the requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context/context.h"
#include "core/errors/errors.h"
#include "core/protocol/harness.h"
#include "daemon/internal/acp_transcript/acp_transcript.h"
#include "daemon/internal/audit/audit.h"
#include "daemon/internal/broker/broker.h"
#include "daemon/internal/broker/identity.h"
#include "daemon/internal/pty_serve/relay.h"
#include "daemon/internal/serve/serve.h"
#include "daemon/internal/serve/stream.h"
#include "daemon/internal/spawn/spawn.h"
#include "daemon/internal/tenant_types/tenant_types.h"

namespace vormel::serve {

// The most lines harness.read gives, and how many it gives by default.
inline constexpr std::int64_t kHarnessReadMaxLines = 10000;
inline constexpr std::int64_t kHarnessReadDefaultLines = 50;
// The longest harness.wait, in milliseconds.
inline constexpr std::int64_t kHarnessWaitMaxMillis = 3600000;
// Lines a transcript tail reads at a time.
inline constexpr int kTranscriptPage = 2000;

// The bare text of a known harness sentinel the error is or wraps, else
// the error's full text.
std::string HarnessErrText(const errors::Error& err);

// A live harness is starting or running.
bool LiveHarnessState(std::string_view state);

// The audited access decision on a harness address: the decision's reason
// is the error of a refusal, which is also filed on the message desk.
// target is what the audit line names as the harness.
errors::Status DecideOnHostedHarness(const context::Context& ctx, broker::Broker& b, audit::Recorder& rec,
                                     std::string_view verb, std::string_view target, const broker::AttachIdentity& who,
                                     std::string_view address, std::string_view action);

// "%w: <verb>: %w" with the invalid harness request sentinel, for a
// reference that does not parse; none for one that does.
std::optional<errors::Error> BadHarnessRef(std::string_view verb, std::string_view ref);

// harness.wait's time-out, checked before it becomes a duration so that no
// value wraps into the range.
errors::Result<std::chrono::nanoseconds> HarnessWaitTimeout(std::int64_t timeout_ms);
// Go's Duration text of a count of milliseconds, for any count.
std::string MillisDurationText(std::int64_t ms);

// The rendered last count lines of an output snapshot (80x24 when it has
// no size); none when there are none.
std::vector<std::vector<std::uint8_t>> RenderedLines(const tenant_types::OutputSnapshot& snap, std::int64_t count);

// One page of a harness's transcript as the backend reads it.
using TranscriptPages = std::function<errors::Result<tenant_types::HistoryPage>(std::int64_t from, int max)>;

// The ACP transcript reads of one account's harnesses.
class TranscriptView {
 public:
  TranscriptView(spawn::HarnessTranscripts* backend, std::string account)
      : backend_(backend), account_(std::move(account)) {}

  bool Available() const { return backend_ != nullptr; }

  errors::Result<tenant_types::HistoryPage> Page(std::string_view ref, std::int64_t from, std::int64_t max) const;
  // The last n records; a transcript that grows between the reads is read
  // once more at its new end.
  errors::Result<std::vector<std::string>> LastRecords(std::string_view ref, std::int64_t n) const;
  // A tail reading the harness's folder directly from next on, max lines a
  // page; its liveness asks the record file at every poll and the backend
  // at most every 5 s. status_live reads the harness's state.
  // pages, when given, is set to the page reads of the same folder as they
  // come from the backend (no copy of the lines).
  errors::Result<acp_transcript::Tail> NewTail(std::string_view ref, std::int64_t next, int max,
                                               std::function<bool()> status_live,
                                               TranscriptPages* pages = nullptr) const;

 private:
  spawn::HarnessTranscripts* backend_;
  std::string account_;
};

// "broker: this harness backend reads no acp transcript"
extern const errors::Error ErrNoTranscripts;

// The records each followed by a line feed.
std::string JoinRecords(const std::vector<std::string>& records);

// An ACP harness's transcript as a PTY relay's holder connection, speaking
// as a holder would: a replay of the first page led by its first line's
// number (cut at the replay frame limit), then live frames of at most
// 0xFF0000 bytes, and a closed frame "shell exited" once the harness ended
// (or the read's error), then the end. The frames are made in memory on the
// reading thread, which waits there for the next page; what is written to
// it (the lead, forwarded input) is dropped; Close, or ctx's end, ends it.
// first_page, when given, reads the replay's page in place of the tail.
std::shared_ptr<pty_serve::Conn> NewTranscriptConn(const context::Context& ctx, acp_transcript::Tail tail,
                                                   TranscriptPages first_page = {});

// The same frames served over a stream: what the other end sends is read
// and dropped. Runs until the harness ends, a read or write fails, or the
// other end closes.
void ServeACPTranscript(const context::Context& ctx, Stream& conn, acp_transcript::Tail tail);

// ---- Relays of live harnesses (pty_streams.cc) ----

// The relay of a live PTY harness: its input gate, the read-only feed a
// viewer starts on, and the take handler of its role frames.
struct HarnessRelayMode {
  std::shared_ptr<pty_serve::Gate> gate;
  pty_serve::FeedFunc feed;
  bool on_feed = false;  // a viewer starts on the feed
  std::function<bool(std::uint64_t attach_id)> on_take;
};
using HarnessAttach = std::function<errors::Result<std::unique_ptr<broker::Stream>>(
    const context::Context& ctx, std::string_view key, std::vector<broker::AttachOption> options)>;
// The session relay for the harness's key (init.sid), with the broker's
// release of the claim and the attachment at its end.
errors::Status RelayHostedHarness(const context::Context& ctx, broker::Broker& b, std::uint64_t attach_id,
                                  Stream& client, const HarnessRelayMode& mode, const HarnessAttach& attach,
                                  const broker::AttachIdentity& who, const protocol::InitLine& init);
// A broker stream as a relay's holder connection.
std::unique_ptr<pty_serve::Conn> BrokerStreamConn(std::unique_ptr<broker::Stream> s);
// A read-only feed of the sync chunks of the streams open gives.
pty_serve::FeedFunc SyncFeedOf(std::function<errors::Result<std::unique_ptr<broker::Stream>>()> open);

// ---- Sync chunk streams (sync_screen.cc) ----

using HistorySource = std::function<errors::Result<tenant_types::HistoryPage>(std::int64_t first, std::int64_t count)>;
// Transcript pages, newest window first, down to max(from_line, total -
// max_lines) (0 lines: 50000), then "end"; only "end" with no_transcript.
errors::Status SendHistoryThenEnd(Stream& w, std::uint64_t id, std::string key, HistorySource source,
                                  std::int64_t from_line, std::int64_t max_lines, bool no_transcript);
// Relays an open sync feed's chunks as "session.sync" frames until an
// "error" or "end" chunk, the feed's end ("end" then), the client's hang-up
// or ctx's end.
errors::Status RelayOpenSync(const context::Context& ctx, Stream& w, std::uint64_t id,
                             std::shared_ptr<broker::Stream> feed, const broker::Latch& hangup, std::string key);

// ---- Harness streams (harness_streams.cc) ----

// The harness stream kind.
errors::Status ServeHarness(const KindCall& c);
// The harness.stream loop.
errors::Status HarnessStreamLoop(const VerbCall& c);

}  // namespace vormel::serve
