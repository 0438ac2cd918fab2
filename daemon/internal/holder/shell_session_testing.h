// For tests: a holder engine running a session whose login shell is
// /bin/sh on a real terminal, in a scratch folder.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/context/context.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/foreground/proc.h"
#include "daemon/internal/holder/holder.h"
#include "daemon/internal/holder_state/holder_state.h"
#include "daemon/internal/on_disk_ring/ring.h"
#include "daemon/internal/session_metadata/session_metadata.h"
#include "daemon/internal/testsupport/pty_shell.h"

namespace vormel::holder {

struct ShellSession {
  testsupport::TempDir dir;
  std::unique_ptr<testsupport::PtyShell> sh;
  std::unique_ptr<on_disk_ring::Ring> ring;
  std::unique_ptr<Listener> ln;
  std::unique_ptr<PTY> pty;
  context::CancelFunc cancel;
  std::thread engine;

  // prepare runs in the folder before the engine starts; a first pid of 0
  // in opts becomes the shell's.
  explicit ShellSession(RunWithOptions opts = {}, const std::function<void(const std::string&)>& prepare = nullptr) {
    session_metadata::Meta m{
        .Sid = "0123456789abcdef0123456789abcdef", .Cols = 80, .Rows = 24, .Shell = "/bin/sh", .Status = "live"};
    EXPECT_TRUE(session_metadata::Save(dir.Join("meta.json"), m));
    if (prepare) prepare(dir.path());
    ring = std::move(on_disk_ring::Ring::Open(dir.Join("scrollback"), 1 << 20).value());
    ln = std::move(Listen(dir.Join("sock")).value());
    sh = std::make_unique<testsupport::PtyShell>(dir.path());
    if (opts.first_pid == 0) opts.first_pid = sh->pid();
    pty = NewFdPTY(sh->TakeMaster());
    auto [ctx, c] = context::WithCancel(context::Background());
    cancel = c;
    engine = std::thread([this, ctx = ctx, opts = std::move(opts)] {
      (void)RunWith(ctx, *pty, *ring, dir.Join("meta.json"), *ln, opts);
    });
  }
  ~ShellSession() {
    cancel();
    engine.join();
  }
  holder_state::State state() { return holder_state::Load(dir.Join("holder.json")).value_or(holder_state::State{}); }
  int fg() { return foreground::ForegroundGroup(pty->Fd()); }
};

}  // namespace vormel::holder
