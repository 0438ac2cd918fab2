#include "daemon/internal/notify_store/notify_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <set>
#include <tuple>

#include <gtest/gtest.h>

#include "core/gotime/gotime.h"
#include "core/safe_file/safe_file.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/atomic_file/atomic_file.h"
#include "daemon/internal/testsupport/accounts.h"

namespace vormel::notify_store {
namespace {

using std::chrono::system_clock;
using testsupport::TempDir;

const system_clock::time_point kNow = system_clock::time_point(std::chrono::seconds(1797292800));  // 2026-12-15

std::string Stamp(system_clock::time_point t) { return gotime::UTCStamp(t); }

SentLine Sent(int i, system_clock::time_point at) {
  return SentLine{.ID = "id" + std::to_string(i), .Code = "done", .At = Stamp(at), .Source = "auto"};
}

TEST(Sent, AppendToMissingFileCreatesOneLine) {
  TempDir tmp;
  SentLine line{.ID = "01JF0000000000000000000000",
                .Code = "error",
                .From = "alice@mac/0123abcd",
                .Ref = "r1",
                .At = Stamp(kNow),
                .Source = "explicit"};
  ASSERT_TRUE(AppendSent(tmp.path(), kNow, line));
  std::string path = tmp.Join("notify_sent.jsonl");
  EXPECT_EQ(
      testsupport::ReadText(path),
      R"({"id":"01JF0000000000000000000000","code":"error","from":"alice@mac/0123abcd","ref":"r1","at":"2026-12-15T00:00:00Z","source":"explicit"})"
      "\n");
  EXPECT_EQ(testsupport::PermBits(path), 0600);
  EXPECT_EQ(testsupport::ListDir(tmp.path()), std::vector<std::string>{"notify_sent.jsonl"});
  auto back = ReadSent(tmp.path());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, std::vector<SentLine>{line});
}

TEST(Sent, DroppedLineKeepsRawValues) {
  SentLine line{.At = "t", .Source = "auto", .Dropped = "invalid_code", .RawCode = "bogus", .RawRef = "x y"};
  EXPECT_EQ(*json::Marshal(line),
            R"({"at":"t","source":"auto","dropped":"invalid_code","raw_code":"bogus","raw_ref":"x y"})");
}

TEST(Sent, KeepsTheNewest1024Lines) {
  TempDir tmp;
  std::string text;
  for (int i = 0; i < 1024; i++) text += *json::Marshal(Sent(i, kNow - std::chrono::minutes(1))) + "\n";
  testsupport::WriteText(tmp.Join("notify_sent.jsonl"), text);
  ASSERT_TRUE(AppendSent(tmp.path(), kNow, Sent(1024, kNow)));
  auto lines = ReadSent(tmp.path());
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 1024u);
  EXPECT_EQ(lines->front().ID, "id1");
  EXPECT_EQ(lines->back().ID, "id1024");
}

TEST(Sent, AgeTrimAndUnparseableTimes) {
  TempDir tmp;
  std::string text = *json::Marshal(Sent(0, kNow - std::chrono::hours(24 * 31))) + "\n";  // 31 days old
  text += *json::Marshal(Sent(1, kNow - std::chrono::hours(24 * 29))) + "\n";
  SentLine odd = Sent(2, kNow);
  odd.At = "yesterday";
  text += *json::Marshal(odd) + "\n";
  text += "{not json at all\n";  // skipped by readers, gone after the next append
  text += *json::Marshal(Sent(3, kNow)) + "\n";
  testsupport::WriteText(tmp.Join("notify_sent.jsonl"), text);

  auto before = ReadSent(tmp.path());
  ASSERT_TRUE(before);
  ASSERT_EQ(before->size(), 4u);

  ASSERT_TRUE(AppendSent(tmp.path(), kNow, Sent(4, kNow)));
  auto after = ReadSent(tmp.path());
  ASSERT_TRUE(after);
  std::vector<std::string> ids;
  for (const auto& l : *after) ids.push_back(l.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"id1", "id2", "id3", "id4"}));
  EXPECT_EQ(testsupport::ReadText(tmp.Join("notify_sent.jsonl")).find("not json"), std::string::npos);
}

