/*
 * Checks FlagSet against Go's own flag package by running a small Go peer from testdata/flag_peer
 * over the same inputs and comparing its output line by line. It also checks that faults come back
 * as matchable error values. Def, Input and Output are the JSON shapes exchanged with the peer.
 * Ours renders this package's result in the Output shape, so the two outputs can be compared as
 * plain strings.
 */
#include "daemon/internal/cli_help/flags.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "core/json/json.h"
#include "core/testsupport/temp_dir.h"

namespace vormel::cli_help {
namespace {

// One flag definition as the peer reads it: kind is "bool", "string" or "int", and def is the
// default written as text.
struct Def {
  std::string name, kind, def;
  VORMEL_JSON(Def, "flag_peer.flagDef", json::F(&S::name, "name"), json::F(&S::kind, "kind"), json::F(&S::def, "def"));
};
struct Input {
  std::vector<Def> flags;
  std::vector<std::string> args;
  VORMEL_JSON(Input, "flag_peer.input", json::F(&S::flags, "flags", json::EmptyNotNull),
              json::F(&S::args, "args", json::EmptyNotNull));
};
// On a fault only err is filled. On success values holds every defined flag, keyed by name in the
// map's sorted order, and rest holds the words left.
struct Output {
  std::string err;
  std::map<std::string, std::string> values;
  std::vector<std::string> rest;
  VORMEL_JSON(Output, "flag_peer.output", json::F(&S::err, "err"), json::F(&S::values, "values", json::EmptyNotNull),
              json::F(&S::rest, "rest", json::EmptyNotNull));
};

// q defaults to true so "-q=0" shows a change to false. h2 is a defined flag starting with h, used
// to show that only an undefined help name asks for help.
const std::vector<Def> kFlags = {
    {"v", "bool", "false"}, {"q", "bool", "true"}, {"cc", "string", "me"}, {"n", "int", "5"}, {"h2", "string", ""}};

// Ours, in the peer's shape.
std::string Ours(const Input& in) {
  FlagSet fs("t");
  for (const auto& d : in.flags) {
    if (d.kind == "bool") fs.Bool(d.name, d.def == "true", "");
    if (d.kind == "string") fs.String(d.name, d.def, "");
    // The default text goes through std::stoll, so an int definition must carry a decimal default.
    if (d.kind == "int") fs.Int64(d.name, std::stoll(d.def), "");
  }
  Output out;
  auto st = fs.Parse(in.args);
  if (!st) {
    // Only the text is compared with the peer, so it must match Go's message character for
    // character.
    out.err = st.error().Text();
  } else {
    for (const auto& f : fs.Flags()) {
      if (f.kind == FlagSet::Kind::Bool) out.values[f.name] = fs.GetBool(f.name) ? "true" : "false";
      if (f.kind == FlagSet::Kind::String) out.values[f.name] = fs.GetString(f.name);
      if (f.kind == FlagSet::Kind::Int64) out.values[f.name] = std::to_string(fs.GetInt64(f.name));
    }
    out.rest = fs.Args();
  }
  // The marshalled JSON must be byte-identical to what the peer prints for the same input, since
  // the comparison is by string.
  return *json::Marshal(out);
}

// Each list probes one rule: value forms and repeats, every integer base and underscore placement,
// the int64 limits, overflow before a bad character, stray dashes and '=', "--" handling, stopping
// at the first non-flag word, and help words next to a flag named h2.
const std::vector<std::vector<std::string>> kArgLists = {
    {},
    {"x"},
    {"-v"},
    {"--v"},
    {"-v=false"},
    {"-v", "false"},
    {"-v=maybe"},
    {"-v=T", "-q=0"},
    {"-cc", "bob"},
    {"-cc=bob", "--cc", "ann"},
    {"-cc"},
    {"-cc", "-v"},
    {"-n", "0x10"},
    {"-n", "0o17"},
    {"-n", "017"},
    {"-n", "0b101"},
    {"-n", "1_000"},
    {"-n", "0x_1F"},
    {"-n", "_1"},
    {"-n", "1_"},
    {"-n", "1__0"},
    {"-n", "1.5"},
    {"-n", "-9223372036854775808"},
    {"-n", "9223372036854775808"},
    {"-n", "99999999999999999999x"},
    {"-n", "+7"},
    {"-n", "0x"},
    {"-n", ""},
    {"-bogus"},
    {"-1"},
    {"---v"},
    {"-=x"},
    {"-"},
    {"--"},
    {"--", "-v"},
    {"x", "-v"},
    {"-h"},
    {"--help=yes"},
    {"-h2", "val", "-help"},
    {"-v", "--", "--", "y"},
    {"-cc=a=b"},
    {"-n=\"x\ty"},
};

TEST(FlagSet, AgreesWithGo) {
  if (std::system("command -v go >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs golang-go (scripts/bootstrap)";
  testsupport::TempDir scratch;
  const std::string in_file = scratch.Join("in");
  const char* in_path = in_file.c_str();
  // O_EXCL inside a fresh temp dir makes sure the input file is new and written only by this test.
  int fd = ::open(in_path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  std::string lines;
  std::vector<std::string> want;
  for (const auto& args : kArgLists) {
    Input in{kFlags, args};
    // One JSON object per line, in the same order as kArgLists, so the peer's i-th output line
    // answers the i-th case.
    lines += *json::Marshal(in) + "\n";
    want.push_back(Ours(in));
  }
  ASSERT_EQ(::write(fd, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  ::close(fd);
  // The peer runs offline from its one file; its build cache is shared
  // between runs.
  std::string cmd = std::string("cd testdata/flag_peer && GO111MODULE=off GOFLAGS= GOPROXY=off CGO_ENABLED=0 ") +
                    "GOCACHE=/tmp/vormel-gocache go run main.go < " + in_path;
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string got;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) got.append(buf, n);
  // A non-zero status means the peer failed to build or run, and its output is then not compared.
  ASSERT_EQ(::pclose(p), 0);
  std::vector<std::string> got_lines;
  for (size_t start = 0; start < got.size();) {
    size_t nl = got.find('\n', start);
    got_lines.push_back(got.substr(start, nl - start));
    start = nl + 1;
  }
  // A count mismatch means the peer skipped or added lines, so the per-case comparison would pair
  // the wrong cases.
  ASSERT_EQ(got_lines.size(), kArgLists.size());
  for (size_t i = 0; i < kArgLists.size(); i++) {
    std::string args;
    // Brackets show word boundaries and empty words in a failure message.
    for (const auto& a : kArgLists[i]) args += "[" + a + "]";
    EXPECT_EQ(want[i], got_lines[i]) << "args " << args;
  }
}

TEST(FlagSet, FaultsAreValues) {
  FlagSet fs("mail send");
  fs.Int64("n", 0, "count");
  // Parse is known to fail here, so reading error() directly is expected.
  EXPECT_TRUE(errors::Is(fs.Parse({"-h"}).error(), ErrHelp));
  auto e = fs.Parse({"-n", "1.5"});
  ASSERT_FALSE(e);
  EXPECT_TRUE(errors::Is(e.error(), ErrFlagUsage));
  // The fault text matches the exact message from ParseInt64's parse reason.
  EXPECT_EQ(e.error().Text(), "invalid value \"1.5\" for flag -n: parse error");
  // A flag named help is an ordinary flag.
  FlagSet with_help("x");
  with_help.Bool("help", false, "");
  ASSERT_TRUE(with_help.Parse({"-help"}));
  EXPECT_TRUE(with_help.GetBool("help"));
}

}  // namespace
}  // namespace vormel::cli_help
