/*
 * Tests Wake in two ways. As root, it checks which planted records start a child and how starts
 * are spaced. With a fixed clock and a fake Sleep, it checks how long Run waits between passes.
 */
#include "daemon/internal/harness_quota/wake.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/testsupport/status.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/harness_quota/record.h"
#include "daemon/internal/testsupport/account_fixture.h"

namespace vormel::harness_quota {
namespace {

using namespace std::chrono_literals;

// The test stamps are all valid, so the parse result is used without a check.
gotime::Time T(std::string_view s) { return *gotime::ParseRFC3339(s); }

const std::string kDue1205 = R"({"updated_at":"2026-12-13T12:00:00Z","next_at":"2026-12-13T12:05:00Z"})";

// Root reads records that accounts own: planted links, FIFOs and files of
// another account are never read and count as due.
class WakeAsRoot : public testsupport::AccountTest {
 protected:
  void SetUp() override {
    // If either test account cannot be had, ready_ stays false and every test body returns at
    // once.
    if (!Account("vmtest-quota", &a_) || !Account("vmtest-quotb", &b_)) return;
    ready_ = true;
  }
  // The account's folder with its record file written as the account.
  std::string Folder(const std::string& name) { return testsupport::MakeAccountFolder(tmp_.path(), a_, name); }
  // The file is written as the test process and then given to owner, so the owner check in the
  // record read sees owner's uid.
  void Plant(const std::string& path, const std::string& text, const testsupport::TestAccount& owner) {
    testsupport::WriteText(path, text);
    ASSERT_EQ(::chown(path.c_str(), owner.uid, owner.gid), 0);
  }
  testsupport::TestAccount a_, b_;
  bool ready_ = false;
};

TEST_F(WakeAsRoot, StartsWhenDueAndSpacesStarts) {
  if (!ready_) return;
  const std::string good = Folder("good") + "/harness-quota.json";
  Plant(good, kDue1205, a_);
  const std::string link_dir = Folder("link");
  Plant(link_dir + "/real.json", kDue1205, a_);
  // The link itself belongs to a_, yet the record is still treated as due, just like the FIFO, the
  // foreign file and the missing file.
  ASSERT_EQ(::symlink((link_dir + "/real.json").c_str(), (link_dir + "/harness-quota.json").c_str()), 0);
  ASSERT_EQ(::lchown((link_dir + "/harness-quota.json").c_str(), a_.uid, a_.gid), 0);
  const std::string fifo = Folder("fifo") + "/harness-quota.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::chown(fifo.c_str(), a_.uid, a_.gid), 0);
  const std::string foreign = Folder("foreign") + "/harness-quota.json";
  Plant(foreign, kDue1205, b_);
  const std::string missing = Folder("missing") + "/harness-quota.json";

  gotime::Time now = T("2026-12-13T12:04:59Z");
  std::vector<std::string> started;
  Wake w;
  const std::int64_t uid = a_.uid;
  w.Accounts = [&] {
    return std::vector<WakeAccount>{{"good", good, uid},
                                    {"link", link_dir + "/harness-quota.json", uid},
                                    {"fifo", fifo, uid},
                                    {"foreign", foreign, uid},
                                    {"missing", missing, uid}};
  };
  w.Ensure = [&](const context::Context&, const std::string& name) -> errors::Status {
    started.push_back(name);
    // This start fails, yet "missing" is not started again at 12:05:00, so failed starts are
    // spaced too.
    if (name == "missing") return errors::Fail(errors::New("no child for you"));
    return errors::Ok();
  };
  w.Now = [&] { return now; };
  // Runs one pass at the given time and returns the next pass time followed by the names started,
  // for example "2026-12-13T12:05:00Z: link fifo".
  auto pass = [&](std::string_view at) {
    now = T(at);
    started.clear();
    const gotime::Time next = w.Pass(context::Background());
    std::string out = Stamp(next) + ":";
    for (const auto& s : started) out += " " + s;
    return out;
  };
  // Everything but the good record is due at once.
  EXPECT_EQ(pass("2026-12-13T12:04:59Z"), "2026-12-13T12:05:00Z: link fifo foreign missing");
  // The good record's next_at is 12:05, so it starts now. The other four started at 12:04:59, so
  // their spacing ends at 12:09:59, which is the earliest next time.
  EXPECT_EQ(pass("2026-12-13T12:05:00Z"), "2026-12-13T12:09:59Z: good");
  // One second before the spacing ends, nothing starts.
  EXPECT_EQ(pass("2026-12-13T12:09:58Z"), "2026-12-13T12:09:59Z:");
  EXPECT_EQ(pass("2026-12-13T12:09:59Z"), "2026-12-13T12:10:00Z: link fifo foreign missing");
  // The child left the good record as it was: not again before 12:10.
  EXPECT_EQ(pass("2026-12-13T12:10:00Z"), "2026-12-13T12:14:59Z: good");
  // The child wrote a new record: its own time counts once the spacing is over.
  Plant(good, R"({"updated_at":"2026-12-13T12:10:00Z","next_at":"2026-12-13T12:20:00Z"})", a_);
  // At 12:15 the good record's spacing (12:10 + 5 min) is over, but its own next_at of 12:20 is
  // later, so it does not start. The others, last started at 12:09:59, are due again. The next
  // pass is 12:20.
  EXPECT_EQ(pass("2026-12-13T12:15:00Z"), "2026-12-13T12:20:00Z: link fifo foreign missing");
}

// Each case checks the first wait against the 1 s floor and the 60 s ceiling. No accounts gives
// kRecordCap, clamped to 60 s. A record 200 ms away rises to 1 s. One 45 minutes away falls to 60
// s. One 20 s away is used as it is.
TEST(Wake, WaitsBetweenPasses) {
  testsupport::TempDir dir;
  const gotime::Time now = T("2026-12-13T12:00:00Z");
  struct Case {
    std::string name;
    std::string record;  // empty: no accounts
    std::chrono::nanoseconds want;
  } cases[] = {
      {"no accounts", "", 60s},
      {"due in 200 ms", R"({"updated_at":"2026-12-13T11:59:00Z","next_at":"2026-12-13T12:00:00.2Z"})", 1s},
      {"due in 45 minutes", R"({"updated_at":"2026-12-13T12:00:00Z","next_at":"2026-12-13T12:45:00Z"})", 60s},
      {"due in 20 seconds", R"({"updated_at":"2026-12-13T12:00:00Z","next_at":"2026-12-13T12:00:20Z"})", 20s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::WriteText(dir.Join("r.json"), c.record);
    Wake w;
    w.Accounts = [&] {
      if (c.record.empty()) return std::vector<WakeAccount>{};
      // The UID is left at -1, so the record is read as the test process's own file.
      return std::vector<WakeAccount>{{"someone", dir.Join("r.json")}};
    };
    w.Now = [&] { return now; };
    std::vector<std::chrono::nanoseconds> waits;
    w.Sleep = [&](const context::Context&, std::chrono::nanoseconds d) {
      waits.push_back(d);
      // Returning true on the second call makes Run return, so every case gets exactly two passes.
      return waits.size() == 2;
    };
    w.Run(context::Background());
    ASSERT_EQ(waits.size(), 2u);
    EXPECT_EQ(waits[0], c.want);
  }
}

}  // namespace
}  // namespace vormel::harness_quota
