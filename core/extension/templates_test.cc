/*
 * Table tests for the two template expanders. ExpandRun runs with fixed paths and a small state
 * map whose entries cover a normal value, an empty one and one that looks like a placeholder.
 * RenderAgent runs with a fixed uid and daemon path. Each case gives either the expected output or
 * the exact error text.
 */
#include "core/extension/templates.h"

#include <gtest/gtest.h>

namespace vormel::extension {
namespace {

TEST(ExpandRun, Cases) {
  // "braces" holds a placeholder-looking value to show that values are spliced in without a second
  // pass.
  const std::map<std::string, std::string, std::less<>> state = {{"last_run", "5"}, {"empty", ""}, {"braces", "{dir}"}};
  struct Case {
    const char* name;
    std::vector<std::string> run;
    std::string vormeld_bin;
    std::vector<std::string> want;  // or one element: the error text
    bool ok;
  };
  // Most cases pass an empty daemon path, which matters only where {vormeld_bin} is used.
  const Case cases[] = {
      {"the four kinds",
       {"{vormeld_bin}", "hook", "{dir}/bin/tool", "--since={state.last_run}"},
       "/usr/bin/vormeld",
       {"/usr/bin/vormeld", "hook", "/pkg/files/bin/tool", "--since=5"},
       true},
      {"an empty value stays an argument", {"{state.empty}", "x"}, "", {"", "x"}, true},
      {"values are not scanned again", {"{state.braces}"}, "", {"{dir}"}, true},
      {"an empty path unused is no fault", {"{dir}"}, "", {"/pkg/files"}, true},
      {"absent key", {"{state.nope}"}, "", {"extension: state key not set: nope"}, false},
      {"lone closing brace", {"x}"}, "", {"extension: template: a lone } in \"x}\""}, false},
      {"closing brace first", {"}{dir}"}, "", {"extension: template: an unbalanced brace in \"}{dir}\""}, false},
      {"no closing brace", {"{dir"}, "", {"extension: template: an unbalanced brace in \"{dir\""}, false},
      {"empty braces", {"{}"}, "", {"extension: template: {} is not a known placeholder"}, false},
      {"double braces", {"{{x}}"}, "", {"extension: template: {{x} is not a known placeholder"}, false},
      {"state key outside the pattern",
       {"{state.Last}"},
       "",
       {"extension: template: {state.Last} is not a known placeholder"},
       false},
      {"empty daemon path used", {"{vormeld_bin}"}, "", {"extension: template: {vormeld_bin} has no value"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ExpandRun(c.run, "/pkg/files", "/usr/bin/vormel", c.vormeld_bin, state);
    // Success or failure must match first, with the error text shown if it does not.
    ASSERT_EQ(bool(r), c.ok) << (r ? "" : r.error().Text());
    if (r) {
      EXPECT_EQ(*r, c.want);
    } else {
      EXPECT_EQ(r.error().Text(), c.want[0]);
    }
  }
  // The missing-key error matches ErrStateKeyNotSet, and an unknown placeholder matches
  // ErrTemplate.
  EXPECT_TRUE(errors::Is(ExpandRun({"{state.nope}"}, "d", "a", "b", state).error(), ErrStateKeyNotSet));
  EXPECT_TRUE(errors::Is(ExpandRun({"{x}"}, "d", "a", "b", state).error(), ErrTemplate));
}

TEST(RenderAgent, Cases) {
  struct Case {
    const char* name;
    std::string tmpl;
    std::string home;
    std::string vormel_bin;
    std::string want;  // the output, or the error text
    bool ok;
  };
  // Names are compared exactly, so a blank inside the braces makes an unknown name; single braces
  // are plain text in this language.
  const Case cases[] = {
      {"escaped once", "<string>{{home}}/x</string>", "/Users/a&b", "/v", "<string>/Users/a&amp;b/x</string>", true},
      {"uid", "<string>{{uid}}</string>", "/h", "/v", "<string>501</string>", true},
      {"no placeholders", "<plist>{ single }</plist>", "/h", "/v", "<plist>{ single }</plist>", true},
      {"unknown name", "{{user}}", "/h", "/v",
       "extension: template: {{user}} is not one of home, uid, vormel_bin, vormeld_bin with a value", false},
      {"a blank belongs to the name", "{{ home}}", "/h", "/v",
       "extension: template: {{ home}} is not one of home, uid, vormel_bin, vormeld_bin with a value", false},
      {"empty value", "{{vormel_bin}}", "/h", "",
       "extension: template: {{vormel_bin}} is not one of home, uid, vormel_bin, vormeld_bin with a value", false},
      {"unbalanced", "{{home}", "/h", "/v", "extension: template: an unbalanced {{ in the launch agent", false},
      {"closing first", "}}{{home}}", "/h", "/v", "extension: template: an unbalanced {{ in the launch agent", false},
      {"lone closing", "x}}", "/h", "/v", "extension: template: a lone }} in the launch agent", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // uid is fixed at 501 and the daemon path at /d; only home and vormel_bin vary from case to
    // case.
    auto r = RenderAgent(c.tmpl, c.home, "501", c.vormel_bin, "/d");
    ASSERT_EQ(bool(r), c.ok);
    // One comparison covers both outcomes: the output on success, the error text otherwise.
    EXPECT_EQ(r ? *r : r.error().Text(), c.want);
  }
}

}  // namespace
}  // namespace vormel::extension