// An append rewrites the lines it keeps as they were: a field this build
// does not know, written by a newer peer, survives it.
TEST(Deliveries, KeptLinesKeepTheirBytes) {
  TempDir tmp;
  const std::string newer = R"({"at":")" + Stamp(kNow) + R"(","id":"a","recipients":[],"hops":2})";
  testsupport::WriteText(tmp.Join("notify_delivered.jsonl"), newer + "\n");
  DeliveryLine next{.ID = "b", .At = Stamp(kNow), .Recipients = std::vector<Recipient>{{.Origin = "d:phone"}}};
  ASSERT_TRUE(AppendDelivery(tmp.path(), kNow, next));
  EXPECT_EQ(testsupport::ReadText(tmp.Join("notify_delivered.jsonl")), newer + "\n" + *json::Marshal(next) + "\n");
}

TEST(Sent, UnreadableFileStopsTheAppend) {
  TempDir tmp;
  std::string path = tmp.Join("notify_sent.jsonl");
  std::string text = *json::Marshal(Sent(0, kNow)) + "\n" + std::string(70000, 'x') + "\n";
  testsupport::WriteText(path, text);
  auto read = ReadSent(tmp.path());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Text(), "notify_store: read notify_sent.jsonl: bufio.Scanner: token too long");
  auto st = AppendSent(tmp.path(), kNow, Sent(1, kNow));
  ASSERT_FALSE(st);
  EXPECT_EQ(testsupport::ReadText(path), text);  // a damaged file is never silently replaced

  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  read = ReadSent(tmp.path());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Text(), "notify_store: open notify_sent.jsonl: safe_file: " + path + " is a directory");
}

// The session folder is the account's: what it plants at the name is
// refused at once, never followed, waited on or loaded whole.
TEST(Sent, PlantedFilesAreRefusedWithoutBlocking) {
  if (!testsupport::CanCreateAccounts()) GTEST_SKIP() << "needs root to create a throwaway account";
  auto acct = testsupport::EnsureTestAccount("vmtest-notify");
  ASSERT_TRUE(acct) << acct.error().Text();
  auto lease = testsupport::HoldTestAccount(*acct);
  ASSERT_TRUE(lease) << lease.error().Text();
  TempDir tmp;
  std::string folder = testsupport::MakeAccountFolder(tmp.path(), *acct, "session");
  ASSERT_FALSE(folder.empty());
  std::string path = folder + "/notify_sent.jsonl";
  std::string secret = tmp.Join("secret");
  testsupport::WriteText(secret, *json::Marshal(Sent(9, kNow)) + "\n");
  struct Case {
    const char* name;
    std::function<int()> plant;  // run as the account
    const errors::Error* want;
  };
  const Case cases[] = {
      {"a FIFO", [&] { return ::mkfifo(path.c_str(), 0600); }, &safe_file::ErrNotRegular},
      {"a link to /dev/zero", [&] { return ::symlink("/dev/zero", path.c_str()); }, &safe_file::ErrSymlink},
      {"a link to a root file", [&] { return ::symlink(secret.c_str(), path.c_str()); }, &safe_file::ErrSymlink},
      {"a 300 MB file", [&] { return testsupport::MakeSparseFile(path, off_t(300) << 20); }, &safe_file::ErrTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)::unlink(path.c_str());
    ASSERT_EQ(testsupport::RunAsAccount(*acct, c.plant), 0);
    auto read = ReadSent(folder);
    ASSERT_FALSE(read);
    EXPECT_TRUE(errors::Is(read.error(), *c.want)) << read.error().Text();
    EXPECT_NE(read.error().Text().find(path), std::string::npos) << read.error().Text();
    EXPECT_FALSE(AppendSent(folder, kNow, Sent(1, kNow)));
    EXPECT_EQ(testsupport::ReadText(secret), *json::Marshal(Sent(9, kNow)) + "\n");
  }
}

