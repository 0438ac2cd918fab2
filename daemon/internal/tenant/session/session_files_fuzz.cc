// libFuzzer entry for the small files of a session folder (and the account's
// per-session counters) that the account's own processes can write and the
// daemon reads: meta.json, holder.json, take_log.json, command_history,
// last_attach.json, the notification files, harness_session.json, the
// resume records, the creator and project files, stats and xfer records.
// The first byte picks the file, the rest is its content. Oracles: what a
// reader accepts it saves again, and the saved file reads back to a record
// that encodes to the same JSON; the bounded readers stay within their
// bounds; an append after any content is seen by the next read.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/json/json.h"
#include "core/testsupport/fuzz_input.h"
#include "daemon/internal/atomic_file/atomic_file.h"
#include "daemon/internal/command_history/command_history.h"
#include "daemon/internal/harness_report/harness_report.h"
#include "daemon/internal/holder_state/holder_state.h"
#include "daemon/internal/last_attach/last_attach.h"
#include "daemon/internal/notify_store/notify_store.h"
#include "daemon/internal/resume_record/resume_record.h"
#include "daemon/internal/session_metadata/session_metadata.h"
#include "daemon/internal/session_statistics/session_statistics.h"
#include "daemon/internal/session_transfer/session_transfer.h"
#include "daemon/internal/take_log/take_log.h"

namespace json = vormel::json;
namespace testsupport = vormel::testsupport;
using namespace vormel;

