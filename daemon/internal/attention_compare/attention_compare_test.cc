#include "daemon/internal/attention_compare/attention_compare.h"

#include <gtest/gtest.h>

namespace vormel::attention_compare {
namespace {

TEST(SameIgnoringSince, Cases) {
  const Attention base{
      .Kind = "working", .Text = "build", .Since = 100, .Source = "status", .App = "make", .Progress = 40};
  auto with = [&](auto change) {
    Attention a = base;
    change(a);
    return std::optional<Attention>(a);
  };
  struct Case {
    const char* what;
    std::optional<Attention> a, b;
    bool same;
  } cases[] = {
      {"both absent", std::nullopt, std::nullopt, true},
      {"one absent", base, std::nullopt, false},
      {"other absent", std::nullopt, base, false},
      {"only since differs", base, with([](Attention& a) { a.Since = 999; }), true},
      {"progress 40 and absent", base, with([](Attention& a) { a.Progress.reset(); }), false},
      {"progress differs", base, with([](Attention& a) { a.Progress = 41; }), false},
      {"both progress absent", with([](Attention& a) { a.Progress.reset(); }), with([](Attention& a) {
         a.Progress.reset();
         a.Since = 1;
       }),
       true},
      {"kind", base, with([](Attention& a) { a.Kind = "done"; }), false},
      {"text", base, with([](Attention& a) { a.Text = "test"; }), false},
      {"source", base, with([](Attention& a) { a.Source = "hook"; }), false},
      {"app", base, with([](Attention& a) { a.App = "cargo"; }), false},
  };
  for (const auto& c : cases) EXPECT_EQ(SameIgnoringSince(c.a, c.b), c.same) << c.what;
}

}  // namespace
}  // namespace vormel::attention_compare