// Two processes appending at once keep every line (each append rewrites the
// file, so without the folder lock one writer's line is lost to the other's
// rename).
TEST(Sent, ConcurrentAppendsLoseNoLine) {
  TempDir tmp;
  auto prev = atomic_file::SetSyncFunc([](int) { return errors::Ok(); });  // fsync is not what is tested
  constexpr int kEach = 500;  // both writers together stay under the 1024-line bound
  ASSERT_TRUE(testsupport::RunChildren(2, [&](int w) {
    for (int i = 0; i < kEach; ++i) {
      if (!AppendSent(tmp.path(), kNow, Sent(w * kEach + i, kNow))) return 1;
    }
    return 0;
  }));
  atomic_file::SetSyncFunc(prev);
  auto read = ReadSent(tmp.path());
  ASSERT_TRUE(read) << read.error().Text();
  std::set<std::string> ids;
  for (const auto& l : *read) ids.insert(l.ID);
  EXPECT_EQ(read->size(), std::size_t(2 * kEach));
  EXPECT_EQ(ids.size(), std::size_t(2 * kEach));
}

TEST(Deliveries, RoundTripAndTrim) {
  TempDir tmp;
  DeliveryLine old{.ID = "a",
                   .At = Stamp(kNow - std::chrono::hours(721)),
                   .Recipients = std::vector<Recipient>{{.Origin = "d:phone"}}};
  DeliveryLine fresh{
      .ID = "b",
      .At = Stamp(kNow),
      .Recipients = std::vector<Recipient>{
          {.Origin = "d:phone", .Route = "push", .DeliveredAt = Stamp(kNow), .Watch = true}, {.Route = "local"}}};
  ASSERT_TRUE(AppendDelivery(tmp.path(), kNow - std::chrono::hours(721), old));
  ASSERT_TRUE(AppendDelivery(tmp.path(), kNow, fresh));
  EXPECT_EQ(
      testsupport::ReadText(tmp.Join("notify_delivered.jsonl")),
      R"({"id":"b","at":"2026-12-15T00:00:00Z","recipients":[{"origin":"d:phone","route":"push","delivered_at":"2026-12-15T00:00:00Z","watch":true},{"route":"local"}]})"
      "\n");
  auto lines = ReadDeliveries(tmp.path());
  ASSERT_TRUE(lines);
  EXPECT_EQ(*lines, std::vector<DeliveryLine>{fresh});
  EXPECT_EQ(testsupport::PermBits(tmp.Join("notify_delivered.jsonl")), 0600);
}

// A notification nobody was attached for records an empty list, and a line
// an older writer left with null stays null when a later append rewrites
// the file: both as a Go peer writes them (testdata/deliveries_go.jsonl,
// made by testdata/deliveries_gen).
TEST(Deliveries, EmptyAndNilListsAsGoWritesThem) {
  const auto go_lines = testsupport::ReadText("testdata/deliveries_go.jsonl");
  ASSERT_FALSE(go_lines.empty());
  std::vector<std::string> want;
  for (std::size_t at = 0; at < go_lines.size();) {
    auto nl = std::min(go_lines.find('\n', at), go_lines.size());  // a last line may lack its newline
    want.push_back(go_lines.substr(at, nl - at));
    at = nl + 1;
  }
  ASSERT_EQ(want.size(), 3u);

  // Each Go line reads and writes back byte for byte.
  for (const auto& line : want) {
    SCOPED_TRACE(line);
    DeliveryLine d;
    ASSERT_TRUE(json::Unmarshal(line, d));
    auto back = json::Marshal(d);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, line);
  }

  // Appended by this store: a line to nobody, then an older writer's null
  // line, then one with recipients; the file is Go's, line for line.
  TempDir tmp;
  DeliveryLine nobody{.ID = "01KEMPTY", .At = Stamp(kNow), .Recipients = std::vector<Recipient>{}};
  DeliveryLine nil;
  ASSERT_TRUE(json::Unmarshal(want[1], nil));
  EXPECT_FALSE(nil.Recipients.has_value());
  DeliveryLine two;
  ASSERT_TRUE(json::Unmarshal(want[2], two));
  ASSERT_TRUE(AppendDelivery(tmp.path(), kNow, nobody));
  ASSERT_TRUE(AppendDelivery(tmp.path(), kNow, nil));
  ASSERT_TRUE(AppendDelivery(tmp.path(), kNow, two));
  EXPECT_EQ(testsupport::ReadText(tmp.Join("notify_delivered.jsonl")), go_lines);
  auto read = ReadDeliveries(tmp.path());
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 3u);
  EXPECT_EQ((*read)[0].Recipients, std::optional(std::vector<Recipient>{}));
  EXPECT_FALSE((*read)[1].Recipients.has_value());
}

