// Helpers of this package's benchmarks: a control stream served by the real
// serve loop on one end of a socket pair, and the floor the benchmarks
// compare with, a bare far end that answers each control frame with fixed
// reply bytes.
#pragma once

#include <sys/socket.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "core/context/context.h"
#include "core/json/json.h"
#include "core/protocol/address.h"
#include "core/protocol/control.h"
#include "core/protocol/frame.h"
#include "daemon/internal/audit/audit.h"
#include "daemon/internal/fdpass/fdpass.h"
#include "daemon/internal/serve/serve.h"
#include "daemon/internal/serve/stream.h"

namespace vormel::serve::bench {

inline broker::AttachIdentity Stamped(char fp, const std::string& from, std::string_view klass) {
  broker::AttachIdentity w;
  w.FP = "SHA256:" + std::string(43, fp);
  w.Kind = "cli";
  w.Stamp.Class = std::string(klass);
  w.Stamp.From = *protocol::ParseCanonicalAddress(from);
  return w;
}

struct Pair {
  std::unique_ptr<SocketStream> server, client;
  Pair() {
    auto p = fdpass::SocketpairCloexec();
    if (!p) std::abort();
    server = std::make_unique<SocketStream>(fdpass::File(p->first, "server"));
    client = std::make_unique<SocketStream>(fdpass::File(p->second, "client"));
  }
};

// A control stream of `who`, served on its own thread until the client end
// hangs up (on destruction).
class Served {
 public:
  Served(Hub* hub, const std::string& user, const std::string& data_dir, const broker::AttachIdentity& who,
         VerbHandler message_watch = nullptr)
      : rec_(std::make_shared<audit::Recorder>(data_dir, user, who.FP, "")) {
    auto t = context::Thread::Start(context::Background(), [=, this](const context::Context& ctx) {
      ServeOptions opts;
      opts.identity = who;
      opts.recorder = rec_.get();
      opts.recorder_owner = rec_;
      opts.message_watch = message_watch;
      (void)serve::Serve(ctx, hub, nullptr, user, *pair_.server, opts);
      pair_.server->Close();
    });
    if (!t) std::abort();
    loop_ = std::move(*t);
    protocol::StringWriter w;
    if (!protocol::WriteFrame(w, R"({"kind":"control"})") || !pair_.client->Write(w.Data())) std::abort();
  }
  ~Served() {
    ::shutdown(pair_.client->fd(), SHUT_WR);
    loop_.Join();
  }
  Stream& client() { return *pair_.client; }

 private:
  std::shared_ptr<audit::Recorder> rec_;
  Pair pair_;
  context::Thread loop_;
};

// One request and its reply (the first frame with its id); false when the
// exchange failed.
inline bool Exchange(Stream& s, std::string_view verb, std::uint64_t id, std::string_view payload,
                     std::string* reply = nullptr) {
  if (!protocol::WriteControlEncoded(s, verb, id, json::Raw{std::string(payload)})) return false;
  while (true) {
    auto f = protocol::ReadControl(s);
    if (!f) return false;
    if (f->id != id) continue;
    if (reply != nullptr) *reply = f->payload.text;
    return true;
  }
}

// The floor: a far end that only reads a control frame and writes `reply`
// back under its verb and id.
class BareEcho {
 public:
  explicit BareEcho(std::string reply) : reply_(std::move(reply)) {
    auto t = context::Thread::Start(context::Background(), [this](const context::Context&) {
      while (auto f = protocol::ReadControl(*pair_.server)) {
        if (!protocol::WriteControlEncoded(*pair_.server, f->verb, f->id, json::Raw{reply_})) break;
      }
    });
    if (!t) std::abort();
    loop_ = std::move(*t);
  }
  ~BareEcho() {
    ::shutdown(pair_.client->fd(), SHUT_WR);
    loop_.Join();
  }
  Stream& client() { return *pair_.client; }

 private:
  std::string reply_;
  Pair pair_;
  context::Thread loop_;
};

}  // namespace vormel::serve::bench
