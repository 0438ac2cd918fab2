// The transcript sink: logical lines that scroll off the screen are appended
// to the session's transcript, and the transcript mark (the ring offset up
// to which every such line is durable) is kept in holder.json, so a holder
// started again rebuilds its screen from the ring without writing a line
// twice. Appends run under screen_mu_, beside the screen feed; a pass's
// fsyncs run outside it, so only its flushes and its trim hold up the
// screen, and never the pump or the client directly.
#include "core/log/log.h"
#include "daemon/internal/holder/engine.h"

namespace vormel::holder::internal {

void Engine::OpenTranscriptSink() {
  if (auto w = transcript::Writer::Create(dir_ + "/transcript")) {
    transcript_ = std::move(*w);
  } else {
    log::Warn("holder: transcript unavailable; scrolled-off lines not preserved", {{"dir", dir_}, {"err", w.error()}});
  }
}

void Engine::TranscriptAppend(const screen::Line& line) {
  if (!transcript_ || suppress_) return;
  ++appended_;
  if (auto st = transcript_->AppendLine(line); !st) {
    log::Warn("holder: transcript append failed; a line is missing from history",
              {{"meta", meta_path_}, {"err", st.error()}});
  }
  // Output that never pauses would grow the transcript until the next
  // pass: it is trimmed as soon as it passes its bound, here unless a pass
  // is under way (that one trims after its sync).
  if (transcript_->OverLimit()) {
    std::unique_lock pass(transcript_pass_mu_, std::try_to_lock);
    if (pass) TrimTranscriptScreenLocked("size");
  }
}

void Engine::TranscriptAppendMarker(const std::string& text) {
  ++appended_;
  if (auto st = transcript_->AppendRecord(text); !st) {
    log::Warn("holder: transcript discontinuity marker failed", {{"meta", meta_path_}, {"err", st.error()}});
  }
}

std::int64_t Engine::TranscriptLinesScreenLocked() const {
  std::int64_t owed = 0;
  if (const auto* o = dynamic_cast<const screen::OwedRowsReader*>(screen_.get())) owed = o->OwedRows();
  return appended_ + owed;
}

void Engine::Reconcile(const on_disk_ring::Snapshot& snap, std::int64_t mark, std::int64_t total) {
  std::string_view bytes = snap.data;
  const std::int64_t oldest = snap.start;
  if (!transcript_ || bytes.empty()) {
    screen_->Feed(bytes);
    return;
  }
  if (total < mark) {
    log::Warn(
        "holder: transcript mark is above the ring total; the offset space restarted under it, so the ring is "
        "treated as unrecorded",
        {{"mark", mark}, {"total", total}});
    TranscriptAppendMarker(transcript::DiscontinuityRecordUnknown());
    screen_->Feed(bytes);
    return;
  }
  if (mark < oldest) {
    TranscriptAppendMarker(transcript::DiscontinuityRecord(oldest - mark));
    screen_->Feed(bytes);
    return;
  }
  auto recorded = std::size_t(mark - oldest);
  bool missing = false;
  if (bytes.size() < recorded) {
    log::Warn(
        "holder: the ring returned less than the transcript mark claims is covered; the span above the mark "
        "cannot be recovered",
        {{"mark", mark}, {"oldest", oldest}, {"tail", bytes.size()}, {"total", total}});
    recorded = bytes.size();
    missing = true;
  }
  suppress_ = true;
  screen_->Feed(bytes.substr(0, recorded));
  FlushScreenTranscript(false);
  suppress_ = false;
  if (missing) TranscriptAppendMarker(transcript::DiscontinuityRecordUnknown());
  screen_->Feed(bytes.substr(recorded));
}

void Engine::FlushScreenTranscript(bool full) {
  if (!full) {
    if (auto* d = dynamic_cast<screen::TranscriptDurableFlusher*>(screen_.get())) {
      d->FlushTranscriptDurable();
      return;
    }
  }
  if (auto* f = dynamic_cast<screen::TranscriptFlusher*>(screen_.get())) f->FlushTranscript();
}

void Engine::WriteTranscript(std::string_view reason, bool force, bool full, bool caught_up) {
  std::lock_guard pass(transcript_pass_mu_);
  std::int64_t noted, mark;
  transcript::Writer::Files files;
  {
    // A full pass records the rows still on the screen, so the screen first
    // takes in everything the ring holds.
    auto sl = full || caught_up ? ScreenCaughtUp() : LockScreen();
    if (!transcript_ || transcript_->Closed()) return;
    FlushScreenTranscript(full);
    if (!force && appended_ == synced_) return;
    ++flushes_;
    noted = appended_;
    mark = fed_total_;
    if (auto st = transcript_->Flush(); !st) {
      log::Warn("holder: transcript flush failed", {{"meta", meta_path_}, {"reason", reason}, {"err", st.error()}});
      return;
    }
    files = transcript_->OpenFiles();
  }
  // The screen goes on meanwhile: the pass lock keeps the descriptors open.
  if (auto st = transcript::SyncFiles(files); !st) {
    log::Warn("holder: transcript flush failed", {{"meta", meta_path_}, {"reason", reason}, {"err", st.error()}});
    return;
  }
  {
    auto sl = LockScreen();
    TrimTranscriptScreenLocked(reason);
    CheckpointTranscriptTime();
  }
  bool stored = UpdateHolderState("transcript mark", false, [&](holder_state::State& s) {
    if (s.TranscriptOffset == mark) return false;
    s.TranscriptOffset = mark;
    return true;
  });
  if (!stored) return;
  auto sl = LockScreen();
  synced_ = noted;
}

void Engine::TrimTranscriptScreenLocked(std::string_view reason) {
  const std::int64_t origin = transcript_->Origin();
  if (auto st = transcript_->Trim(); !st) {
    log::Warn("holder: transcript trim failed; the transcript keeps growing",
              {{"meta", meta_path_}, {"reason", reason}, {"err", st.error()}});
    return;
  }
  if (transcript_->Origin() == origin) return;
  if (auto st = transcript::TrimTimeCheckpoints(transcript_->Path(), transcript_->Origin()); !st) {
    log::Warn("holder: transcript time file trim failed", {{"meta", meta_path_}, {"err", st.error()}});
  }
}

void Engine::CheckpointTranscriptTime() {
  const std::int64_t line = transcript_->Origin() + transcript_->Lines();
  if (auto st = transcript::AppendTimeCheckpoint(transcript_->Path(), line, NowUnix()); !st) {
    log::Warn("holder: transcript time checkpoint failed; search shows no time for these lines",
              {{"meta", meta_path_}, {"err", st.error()}});
  }
}

void Engine::CloseTranscript() {
  WriteTranscript("shutdown", false, true);
  std::lock_guard pass(transcript_pass_mu_);
  auto sl = LockScreen();
  if (!transcript_) return;
  if (auto st = transcript_->Close(); !st) {
    log::Warn("holder: transcript close failed", {{"meta", meta_path_}, {"err", st.error()}});
  }
}

}  // namespace vormel::holder::internal