DeliveryLine Delivery(int i, system_clock::time_point at) {
  return DeliveryLine{.ID = "n" + std::to_string(i),
                      .At = Stamp(at),
                      .Recipients = std::vector<Recipient>{{.Origin = "d:phone", .DeliveredAt = Stamp(at)}}};
}

// Without fsync: what is compared is the bytes, not the disk.
struct NoSync {
  atomic_file::SyncFunc prev = atomic_file::SetSyncFunc([](int) { return errors::Ok(); });
  ~NoSync() { atomic_file::SetSyncFunc(prev); }
};

// Two folders with the same lines, one appended through a cache and the
// other without: after each step both files hold the same bytes.
struct Twins {
  TempDir cached, plain;
  DeliveryCache cache;
  std::string File(const TempDir& d) const { return d.Join("notify_delivered.jsonl"); }
  void Write(std::string_view text) {
    testsupport::WriteText(File(cached), text);
    testsupport::WriteText(File(plain), text);
  }
  // Both outcomes, with each folder's path written as <dir>.
  std::pair<std::string, std::string> Append(system_clock::time_point now, const DeliveryLine& line) {
    auto text = [](const errors::Status& st, const TempDir& d) {
      if (st) return std::string("ok");
      std::string t = st.error().Text();
      for (auto at = t.find(d.path()); at != std::string::npos; at = t.find(d.path()))
        t.replace(at, d.path().size(), "<dir>");
      return t;
    };
    auto a = AppendDelivery(cached.path(), now, line, &cache);
    auto b = AppendDelivery(plain.path(), now, line);
    return {text(a, cached), text(b, plain)};
  }
};

// The whole bound at work: a full file, lines that age out between
// appends, a time that does not parse, a null list, a line ending in
// "\r\r" and a kept line with a field this build does not know.
TEST(DeliveryCache, AppendsWriteTheSameBytesAsWithout) {
  NoSync nosync;
  Twins t;
  std::string text;
  for (int i = 0; i < 1020; i++) {
    text += *json::Marshal(Delivery(i, kNow - std::chrono::hours(719) + std::chrono::minutes(i))) + "\n";
  }
  text += R"({"at":")" + Stamp(kNow - std::chrono::hours(700)) + R"(","id":"x","recipients":[],"hops":2})" + "\n";
  DeliveryLine odd = Delivery(-1, kNow);
  odd.At = "yesterday";
  text += *json::Marshal(odd) + "\n";
  text += *json::Marshal(Delivery(5000, kNow)) + "\r\r\n";  // a read keeps one "\r", the next one drops it
  t.Write(text);
  std::vector<std::size_t> counts;
  for (int step = 0; step < 12; step++) {
    SCOPED_TRACE(step);
    const auto now = kNow + std::chrono::minutes(step * 20);
    DeliveryLine line = Delivery(2000 + step, now);
    if (step == 3) line.Recipients.reset();
    auto [a, b] = t.Append(now, line);
    EXPECT_EQ(a, "ok");
    EXPECT_EQ(b, "ok");
    ASSERT_EQ(testsupport::ReadText(t.File(t.cached)), testsupport::ReadText(t.File(t.plain)));
    auto lines = ReadDeliveries(t.cached.path());
    ASSERT_TRUE(lines);
    counts.push_back(lines->size());
  }
  EXPECT_EQ(counts[2], kMaxLines);  // the bound is met first, then lines age out
  EXPECT_LT(counts.back(), kMaxLines - 100);
  EXPECT_NE(testsupport::ReadText(t.File(t.cached)).find(R"("hops":2)"), std::string::npos);
  EXPECT_NE(testsupport::ReadText(t.File(t.cached)).find("yesterday"), std::string::npos);
  EXPECT_EQ(t.cache.Size(), 1u);
}

