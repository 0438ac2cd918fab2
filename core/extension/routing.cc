/*
 * Maps each box command path to one extension. Extensions are sorted earliest installed first, and
 * reserved and empty paths are dropped. Overlaps are then resolved one first word at a time.
 * Candidates of different extensions that overlap, directly or through others, form a component.
 * The component goes to the winner of the newest decision that applies to it, or else to the
 * earliest installed extension. All of the winner's commands in the component route, and the other
 * extensions' commands that overlap them are dropped. Table::Conflicts lists the overlaps a new
 * package would cause, Overrides collects decisions, and the last two functions write and read
 * that record as JSON with version 1.
 */
#include "core/extension/routing.h"

#include <algorithm>

#include "core/gofmt/gofmt.h"

namespace vormel::extension {

const errors::Error ErrReservedCommandPath = errors::New("extension: reserved command path");
const errors::Error ErrRegistry = errors::New("extension: registry");

namespace {

// A command being considered for a route. ext and from point into the table's sorted declared
// list, and order is the index in that list, so a smaller order means installed earlier, or at the
// same time with an earlier name.
struct Candidate {
  const std::string* ext;
  size_t order = 0;
  const Command* cmd = nullptr;
  const Declared* from = nullptr;
};

// Words joined by single spaces: {"help","me"} gives "help me", and an empty path gives an empty
// string.
std::string JoinPath(const std::vector<std::string>& path) {
  std::string out;
  for (size_t i = 0; i < path.size(); i++) {
    if (i) out += ' ';
    out += path[i];
  }
  return out;
}

// Only the first word is checked, so {"help","me"} is reserved when "help" is. An empty path never
// is.
bool IsReserved(const std::vector<std::string>& reserved, const Command& c) {
  return !c.path.empty() && std::find(reserved.begin(), reserved.end(), c.path[0]) != reserved.end();
}

// No errors gives an unset error, and a single error is returned unchanged. Several are joined one
// per line and wrapped together, so errors::Is still matches each of them.
errors::Error JoinErrors(std::vector<errors::Error> errs) {
  if (errs.empty()) return {};
  if (errs.size() == 1) return errs[0];
  std::string text;
  for (size_t i = 0; i < errs.size(); i++) {
    if (i) text += '\n';
    text += errs[i].Text();
  }
  return errors::WrapAll(std::move(text), std::move(errs));
}

// Everything reachable from the first candidate through overlaps between
// different extensions, and the rest, each in their given order.
std::pair<std::vector<Candidate>, std::vector<Candidate>> FirstComponent(const std::vector<Candidate>& c) {
  std::vector<bool> marked(c.size(), false);
  std::vector<size_t> frontier = {0};
  marked[0] = true;
  // The closure the repeated passes reach, found from each newly marked one.
  while (!frontier.empty()) {
    size_t j = frontier.back();
    frontier.pop_back();
    for (size_t i = 0; i < c.size(); i++) {
      // Overlaps within one extension do not link candidates. With a: deploy, a: deploy prod and
      // b: deploy x, a's deploy links to b's deploy x, but a's deploy prod stays in the rest.
      if (!marked[i] && *c[j].ext != *c[i].ext && Overlap(c[j].cmd->path, c[i].cmd->path)) {
        marked[i] = true;
        frontier.push_back(i);
      }
    }
  }
  std::pair<std::vector<Candidate>, std::vector<Candidate>> out;
  // Both sides keep the input order, because the next component starts from the first candidate
  // that remains.
  for (size_t i = 0; i < c.size(); i++) (marked[i] ? out.first : out.second).push_back(c[i]);
  return out;
}

// The decisions newest first; of equal times, the later in the list first.
std::vector<const Decision*> NewestFirst(const std::vector<Decision>& decisions) {
  std::vector<size_t> order(decisions.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (decisions[a].at != decisions[b].at) return decisions[a].at > decisions[b].at;
    return a > b;
  });
  std::vector<const Decision*> out;
  for (size_t i : order) out.push_back(&decisions[i]);
  return out;
}

// k is never empty, because FirstComponent always marks the first candidate. A decision applies
// when its winner has a candidate here and its path overlaps some candidate's path. An empty
// decision path overlaps every path. When no decision applies, the candidate with the lowest order
// wins.
std::string ComponentWinner(const std::vector<Candidate>& k, const std::vector<const Decision*>& decisions) {
  for (const Decision* dp : decisions) {
    const Decision& d = *dp;
    bool in_component = std::any_of(k.begin(), k.end(), [&](const Candidate& c) { return *c.ext == d.winner; });
    if (!in_component) continue;
    bool applies = std::any_of(k.begin(), k.end(), [&](const Candidate& c) { return Overlap(d.path, c.cmd->path); });
    if (applies) return d.winner;
  }
  const Candidate* first = &k[0];
  for (const auto& c : k) {
    if (c.order < first->order) first = &c;
  }
  return *first->ext;
}

// Each pass routes every candidate of the winner in the component and drops the losers that
// overlap a kept path. Losers that overlap none go round again with the candidates outside the
// component. Every pass removes at least the winner's candidates, so the loop ends.
void ResolveGroup(std::vector<Candidate> rest, const std::vector<const Decision*>& decisions,
                  std::vector<Route>& routes) {
  while (!rest.empty()) {
    auto [component, others] = FirstComponent(rest);
    std::string w = ComponentWinner(component, decisions);
    std::vector<const Command*> kept;
    for (const auto& c : component) {
      if (*c.ext != w) continue;
      kept.push_back(c.cmd);
      routes.push_back(Route{w, std::shared_ptr<const Command>(c.from->commands, c.cmd)});
    }
    std::vector<Candidate> next;
    for (const auto& c : component) {
      if (*c.ext == w) continue;
      bool hit = std::any_of(kept.begin(), kept.end(), [&](const Command* k) { return Overlap(k->path, c.cmd->path); });
      if (!hit) next.push_back(c);
    }
    next.insert(next.end(), others.begin(), others.end());
    rest = std::move(next);
  }
}

// Paths with different first words never overlap (empty paths are no
// candidates), so each first word's candidates are resolved alone, in their
// order: the same routes as one pass over all, without its quadratic cost.
std::vector<Route> ResolveRoutes(const std::vector<Candidate>& candidates, const std::vector<Decision>& decisions) {
  std::vector<size_t> order(candidates.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = i;
  // Reading path[0] needs every candidate path to be non-empty; BuildTable filters out the empty
  // ones. The sort is stable, so candidates sharing a first word keep their declared order, which
  // FirstComponent's starting point depends on.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return candidates[a].cmd->path[0] < candidates[b].cmd->path[0]; });
  std::vector<Route> routes;
  routes.reserve(candidates.size());
  // Sorted once here and shared by every group, not sorted again for each component.
  auto newest = NewestFirst(decisions);
  for (size_t i = 0; i < order.size();) {
    size_t j = i + 1;
    const std::string& word = candidates[order[i]].cmd->path[0];
    while (j < order.size() && candidates[order[j]].cmd->path[0] == word) j++;
    if (j == i + 1) {
      // Most first words belong to one command: it routes to its extension.
      const auto& c = candidates[order[i]];
      // The aliasing shared_ptr points at the one command but keeps the whole command list of its
      // Declared alive.
      routes.push_back(Route{*c.ext, std::shared_ptr<const Command>(c.from->commands, c.cmd)});
    } else {
      std::vector<Candidate> group;
      for (size_t k = i; k < j; k++) group.push_back(candidates[order[k]]);
      ResolveGroup(std::move(group), newest, routes);
    }
    i = j;
  }
  return routes;
}

// over names the loser: the candidate if the owner wins, otherwise the owner. The time is stored
// in UTC.
Decision MakeDecision(const Conflict& c, const std::string& winner, gotime::Time at) {
  return Decision{c.path, winner, {winner == c.owner ? c.candidate : c.owner}, at.UTC()};
}

}  // namespace

// Only the shorter length is compared, so an empty path overlaps every path. {"deploy"} overlaps
// {"deploy","prod"}, but {"deploy","prod"} does not overlap {"deploy","x"}.
bool Overlap(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  size_t n = std::min(a.size(), b.size());
  return std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n), b.begin());
}

