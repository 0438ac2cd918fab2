// libFuzzer entry for a whole multiplexer session as the gateway drives it:
// the input is the bytes the gateway sends, over a socket pair. Frames are
// also cut by a plain reading of the wire (header checks from frame.h), which
// says which streams were opened and what data each carried. When the input
// is whole frames the peer then ends every stream and opens one more, so
// that the session must have handled everything before it: each stream is
// accepted in the order it was opened and reads exactly its data, then its
// end. Otherwise (a protocol fault or a cut frame), what each stream reads
// is where its data starts.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/internal/stream_mux/frame.h"
#include "daemon/internal/stream_mux/session.h"

using namespace vormel;
using stream_mux::Cmd;

namespace {

struct Plain {
  std::vector<std::uint32_t> opened;  // in order, each once
  std::map<std::uint32_t, std::string> data;
  bool whole = true;  // no fault, no cut frame
};

Plain Read(std::string_view in) {
  Plain p;
  std::set<std::uint32_t> seen;
  while (!in.empty()) {
    if (in.size() < stream_mux::kHeaderSize) return p.whole = false, p;
    const auto h = stream_mux::DecodeHeader(std::span<const char, stream_mux::kHeaderSize>(in.data(), 8));
    if (!stream_mux::CheckHeader(h, 1) || in.size() - stream_mux::kHeaderSize < h.length) return p.whole = false, p;
    const std::string_view payload = in.substr(stream_mux::kHeaderSize, h.length);
    in.remove_prefix(stream_mux::kHeaderSize + h.length);
    if (h.cmd == Cmd::kSyn && seen.insert(h.sid).second) p.opened.push_back(h.sid);
    if (h.cmd == Cmd::kPsh && seen.contains(h.sid)) p.data[h.sid].append(payload);
  }
  return p;
}

std::string Frame(Cmd cmd, std::uint32_t sid) {
  std::string f(stream_mux::kHeaderSize, '\0');
  stream_mux::EncodeHeader({.version = 1, .cmd = cmd, .length = 0, .sid = sid},
                           std::span<char, stream_mux::kHeaderSize>(f.data(), stream_mux::kHeaderSize));
  return f;
}

// Everything the stream gives until its end or an error.
std::string Drain(stream_mux::Stream& s, bool& ended) {
  std::string got;
  char buf[512];
  for (;;) {
    auto n = s.Read(buf);
    if (!n) {
      ended = errors::Is(n.error(), errors::ErrEOF);
      return got;
    }
    got.append(buf, *n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const Plain plain = Read(in);
  std::string wire(in);
  std::uint32_t last = 0;
  if (plain.whole) {
    std::set<std::uint32_t> ids(plain.opened.begin(), plain.opened.end());
    for (std::uint32_t sid : plain.opened) wire += Frame(Cmd::kFin, sid);
    while (ids.contains(last)) last++;
    wire += Frame(Cmd::kSyn, last);
  }
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
  if (::write(sv[1], wire.data(), wire.size()) != ssize_t(wire.size())) std::abort();
  if (!plain.whole) ::shutdown(sv[1], SHUT_WR);
  auto session = stream_mux::Session::Server(sv[0]);
  if (!session) std::abort();
  std::vector<std::unique_ptr<stream_mux::Stream>> streams;
  for (;;) {
    auto s = (*session)->Accept();
    if (!s) {
      if (plain.whole) std::abort();  // the last stream was opened after all of the input
      break;
    }
    if (plain.whole && (*s)->id() == last) break;
    if (streams.size() >= plain.opened.size() || (*s)->id() != plain.opened[streams.size()]) std::abort();
    streams.push_back(std::move(*s));
  }
  if (plain.whole && streams.size() != plain.opened.size()) std::abort();
  for (auto& s : streams) {
    bool ended = false;
    const std::string got = Drain(*s, ended);
    const auto it = plain.data.find(s->id());
    const std::string want = it == plain.data.end() ? "" : it->second;
    if (plain.whole ? (got != want || !ended) : !std::string_view(want).starts_with(got)) std::abort();
  }
  streams.clear();
  session->reset();
  ::close(sv[1]);
  return 0;
}
