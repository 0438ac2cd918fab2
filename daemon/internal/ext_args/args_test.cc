/*
 * Checks Usage's exact layout, and ParseArgs through the JSON each parse yields or the text each
 * failure carries, with one command declaring every flag kind, a required argument and a repeated
 * one.
 */
#include "daemon/internal/ext_args/args.h"

#include <gtest/gtest.h>

#include "daemon/internal/cli_help/flags.h"

namespace vormel::ext_args {
namespace {

extension::Command MailSend() {
  extension::Command c;
  c.path = {"mail", "send"};
  c.summary = "Send a message";
  // Three trailing line feeds, which Usage must trim to one.
  c.help = "Sends one message.\n\n\n";
  c.args = {{"to", true, false}, {"files", false, true}};
  c.flags = {{"v", "bool", std::nullopt, "verbose"},
             {"cc", "string", std::nullopt, "copy to"},
             {"n", "int", std::int64_t{5}, "how many `times`"},
             {"from", "string", std::string("me"), "sender\nof record"}};
  return c;
}

TEST(Usage, TheLayout) {
  EXPECT_EQ(Usage("vormeld", MailSend()),
            "Usage: vormeld mail send [flags] <to> [<files>...]\n"
            "\n"
            "Send a message\n"
            "\n"
            "Sends one message.\n"
            "\n"
            "Flags:\n"
            "  -cc string\n"
            "    \tcopy to\n"
            "  -from string\n"
            "    \tsender\n"
            "    \tof record (default \"me\")\n"
            "  -n times\n"
            "    \thow many times (default 5)\n"
            "  -v\tverbose\n");
  extension::Command bare;
  bare.path = {"x"};
  bare.summary = "s";
  // No flags, arguments or help: only the usage line and the summary.
  EXPECT_EQ(Usage("vormeld", bare), "Usage: vormeld x\n\ns\n");
}

TEST(ParseArgs, Cases) {
  struct Case {
    const char* name;
    std::vector<std::string> words;
    std::string want;  // the JSON form, or the error text
  };
  // The cases cover words after the first positional one staying arguments even when they start
  // with '-', hex input, the HTML-safe escapes, a value past the int64 range, and a help request.
  const Case cases[] = {
      {"bound",
       {"-v", "bob", "a", "-b"},
       R"({"flags":{"cc":"","from":"me","n":5,"v":true},"args":{"files":["a","-b"],"to":"bob"}})"},
      {"hex", {"-n", "0x10", "bob"}, R"({"flags":{"cc":"","from":"me","n":16,"v":false},"args":{"to":"bob"}})"},
      {"escapes",
       {"-cc", "<&>", "bob"},
       R"({"flags":{"cc":"\u003c\u0026\u003e","from":"me","n":5,"v":false},"args":{"to":"bob"}})"},
      {"flag after a word",
       {"bob", "-v"},
       R"({"flags":{"cc":"","from":"me","n":5,"v":false},"args":{"files":["-v"],"to":"bob"}})"},
      {"not an integer", {"-n", "1.5"}, "invalid value \"1.5\" for flag -n: parse error"},
      {"out of range",
       {"-n", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -n: value out of range"},
      {"unknown flag", {"-bogus"}, "flag provided but not defined: -bogus"},
      {"missing argument", {}, "missing argument <to>"},
      {"help", {"--help"}, "extension: flag: help requested"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = ParseArgs(c.words, MailSend());
    // Success and failure are both compared as text, so a case may expect either JSON or an error
    // message.
    EXPECT_EQ(p ? *p->JSON() : p.error().Text(), c.want);
  }
  EXPECT_TRUE(errors::Is(ParseArgs({"-h"}, MailSend()).error(), ErrHelpRequested));
  // The help error matches both sentinels, its own and the flag parser's.
  EXPECT_TRUE(errors::Is(ParseArgs({"-h"}, MailSend()).error(), cli_help::ErrHelp));
  EXPECT_TRUE(errors::Is(ParseArgs({}, MailSend()).error(), ErrUsage));

  extension::Command one;
  one.path = {"a"};
  one.summary = "s";
  one.args = {{"to", true, false}, {"cc", false, false}};
  auto extra = ParseArgs({"bob", "x", "-v"}, one);
  // <cc> takes "x", so "-v" is the first word left over.
  EXPECT_EQ(extra.error().Text(), "unexpected argument \"-v\"");
  one.args = {{"cc", false, false}};
  auto none = ParseArgs({}, one);
  ASSERT_TRUE(none);
  // With only an optional argument and no words, the parse succeeds with both maps empty.
  EXPECT_EQ(*none->JSON(), R"({"flags":{},"args":{}})");
  extension::Command bare;
  bare.path = {"x"};
  // A command that declares no arguments refuses any word.
  EXPECT_EQ(ParseArgs({"x"}, bare).error().Text(), "unexpected argument \"x\"");
}

}  // namespace
}  // namespace vormel::ext_args
