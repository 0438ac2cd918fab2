/*
 * Checks and writes the ext stream's records. A reply must match its ok flag with a reason and
 * keep both texts short UTF-8, and a call frame must fit its kind. Any refusal returns an error
 * wrapping ErrInvalidExtFrame before the writer is touched. Output frames are built by hand, while
 * exit frames and replies go through the JSON encoder and WriteFrame.
 */
#include "core/protocol/ext_frame.h"

#include <fmt/format.h>

#include "core/base64/base64.h"
#include "core/gofmt/gofmt.h"
#include "core/protocol/frame.h"
#include "core/unicode/utf8.h"

namespace vormel::protocol {

const errors::Error ErrInvalidExtFrame = errors::New("protocol: invalid ext frame");

namespace {
std::unexpected<errors::Error> Refuse(std::string_view what) {
  return errors::Fail(errors::WrapSuffix(ErrInvalidExtFrame, what));
}
}  // namespace

errors::Status WriteExtReply(Writer& w, bool ok, std::string_view reason, std::string_view error_text) {
  // The order of checks decides the message: shape, then length, then UTF-8, then encoded size.
  if (ok && (!reason.empty() || !error_text.empty())) return Refuse("an ok reply carries no reason");
  if (!ok && reason.empty()) return Refuse("a refusal names its reason");
  if (reason.size() > MaxExtReplyText || error_text.size() > MaxExtReplyText) {
    return Refuse(fmt::format("reply text over {} bytes", MaxExtReplyText));
  }
  if (!unicode::ValidString(reason) || !unicode::ValidString(error_text)) return Refuse("reply text is not UTF-8");
  auto text = json::Marshal(ExtReply{ok, std::string(reason), std::string(error_text)});
  if (!text) return errors::Fail(text.error());
  // Checked after encoding, because escaping can make the JSON longer than the texts it holds.
  if (text->size() > MaxExtReplyJSON) {
    return Refuse(fmt::format("reply encodes to {} bytes, over {}", text->size(), MaxExtReplyJSON));
  }
  return WriteFrame(w, *text);
}

errors::Status WriteExtCall(Writer& w, std::string_view kind, std::string_view data, json::Int code) {
  if (kind == "stdout" || kind == "stderr") {
    if (code != 0 || data.size() > MaxExtCallData) {
      return Refuse(fmt::format("{} carries at most {} bytes and no code", kind, MaxExtCallData));
    }
  } else if (kind == "exit") {
    if (!data.empty() || code < 0 || code > MaxExtExitCode) {
      return Refuse(fmt::format("exit carries a code 0-{} and no data", MaxExtExitCode));
    }
  } else {
    return Refuse(fmt::format("unknown call frame kind {}", gofmt::Quote(kind)));
  }
  // Output frames always have code 0, which the encoder leaves out, so only kind and data appear.
  if (kind != "exit") {
    // Output frames are the hot path of a call: the same bytes the JSON
    // encoder gives, built in one buffer with the frame head in front.
    std::string out(4, '\0');
    // Reserves room for the head, the fixed JSON text and the base64 data in one allocation.
    out.reserve(4 + 32 + base64::StdEncoding.EncodedLen(data.size()));
    out += R"({"kind":")";
    out += kind;
    out += '"';
    if (!data.empty()) {
      out += R"(,"data":")";
      base64::StdEncoding.AppendEncode(out, reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
      out += '"';
    }
    out += '}';
    // The head is the body's length as 4 big-endian bytes, filled in once the body is complete.
    const std::uint32_t n = static_cast<std::uint32_t>(out.size() - 4);
    out[0] = static_cast<char>(n >> 24);
    out[1] = static_cast<char>(n >> 16);
    out[2] = static_cast<char>(n >> 8);
    out[3] = static_cast<char>(n);
    return w.Write(out);
  }
  // Exit frames are small and go through the encoder; a code of 0 is left out.
  ExtCallFrame f{std::string(kind), std::vector<std::uint8_t>(data.begin(), data.end()), code};
  auto text = json::Marshal(f);
  if (!text) return errors::Fail(text.error());
  return WriteFrame(w, *text);
}

}  // namespace vormel::protocol
