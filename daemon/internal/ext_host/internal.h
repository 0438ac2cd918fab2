// Pieces the host's files share.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

#include "core/errors/errors.h"
#include "core/protocol/ext_frame.h"
#include "daemon/internal/exec_serve/exec_serve.h"
#include "daemon/internal/ext_host/ext_host.h"

namespace vormel::ext_host::internal {

// The slots of admission: at most `total` at once, and at most `share` of
// them for one caller key, so one key's streams cannot keep the others'
// out.
class AdmissionSlots {
 public:
  AdmissionSlots(std::size_t total, std::size_t share);
  AdmissionSlots(const AdmissionSlots&) = delete;
  AdmissionSlots& operator=(const AdmissionSlots&) = delete;

  // True with a slot held for key; false when none came free within wait
  // or ctx ended first.
  bool Take(const context::Context& ctx, const std::string& key, std::chrono::nanoseconds wait);
  void Release(const std::string& key);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t total_, share_;
  std::size_t used_ = 0;
  std::map<std::string, std::size_t> by_key_;
};

Host::Refusal Refused(std::string_view reason, std::string_view detail);
Host::Refusal RefusedFile(std::string_view reason, std::string_view detail, std::string_view file);
// "evidence check failed" with the error's text, about the file of the
// first verification error in its chain.
Host::Refusal EvidenceRefusal(const errors::Error& err);

// The output sink of one call: every frame written whole under one lock.
class CallSink final : public exec_serve::Sink {
 public:
  explicit CallSink(protocol::Writer& w) : w_(w) {}

  errors::Status Data(std::string_view kind, std::string_view data) override {
    return Frame(kind == "stderr" ? "stderr" : "stdout", data);
  }
  errors::Status Exit(int code) override {
    std::lock_guard lock(mu_);
    if (code < 0 || code > 255) code = 255;
    code_ = code;
    exited_ = true;
    return protocol::WriteExtCall(w_, "exit", "", code);
  }
  errors::Status Refuse(std::string_view code, std::string_view text) override {
    if (auto st = Frame("stderr", std::string(text) + "\n"); !st) return st;
    return Exit(code == "spawn_failed" ? 127 : 137);
  }

  struct Result {
    int code = 0;
    bool exited = false;
    std::int64_t sent = 0;
  };
  Result result() {
    std::lock_guard lock(mu_);
    return {code_, exited_, sent_};
  }

 private:
  errors::Status Frame(std::string_view kind, std::string_view data) {
    std::lock_guard lock(mu_);
    auto st = protocol::WriteExtCall(w_, kind, data, 0);
    if (st) sent_ += static_cast<std::int64_t>(data.size());
    return st;
  }

  std::mutex mu_;
  protocol::Writer& w_;
  int code_ = 0;
  bool exited_ = false;
  std::int64_t sent_ = 0;
};

// The extension's state folder, made and checked.
std::variant<std::string, Host::Refusal> StateDirFor(const Config& cfg, const Host::Admission& a);
// The declared "~/..." socket under the home.
std::variant<std::string, Host::Refusal> ServiceSocket(const std::string& home, const std::string& declared);

struct SpliceResult {
  std::int64_t in = 0;   // client to service
  std::int64_t out = 0;  // service to client
  std::string reason;    // "client_gone", "service_gone" or "ctx"
};
SpliceResult Splice(const context::Context& ctx, serve::Stream& client, int service);

}  // namespace vormel::ext_host::internal
