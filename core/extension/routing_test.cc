/*
 * Tests BuildTable in two ways: against fixed cases, and against a slow one-pass reference merge
 * on random tables. Also tests Table::Conflicts and how the Overrides record is decided, encoded
 * and decoded. Helpers build commands, extensions and decisions from plain paths and Unix seconds.
 * Routes renders a table as "ext: path" lines, so whole tables compare as string lists.
 */
#include "core/extension/routing.h"

#include <algorithm>
#include <random>

#include <gtest/gtest.h>

namespace vormel::extension {
namespace {

using Path = std::vector<std::string>;

// Routing reads only the path; the summary and run are fixed fillers.
Command Cmd(Path path) {
  Command c;
  c.path = std::move(path);
  c.summary = "s";
  c.run = {"x"};
  return c;
}

// installed is in Unix seconds. Giving two extensions equal values exercises the name tie-break.
Declared Ext(std::string name, std::int64_t installed, std::vector<Path> paths) {
  std::vector<Command> cmds;
  for (auto& p : paths) cmds.push_back(Cmd(std::move(p)));
  return Declared(std::move(name), gotime::Time::Unix(installed), std::move(cmds));
}

// over is left empty, because routing reads only path, winner and at.
Decision Dec(Path path, std::string winner, std::int64_t at) {
  return Decision{std::move(path), std::move(winner), {}, gotime::Time::Unix(at)};
}

std::vector<std::string> Routes(const Table& t) {
  std::vector<std::string> out;
  for (const auto& r : t.routes) {
    std::string p;
    for (const auto& w : r.command->path) p += (p.empty() ? "" : " ") + w;
    out.push_back(r.ext + ": " + p);
  }
  return out;
}

TEST(BuildTable, Cases) {
  // Any path whose first word is one of these gets no route; "help me" is dropped because of
  // "help".
  const std::vector<std::string> reserved = {"extension", "help", "serve"};
  struct Case {
    const char* name;
    std::vector<Declared> declared;
    std::vector<Decision> decisions;
    std::vector<std::string> want;
  };
  // a, installed at 100, precedes b at 200. a's deploy overlaps b's deploy prod but not b's
  // status, so status routes to b in every case.
  const Declared a = Ext("a", 100, {{"deploy"}});
  const Declared b = Ext("b", 200, {{"deploy", "prod"}, {"status"}});
  // In the second case, the component {a: deploy, b: deploy prod} meets a decision on deploy prod
  // for b. b wins, and a's deploy is dropped because it overlaps. The first case passes {b, a} to
  // show that input order does not matter, only install time.
  const Case cases[] = {
      {"earliest installed wins", {b, a}, {}, {"a: deploy", "b: status"}},
      {"a decision for the later one", {a, b}, {Dec({"deploy", "prod"}, "b", 5)}, {"b: deploy prod", "b: status"}},
      {"a decision whose path overlaps nothing is ignored",
       {a, b},
       {Dec({"other"}, "b", 5)},
       {"a: deploy", "b: status"}},
      {"a decision for an extension not in the component is ignored",
       {a, b},
       {Dec({"deploy"}, "c", 5)},
       {"a: deploy", "b: status"}},
      {"an empty path applies to every component of its winner",
       {a, b},
       {Dec({}, "b", 5)},
       {"b: deploy prod", "b: status"}},
      {"the newest decision wins",
       {a, b},
       {Dec({"deploy"}, "a", 9), Dec({"deploy"}, "b", 5)},
       {"a: deploy", "b: status"}},
      {"equal times: the later in the list",
       {a, b},
       {Dec({"deploy"}, "b", 5), Dec({"deploy"}, "a", 5)},
       {"a: deploy", "b: status"}},
      {"equal install times go to byte order",
       {Ext("webtools", 7, {{"web"}}), Ext("web-tools", 7, {{"web"}})},
       {},
       {"web-tools: web"}},
      {"one extension's own overlaps all route",
       {Ext("a", 1, {{"deploy"}, {"deploy", "prod"}}), Ext("b", 2, {{"deploy", "x"}})},
       {},
       {"a: deploy", "a: deploy prod"}},
      {"routes sorted by path", {Ext("a", 1, {{"b"}, {"a", "b"}, {"a"}})}, {}, {"a: a", "a: a b", "a: b"}},
      {"reserved and empty paths get no route", {Ext("a", 1, {{"help", "me"}, {}, {"ok"}})}, {}, {"a: ok"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [t, err] = BuildTable(reserved, c.declared, c.decisions);
    EXPECT_EQ(Routes(t), c.want);
  }
  // "help me" and "serve" are reported in declaration order, while "ok" still routes.
  auto [t, err] = BuildTable(reserved, {Ext("z", 1, {{"help", "me"}, {"serve"}, {"ok"}})}, {});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(),
            "extension: reserved command path: z declares \"help me\"\n"
            "extension: reserved command path: z declares \"serve\"");
  EXPECT_TRUE(errors::Is(err, ErrReservedCommandPath));
  // The table is still built when the error is set.
  EXPECT_EQ(t.declared.size(), 1u);
}

// The merge as first written down: one pass over every candidate, components
// found by repeated full passes. The table must route exactly as it does.
std::vector<std::string> NaiveRoutes(std::vector<Declared> declared, const std::vector<Decision>& decisions) {
  // Same order as BuildTable, so candidate orders match.
  std::stable_sort(declared.begin(), declared.end(), [](const Declared& a, const Declared& b) {
    if (a.installed_at != b.installed_at) return a.installed_at < b.installed_at;
    return a.ext < b.ext;
  });
  struct Cand {
    std::string ext;
    size_t order;
    Path path;
  };
  std::vector<Cand> rest;
  for (size_t i = 0; i < declared.size(); i++) {
    for (const auto& c : *declared[i].commands) {
      // Reserved paths are not filtered, because the random test passes no reserved words.
      if (!c.path.empty()) rest.push_back({declared[i].ext, i, c.path});
    }
  }
  std::vector<std::pair<Path, std::string>> routes;
  while (!rest.empty()) {
    std::vector<bool> marked(rest.size());
    marked[0] = true;
    // Passes repeat over all pairs until nothing new is marked, which gives the same closure as
    // FirstComponent's frontier.
    for (bool changed = true; changed;) {
      changed = false;
      for (size_t i = 0; i < rest.size(); i++) {
        for (size_t j = 0; j < rest.size() && !marked[i]; j++) {
          if (marked[j] && rest[j].ext != rest[i].ext && Overlap(rest[j].path, rest[i].path))
            marked[i] = changed = true;
        }
      }
    }
    std::vector<Cand> comp, others;
    for (size_t i = 0; i < rest.size(); i++) (marked[i] ? comp : others).push_back(rest[i]);
    std::string w;
    std::vector<size_t> idx(decisions.size());
    for (size_t i = 0; i < idx.size(); i++) idx[i] = i;
    // Decisions are re-sorted for every component, the cost the table avoids by sorting once.
    std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) {
      return decisions[a].at != decisions[b].at ? decisions[a].at > decisions[b].at : a > b;
    });
    for (size_t i : idx) {
      const auto& d = decisions[i];
      bool in = false, applies = false;
      for (const auto& c : comp) in = in || c.ext == d.winner, applies = applies || Overlap(d.path, c.path);
      if (in && applies) {
        w = d.winner;
        break;
      }
    }
    // An empty w means no decision applied, so the earliest installed candidate wins.
    if (w.empty()) {
      const Cand* first = &comp[0];
      for (const auto& c : comp) first = c.order < first->order ? &c : first;
      w = first->ext;
    }
    std::vector<Path> kept;
    std::vector<Cand> next;
    for (const auto& c : comp) {
      if (c.ext == w) kept.push_back(c.path), routes.push_back({c.path, w});
    }
    for (const auto& c : comp) {
      if (c.ext == w) continue;
      bool hit = false;
      for (const auto& k : kept) hit = hit || Overlap(k, c.path);
      if (!hit) next.push_back(c);
    }
    next.insert(next.end(), others.begin(), others.end());
    rest = std::move(next);
  }
  // The same final sort by path as BuildTable.
  std::stable_sort(routes.begin(), routes.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (const auto& [path, ext] : routes) {
    std::string p;
    for (const auto& w : path) p += (p.empty() ? "" : " ") + w;
    out.push_back(ext + ": " + p);
  }
  return out;
}

TEST(BuildTable, RoutesAsTheOnePassMergeOnRandomTables) {
  // A fixed seed makes failures repeat, and the failing round is printed.
  std::mt19937 rng(7);
  const char* words[] = {"a", "b", "c"};
  for (int round = 0; round < 400; round++) {
    std::vector<Declared> declared;
    // Two to five extensions, each with one to four paths of one to three words from three words.
    // Duplicate paths within an extension are skipped. Install times are 0 to 2, so ties are
    // common.
    int exts = 2 + static_cast<int>(rng() % 4);
    for (int e = 0; e < exts; e++) {
      std::vector<Path> paths;
      int n = 1 + static_cast<int>(rng() % 4);
      for (int k = 0; k < n; k++) {
        Path p;
        int len = 1 + static_cast<int>(rng() % 3);
        for (int w = 0; w < len; w++) p.push_back(words[rng() % 3]);
        if (std::find(paths.begin(), paths.end(), p) == paths.end()) paths.push_back(p);
      }
      declared.push_back(Ext("x" + std::to_string(e), static_cast<std::int64_t>(rng() % 3), paths));
    }
    std::vector<Decision> decisions;
    // Zero to three decisions. Their paths have zero to two words, so empty paths occur; winners
    // are existing names, and times 0 to 2 give equal-time ties.
    for (int d = static_cast<int>(rng() % 4); d > 0; d--) {
      Path p;
      for (int w = static_cast<int>(rng() % 3); w > 0; w--) p.push_back(words[rng() % 3]);
      decisions.push_back(Dec(p, "x" + std::to_string(rng() % exts), static_cast<std::int64_t>(rng() % 3)));
    }
    auto [t, err] = BuildTable({}, declared, decisions);
    ASSERT_EQ(Routes(t), NaiveRoutes(declared, decisions)) << "round " << round;
  }
}

TEST(Conflicts, ShorterPathAndInstalledOwner) {
  // Incoming n skips the installed n and its deploy x. Its deploy prod and deploy stage both
  // overlap a's deploy, giving one conflict on the shorter path. status overlaps nothing.
  auto [t, err] = BuildTable({}, {Ext("a", 1, {{"deploy"}}), Ext("n", 2, {{"deploy", "x"}})}, {});
  auto got = t.Conflicts(Ext("n", 0, {{"deploy", "prod"}, {"deploy", "stage"}, {"status"}}));
  EXPECT_EQ(got, (std::vector<Conflict>{{{"deploy"}, "a", "n"}}));
  auto [t2, err2] = BuildTable({}, {Ext("a", 1, {{"deploy", "prod"}})}, {});
  // Equal paths give a conflict on that same path.
  EXPECT_EQ(t2.Conflicts(Ext("b", 0, {{"deploy", "prod"}})), (std::vector<Conflict>{{{"deploy", "prod"}, "a", "b"}}));
}

TEST(Overrides, DecideAndTheFile) {
  Conflict c{{"deploy"}, "a", "b"};
  Overrides o;
  // The +3600 offset is dropped because the time is stored as UTC, so the encoded time ends in Z
  // and keeps the half second.
  auto by_owner = o.DecideBox(c, "a", gotime::Time::Unix(1797400000, 500000000).In(3600));
  ASSERT_EQ(by_owner.box.size(), 1u);
  EXPECT_EQ(by_owner.box[0].over, (std::vector<std::string>{"b"}));
  // DecideBox left the client decisions absent.
  EXPECT_FALSE(by_owner.decisions);
  // Chained on by_owner, so the box decision carries into by_candidate.
  auto by_candidate = by_owner.Decide(c, "b", gotime::Time::Unix(1797400000));
  EXPECT_EQ(by_candidate.decisions->at(0).over, (std::vector<std::string>{"a"}));
  EXPECT_EQ(
      EncodeOverrides(by_candidate),
      "{\n  \"v\": 1,\n  \"decisions\": [\n    {\n      \"path\": [\n        \"deploy\"\n      ],\n"
      "      \"winner\": \"b\",\n      \"over\": [\n        \"a\"\n      ],\n      \"at\": \"2026-12-16T05:46:40Z\"\n"
      "    }\n  ],\n  \"box\": [\n    {\n      \"path\": [\n        \"deploy\"\n      ],\n      \"winner\": \"a\",\n"
      "      \"over\": [\n        \"b\"\n      ],\n      \"at\": \"2026-12-16T05:46:40.5Z\"\n    }\n  ]\n}\n");
  // The default record writes decisions as null and omits the empty box.
  EXPECT_EQ(EncodeOverrides(Overrides{}), "{\n  \"v\": 1,\n  \"decisions\": null\n}\n");
  auto back = DecodeOverrides(EncodeOverrides(by_candidate));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->box, by_candidate.box);
  struct Case {
    const char* name;
    const char* text;
    bool ok;
  };
  // Any parse failure, missing v or other version gives the one registry error. Unknown keys are
  // ignored.
  const Case cases[] = {
      {"v2", R"({"v":2,"decisions":[]})", false},
      {"no v", R"({"decisions":[]})", false},
      {"not json", "{", false},
      {"unknown keys ignored, no box", R"({"v":1,"decisions":null,"later":true})", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = DecodeOverrides(k.text);
    EXPECT_EQ(bool(r), k.ok);
    if (!r) {
      EXPECT_EQ(r.error().Text(), "extension: registry: not a v1 overrides file");
    } else {
      // A file without box reads back with an empty box.
      EXPECT_TRUE(r->box.empty());
    }
  }
}

}  // namespace
}  // namespace vormel::extension