namespace {

testsupport::FuzzFolder& Scratch() {
  static testsupport::FuzzFolder f;
  return f;
}

template <typename T>
std::string JSON(const T& v) {
  auto text = json::Marshal(v);
  if (!text) std::abort();
  return *text;
}

// Loads what the input planted, saves it in a second folder, loads that and
// compares the two records' JSON.
template <typename T, typename LoadFn, typename SaveFn>
void RoundTrip(const std::string& in, const std::string& out, LoadFn load, SaveFn save) {
  auto first = load(in);
  if (!first) return;
  const T& a = *first;
  if (!save(out, a)) return;  // a value the writer refuses (a bad name, say)
  auto second = load(out);
  if (!second || JSON(a) != JSON(*second)) std::abort();
}

void Files(std::uint8_t pick, std::string_view content) {
  const std::string in = Scratch().Fresh("in");
  const std::string out = Scratch().Fresh("out");
  auto put = [&](std::string_view name) { testsupport::PutFile(in + "/" + std::string(name), content); };
  switch (pick % 15) {
    case 0:
      put("meta.json");
      RoundTrip<session_metadata::Meta>(
          in + "/meta.json", out + "/meta.json", [](const std::string& p) { return session_metadata::Load(p); },
          [](const std::string& p, const session_metadata::Meta& m) { return bool(session_metadata::Save(p, m)); });
      break;
    case 1:
      put("holder.json");
      RoundTrip<holder_state::State>(
          in + "/holder.json", out + "/holder.json", [](const std::string& p) { return holder_state::Load(p); },
          [](const std::string& p, const holder_state::State& s) { return bool(holder_state::Save(p, s)); });
      break;
    case 2: {
      put("take_log.json");
      auto log = take_log::Read(in);
      if (log && log->size() > take_log::kMaxEntries) std::abort();
      protocol::SessionTakeLogEntry e;
      e.at = 7;
      e.how = "take";
      if (!take_log::Append(in, e)) return;
      auto again = take_log::Read(in);
      if (!again || again->empty() || again->size() > take_log::kMaxEntries) std::abort();
      if (JSON(again->back()) != JSON(e)) std::abort();
      break;
    }
    case 3: {
      put("command_history");
      command_history::Store store(in + "/command_history");
      auto lines = store.Snapshot();
      if (lines) {
        std::size_t bytes = 0;
        for (const auto& l : *lines) {
          if (l.empty() || l.find('\n') != std::string::npos) std::abort();
          bytes += l.size();
        }
        if (bytes > command_history::kSnapshotBudget) std::abort();
      }
      if (!store.Append("make check\n")) return;
      auto after = store.Snapshot();
      if (!after || after->empty() || after->back() != "make check") std::abort();
      if (after->size() > command_history::kMaxLines) std::abort();
      break;
    }
    case 4:
      put("last_attach.json");
      RoundTrip<last_attach::Record>(
          in, out, [](const std::string& p) { return last_attach::Read(p); },
          [](const std::string& p, const last_attach::Record& r) {
            return bool(last_attach::Write(p, r.FP, r.By, r.Via, r.Kind, r.At));
          });
      break;
    case 5: {
      put(notify_store::kSentFile);
      auto lines = notify_store::ReadSent(in);
      if (lines && lines->size() > content.size() / 2 + 1) std::abort();  // a line is at least "{}"
      break;
    }
    case 6: {
      put(notify_store::kDeliveredFile);
      auto lines = notify_store::ReadDeliveries(in);
      if (lines && lines->size() > content.size() / 2 + 1) std::abort();
      break;
    }
    case 7: {
      put(notify_store::kCreatorFile);
      auto c = notify_store::ReadCreator(in);
      if (!c || !*c) return;
      const protocol::SessionCreator& a = **c;
      if (!notify_store::WriteCreator(out, a.gateway, a.gateway_fp, a.user, a.sid, a.kind)) return;
      auto back = notify_store::ReadCreator(out);
      if (!back || !*back || JSON(**back) != JSON(a)) std::abort();
      break;
    }
    case 8: {
      put("harness_session.json");
      auto r = harness_report::Load(in);
      if (!r || !*r) return;
      const harness_report::Report& a = **r;
      const auto at = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(a.ReceivedAt)));
      if (!harness_report::Save(out, a.Harness, a.StartDir, a.SessionID, a.Transcript, at)) return;
      auto back = harness_report::Load(out);
      if (!back || !*back || JSON(**back) != JSON(a)) std::abort();
      break;
    }
    case 9: {
      put("program_resume.json");
      auto r = resume_record::Load(in);
      if (!r || !*r) return;
      const resume_record::Record& a = **r;
      if (!resume_record::Save(out, a.Argv, a.Cwd, a.PID, a.Start, a.Time)) return;
      auto back = resume_record::Load(out);
      if (!back || !*back || JSON(**back) != JSON(a)) std::abort();
      break;
    }
    case 10:
      put("program_resume_last.json");
      RoundTrip<std::vector<resume_record::Owner>>(
          in, out, [](const std::string& p) { return resume_record::LoadLast(p); },
          [](const std::string& p, const std::vector<resume_record::Owner>& o) {
            return bool(resume_record::SaveLast(p, o));
          });
      break;
    case 11:
      put("stats.json");
      RoundTrip<session_statistics::Stats>(
          in + "/stats.json", out + "/stats.json", [](const std::string& p) { return session_statistics::Load(p); },
          [](const std::string& p, const session_statistics::Stats& s) {
            return bool(session_statistics::Save(p, s));
          });
      break;
    case 12:
      put("xfer.json");
      RoundTrip<session_transfer::Xfer>(
          in + "/xfer.json", out + "/xfer.json", [](const std::string& p) { return session_transfer::Load(p); },
          [](const std::string& p, const session_transfer::Xfer& x) { return bool(session_transfer::Save(p, x)); });
      break;
    case 13:
      put("creator");
      RoundTrip<std::string>(
          in, out, [](const std::string& p) { return session_metadata::ReadCreator(p); },
          [](const std::string& p, const std::string& v) {
            return !v.empty() && bool(session_metadata::WriteCreator(p, v));
          });
      break;
    case 14:
      put("project");
      RoundTrip<std::string>(
          in, out, [](const std::string& p) { return session_metadata::ReadProject(p); },
          [](const std::string& p, const std::string& v) {
            return !v.empty() && bool(session_metadata::WriteProject(p, v));
          });
      break;
  }
}

}  // namespace

// The saves' fsync only costs time here: the files are thrown away.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)atomic_file::SetSyncFunc([](int) { return errors::Ok(); });  // the fsync it replaces is not needed again
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  testsupport::FuzzInput in(data, size);
  const std::uint8_t pick = in.Byte();
  Files(pick, in.Rest());
  return 0;
}
