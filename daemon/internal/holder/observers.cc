// The engine's side of the observers of the running program: the
// foreground sampler, the program status watcher and guarded input. They
// live in their own packages and reach the engine only through the
// callbacks given here.
#include "daemon/internal/guarded_input/guarded_input.h"
#include "daemon/internal/holder/engine.h"

namespace vormel::holder {

// Hands the data folder to the program status watcher; the engine keeps no copy of it.
void UseDataDir(const std::string& dir) { program_watch::UseDataDir(dir); }

namespace internal {

// The watcher is built before the sampler because the sampler's callbacks call watch_ directly, so
// watch_ must already exist when sampler_->Start runs.
void Engine::StartObservers() {
  // Both hosts share this one edit path into holder state, so the watcher's and the sampler's
  // updates go through the same UpdateHolderState call with the same flag.
  auto update = [this](std::string_view label, const std::function<bool(holder_state::State&)>& edit) {
    return UpdateHolderState(label, false, edit);
  };
  program_watch::Host ph;
  ph.dir = dir_;
  ph.meta_path = meta_path_;
  ph.foreground_program = [this] { return foreground::ForegroundProgram(pty_.Fd(), meta_path_); };
  ph.write_pty = [this](std::string_view b) { ReplyPTY(b); };
  ph.update_state = update;
  ph.start_resume_grace = [this] { resume_->StartGrace(); };
  // The sampler is made below, before the pump runs.
  ph.prompt_mark = [this] {
    // The watcher may call this before sampler_ is assigned, so the null check keeps an early
    // prompt mark from dereferencing an empty pointer.
    if (sampler_) sampler_->PromptMark();
  };
  watch_ = std::make_unique<program_watch::Watcher>(std::move(ph));
  // Restore reads back whatever the watcher kept in the data folder, with the current wall-clock
  // time as its reference.
  watch_->Restore(std::chrono::system_clock::now());

  foreground::Host fh;
  fh.fd = pty_.Fd();
  fh.meta_path = meta_path_;
  fh.dir = dir_;
  fh.update_state = update;
  fh.note_running = [this](bool running, std::chrono::system_clock::time_point now) {
    watch_->NoteForegroundRunning(running, now);
  };
  fh.status_live = [this] { return watch_->Live(); };
  fh.screen_text = [this] {
    // mu_ guards screen_; it stays held while the screen is brought up to date and turned into
    // plain text.
    std::lock_guard lk(mu_);
    auto sl = ScreenCaughtUp();
    return screen::PlainText(*screen_);
  };
  // SendLocked may hand back a connection that has to be shed; it is closed only after mu_ is
  // released, so Close never runs under the engine lock.
  fh.send_frame = [this](std::uint8_t type, std::string payload) {
    std::shared_ptr<Conn> shed;
    {
      std::lock_guard lk(mu_);
      if (sink_) shed = SendLocked(sink_, type, payload);
    }
    if (shed) shed->Close();
  };
  // These are pointers into the engine, so the sampler reads the live values and the engine must
  // outlive the sampler.
  fh.last_output_at = &last_output_at_;
  fh.last_input_at = &last_input_at_;
  fh.da_deadline = &da_deadline_;
  fh.quiet_period = foreground::QuietPeriod();
  sampler_ = std::make_unique<foreground::Sampler>(std::move(fh));
  sampler_->Start();
}

void Engine::StopSampler() {
  if (sampler_) sampler_->Stop();
}

// Returns false only when writing the current shell frame fails; without a sampler, or without a
// frame yet, the attach goes on. Kick makes the sampler take a fresh sample for the new client.
bool Engine::WriteAttachShell(Conn& w) {
  if (!sampler_) return true;
  if (auto frame = sampler_->CurrentShellFrame()) {
    if (!protocol::WritePTYFrame(w, protocol::PTYShell, *frame)) return false;
  }
  sampler_->Kick();
  return true;
}

// Writes through the gate take pty_write_mu_, the same lock as other PTY writes, so guarded input
// is never interleaved with them. One callback sets both deadlines, and the connection is closed
// once Serve returns, whatever the outcome.
void Engine::ServeGuardedInput(std::shared_ptr<Conn> conn) {
  guarded_input::Gate gate;
  gate.pty_fd = [this] { return pty_.Fd(); };
  gate.write_mu = &pty_write_mu_;
  gate.write = [this](std::string_view data) -> errors::Status {
    auto n = pty_.Write(data);
    if (!n) return errors::Fail(n.error());
    return errors::Ok();
  };
  gate.program_in_foreground = [this] { return foreground::ForegroundProgram(pty_.Fd(), meta_path_).ok; };
  gate.last_input_at = &last_input_at_;
  guarded_input::Serve(gate, *conn, *conn, [&](Clock::time_point t) {
    conn->SetReadDeadline(t);
    conn->SetWriteDeadline(t);
  });
  conn->Close();
}

}  // namespace internal
}  // namespace vormel::holder
