// libFuzzer entry for the texts a peer names things with, the records its
// control verbs carry and the header in front of a gateway stream. The first byte picks the decoder, the rest is the
// input. Oracles: an address, a harness reference, a search cursor and a
// permission reply that parse write back to text that parses the same; a
// record that decodes encodes to bytes that decode and encode the same, and
// one that validates still validates after the round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/json/json.h"
#include "core/protocol/address.h"
#include "core/protocol/control.h"
#include "core/protocol/device_records.h"
#include "core/protocol/endpoint_ref.h"
#include "core/protocol/frame.h"
#include "core/protocol/gateway.h"
#include "core/protocol/grant.h"
#include "core/protocol/harness.h"
#include "core/protocol/harness_turn.h"
#include "core/protocol/ids.h"
#include "core/protocol/message.h"
#include "core/protocol/notice.h"
#include "core/protocol/pty_frame.h"
#include "core/protocol/quota.h"
#include "core/protocol/session_records.h"
#include "core/protocol/stream.h"

namespace json = vormel::json;
namespace protocol = vormel::protocol;

namespace {

void Address(std::string_view in, bool canonical) {
  auto a = canonical ? protocol::ParseCanonicalAddress(in) : protocol::ParseAddress(in);
  (void)protocol::ValidateSessionTarget(in);
  if (!a) return;
  if (a->String().size() > protocol::MaxAddressLen) std::abort();
  auto back = canonical ? protocol::ParseCanonicalAddress(a->String()) : protocol::ParseAddress(a->String());
  if (!back || !(*back == *a)) std::abort();
}

void HarnessRef(std::string_view in) {
  auto r = protocol::ParseHarnessRef(in);
  if (!r) return;
  auto back = protocol::ParseHarnessRef(r->project + "/" + r->name);
  if (!back || back->project != r->project || back->name != r->name) std::abort();
}

void Cursor(std::string_view in) {
  auto c = protocol::DecodeSearchCursor(in);
  if (!c) return;
  auto back = protocol::DecodeSearchCursor(protocol::EncodeSearchCursor(c->next, c->first));
  if (!back || !(*back == *c)) std::abort();
}

void Reply(std::string_view in) {
  auto r = protocol::ParsePermissionReply(in);
  if (!r) return;
  if (!r->Validate()) std::abort();
  auto body = r->Body();
  if (!body) std::abort();
  auto back = protocol::ParsePermissionReply(*body);
  if (!back || back->id != r->id || back->option != r->option || back->refused != r->refused) std::abort();
}

// The header the gateway puts in front of every stream, as one frame.
void StreamHeader(std::string_view payload) {
  protocol::StringWriter w;
  if (!protocol::WriteFrame(w, payload)) return;  // longer than a frame may be
  protocol::StringReader r(w.Data());
  protocol::StreamHeader h;
  if (!protocol::ReadStreamHeader(r, &h)) {
    if (!(h == protocol::StreamHeader{})) std::abort();
    return;
  }
  if (h.name.empty() && h.control.empty()) std::abort();
  auto text = json::Marshal(h);
  if (!text) std::abort();
  protocol::StringWriter again;
  if (!protocol::WriteFrame(again, *text)) std::abort();
  protocol::StringReader back_r(again.Data());
  protocol::StreamHeader back;
  if (!protocol::ReadStreamHeader(back_r, &back) || !(back == h)) std::abort();
}

template <typename T>
void Record(std::string_view in) {
  T v;
  if (!json::Unmarshal(in, v)) return;
  const bool valid = bool(v.Validate());
  auto first = json::Marshal(v);
  if (!first) return;  // a value JSON cannot carry (a NaN) is refused on the way out
  T back;
  if (!json::Unmarshal(*first, back)) std::abort();
  auto second = json::Marshal(back);
  if (!second || *second != *first) std::abort();
  if (valid && !back.Validate()) std::abort();
}

using Decoder = void (*)(std::string_view);

const Decoder kDecoders[] = {
    [](std::string_view in) { Address(in, false); },
    [](std::string_view in) { Address(in, true); },
    HarnessRef,
    Cursor,
    Reply,
    Record<protocol::SessionFollowRequest>,
    Record<protocol::DevicesLabelRequest>,
    Record<protocol::EndpointRef>,
    Record<protocol::GrantNewRequest>,
    Record<protocol::PolicyCheckRequest>,
    Record<protocol::HarnessInfo>,
    Record<protocol::HarnessStartRequest>,
    Record<protocol::HarnessEndRequest>,
    Record<protocol::HarnessStreamRequest>,
    Record<protocol::ACPAgent>,
    Record<protocol::HarnessAgentsResponse>,
    Record<protocol::SessionHarnessRequest>,
    Record<protocol::SessionDeliverRequest>,
    Record<protocol::HarnessTurn>,
    Record<protocol::PermissionRequest>,
    Record<protocol::Message>,
    Record<protocol::MessageSendRequest>,
    Record<protocol::MessageConfirmRequest>,
    Record<protocol::MessageHandoverRequest>,
    Record<protocol::MessageWaitRequest>,
    Record<protocol::MessageClaimRequest>,
    Record<protocol::Notice>,
    Record<protocol::NotifyPublishRequest>,
    Record<protocol::NotifyLatestRequest>,
    Record<protocol::NotifySubscribeRequest>,
    Record<protocol::AwayFrame>,
    Record<protocol::Activity>,
    Record<protocol::AwayNotice>,
    Record<protocol::ReattachInfo>,
    Record<protocol::HarnessQuota>,
    Record<protocol::HarnessQuotaRequest>,
    Record<protocol::HarnessQuotaResponse>,
    Record<protocol::SessionSignalRequest>,
    Record<protocol::SessionScreenRequest>,
    Record<protocol::SessionSyncRequest>,
    Record<protocol::SessionTakesRequest>,
    Record<protocol::SessionChatSendRequest>,
    Record<protocol::SessionSearchRequest>,
    StreamHeader,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  kDecoders[data[0] % std::size(kDecoders)](in);
  return 0;
}
