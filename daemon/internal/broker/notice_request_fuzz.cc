// libFuzzer entry for notify.publish: a request's JSON decoded as the
// control channel decodes it, then the broker's PublishNotice (checks,
// daemon-only topics, canonical subject, who may publish, stamp, board).
// The first byte picks the sender (a person's device, a site key, a
// session, a foreign agent), the rest is the request. Oracles: a request
// its own checks refuse, or a daemon-only topic, is never published; a
// published notice passes the notice checks, carries the request's topic,
// fields and lifetime and the sender's address, fits the fields limit, and
// its JSON decodes to the same notice.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context/context.h"
#include "core/json/json.h"
#include "core/log/log.h"
#include "core/testsupport/fuzz_input.h"
#include "daemon/internal/broker/broker.h"
#include "daemon/internal/broker/notice_sources.h"

namespace testsupport = vormel::testsupport;
using namespace vormel;

namespace {

// One account, box and fingerprint shared by every sender below.
const std::string kUser = "alice";
const std::string kBox = "0123456789abcdef";
const std::string kFP = "SHA256:" + std::string(43, 'A');

// Aborting makes libFuzzer keep the input as a crash. The detail is printed with an explicit
// length because a string_view need not end in a null byte.
void Fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, int(detail.size()), detail.data());
  std::abort();
}

errors::Error None() { return errors::New("no holders in this entry"); }

// An account with no sessions: every subject resolves without a holder.
class NoHolders final : public spawn::HolderBackend {
 public:
  // Every holder call fails with the same error except ListSessions. ListSessions answers an empty
  // list, so subjects resolve with no session behind them.
  errors::Result<spawn::Conn> ConnectHolder(const spawn::RequestContext&, std::string_view, std::string_view) override {
    return errors::Fail(None());
  }
  errors::Status EndShell(const spawn::RequestContext&, std::string_view, std::string_view, std::uint8_t) override {
    return errors::Fail(None());
  }
  errors::Result<std::vector<session_metadata::SessionInfo>> ListSessions(const spawn::RequestContext&,
                                                                          std::string_view) override {
    return std::vector<session_metadata::SessionInfo>{};
  }
  errors::Status MarkInterrupted(const spawn::RequestContext&, std::string_view, std::string_view) override {
    return errors::Fail(None());
  }
  errors::Result<int> PersistSpawn(const spawn::RequestContext&, std::string_view, std::string_view,
                                   tenant_types::WinSize, const tenant_types::TermEnv&, const tenant_types::TermColors&,
                                   bool, std::string_view, std::string_view) override {
    return errors::Fail(None());
  }
  errors::Status PurgeSession(const spawn::RequestContext&, std::string_view, std::string_view) override {
    return errors::Fail(None());
  }
  errors::Result<tenant_types::HistoryPage> ReadHistory(const spawn::RequestContext&, std::string_view,
                                                        std::string_view, std::int64_t,
                                                        std::optional<std::int64_t>) override {
    return errors::Fail(None());
  }
  errors::Result<spawn::Bytes> ReadScrollback(const spawn::RequestContext&, std::string_view,
                                              std::string_view) override {
    return errors::Fail(None());
  }
  errors::Result<int> Reestablish(const spawn::RequestContext&, std::string_view, std::string_view,
                                  tenant_types::WinSize, const tenant_types::TermEnv&, bool) override {
    return errors::Fail(None());
  }
  errors::Status RenameSession(const spawn::RequestContext&, std::string_view, std::string_view,
                               std::string_view) override {
    return errors::Fail(None());
  }
  errors::Result<tenant_types::SessionMeta> SessionMeta(const spawn::RequestContext&, std::string_view,
                                                        std::string_view) override {
    return errors::Fail(None());
  }
  errors::Result<tenant_types::OutputSnapshot> SnapshotOutput(const spawn::RequestContext&, std::string_view,
                                                              std::string_view, std::int64_t) override {
    return errors::Fail(None());
  }
};