// Whatever changes the file between two appends is seen by the next one,
// including an edit that keeps the size and has its times put back, so
// that the file's status is the same as after the last append.
TEST(DeliveryCache, ChangesBehindItsBackAreSeen) {
  NoSync nosync;
  struct Case {
    const char* name;
    std::function<void(const std::string& file)> change;
    std::string want;  // in the file after the next append, or the error with the folder as <dir>
  };
  auto edit = [](const std::string& file, std::string_view from, std::string_view to) {
    struct stat before{};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    std::string text = testsupport::ReadText(file);
    auto at = text.find(from);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, from.size(), to);
    int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), ssize_t(text.size()));
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::futimens(fd, times), 0);
    ::close(fd);
    struct stat after{};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(std::tuple(after.st_dev, after.st_ino, after.st_size, after.st_mtim.tv_sec, after.st_mtim.tv_nsec,
                         after.st_uid),
              std::tuple(before.st_dev, before.st_ino, before.st_size, before.st_mtim.tv_sec, before.st_mtim.tv_nsec,
                         before.st_uid));
  };
  const Case cases[] = {
      {"a same-size edit", [&](const std::string& f) { edit(f, R"("origin":"d:phone")", R"("origin":"d:phonf")"); },
       R"("id":"n0","at":"2026-12-15T00:00:00Z","recipients":[{"origin":"d:phonf")"},
      {"a line broken in place", [&](const std::string& f) { edit(f, R"({"id":"n1")", R"(#"id":"n1")"); }, "n0,n2,n3"},
      {"a line another writer appended",
       [](const std::string& f) { ASSERT_TRUE(AppendDelivery(f.substr(0, f.rfind('/')), kNow, Delivery(9, kNow))); },
       "n0,n1,n2,n9,n3"},
      {"a shorter file renamed over it",
       [](const std::string& f) { ASSERT_TRUE(atomic_file::Write(f, *json::Marshal(Delivery(7, kNow)) + "\n", 0600)); },
       "n7,n3"},
      {"the file removed", [](const std::string& f) { ASSERT_EQ(::unlink(f.c_str()), 0); }, "n3"},
      {"a link in its place",
       [](const std::string& f) {
         ASSERT_EQ(::rename(f.c_str(), (f + ".real").c_str()), 0);
         ASSERT_EQ(::symlink((f + ".real").c_str(), f.c_str()), 0);
       },
       "notify_store: open notify_delivered.jsonl: safe_file: <dir>/notify_delivered.jsonl is a symbolic link"},
      {"a FIFO in its place",
       [](const std::string& f) {
         ASSERT_EQ(::unlink(f.c_str()), 0);
         ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0);
       },
       "notify_store: open notify_delivered.jsonl: safe_file: <dir>/notify_delivered.jsonl is a FIFO"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Twins t;
    for (int i = 0; i < 3; i++) {
      auto [a, b] = t.Append(kNow, Delivery(i, kNow));
      ASSERT_EQ(a, "ok");
      ASSERT_EQ(b, "ok");
    }
    ASSERT_EQ(t.cache.Size(), 1u);
    c.change(t.File(t.cached));
    c.change(t.File(t.plain));
    auto [a, b] = t.Append(kNow, Delivery(3, kNow));
    EXPECT_EQ(a, b);
    if (a != "ok") {
      EXPECT_EQ(a, c.want);
      EXPECT_EQ(t.cache.Size(), 0u);  // a failed append keeps no copy
      continue;
    }
    const std::string got = testsupport::ReadText(t.File(t.cached));
    EXPECT_EQ(got, testsupport::ReadText(t.File(t.plain)));
    if (c.want.starts_with("n")) {
      auto lines = ReadDeliveries(t.cached.path());
      ASSERT_TRUE(lines);
      std::string ids;
      for (const auto& l : *lines) ids += (ids.empty() ? "" : ",") + l.ID;
      EXPECT_EQ(ids, c.want);
    } else {
      EXPECT_NE(got.find(c.want), std::string::npos) << got;
    }
  }
}

