/*
 * Carries the hand-off conversation between an old host and the newer host taking over, on a
 * connected unix socket. sendJSON and recvJSON move one JSON message with an exact number of
 * descriptors, writeStep and expectStep exchange single step bytes, and writePID and readPID carry
 * the new host's pid as four big-endian bytes. handoffHello::check applies the receiving host's
 * acceptance rules to the opening message. Every read and write here is bounded by kHandoffStep,
 * except expectStep, whose caller picks the limit. Failures the peer caused wrap
 * ErrHandoffRefused, while transport failures only gain a prefix or pass through as they are.
 */
#include "daemon/internal/harness_host/handoff_wire.h"

#include "core/gofmt/gofmt.h"
#include "daemon/internal/harness_host/wire.h"

namespace vormel::harness_host {

namespace {

// Listed in ascending order, which protocolSet relies on to print the set the way Go prints a map
// with sorted keys.
constexpr json::Int kProtocols[] = {2, 3};

// The set as Go prints a map of protocol numbers to true.
std::string protocolSet() {
  // Builds the text piece by piece. With {2, 3}: "map[" then "2:true", then a space and "3:true",
  // then "]", giving "map[2:true 3:true]".
  std::string out = "map[";
  for (std::size_t i = 0; i < std::size(kProtocols); ++i) {
    if (i > 0) out += ' ';
    out += std::to_string(kProtocols[i]) + ":true";
  }
  return out + "]";
}

}  // namespace

// Returns a view over the static array, so the span stays valid for the whole run.
std::span<const json::Int> handoffProtocols() { return kProtocols; }

// The checks run in a fixed order and the first failure is the one reported. For example, protocol
// 4 with a foreign project reports the protocol, not the project.
errors::Status handoffHello::check(const std::string& here) const {
  bool spoken = false;
  // A linear membership test over the protocols this build speaks.
  for (json::Int p : kProtocols) spoken = spoken || p == protocol;
  if (!spoken) {
    return errors::Fail(
        gofmt::Errorf("%w: protocol %d, this build speaks %s", ErrHandoffRefused, protocol, protocolSet()));
  }
  // Protocol 2 must carry an acp_count of exactly zero. A negative count is refused here too,
  // before the bound check below sees it.
  if (protocol < kHandoffACPProtocol && acp_count != 0) {
    return errors::Fail(gofmt::Errorf("%w: protocol %d carries no acp harness", ErrHandoffRefused, protocol));
  }
  // Compared unsigned: a negative count is as refused as a huge one.
  if (std::uint64_t(acp_count) > std::uint64_t(kMaxHandoffHarnesses)) {
    return errors::Fail(
        gofmt::Errorf("%w: %d acp harnesses, at most %d", ErrHandoffRefused, acp_count, kMaxHandoffHarnesses));
  }
  // The project must match this host's project exactly. Only the remaining harness count is
  // checked after this.
  if (project != here) {
    return errors::Fail(gofmt::Errorf("%w: the old host serves %q, this host %q", ErrHandoffRefused, project, here));
  }
  // The same unsigned comparison as above: a count of -5 becomes a huge value that exceeds 1024.
  if (std::uint64_t(count) > std::uint64_t(kMaxHandoffHarnesses)) {
    return errors::Fail(gofmt::Errorf("%w: %d harnesses, at most %d", ErrHandoffRefused, count, kMaxHandoffHarnesses));
  }
  return errors::Ok();
}

// Receives exactly want descriptors plus a payload, then hands the payload to decode. On success
// the caller owns the returned files. On any failure the caller gets no files.
errors::Result<std::vector<fdpass::File>> recvJSONInto(int conn, int want,
                                                       const std::function<errors::Status(std::string_view)>& decode) {
  auto m = fdpass::RecvFiles(conn, want, fdpass::After(kHandoffStep));
  if (!m) {
    // Another count than the step needs is the peer's fault, not the wire's.
    if (errors::Is(m.error(), fdpass::ErrWrongDescriptorCount)) {
      // Wraps both errors, so errors::Is matches ErrHandoffRefused as well as
      // ErrWrongDescriptorCount.
      return errors::Fail(gofmt::Errorf("%w: %w", ErrHandoffRefused, m.error()));
    }
    return errors::Fail(m.error());
  }
  if (auto st = decode(m->payload); !st) {
    // The descriptors arrived with the bad message, so they are closed here; otherwise nothing
    // would ever own them.
    fdpass::CloseFiles(m->files);
    return errors::Fail(gofmt::Errorf("%w: undecodable message: %v", ErrHandoffRefused, st.error()));
  }
  return std::move(m->files);
}

errors::Status writeStep(int conn, char step) {
  return fdpass::WriteAll(conn, std::string_view(&step, 1), fdpass::After(kHandoffStep));
}

// Only a byte that arrived but differs from step counts as a refusal. A read failure such as a
// deadline or a closed peer keeps its own error under a plain prefix.
errors::Status expectStep(int conn, char step, std::chrono::nanoseconds limit) {
  char got = 0;
  if (auto st = fdpass::ReadFull(conn, std::span<char>(&got, 1), fdpass::After(limit)); !st) {
    return errors::Fail(gofmt::Errorf("harness_host: handoff: waiting for %q: %w", step, st.error()));
  }
  if (got != step) {
    return errors::Fail(gofmt::Errorf("%w: got step %q, want %q", ErrHandoffRefused, got, step));
  }
  return errors::Ok();
}

errors::Status writePID(int conn, pid_t pid) {
  // Negative pids go through uint32 so they round-trip: -7 is sent as 0xFFFFFFF9, and readPID
  // turns it back into -7.
  const auto v = std::uint32_t(pid);
  // Big-endian: 4242 is 0x1092, sent as the bytes 00 00 10 92.
  const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  return fdpass::WriteAll(conn, std::string_view(b, 4), fdpass::After(kHandoffStep));
}

errors::Result<pid_t> readPID(int conn) {
  unsigned char b[4] = {};
  if (auto st = fdpass::ReadFull(conn, std::span<char>(reinterpret_cast<char*>(b), 4), fdpass::After(kHandoffStep));
      !st) {
    return errors::Fail(gofmt::Errorf("harness_host: handoff: read the new host's pid: %w", st.error()));
  }
  // Reassembles the bytes most significant first, so this reverses writePID's layout.
  const auto pid = pid_t(std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3]);
  // Below 2 (negative too): the old host would signal a group, or every process, when it kills the new host.
  if (pid <= 1) {
    return errors::Fail(gofmt::Errorf("%w: the new host named pid %d", ErrHandoffRefused, pid));
  }
  return pid;
}

}  // namespace vormel::harness_host
