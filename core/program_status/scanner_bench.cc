// Scanner throughput on a session's output stream, beside two reference
// points over the same bytes: a bare memchr walk for ESC (the least any
// scanner that must see every escape can do) and libvterm's raw VT parser
// (a full escape-sequence parser with no screen behind it).
#include <cstring>
#include <string>

#include <benchmark/benchmark.h>
#include <vterm.h>

#include "core/program_status/program_status.h"

namespace vormel::program_status {
namespace {

constexpr std::size_t kStreamBytes = 4 << 20;
constexpr std::size_t kChunk = 16 << 10;  // a generous PTY read

// Listing-like text with a colour change on every line.
std::string PlainOutput() {
  std::string s;
  for (int i = 0; s.size() < kStreamBytes; ++i) {
    s += "-rw-r--r--  1 user  staff  ";
    s += std::to_string(1000 + i % 90000);
    s += " Dec 15 03:37 \x1b[01;34msrc/module_";
    s += std::to_string(i);
    s += ".cc\x1b[0m\r\n";
  }
  return s;
}

// An agent that reports its state with every line it prints.
std::string DenseOutput() {
  std::string s;
  for (int i = 0; s.size() < kStreamBytes; ++i) {
    s += "\x1b]7501;state=working;app=demo;id=build/step";
    s += std::to_string(i % 50);
    s += ";progress=";
    s += std::to_string(i % 101);
    s += ";msg=Y29tcGlsaW5nIGZpbGUgMTIz";
    s += (i % 2) ? "\x07" : "\x1b\\";
    s += "compiling file ";
    s += std::to_string(i);
    s += "\r\n";
    if (i % 8 == 0) s += "\x1b]0;\xe2\xa0\x8b build\x07";
  }
  return s;
}

const std::string& Stream(int which) {
  static const std::string plain = PlainOutput();
  static const std::string dense = DenseOutput();
  return which == 0 ? plain : dense;
}

template <class Fn>
void ForEachChunk(const std::string& s, Fn fn) {
  for (std::size_t off = 0; off < s.size(); off += kChunk)
    fn(std::string_view(s).substr(off, std::min(kChunk, s.size() - off)));
}

void Label(benchmark::State& state, const std::string& s) {
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(s.size()));
  state.SetLabel(state.range(0) == 0 ? "plain" : "report-dense");
}

void BM_ScannerObserve(benchmark::State& state) {
  const std::string& s = Stream(int(state.range(0)));
  Scanner scanner;
  std::size_t events = 0;
  for (auto _ : state) {
    ForEachChunk(s, [&](std::string_view chunk) {
      FeedResult r = scanner.Feed(chunk);
      events += r.events.size();
      benchmark::DoNotOptimize(r.Output().data());
    });
  }
  benchmark::DoNotOptimize(events);
  state.counters["events/pass"] = double(events) / double(state.iterations());
  Label(state, s);
}

void BM_ScannerStrip(benchmark::State& state) {
  const std::string& s = Stream(int(state.range(0)));
  Scanner scanner(ModeStrip);
  std::size_t out = 0;
  for (auto _ : state) {
    ForEachChunk(s, [&](std::string_view chunk) { out += scanner.Feed(chunk).Output().size(); });
  }
  benchmark::DoNotOptimize(out);
  Label(state, s);
}

void BM_MemchrESC(benchmark::State& state) {
  const std::string& s = Stream(int(state.range(0)));
  std::size_t found = 0;
  for (auto _ : state) {
    ForEachChunk(s, [&](std::string_view chunk) {
      const char* p = chunk.data();
      const char* end = p + chunk.size();
      while (const void* hit = std::memchr(p, 0x1b, std::size_t(end - p))) {
        ++found;
        p = static_cast<const char*>(hit) + 1;
      }
    });
  }
  benchmark::DoNotOptimize(found);
  Label(state, s);
}

void BM_VtermParser(benchmark::State& state) {
  const std::string& s = Stream(int(state.range(0)));
  VTerm* vt = vterm_new(24, 80);
  vterm_set_utf8(vt, 1);
  static const VTermParserCallbacks callbacks = {
      // The parser offers the rest of the buffer; a text handler takes the
      // printable run in front and leaves the control that ends it.
      .text =
          [](const char* bytes, size_t len, void*) {
            size_t n = 0;
            while (n < len && static_cast<unsigned char>(bytes[n]) >= 0x20 && bytes[n] != 0x7f) ++n;
            return int(n);
          },
      .control = [](unsigned char, void*) { return 1; },
      .escape = [](const char*, size_t len, void*) { return int(len); },
      .csi = [](const char*, const long[], int, const char*, char, void*) { return 1; },
      .osc =
          [](const char*, size_t, void* user) {
            ++*static_cast<std::size_t*>(user);
            return 1;
          },
      .dcs = [](const char*, size_t, void*) { return 1; },
      .resize = nullptr,
  };
  std::size_t oscs = 0;
  vterm_parser_set_callbacks(vt, &callbacks, &oscs);
  for (auto _ : state) {
    ForEachChunk(s, [&](std::string_view chunk) { vterm_input_write(vt, chunk.data(), chunk.size()); });
  }
  benchmark::DoNotOptimize(oscs);
  state.counters["osc/pass"] = double(oscs) / double(state.iterations());
  vterm_free(vt);
  Label(state, s);
}

// The parser alone on the dense stream's typical payload, to tell parsing
// from scanning.
void BM_ParseReport(benchmark::State& state) {
  const std::string payload = "state=working;app=demo;id=build/step17;progress=42;msg=Y29tcGlsaW5nIGZpbGUgMTIz";
  for (auto _ : state) {
    errors::Result<Report> r = ParseReport(payload);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(payload.size()));
}

BENCHMARK(BM_ScannerObserve)->Arg(0)->Arg(1);
BENCHMARK(BM_MemchrESC)->Arg(0)->Arg(1);
BENCHMARK(BM_VtermParser)->Arg(0)->Arg(1);
BENCHMARK(BM_ScannerStrip)->Arg(0)->Arg(1);
BENCHMARK(BM_ParseReport);

}  // namespace
}  // namespace vormel::program_status