TEST(DeliveryCache, RetainKeepsTheListedFoldersOnly) {
  NoSync nosync;
  TempDir a, b, c;
  DeliveryCache cache;
  for (const auto* d : {&a, &b, &c}) ASSERT_TRUE(AppendDelivery(d->path(), kNow, Delivery(0, kNow), &cache));
  EXPECT_EQ(cache.Size(), 3u);
  cache.Retain({a.path() + "/", c.path()});
  EXPECT_EQ(cache.Size(), 2u);
  cache.Retain({});
  EXPECT_EQ(cache.Size(), 0u);
  // A dropped copy only costs the next append its read.
  ASSERT_TRUE(AppendDelivery(b.path(), kNow, Delivery(1, kNow), &cache));
  auto lines = ReadDeliveries(b.path());
  ASSERT_TRUE(lines);
  EXPECT_EQ(lines->size(), 2u);
}

// The readers stop at a line of 64 KiB: a longer one, written, would make
// the file unreadable for good, so it is refused and the file kept.
TEST(Deliveries, LineAtTheReadersLimit) {
  NoSync nosync;
  auto sized = [](std::size_t n) {
    DeliveryLine d{.ID = "big", .At = Stamp(kNow), .Recipients = std::vector<Recipient>{{.Origin = "o"}}};
    const std::size_t base = json::Marshal(d)->size() - 1;
    (*d.Recipients)[0].Origin = std::string(n - base, 'o');
    EXPECT_EQ(json::Marshal(d)->size(), n);
    return d;
  };
  for (bool cached : {false, true}) {
    SCOPED_TRACE(cached ? "cached" : "plain");
    auto owned = cached ? std::make_unique<DeliveryCache>() : nullptr;
    DeliveryCache* cache = owned.get();
    TempDir tmp;
    ASSERT_TRUE(AppendDelivery(tmp.path(), kNow, Delivery(0, kNow), cache));
    ASSERT_TRUE(AppendDelivery(tmp.path(), kNow, sized(64 * 1024 - 1), cache));
    const std::string before = testsupport::ReadText(tmp.Join("notify_delivered.jsonl"));
    auto st = AppendDelivery(tmp.path(), kNow, sized(64 * 1024), cache);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(),
              "notify_store: append notify_delivered.jsonl: line of 65536 bytes is over the 65535-byte limit");
    EXPECT_EQ(testsupport::ReadText(tmp.Join("notify_delivered.jsonl")), before);
    ASSERT_TRUE(AppendDelivery(tmp.path(), kNow, Delivery(1, kNow), cache));
    auto lines = ReadDeliveries(tmp.path());
    ASSERT_TRUE(lines) << lines.error().Text();
    ASSERT_EQ(lines->size(), 3u);
    EXPECT_EQ((*lines)[1].ID, "big");
  }
}

TEST(Creator, WrittenOnceAndReadBack) {
  TempDir tmp;
  auto none = ReadCreator(tmp.path());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  ASSERT_TRUE(WriteCreator(tmp.path(), "gw.example", "", "alice", "0123abcd", "ios"));
  ASSERT_TRUE(WriteCreator(tmp.path(), "other", "ff", "bob", "x", "cli"));
  EXPECT_EQ(testsupport::ReadText(tmp.Join("created_by.json")),
            R"({"gateway":"gw.example","user":"alice","sid":"0123abcd","kind":"ios"})");
  EXPECT_EQ(testsupport::PermBits(tmp.Join("created_by.json")), 0600);
  auto got = ReadCreator(tmp.path());
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->user, "alice");
  EXPECT_EQ((*got)->kind, "ios");

  testsupport::WriteText(tmp.Join("created_by.json"), "[");
  auto bad = ReadCreator(tmp.path());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "notify_store: parse creator: unexpected end of JSON input");
}

TEST(Creator, MissingFolderFailsToCreate) {
  TempDir tmp;
  auto st = WriteCreator(tmp.Join("gone"), "g", "", "u", "s", "k");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "notify_store: create creator: open " + tmp.Join("gone/created_by.json") + ": no such file or directory");
}

}  // namespace
}  // namespace vormel::notify_store