errors::Status CheckReserved(const std::vector<std::string>& reserved, const Declared& d) {
  std::vector<errors::Error> errs;
  for (const auto& c : *d.commands) {
    if (!IsReserved(reserved, c)) continue;
    // Each line reads like: extension: reserved command path: z declares "help me", and each wraps
    // ErrReservedCommandPath.
    errs.push_back(
        errors::WrapAll(ErrReservedCommandPath.Text() + ": " + d.ext + " declares " + gofmt::Quote(JoinPath(c.path)),
                        {ErrReservedCommandPath}));
  }
  if (errs.empty()) return errors::Ok();
  return errors::Fail(JoinErrors(std::move(errs)));
}

std::pair<Table, errors::Error> BuildTable(const std::vector<std::string>& reserved,
                                           const std::vector<Declared>& declared,
                                           const std::vector<Decision>& decisions) {
  Table t;
  t.declared = declared;
  // Equal install times fall back to byte order of names, so "web-tools" sorts before "webtools",
  // because '-' is below 'w'.
  std::stable_sort(t.declared.begin(), t.declared.end(), [](const Declared& a, const Declared& b) {
    if (a.installed_at != b.installed_at) return a.installed_at < b.installed_at;
    return a.ext < b.ext;
  });
  std::vector<errors::Error> faults;
  std::vector<Candidate> candidates;
  for (size_t i = 0; i < t.declared.size(); i++) {
    const Declared& d = t.declared[i];
    // A reserved command is both reported and left out of routing; the extension's other commands
    // still route.
    if (auto st = CheckReserved(reserved, d); !st) faults.push_back(st.error());
    for (const auto& c : *d.commands) {
      if (c.path.empty() || IsReserved(reserved, c)) continue;
      candidates.push_back(Candidate{&d.ext, i, &c, &d});
    }
  }
  t.routes = ResolveRoutes(candidates, decisions);
  // Routes come out group by group, so this stable sort by whole path, compared word by word,
  // gives the final order: a, a b, b.
  std::stable_sort(t.routes.begin(), t.routes.end(),
                   [](const Route& a, const Route& b) { return a.command->path < b.command->path; });
  return {std::move(t), JoinErrors(std::move(faults))};
}

