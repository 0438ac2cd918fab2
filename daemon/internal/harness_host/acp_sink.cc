// The ACP transcript sink: records flushed at once, synced and trimmed in
// the background after each turn end and past the size threshold.
#include <array>
#include <cstdint>

#include "core/gofmt/gofmt.h"
#include "daemon/internal/harness_host/acp.h"

namespace vormel::harness_host {

namespace {

// 256 << 20 is 268,435,456 bytes. A transcript larger than that after a flush starts a background
// sync and trim. At close, a trim follows a good sync only past it.
constexpr std::int64_t kSizeThreshold = std::int64_t(256) << 20;

}  // namespace

// True only when the JSON text can go into the file as it came. That means no whitespace outside
// strings, and no <, >, & or E2 80 A8/A9 sequence inside one. For example, {"a": 1} fails at the
// space, while {"t":"x"} passes.
bool writtenUnchanged(std::string_view t) {
  // Byte classes, built once: 1 whitespace, 2 quote, 3 backslash, 4 the three characters checked
  // inside strings, 5 the lead byte of the three-byte sequence, and 0 every other byte.
  static const auto kind = [] {
    std::array<std::uint8_t, 256> k{};
    for (unsigned char c : {' ', '\t', '\r', '\n'}) k[c] = 1;
    k['"'] = 2;
    k['\\'] = 3;
    for (unsigned char c : {'<', '>', '&'}) k[c] = 4;
    k[0xE2] = 5;
    return k;
  }();
  const auto* p = reinterpret_cast<const unsigned char*>(t.data());
  const auto* end = p + t.size();
  bool in_string = false;
  for (; p < end; ++p) {
    switch (kind[*p]) {
      case 0: break;
      case 1:
        if (!in_string) return false;
        break;
      // An escaped quote never reaches here, because the backslash case skips it. So each quote
      // seen opens or closes a string.
      case 2: in_string = !in_string; break;
      case 3: ++p; break;  // only inside strings: the escaped byte is skipped
      case 4:
        if (in_string) return false;
        break;
      case 5:
        // end - p > 2 keeps p[1] and p[2] inside the text. The mask accepts both A8 and A9 as the
        // third byte.
        if (in_string && end - p > 2 && p[1] == 0x80 && (p[2] & 0xFE) == 0xA8) return false;
        break;
    }
  }
  return true;
}

// When the writer can't be made, the reason is logged once and w_ stays empty. appendEncoded and
// maintenance then do nothing for the sink's life.
std::shared_ptr<acpTranscript> acpTranscript::open(const std::string& folder, Logf logf) {
  std::shared_ptr<acpTranscript> t(new acpTranscript());
  t->logf_ = std::move(logf);
  auto w = transcript::Writer::Create(folder + "/transcript");
  if (!w) {
    t->logf_(
        gofmt::Sprintf("harness host: %s: transcript: %v; this harness's records are not kept", folder, w.error()));
  } else {
    t->w_ = std::move(*w);
  }
  return t;
}

acpTranscript::~acpTranscript() { close(); }

void acpTranscript::update(const json::Raw& params) {
  {
    std::lock_guard lk(mu_);
    // Updates replayed during a session load are only counted, for the restored record that
    // endLoad writes.
    if (loading_) {
      ++replayed_;
      return;
    }
  }
  // The connection decoded the params, so they are JSON already: written
  // as they came when compact, without a second encoding pass.
  if (!params.empty() && writtenUnchanged(params.text)) {
    // Builds the update record's shape by hand, stamp first. One byte is reserved for the closing
    // brace.
    std::string line = R"({"at":")" + acp_transcript::Stamp(now()) + R"(","kind":"update","update":)";
    line.reserve(line.size() + params.text.size() + 1);
    line += params.text;
    line += '}';
    appendEncoded(std::move(line));
    return;
  }
  // Empty params fail encoding and are logged and dropped. Non-compact params are re-encoded here.
  append(acp_transcript::Record{.kind = "update", .update = params});
}

void acpTranscript::mark(std::int64_t turn, const TurnMark& m) {
  acp_transcript::Record r{.kind = m.Kind,
                           .message = m.Message,
                           .state = m.State,
                           .stop_reason = m.StopReason,
                           .reason = m.Reason,
                           .turn = turn};
  if (m.Kind == "turn-start") r.prompt = m.Prompt;
  append(std::move(r));
  if (m.Kind == "turn-end") {
    std::lock_guard lk(mu_);
    startMaintenanceLocked();
  }
}

void acpTranscript::beginLoad() {
  std::lock_guard lk(mu_);
  loading_ = true;
  replayed_ = 0;
}

void acpTranscript::endLoad(bool ok) {
  std::int64_t replayed = 0;
  {
    std::lock_guard lk(mu_);
    replayed = replayed_;
    loading_ = false;
  }
  // A failed load writes nothing. With ok, the count of updates skipped during the load is
  // recorded.
  if (ok) append(acp_transcript::Record{.kind = "restored", .replayed = replayed});
}

void acpTranscript::append(acp_transcript::Record r) {
  r.at = acp_transcript::Stamp(now());
  auto text = acp_transcript::Encode(r);
  if (!text) {
    logf_(gofmt::Sprintf("harness host: transcript: %s record not kept: %v", r.kind, text.error()));
    return;
  }
  appendEncoded(std::move(*text));
}

void acpTranscript::appendEncoded(std::string text) {
  std::lock_guard lk(mu_);
  if (closed_ || !w_) return;
  if (busy_) {
    // While maintenance runs, records queue up to queueBound bytes. Once one is lost, every later
    // record of the same run is counted as lost too, so nothing lands after a gap it followed.
    // Each lost record counts its size plus one byte.
    if (lostBytes_ > 0 || pendingBytes_ + text.size() > queueBound) {
      lostBytes_ += std::int64_t(text.size()) + 1;
    } else {
      pendingBytes_ += text.size();
      pending_.push_back(std::move(text));
    }
    return;
  }
  writeLocked(text);
  // failed_ lets only the first append or flush failure reach the log.
  if (auto st = w_->Flush(); !st && !failed_) {
    failed_ = true;
    logf_(gofmt::Sprintf(
        "harness host: transcript append failed; records are missing from this harness's transcript: %v", st.error()));
  }
  if (w_->Size() > kSizeThreshold) startMaintenanceLocked();
}

void acpTranscript::writeLocked(std::string_view bytes) {
  if (auto st = w_->AppendRecord(bytes); !st && !failed_) {
    failed_ = true;
    logf_(gofmt::Sprintf(
        "harness host: transcript append failed; records are missing from this harness's transcript: %v", st.error()));
  }
}

void acpTranscript::startMaintenanceLocked() {
  if (busy_ || closed_ || !w_) return;
  // The previous run has cleared busy and does nothing more under mu.
  if (maint_.joinable()) maint_.join();
  busy_ = true;
  // The raw pointer stays valid, because close resets w_ only after waiting for busy_ to clear.
  maint_ = std::thread([this, w = w_.get()] { maintain(w); });
}

void acpTranscript::maintain(transcript::Writer* w) {
  // Sync and Trim run without mu_, so appends made meanwhile take the queue path. Trim runs only
  // after a good sync.
  beforeSync();
  auto st = w->Sync();
  if (st) st = w->Trim();
  if (!st) logf_(gofmt::Sprintf("harness host: transcript sync or trim failed: %v", st.error()));
  std::lock_guard lk(mu_);
  // Queued records are written before busy_ clears, which keeps them ahead of later appends.
  // Clearing busy_ then wakes close.
  drainLocked();
  busy_ = false;
  maint_cv_.notify_all();
}

void acpTranscript::drainLocked() {
  for (const auto& rec : pending_) writeLocked(rec);
  // A single discontinuity record after the kept ones carries the run's total lost bytes.
  if (lostBytes_ > 0) writeLocked(transcript::DiscontinuityRecord(lostBytes_));
  pending_.clear();
  pendingBytes_ = 0;
  lostBytes_ = 0;
  if (auto st = w_->Flush(); !st && !failed_) {
    failed_ = true;
    logf_(gofmt::Sprintf(
        "harness host: transcript append failed; records are missing from this harness's transcript: %v", st.error()));
  }
}

void acpTranscript::close() {
  std::unique_lock lk(mu_);
  // closed_ is set first, so appends drop and no new run starts while close waits for the running
  // one.
  closed_ = true;
  maint_cv_.wait(lk, [&] { return !busy_; });
  if (maint_.joinable()) maint_.join();
  if (!w_) return;
  auto st = w_->Sync();
  if (!st) {
    logf_(gofmt::Sprintf("harness host: transcript sync at close: %v", st.error()));
  } else if (w_->Size() > kSizeThreshold) {
    if (auto t = w_->Trim(); !t) logf_(gofmt::Sprintf("harness host: transcript trim at close: %v", t.error()));
  }
  if (auto c = w_->Close(); !c) logf_(gofmt::Sprintf("harness host: transcript close: %v", c.error()));
  w_.reset();
}

}  // namespace vormel::harness_host
