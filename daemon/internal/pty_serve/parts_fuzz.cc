// libFuzzer entry for two parts of the PTY relay on their own. First byte
// even: session output for the notice lifter, fed whole and again in pieces
// (the next byte sets their size); the notices found must be the same, each
// within the OSC bound. Odd: blob frames from a client (each a two-byte
// length and its payload) for the blob assembler; every file it hands on has
// a valid name and exactly the size its header declared, within the limit,
// and each frame gets at most one answer.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/context/context.h"
#include "core/protocol/pty_frame.h"
#include "core/protocol/stream.h"
#include "core/testsupport/fuzz_input.h"
#include "daemon/internal/pty_serve/blob.h"
#include "daemon/internal/pty_serve/lifter.h"

namespace testsupport = vormel::testsupport;
using namespace vormel;

namespace {

std::vector<std::string> Notices(std::string_view out, std::size_t piece) {
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  pty_serve::NoticeLifter lifter([at] { return at; });
  std::vector<std::string> found;
  auto report = [&](std::string_view kind, std::string_view raw, std::string_view when) {
    if (raw.size() > pty_serve::NoticeLifter::kMaxOSC) std::abort();
    found.push_back(std::string(kind) + "|" + std::string(raw) + "|" + std::string(when));
  };
  while (!out.empty()) {
    const std::size_t n = std::min(piece, out.size());
    lifter.Feed(out.substr(0, n), report);
    out.remove_prefix(n);
  }
  return found;
}

void Lifter(testsupport::FuzzInput& in) {
  const std::size_t piece = 1 + in.Byte() % 16;
  const std::string out(in.Rest());
  if (Notices(out, out.size() + 1) != Notices(out, piece)) std::abort();
}

void Blobs(testsupport::FuzzInput& in) {
  pty_serve::BlobAssembler blob;
  std::uint32_t declared = 0;
  pty_serve::BlobWriter writer = [&](const context::Context&, std::string_view name,
                                     std::string_view data) -> errors::Status {
    if (!pty_serve::ValidateBlobFilename(name) || data.size() != declared || data.size() > pty_serve::kMaxBlob) {
      std::abort();
    }
    return errors::Ok();
  };
  for (int i = 0; i < 32 && !in.empty(); i++) {
    const std::string payload(in.Part());
    if (auto b = protocol::DecodeBlob(payload); b && b->sub_type == protocol::BlobHeader) declared = b->declared_size;
    protocol::StringWriter client;
    blob.Feed(context::Background(), client, writer, payload);
    protocol::StringReader answers(client.Data());
    int n = 0;
    while (!answers.Rest().empty()) {
      if (!protocol::ReadPTYFrame(answers)) std::abort();
      n++;
    }
    if (n > 1) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  testsupport::FuzzInput in(data, size);
  if (in.Byte() % 2 == 0) {
    Lifter(in);
  } else {
    Blobs(in);
  }
  return 0;
}