// Each overlap with another extension's command gives a conflict on the shorter of the two paths,
// recorded once per owner and path. For example, an installed deploy against incoming deploy prod
// and deploy stage yields a single conflict on deploy. Any table entry with the incoming
// extension's own name is skipped.
std::vector<Conflict> Table::Conflicts(const Declared& incoming) const {
  std::vector<Conflict> out;
  for (const auto& d : declared) {
    if (d.ext == incoming.ext) continue;
    for (const auto& c : *d.commands) {
      for (const auto& n : *incoming.commands) {
        if (!Overlap(c.path, n.path)) continue;
        const auto& path = n.path.size() < c.path.size() ? n.path : c.path;
        bool seen =
            std::any_of(out.begin(), out.end(), [&](const Conflict& x) { return x.owner == d.ext && x.path == path; });
        if (!seen) out.push_back(Conflict{path, d.ext, incoming.ext});
      }
    }
  }
  return out;
}

Overrides Overrides::Decide(const Conflict& c, const std::string& winner, gotime::Time at) const {
  Overrides o = *this;
  // Absent decisions become a list on the first client decision. DecideBox leaves that field as it
  // was, including absent.
  if (!o.decisions) o.decisions.emplace();
  o.decisions->push_back(MakeDecision(c, winner, at));
  return o;
}

Overrides Overrides::DecideBox(const Conflict& c, const std::string& winner, gotime::Time at) const {
  Overrides o = *this;
  o.box.push_back(MakeDecision(c, winner, at));
  return o;
}

std::string EncodeOverrides(const Overrides& o) {
  Overrides out = o;
  // The version is written as 1 whatever value the input holds.
  out.v = 1;
  // Times are the record's own (UTC, a year in range): the writer cannot fail.
  auto text = json::MarshalIndent(out);
  // A newline is always appended, so if marshaling failed the text is just that newline.
  return (text ? *text : std::string()) + "\n";
}

errors::Result<Overrides> DecodeOverrides(std::string_view text) {
  Overrides o;
  // v starts at 0, so a file with no v is refused like any other version. A parse failure gets the
  // same error as a wrong version.
  o.v = 0;
  auto st = json::Unmarshal(text, o);
  if (!st || o.v != 1) {
    return errors::Fail(errors::WrapAll(ErrRegistry.Text() + ": not a v1 overrides file", {ErrRegistry}));
  }
  return o;
}

}  // namespace vormel::extension
