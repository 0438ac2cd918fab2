/*
 * Tests ParsePlist in three ways: accepted plists at the edges of each rule, refused inputs whose
 * whole error text is compared, and a round trip in which an agent template rendered by the
 * extension templates parses back to the values put into it. Every refusal is checked twice, by
 * its text, which begins with the sentinel's own words, and by matching ErrRefused through the
 * error chain.
 */
#include "daemon/internal/ext_agent/plist.h"

#include <gtest/gtest.h>

#include "core/extension/templates.h"

namespace vormel::ext_agent {
namespace {

// The XML declaration and DOCTYPE that Plist puts first; the second accepting case and several
// refusals leave it out, which shows a bare <plist> root is read too.
const std::string kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";

// A plist whose dict holds the given members after a label, arguments and
// session type, which a case may replace.
std::string Plist(const std::string& members, const std::string& label = "<key>Label</key><string>dev.x.mail</string>",
                  const std::string& args = "<key>ProgramArguments</key><array><string>/opt/x/svc</string></array>",
                  const std::string& session = "<key>LimitLoadToSessionType</key><string>Aqua</string>") {
  // Extra members follow the three required keys, so a case that adds a second Label, or passes an
  // empty string for label or session, breaks exactly one rule while the rest stays valid.
  return kHead + "<plist version=\"1.0\">\n<dict>\n" + label + args + session + members + "\n</dict>\n</plist>\n";
}

TEST(ParsePlist, Accepts) {
  // Each optional key sits at an edge: false is the only value RunAtLoad may take, 2147483647 is
  // the largest ThrottleInterval allowed (2147483648 is refused below), and <true></true> is read
  // as the same bool as <true/>.
  auto a =
      ParsePlist(Plist("<key>RunAtLoad</key><false/><key>ThrottleInterval</key><integer>2147483647</integer>"
                       "<key>AbandonProcessGroup</key><true></true><key>ProcessType</key><string>Background</string>"));
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->label, "dev.x.mail");
  EXPECT_EQ(a->program_arguments, (std::vector<std::string>{"/opt/x/svc"}));
  EXPECT_EQ(a->session_type, "Aqua");
  // The other edges: no XML head, a label of exactly 128 bytes (129 is refused below), and a
  // program of "/" alone, which counts as a clean absolute path.
  EXPECT_TRUE(ParsePlist("<plist><dict><key>Label</key><string>" + std::string(128, 'a') +
                         "</string><key>ProgramArguments</key><array><string>/</string></array>"
                         "<key>LimitLoadToSessionType</key><string>Aqua</string></dict></plist>"));
}

// Each input must fail with one exact message naming the rule it breaks; most differ from an
// accepted plist by a single key or a single byte.
TEST(ParsePlist, Refusals) {
  // Nested entity declarations; the declaration itself is refused, so nothing is expanded and the
  // error matches the external case.
  const std::string billion_laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">"
      "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;\">]><plist><dict><key>Label</key><string>&c;</string></dict></plist>";
  // An external entity naming a local file; refused at the DOCTYPE, before the reference inside
  // Label is reached.
  const std::string external =
      "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
      "<plist><dict><key>Label</key><string>&x;</string></dict></plist>";
  struct Case {
    const char* name;
    std::string in;
    std::string want;  // after "ext_agent: launch agent refused: "
  };
  // A missing Label reads as the empty string and fails the label rule rather than a separate
  // missing-key rule; an empty array fails the same check as a relative path; an XML error inside
  // a value is prefixed with that key's name, and one outside any value with "not a plist".
  const Case cases[] = {
      {"binary", "bplist00<plist>", "a binary plist; only the XML form is read"},
      {"KeepAlive", Plist("<key>KeepAlive</key><true/>"),
       "KeepAlive is not an allowed key (an agent starts only by a kickstart)"},
      {"RunAtLoad true", Plist("<key>RunAtLoad</key><true/>"),
       "RunAtLoad must be false: an agent starts only by a kickstart"},
      {"a string for RunAtLoad", Plist("<key>RunAtLoad</key><string>no</string>"),
       "RunAtLoad must be a bool, not <string>"},
      {"comment after the end", Plist("") + "<!-- later -->", "data after </plist>"},
      {"a second plist", Plist("") + "<plist/>", "data after </plist>"},
      {"comment inside the dict", Plist("<!-- c --><key>RunAtLoad</key><false/>"), "a comment"},
      {"comment before the plist", "<!-- c -->" + Plist(""), "a comment"},
      {"label of 129", Plist("", "<key>Label</key><string>" + std::string(129, 'a') + "</string>"),
       "Label \"" + std::string(129, 'a') + "\" is not a launchd label"},
      {"label with a dot first", Plist("", "<key>Label</key><string>.x</string>"),
       "Label \".x\" is not a launchd label"},
      {"label missing", Plist("", ""), "Label \"\" is not a launchd label"},
      {"label twice", Plist("<key>Label</key><string>b</string>"), "Label given twice"},
      {"relative program",
       Plist("", "<key>Label</key><string>l</string>",
             "<key>ProgramArguments</key><array><string>bin/svc</string></array>"),
       "ProgramArguments[0] must be a clean absolute path"},
      {"doubled slash",
       Plist("", "<key>Label</key><string>l</string>",
             "<key>ProgramArguments</key><array><string>/opt//svc</string></array>"),
       "ProgramArguments[0] must be a clean absolute path"},
      {"trailing slash",
       Plist("", "<key>Label</key><string>l</string>",
             "<key>ProgramArguments</key><array><string>/opt/</string></array>"),
       "ProgramArguments[0] must be a clean absolute path"},
      {"empty array", Plist("", "<key>Label</key><string>l</string>", "<key>ProgramArguments</key><array/>"),
       "ProgramArguments[0] must be a clean absolute path"},
      {"integer in the array",
       Plist("", "<key>Label</key><string>l</string>",
             "<key>ProgramArguments</key><array><integer>1</integer></array>"),
       "ProgramArguments holds strings only"},
      {"not Aqua",
       Plist("", "<key>Label</key><string>l</string>", "<key>ProgramArguments</key><array><string>/a</string></array>",
             ""),
       "LimitLoadToSessionType must be Aqua"},
      {"throttle past 2^31-1", Plist("<key>ThrottleInterval</key><integer>2147483648</integer>"),
       "ThrottleInterval \"2147483648\" is not a whole number"},
      {"negative exit time-out", Plist("<key>ExitTimeOut</key><integer>-1</integer>"),
       "ExitTimeOut \"-1\" is not a whole number"},
      {"plus sign", Plist("<key>ExitTimeOut</key><integer>+1</integer>"), "ExitTimeOut \"+1\" is not a whole number"},
      {"leading space", Plist("<key>ExitTimeOut</key><integer> 1</integer>"),
       "ExitTimeOut \" 1\" is not a whole number"},
      {"key without a value", Plist("<key>RunAtLoad</key>"), "RunAtLoad has no value"},
      {"text outside a value", Plist("stray"), "text outside a value"},
      {"no dict", kHead + "<plist><array/></plist>", "want <dict>"},
      {"not a plist first", "<dict/>", "want <plist>"},
      {"no key in the dict", "<plist><dict><string>x</string></dict></plist>", "want <key> in the dict"},
      {"internal entities are never expanded", billion_laughs, "not a plist: line 1: an entity declaration"},
      {"external entities are never loaded", external, "not a plist: line 1: an entity declaration"},
      {"malformed", "<plist><dict></plist>", "not a plist: line 1: mismatched tag"},
      {"malformed inside a value", "<plist><dict><key>Label</key><string>x</dict></plist>",
       "Label: line 1: mismatched tag"},
      {"empty", "", "not a plist: line 1: no element found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = ParsePlist(c.in);
    // The input is printed on failure, so a case that slipped through can be read.
    ASSERT_FALSE(a) << c.in;
    EXPECT_EQ(a.error().Text(), "ext_agent: launch agent refused: " + c.want);
    EXPECT_TRUE(errors::Is(a.error(), ErrRefused));
  }
}

// Whatever the templates render must pass ParsePlist as it stands, since the bytes placed are the
// rendered bytes.
TEST(ParsePlist, ARenderedAgentPassesAgain) {
  std::string tmpl =
      kHead +
      "<plist version=\"1.0\"><dict><key>Label</key><string>dev.x.{{uid}}</string>"
      "<key>ProgramArguments</key><array><string>{{vormeld_bin}}</string><string>--home={{home}}</string>"
      "</array><key>LimitLoadToSessionType</key><string>Aqua</string></dict></plist>\n";
  // The home holds '&' and '<', which must come out escaped or the plist would be malformed; the
  // fourth value, "/usr/bin/vormel", appears nowhere in this template's result.
  auto rendered = extension::RenderAgent(tmpl, "/Users/a&<b>", "501", "/usr/bin/vormel", "/usr/local/bin/vormeld");
  ASSERT_TRUE(rendered);
  auto a = ParsePlist(*rendered);
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->label, "dev.x.501");
  // The escaped home is read back as its raw text, so rendering and parsing agree on escapes.
  EXPECT_EQ(a->program_arguments, (std::vector<std::string>{"/usr/local/bin/vormeld", "--home=/Users/a&<b>"}));
}

}  // namespace
}  // namespace vormel::ext_agent
