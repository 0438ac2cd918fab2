// libFuzzer entry for an account's links.json, read the way the daemon
// reads it: the file through File (owned-file rule, size cap), then merged
// into a book that compacts it and saves it again. The first byte sets the
// book's size limit, the rest is the file. Oracles: every link decoded has
// a known kind, both endpoints and a readable start; decoded entries encode
// to bytes that decode to the same entries; a loaded book never holds more
// than its limit, lists what it holds, and what it saves loads again.
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/gotime/gotime.h"
#include "core/testsupport/fuzz_input.h"
#include "daemon/internal/link_book/link_book.h"

namespace testsupport = vormel::testsupport;
using namespace vormel;

namespace {

testsupport::FuzzFolder& Scratch() {
  static testsupport::FuzzFolder f;
  return f;
}

void Fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, int(detail.size()), detail.data());
  std::abort();
}

bool Known(std::string_view k) {
  for (std::string_view want : {"granted", "started", "created", "follows", "attached", "messaged", "drives"}) {
    if (k == want) return true;
  }
  return false;
}

// Whether the book can time the entry: every stamp that parses lies well
// inside what the system clock holds (years 1678 to 2261). Later stamps are
// held at the clock's end, and the book's arithmetic on such ends is not
// what this entry checks; counts at any size are taken.
bool BookHolds(const link_book::Saved& s) {
  for (const std::string* text : {&s.link.at, &s.link.last_at, &s.link.ended_at, &s.until}) {
    auto t = gotime::ParseRFC3339(*text);
    if (t && (t->sec < -9'200'000'000 || t->sec > 9'200'000'000)) return false;
  }
  return true;
}

void CheckLink(const protocol::Link& l) {
  if (!Known(l.kind)) Fail("a link of an unknown kind", l.kind);
  if (l.from.address.empty() || l.to.address.empty()) Fail("a link with an empty endpoint", l.kind);
  if (!gotime::ParseRFC3339(l.at)) Fail("a link with an unreadable start", l.at);
}

// The entries the book saves, kept in memory.
class Memory final : public link_book::Store {
 public:
  explicit Memory(std::vector<link_book::Saved> entries) : entries_(std::move(entries)) {}
  errors::Result<std::vector<link_book::Saved>> Load() override { return entries_; }
  errors::Status Save(const std::vector<link_book::Saved>& entries) override {
    entries_ = entries;
    saves++;
    return errors::Ok();
  }
  const std::vector<link_book::Saved>& entries() const { return entries_; }
  int saves = 0;

 private:
  std::vector<link_book::Saved> entries_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  testsupport::FuzzInput in(data, size);
  const int max = 1 + in.Byte() % 16;
  const std::string_view content = in.Rest();

  static const std::string dir = Scratch().Fresh("account");
  static const std::string path = dir + "/links.json";
  testsupport::PutFile(path, content);
  link_book::File file([] { return errors::Result<link_book::Location>(link_book::Location{path, ::geteuid()}); });
  auto loaded = file.Load();
  auto decoded = link_book::Decode("links.json", content);
  if (bool(loaded) != bool(decoded)) Fail("the file and its bytes decode differently", content);
  if (!decoded) return 0;
  for (const auto& s : *decoded) CheckLink(s.link);
  auto bytes = link_book::Encode(*decoded);
  if (!bytes) Fail("decoded entries do not encode", bytes.error().Text());
  auto again = link_book::Decode("links.json", *bytes);
  if (!again) Fail("encoded entries do not decode", *bytes);
  auto bytes2 = link_book::Encode(*again);
  if (!bytes2 || *bytes2 != *bytes) Fail("a decode-encode round trip changes the entries", *bytes);

  for (const auto& s : *decoded) {
    if (!BookHolds(s)) return 0;
  }
  // A fixed day, so that compaction folds and drops the same links for the
  // same input.
  const auto now = gotime::ParseRFC3339("2026-03-01T12:00:00Z")->ToSystem();
  auto store = std::make_shared<Memory>(std::move(*decoded));
  link_book::Book book({.Now = [now] { return now; }, .Store = store, .Max = max});
  if (!book.Load()) Fail("a memory store is never unavailable", "");
  if (book.Size() > std::size_t(max)) Fail("the book holds more than its limit", std::to_string(book.Size()));
  const auto listed = book.List({});
  if (listed.size() != book.Size()) Fail("the book lists other than it holds", std::to_string(listed.size()));
  for (const auto& l : listed) CheckLink(l);
  if (!book.SaveIfDirty()) Fail("a memory save failed", "");
  if (store->saves > 0) {
    auto saved = link_book::Encode(store->entries());
    if (!saved) Fail("saved entries do not encode", saved.error().Text());
    if (store->entries().size() > std::size_t(max)) Fail("the book saves more than its limit", *saved);
    if (!link_book::Decode("links.json", *saved)) Fail("what the book saves does not load", *saved);
  }
  return 0;
}
