// The desk over real month files in a throwaway account's user root, run
// as that account the way its child runs it.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/testsupport/status.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/messages/desk.h"
#include "daemon/internal/messages/desk_testing.h"
#include "daemon/internal/testsupport/accounts.h"

namespace vormel::messages {
namespace {

using namespace testing_support;

// Each address is built from the account's user name, so every test account gets its own set; the
// device address ends in kFP, the same print the device sender presents at 114.
struct Names {
  std::string sess, harness, device, loop;
  explicit Names(const std::string& user)
      : sess(user + "@box/s:build"),
        harness(user + "@box/h:2026-03-01-demo/coder"),
        device(user + "@box/d:laptop~" + kFP),
        loop(user + "@box/l:2026-03-01-demo") {}
};

// History goes to the account's own month files through AccountDir, and time comes from the fake
// clock; callers run Load first so that a desk built later sees what earlier desks wrote.
std::unique_ptr<Desk> NewDesk(const std::string& account, FakeClock& clock) {
  Config cfg;
  cfg.History = StoreHistory(std::make_shared<message_history::Store>(message_history::AccountDir(account)));
  cfg.Now = clock.Fn();
  return std::make_unique<Desk>(std::move(cfg));
}

// "id state via,via,..." per message, in the order given.
std::string Describe(Desk& desk, const Party& looker, const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) {
    auto st = desk.Status(looker, id);
    // A failed status returns at once with its error, so the comparison shows the cause rather
    // than part of a listing.
    if (!st) return "status: " + st.error().Text();
    out += st->state + ":";
    // A receipt without a by party leaves the last field empty, e.g. "queued//".
    for (const auto& r : st->receipts) out += " " + r.state + "/" + r.via + "/" + (r.by ? r.by->address : "");
    out += "\n";
  }
  return out;
}

TEST(AccountFiles, SendPullAckStatusAndReload) {
  // Skips rather than fails where test accounts cannot be created.
  if (!testsupport::CanCreateAccounts()) GTEST_SKIP() << "needs root and useradd";
  auto acct = testsupport::EnsureTestAccount("vmtest-desk");
  ASSERT_OK(acct);
  auto lease = testsupport::HoldTestAccount(*acct);
  ASSERT_OK(lease);
  const Names n(acct->name);
  const Party person = P(n.device, "human");

  // First run: sends between every kind of endpoint, a pull and an ack.
  const std::string first = testsupport::RunAs(*acct, [&]() -> std::string {
    // A fixed March time puts every line in the file 2026/03.jsonl.
    FakeClock clock("2026-03-05T10:00:00Z");
    auto desk = NewDesk(acct->name, clock);
    if (auto st = desk->Load(); !st) return "load: " + st.error().Text();
    Sender dev = From(person);
    dev.Approved = true;
    dev.FP = kFP;
    // Session to harness, harness to loop, device to session, loop to device; the clock moves one
    // second after each send, so arrival order follows the list.
    std::vector<std::pair<Sender, std::string>> sends = {
        {From(P(n.sess)), n.harness}, {From(P(n.harness)), n.loop}, {dev, n.sess}, {From(P(n.loop)), n.device}};
    std::string ids;
    for (auto& [s, to] : sends) {
      auto r = desk->Send(s, P(to), {.to = to, .body = "to " + to});
      if (!r) return "send: " + r.error().Text();
      ids += r->id + "\n";
      clock.Advance(std::chrono::seconds(1));
    }
    // Only the session's message goes to the harness; the pull marks it read and the ack marks it
    // acked, the two lines beyond the four messages and their queued receipts.
    auto rows = desk->Inbox(P(n.harness), {});
    if (rows.messages.size() != 1) return "inbox: " + std::to_string(rows.messages.size());
    if (auto st = desk->Ack(P(n.harness), rows.messages[0].message.id); !st) return "ack: " + st.error().Text();
    return ids;
  });
  std::vector<std::string> ids;
  std::istringstream in(first);
  // The child returns one id per line, and any error text gives a count other than four.
  for (std::string l; std::getline(in, l);) ids.push_back(l);
  ASSERT_EQ(ids.size(), 4u) << first;

  // The lines sit in the UTC month's file, folders 0700, files 0600.
  auto dir = testsupport::RunAs(*acct, [&]() -> std::string {
    // AccountDir is resolved inside the account's own run, where the path is worked out.
    auto d = message_history::AccountDir(acct->name)();
    return d ? *d : "dir: " + d.error().Text();
  });
  ASSERT_EQ(dir.rfind(acct->home + "/", 0), 0u) << dir;
  const std::string month = dir + "/2026/03.jsonl";
  struct stat st{};
  ASSERT_EQ(::lstat(month.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, acct->uid);
  for (const std::string& d : {dir, dir + "/2026"}) {
    ASSERT_EQ(::lstat(d.c_str(), &st), 0) << d;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << d;
  }
  const std::string text = testsupport::ReadText(month);
  std::size_t lines = 0;
  for (char c : text) lines += c == '\n';
  EXPECT_EQ(lines, 4u * 2 + 2);  // four messages with their queued receipts, read, acked

  // A fresh desk answers the same states and receipts from the files.
  const std::string want = fmt::format(
      "acked: queued//  read/pull/{0}  acked//{0}\n"
      "queued: queued// \n"
      "queued: queued// \n"
      "queued: queued// \n",
      n.harness);
  // Each call builds a new desk an hour later, which can only get its answers by loading the
  // files.
  auto describe = [&]() {
    return testsupport::RunAs(*acct, [&]() -> std::string {
      FakeClock clock("2026-03-05T11:00:00Z");
      auto desk = NewDesk(acct->name, clock);
      if (auto st = desk->Load(); !st) return "load: " + st.error().Text();
      return Describe(*desk, person, ids);
    });
  };
  std::string got = describe();
  // Receipts read "state/via/by"; spaces between them.
  auto squeeze = [](std::string s) {
    std::string out;
    for (char c : s)
      if (c != ' ') out += c;
    return out;
  };
  // Spaces are dropped from both sides, so only the states, paths and by addresses are compared,
  // not the spacing of the format string.
  EXPECT_EQ(squeeze(got), squeeze(want)) << got;

  // A link named like a month file is neither read nor written through.
  const std::string victim = acct->home + "/victim.jsonl";
  // The victim holds a valid first line from March, so anything read through the link would show
  // up as an extra message.
  const std::string line = text.substr(0, text.find('\n') + 1);
  testsupport::WriteText(victim, line);
  ASSERT_EQ(::chown(victim.c_str(), acct->uid, acct->gid), 0);
  ASSERT_EQ(::symlink(victim.c_str(), (dir + "/2026/04.jsonl").c_str()), 0);
  ASSERT_EQ(::lchown((dir + "/2026/04.jsonl").c_str(), acct->uid, acct->gid), 0);
  const std::string april = testsupport::RunAs(*acct, [&]() -> std::string {
    // An April clock sends the new message to 04.jsonl, which is the link.
    FakeClock clock("2026-04-02T10:00:00Z");
    auto desk = NewDesk(acct->name, clock);
    if (auto st = desk->Load(); !st) return "load: " + st.error().Text();
    auto r = desk->Send(From(P(n.sess)), P(n.harness), {.to = n.harness, .body = "april"});
    return r ? "sent" : r.error().Text();
  });
  // Opening the link fails with ELOOP and the send is refused; the victim keeps its line and March
  // still describes the same.
  EXPECT_EQ(april, "message not sent: message_history: open 04.jsonl: open " + dir +
                       "/2026/04.jsonl: too many levels of symbolic links");
  EXPECT_EQ(testsupport::ReadText(victim), line);
  EXPECT_EQ(squeeze(describe()), squeeze(want));

  // The error_code forms keep a failed cleanup from throwing.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::remove(victim, ec);
}

}  // namespace
}  // namespace vormel::messages