// One broker for the whole process. now drives the broker's clock and is advanced once per input.
struct World {
  NoHolders hb;
  std::int64_t now = 1'800'000'000;
  std::unique_ptr<broker::Broker> b;
  notice_board::Subscription sub;
  World() {
    // Discards the broker's log output during fuzzing.
    log::SetSink([](std::string_view) {});
    // The clock reads now through this, so w.now++ in the entry moves the broker's time too.
    b = broker::Broker::New(&hb, kUser, {broker::WithClock([this] { return now; }), broker::WithHostFP(kBox)});
    // Subscribes to every topic; the initial frames are ignored. Each input drains the queue, so
    // every notice seen afterwards belongs to that input.
    auto [s, initial] = b->Notices().Subscribe({.Topics = {"*"}}, nullptr, "");
    sub = std::move(s);
  }
};

std::string JSON(const protocol::Notice& n) {
  auto t = json::Marshal(n);
  if (!t) Fail("a published notice does not encode", t.error().Text());
  return *t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built on the first input and kept afterwards, so inputs share the broker and its rate-limit
  // state.
  static World w;
  testsupport::FuzzInput in(data, size);
  // The low two bits of pick choose the sender and bit 2 chooses the class. For example, pick 6
  // gives senders[2], the s:work session, as an agent, and pick 1 gives the site key as a human.
  const std::uint8_t pick = in.Byte();
  const std::string_view body = in.Rest();
  protocol::NotifyPublishRequest req;
  // A body that does not decode as a publish request never reaches the broker.
  if (!json::Unmarshal(body, req)) return 0;

  // A person's device, a site key and a session of kUser, and a device of another user, bob.
  static const std::string senders[] = {
      kUser + "@" + kBox + "/d:laptop~" + kFP,
      kUser + "@" + kBox + "/d:site-foo~" + kFP,
      kUser + "@" + kBox + "/s:work",
      "bob@" + kBox + "/d:phone~" + kFP,
  };
  const std::string& from = senders[pick % 4];
  // The stamp is judged against account kUser, so bob's address is foreign to it.
  const broker::NoticeSender sender{access_policy::FromStamp(from, pick & 4 ? "agent" : "human", kUser, nullptr), kFP};
  // A new second for each input, so the rate limit holds nothing back.
  w.now++;
  auto r = w.b->PublishNotice(context::Background(), nullptr, sender, req);
  std::vector<protocol::Notice> got;
  protocol::NoticeFrame f;
  // Collects every notice queued by this publish; frames without a notice are skipped.
  while (w.sub.Frames().TryNext(f) == notice_board::FrameQueue::Pop::kFrame) {
    if (f.notice) got.push_back(*f.notice);
  }
  // A request its own checks refuse, or a daemon-only topic, must fail and leave the board
  // untouched.
  if (!req.Validate() || broker::DaemonOnlyTopic(req.topic)) {
    if (r || !got.empty()) Fail("a refused request was published", body);
    return 0;
  }
  if (!r) {
    if (!got.empty()) Fail("a failed publish reached the board", body);
    return 0;
  }
  // The clock moved one second since the last input, so coalescing here is reported as a failure.
  if (r->coalesced) Fail("held back within its own second", body);
  if (got.size() != 1) Fail("a publish is not one notice on the board", body);
  const protocol::Notice& n = got[0];
  if (!n.Validate()) Fail("a published notice fails the notice checks", JSON(n));
  // The board's notice must match the reply's id, the request's topic, fields and ttl, and the
  // sender's address.
  if (n.id != r->id || n.topic != req.topic || n.fields != req.fields || n.ttl_s != req.ttl_s ||
      n.from.address != sender.Party.Address)
    Fail("a published notice differs from its request", JSON(n));
  // The fields' encoded size is checked against protocol::MaxNoticeFieldsBytes.
  if (!n.fields.empty()) {
    auto enc = json::Marshal(n.fields);
    if (!enc || enc->size() > protocol::MaxNoticeFieldsBytes) Fail("published fields over the limit", body);
  }
  const std::string text = JSON(n);
  protocol::Notice back;
  // Decoding the notice's JSON and encoding it again must reproduce the same text byte for byte.
  if (!json::Unmarshal(text, back) || JSON(back) != text) Fail("a published notice does not read back", text);
  return 0;
}
