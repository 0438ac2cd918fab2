// The holder side of the session socket on one connection, for tests of the
// broker and the relay: it reads the 8-byte lead, answers an attach with an
// optional reattach frame, the replay and the ring total, then echoes every
// input frame back as live output until the client goes away. Side-mode
// leads (screen, sync, five screens, ...) are recorded and their frames
// collected. FakeHolders serves every holder connection of a fake backend.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context/context.h"
#include "core/protocol/pty_frame.h"
#include "daemon/internal/testsupport/fake_backend.h"

namespace vormel::testsupport {

struct FakeHolderScript {
  std::int64_t baseline = 0;  // offset at which the replay starts
  std::string replay;         // output bytes sent as the replay
  // When not empty, sent as a reattach frame (type 29) before the replay,
  // whatever mode the client asked for.
  std::string reattach_json;
};

class FakeHolder {
 public:
  // Takes the connection and serves it on a thread of its own.
  FakeHolder(int fd, FakeHolderScript script);
  ~FakeHolder();  // ends the connection and joins
  FakeHolder(const FakeHolder&) = delete;
  FakeHolder& operator=(const FakeHolder&) = delete;

  // The lead the client wrote; waits for it (nothing if the client went
  // away first).
  std::optional<std::int64_t> WaitLead();
  // Waits until the input typed so far contains want; false when the client
  // went away first.
  bool WaitInput(std::string_view want);
  // Frames received after the lead (the lead frame included).
  std::vector<protocol::PTYFrame> Frames();
  // The offset a five-screen replay lead carried.
  std::optional<std::int64_t> FiveScreenOffset();
  // Waits until the client has gone away.
  void WaitGone();

 private:
  void Serve(const context::Context& ctx);

  int fd_;
  FakeHolderScript script_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::int64_t> lead_;
  std::optional<std::int64_t> five_offset_;
  std::vector<protocol::PTYFrame> frames_;
  std::string input_;
  bool gone_ = false;
  context::Thread thread_;
};

// Serves each holder connection the backend makes with a FakeHolder; the
// script of a session applies to its later connections.
class FakeHolders {
 public:
  explicit FakeHolders(FakeHolderBackend& backend);
  ~FakeHolders();
  void SetScript(std::string_view sid, FakeHolderScript script);
  // The holders served for a session so far, oldest first.
  std::vector<FakeHolder*> Of(std::string_view sid);

 private:
  FakeHolderBackend& backend_;
  std::mutex mu_;
  std::map<std::string, FakeHolderScript, std::less<>> scripts_;
  std::vector<std::pair<std::string, std::unique_ptr<FakeHolder>>> holders_;
};

}  // namespace vormel::testsupport
