/*
 * Tests Kinds in a temporary directory that holds a bin folder and a home folder. Program writes
 * an executable script into bin, and Run calls Kinds with that bin plus a missing absolute
 * directory as PATH and a reader set of claude-code, grok and kimi unless told otherwise. Rows
 * flattens each row into one line of key=value text, empty fields included, so whole results
 * compare as strings.
 */
#include "daemon/internal/harness_quota/kinds.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/testsupport/temp_dir.h"

namespace vormel::harness_quota {
namespace {

namespace fs = std::filesystem;

protocol::ACPAgent Agent(std::string name, std::string kind, bool usable, std::string reason = "",
                         std::string version = "") {
  protocol::ACPAgent a;
  a.name = std::move(name);
  a.kind = std::move(kind);
  a.usable = usable;
  a.reason = std::move(reason);
  a.version = std::move(version);
  return a;
}

std::string Rows(const std::vector<protocol::HarnessQuota>& rows) {
  std::string out;
  for (const auto& r : rows) {
    out += r.kind + " transport=" + r.transport + " agent=" + r.agent + " version=" + r.version +
           " program=" + r.program + " auth=" + r.auth + " state=" + r.state + " reason=" + r.reason +
           " source=" + r.source + "\n";
  }
  return out;
}

class KindsTest : public ::testing::Test {
 protected:
  KindsTest() {
    fs::create_directory(tmp_.Join("bin"));
    fs::create_directory(tmp_.Join("home"));
  }
  std::string Program(const std::string& name) {
    std::string p = tmp_.Join("bin/" + name);
    std::ofstream(p) << "#!/bin/sh\n";
    ::chmod(p.c_str(), 0755);
    return p;
  }
  std::vector<protocol::HarnessQuota> Run(const std::vector<protocol::ACPAgent>& agents, std::string path = "",
                                          std::function<bool(std::string_view)> readers = nullptr) {
    // The default readers leave out agent kinds such as gemini, which is how
    // KindsOutOfTheListingAndOthers gets a no_reader row.
    if (!readers) readers = [](std::string_view k) { return k == "claude-code" || k == "grok" || k == "kimi"; };
    // The trailing /nonexistent element checks that a missing absolute directory is passed over
    // without failing the lookup.
    return Kinds("alice", 1000, tmp_.Join("home"), path.empty() ? tmp_.Join("bin") + ":/nonexistent" : path, readers,
                 agents);
  }
  testsupport::TempDir tmp_;
};

TEST_F(KindsTest, NothingInstalled) {
  EXPECT_EQ(Rows(Run({})),
            "claude-code transport= agent= version= program= auth=not_installed state=failed reason=not installed "
            "for this account source=\n"
            "grok transport= agent= version= program= auth=not_installed state=failed reason=not installed for this "
            "account source=\n");
  // With no reader at all the not_installed auth survives, but the state becomes no_reader instead
  // of failed.
  auto none = Run({}, "", [](std::string_view) { return false; });
  EXPECT_EQ(none[0].state, "no_reader");
  EXPECT_EQ(none[0].auth, "not_installed");
}

TEST_F(KindsTest, AgentsAndPrograms) {
  const std::string claude = Program("claude");
  // Each case adds agents beside an installed claude program. An auth-required agent keeps its
  // name and version while the program switches transport to pty. In the third case agent a is
  // replaced by b, the first usable one, and c does not replace b, so version 2 is expected.
  struct Case {
    std::string name;
    std::vector<protocol::ACPAgent> agents;
    std::string want_first;
  } cases[] = {
      {"usable acp agent and the program",
       {Agent("claude-code-acp", "claude", true, "", "1.0")},
       "claude-code transport=acp agent=claude-code-acp version=1.0 program=" + claude +
           " auth=signed_in state= reason= source=reader\n"},
      {"auth-required agent and the program",
       {Agent("claude-code-acp", "claude", false, "auth-required", "1.0")},
       "claude-code transport=pty agent=claude-code-acp version=1.0 program=" + claude +
           " auth=auth_required state= reason= source=reader\n"},
      {"a later usable agent wins",
       {Agent("a", "claude", false, "probe-failed", "1"), Agent("b", "claude", true, "", "2"),
        Agent("c", "claude", true, "", "3")},
       "claude-code transport=acp agent=b version=2 program=" + claude +
           " auth=signed_in state= reason= source=reader\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = Run(c.agents);
    // Only the claude-code and grok rows appear, since no agent adds another kind.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(Rows({rows[0]}), c.want_first);
  }
}

TEST_F(KindsTest, KindsOutOfTheListingAndOthers) {
  // Claude fails the lowercase rule and the 33-byte name fails the length rule, so only gemini
  // gets a row, ahead of the built-ins because agents come first; unusable with a reason other
  // than auth-required, its auth is unknown.
  auto rows = Run({Agent("x", "Claude", true), Agent("y", std::string(33, 'a'), true),
                   Agent("g", "gemini", false, "no-mcp-servers")});
  EXPECT_EQ(Rows(rows),
            "gemini transport=acp agent=g version= program= auth=unknown state=no_reader reason= source=\n"
            "claude-code transport= agent= version= program= auth=not_installed state=failed reason=not installed "
            "for this account source=\n"
            "grok transport= agent= version= program= auth=not_installed state=failed reason=not installed for this "
            "account source=\n");
}

TEST_F(KindsTest, RelativePathElementsAndKimi) {
  Program("grok");
  // The working directory becomes the temporary folder, so the relative element bin would reach
  // grok if relative elements were searched; grok staying not_installed shows they are not.
  fs::current_path(tmp_.path());
  auto rows = Run({}, "bin:/nonexistent");
  EXPECT_EQ(rows[1].kind, "grok");
  EXPECT_EQ(rows[1].auth, "not_installed");
  // A plain file at .kimi-code must not add a kimi row.
  std::ofstream(tmp_.Join("home/.kimi-code")) << "";
  EXPECT_EQ(Run({}).size(), 2u);  // a plain file
  fs::remove(tmp_.Join("home/.kimi-code"));
  fs::create_directory(tmp_.Join("home/.kimi-code"));
  // With the default PATH grok is found and gets transport pty with empty auth, and kimi comes
  // last with only its kind set; both go to a reader.
  rows = Run({});
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(Rows({rows[1], rows[2]}),
            "grok transport=pty agent= version= program=" + tmp_.Join("bin/grok") +
                " auth= state= reason= source=reader\n"
                "kimi transport= agent= version= program= auth= state= reason= source=reader\n");
}

}  // namespace
}  // namespace vormel::harness_quota
