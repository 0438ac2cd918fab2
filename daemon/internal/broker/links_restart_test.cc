// The link book across a restart of the account's broker, over real
// holders (in-process engines over PTYs running /bin/sh) and the real
// links.json; and a watcher's visibility decided afresh for each event.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "core/protocol/address.h"
#include "core/testsupport/status.h"
#include "daemon/internal/broker/broker_testing.h"
#include "daemon/internal/link_book/link_book.h"
#include "daemon/internal/messages/desk_testing.h"
#include "daemon/internal/testsupport/real_holders/real_holders.h"

namespace vormel::broker {
namespace {

using RealHolders = testsupport::real_holders::Backend;
const std::string kBox = "0123456789abcdef";
const std::string kKey = "SHA256:" + std::string(43, 'A');
// The person's device address: a d: endpoint labelled laptop carrying kKey. The same text is both
// the attach caller's From and the creator given to NoteCreated.
const std::string kPerson = kUser + "@" + kBox + "/d:laptop~" + kKey;

// Own("s", sid) gives kUser@kBox/s:<sid>, an address of one of the account's own endpoints on this
// box.
std::string Own(std::string_view tag, std::string_view name) {
  return kUser + "@" + kBox + "/" + std::string(tag) + ":" + std::string(name);
}

// Class "human" picks the tui client and any other class picks agent. The stamp then gets the
// given class and address. The address has to parse canonically, because the parse result is
// dereferenced.
AttachIdentity Caller(const std::string& address, const std::string& klass) {
  AttachIdentity w = Who(kKey, klass == "human" ? "tui" : "agent", "laptop");
  w.Stamp.Class = klass;
  w.Stamp.From = *protocol::ParseCanonicalAddress(address);
  return w;
}

// Reads the file's bytes unchanged so the test can check its exact formatting.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Both brokers in the restart test are built here over the same links_path and the same holders,
// which is how the second broker finds the first one's book. The store's location is the path plus
// the current uid. Message history is a fake, so only the link book touches disk.
std::unique_ptr<Broker> NewBroker(RealHolders& hb, const std::string& links_path) {
  auto store = std::make_shared<link_book::File>([links_path]() -> errors::Result<link_book::Location> {
    return link_book::Location{.path = links_path, .uid = std::int64_t(::getuid())};
  });
  messages::Config cfg;
  cfg.History = std::make_shared<messages::testing_support::FakeHistory>();
  return Broker::New(&hb, kUser, {WithHostFP(kBox), WithMessageStore(cfg), WithLinkStore(store)});
}

// An empty filter lists every link; the test then keeps only the links of the one kind.
std::vector<protocol::Link> Of(Broker& b, std::string_view kind) {
  auto all = b.Links().List({});
  std::erase_if(all, [&](const protocol::Link& l) { return l.kind != kind; });
  return all;
}

// A link counts as open while its ended_at is empty.
bool Open(const protocol::Link& l) { return l.ended_at.empty(); }

// Before the restart, four links are open: attached, follows, drives and created. After the
// restart, only created is still open, and the session itself lives on in its holder.
TEST(LinksRestart, OpenPresenceLinksEndWhenTheBrokerStartsAgain) {
  testsupport::TempDir dir, data;
  RealHolders hb(dir.path());
  const std::string links_path = data.Join("links.json");
  std::string sid;
  {
    // This broker lives only inside the scope. Leaving the scope destroys it with its attach and
    // follow still registered.
    auto b = NewBroker(hb, links_path);
    auto created = b->Create(context::Background(), {80, 24}, {}, {}, false, "/bin/sh", "tui");
    ASSERT_TRUE(created) << created.error().Text();
    sid = *created;
    b->LinkTick();  // the first tick loads the (absent) file
    const auto person = Caller(kPerson, "human");
    // Left open when the broker goes, as a child that is stopped leaves them.
    (void)b->RegisterAttach(sid, person, [] {});
    auto hold = b->Follow(context::Background(), person, {Own("s", sid)});
    b->NoteClaim(Own("s", sid), "", Own("l", "2026-01-02-demo"));
    b->NoteCreated(kPerson, sid);
    while (Of(*b, "attached").empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Ticks two to five give the store more chances to write; the file is expected to be written
    // by then.
    for (int t = 2; t <= 5; t++) b->LinkTick();

    struct stat st{};
    ASSERT_EQ(::stat(links_path.c_str(), &st), 0) << "written within five ticks";
    // The book is readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string text = ReadAll(links_path);
    ASSERT_FALSE(text.empty());
    // The file is compact JSON: no newline and no ": " separator.
    EXPECT_EQ(text.find('\n'), std::string::npos) << "compact, no newline";
    EXPECT_EQ(text.find(": "), std::string::npos) << text;
    auto saved = link_book::Decode(links_path, text);
    ASSERT_TRUE(saved) << saved.error().Text();
    int open = 0;
    for (const auto& s : *saved) open += Open(s.link) ? 1 : 0;
    // Each of the four kinds is open once when the first broker goes away.
    EXPECT_EQ(open, 4) << text;
    (void)hold;  // never given back: the broker is gone first
  }

  auto b = NewBroker(hb, links_path);
  // Reads links.json now rather than on a later tick, so the checks below see the reloaded book.
  b->LoadLinks();
  struct Case {
    const char* kind;
    bool open;
  };
  for (const auto& c :
       {Case{"attached", false}, Case{"follows", false}, Case{"drives", false}, Case{"created", true}}) {
    SCOPED_TRACE(c.kind);
    auto got = Of(*b, c.kind);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(Open(got[0]), c.open);
  }
  // The session lived on in its holder: attaching again opens a new link.
  auto rows = b->List(context::Background());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_TRUE(rows->at(0).alive);
  // The ended attached link from before the restart stays in the book. That is why the loop counts
  // open attached links, waiting for exactly one, instead of taking the list's size.
  auto s = b->Attach(context::Background(), sid, {80, 24});
  ASSERT_TRUE(s) << s.error().Text();
  const auto id = b->RegisterAttach(sid, Caller(kPerson, "human"), [] {});
  while (std::ranges::count_if(Of(*b, "attached"), Open) != 1)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  b->UnregisterAttach(sid, id);
}

// Grants as a standing source holds them.
struct FixedGrants final : access_policy::Standing {
  // Guards grants: the broker calls Grants() while the test replaces the list.
  std::mutex mu;
  std::vector<protocol::Grant> grants;
  std::vector<protocol::Grant> Grants() override {
    std::lock_guard lock(mu);
    return grants;
  }
};

TEST(LinkWatchVisibility, AGrantMadeMeanwhileShowsFromTheNextEvent) {
  testsupport::TempDir dir;
  testsupport::FakeBackend hb{kUser};
  hb.SetSessionRoot(dir.path());
  auto standing = std::make_shared<FixedGrants>();
  messages::Config cfg;
  cfg.History = std::make_shared<messages::testing_support::FakeHistory>();
  // The reach store takes its standing grants from FixedGrants alone; its other two sources are
  // null.
  auto b = Broker::New(&hb, kUser,
                       {WithHostFP(kBox), WithMessageStore(cfg),
                        WithReach(std::make_shared<access_policy::Store>(standing, nullptr, nullptr))});
  auto mine = b->Create(context::Background(), {80, 24}, {}, {}, false, "/bin/sh", "agent");
  auto other = b->Create(context::Background(), {80, 24}, {}, {}, false, "/bin/sh", "tui");
  ASSERT_TRUE(mine && other);
  const auto agent = Caller(Own("s", *mine), "agent");
  // The watch is opened before any link event, so each event below is queued on it.
  auto sub = b->Links().Watch();

  // As the watch loop does: the caller's visibility built for each event.
  auto next_visible = [&] {
    protocol::LinkEvent ev;
    EXPECT_EQ(sub->NextFor(ev, std::chrono::seconds(30)), link_book::Sub::Pop::kEvent);
    // Visibility is rebuilt per event, so a grant change shows from the next event onward. A null
    // visibility means every link is visible.
    auto visible = b->LiveLinkVisibility(agent);
    return !visible || visible(ev.link);
  };
  // A created link on the other session, which the agent has no grant to see.
  b->NoteCreated(kPerson, *other);
  EXPECT_FALSE(next_visible()) << "another session's link, no grant";

  // A standing read grant from the agent's session to the other session.
  protocol::Grant g;
  g.id = "01JGRANT000000000000000000";
  g.standing = true;
  g.agent = Own("s", *mine);
  g.target = Own("s", *other);
  g.kinds = {"read"};
  {
    std::lock_guard lock(standing->mu);
    standing->grants = {g};
  }
  // A claim on the other session makes the next event, now judged under the grant.
  b->NoteClaim(Own("s", *other), "", Own("l", "2026-01-02-demo"));
  EXPECT_TRUE(next_visible()) << "the grant lets it read the session";
  {
    std::lock_guard lock(standing->mu);
    standing->grants.clear();
  }
  // A second claim after the grant list is emptied, so the next event is judged without it.
  b->NoteClaim(Own("s", *other), Own("s", *other), Own("l", "2026-01-02-other"));
  EXPECT_FALSE(next_visible()) << "the grant gone";
  sub->Close();
}

}  // namespace
}  // namespace vormel::broker
