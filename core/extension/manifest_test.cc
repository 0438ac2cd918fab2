/*
 * Checks the manifest reader from the outside: refusals are matched on their exact "field: code"
 * text, accepted boundary cases must parse, and a full record must survive Encode and Parse
 * unchanged. Small string builders (L0, L1, Box, Cmd, Nest) give each case a valid base so that a
 * case differs only in the member it tests. The same file also checks the strict JSON reader's
 * depth limit and member order, Payload's de-duplication, IsSafePath, install-root resolution and
 * the version gate, each against literal expected strings.
 */
#include "core/extension/manifest.h"

#include <string>

#include <gtest/gtest.h>

#include "core/extension/strict_json.h"

namespace vormel::extension {
namespace {

// A level-0 manifest, and a level-1 one with a box, as the tables' base:
// each case replaces or adds members.
const std::string kLevel0Head =
    R"("name":"notes","version":"1.2.3","min_vormel":"0.4.0","target":"darwin-arm64","install_root":"~/.notes")";

// Level 0 has no "api" key and needs both install_root and a non-empty files list; the default
// argument supplies a one-entry files list so L0() alone parses, and any replacement must itself
// be one or more complete members.
std::string L0(const std::string& more = R"("files":["bin/notes"])") { return "{" + kLevel0Head + "," + more + "}"; }

// The text after "target" already ends in a comma, so more must be at least one complete member,
// or the result is not JSON. It has no files and no install_root, so callers add files to avoid
// "files: missing"; level 1 allows install_root to be left out.
std::string L1(const std::string& more) {
  return R"({"api":1,"name":"mail","version":"1.0.0","min_vormel":"0.4.0","target":"darwin",)" + more + "}";
}

// A box requires min_vormeld, and min_vormeld is refused without a box, so both are added
// together. The default top gives an empty top-level files list, which level 1 accepts once the
// box lists files. A caller's top must end with a comma.
std::string Box(const std::string& box, const std::string& top = R"("files":[],)") {
  return L1(top + R"("min_vormeld":"0.4.0","box":)" + box);
}

// Lists bin/tool so that "{dir}/bin/tool" names a listed file, and grants log and state.get at the
// top so commands may claim them. more is the inside of the commands array: one or more
// comma-separated command objects.
std::string Cmd(const std::string& more, const std::string& files = R"(["bin/tool"])") {
  return L1(R"("files":)" + files + R"(,"permissions":["log","state.get"],"commands":[)" + more + "]");
}

// Worked example: Nest(32, "[]") opens 31 brackets at depths 1 to 31, and the inner "[]" sits at
// depth 32, which is allowed. Nest(32, "[1]") puts the number 1 at depth 33 and is refused.
// Nest(33, "[]") puts a list at depth 33 and is refused.
std::string Nest(int depth, const std::string& inner) {
  // The top-level object is depth 0; its member "x" holds the nesting.
  std::string open, close;
  // Starting at 1 builds depth-1 brackets, so the inner value itself becomes the container at
  // depth depth.
  for (int i = 1; i < depth; i++) open += "[", close += "]";
  return "{\"x\":" + open + inner + close + "}";
}

// Each case must be refused with exactly the expected "field: code" text, so a change to the
// wording or to the order of checks shows up here.
TEST(Parse, Refusals) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;  // "field: code"
  };
  // One character past the 64 that the Accepted test allows.
  const std::string name65(65, 'a');
  // Several cases pin the order of checks. Top-level members are judged in sorted key order, not
  // text order: "zeta" comes before "box" in the text, yet box is the one reported. Of two
  // overlapping command paths, the later is blamed whichever is longer, and an identical path is
  // reported as listed twice instead. The absolute install_root case finds "~/.notes" in the
  // default L0 text, which has the same prefix, and replaces those 8 bytes with another 8.
  const Case cases[] = {
      // The reader.
      {"empty input", "", "manifest: not JSON"},
      {"bom", "\xef\xbb\xbf" + L0(), "manifest: not JSON"},
      {"invalid utf-8", L0(R"("files":["bin/\xff"])"), "manifest: not JSON"},
      {"two values", L0() + L0(), "manifest: not JSON"},
      {"bytes after the value", L0() + "x", "manifest: not JSON"},
      {"top-level list", "[]", "manifest: not an object"},
      {"duplicate key", R"({"name":"a","name":"b"})", "manifest: duplicate key"},
      {"depth 33", Nest(32, "[1]"), "manifest: not JSON"},
      {"U+FFFD written", L0(R"("files":["\xef\xbf\xbd"])"), "manifest: not JSON"},
      {"U+FFFD escaped", L0(R"("files":["\ufffd"])"), "manifest: not JSON"},
      {"lone surrogate escape", L0(R"("files":["\ud800"])"), "manifest: not JSON"},
      {"lone low surrogate", L0(R"("files":["\udc00x"])"), "manifest: not JSON"},
      {"U+FFFD in a member name", "{\"\\ufffd\":1}", "manifest: not JSON"},
      {"control byte in a string", L0("\"files\":[\"a\tb\"]"), "manifest: not JSON"},
      {"leading zero number", R"({"api":01})", "manifest: not JSON"},
      // Top level.
      {"empty object", "{}", "name: missing"},
      {"level-1 key at level 0, sorted first", L0(R"("files":["a"],"zeta":1,"box":{})"), "box: needs api 1"},
      {"unknown key sorts before a level-1 one", L0(R"("files":["a"],"alpha":1,"box":{})"), "alpha: unknown field"},
      {"api 2", L1(R"("api2":1)"), "api2: unknown field"},
      {"api number 2", R"({"api":2})", "api: not 1"},
      {"api 1.0", R"({"api":1.0})", "api: not 1"},
      {"api 1e0", R"({"api":1e0})", "api: not 1"},
      {"api string", R"({"api":"1"})", "api: not 1"},
      {"name too long", "{\"name\":\"" + name65 + "\"}", "name: too long"},
      {"name upper case", R"({"name":"Notes"})", "name: not lower-case letters, digits and dashes"},
      {"name a number", R"({"name":7})", "name: not lower-case letters, digits and dashes"},
      {"version leading zero", R"({"name":"a","version":"1.02.3"})", "version: not MAJOR.MINOR.PATCH"},
      {"box without min_vormeld", L1(R"("files":[],"box":{"files":["x"]})"), "min_vormeld: missing"},
      {"min_vormeld without box", L1(R"("files":["a"],"min_vormeld":"0.4.0")"), "min_vormeld: needs box"},
      {"min_vormeld malformed", L1(R"("files":["a"],"min_vormeld":"0.4")"), "min_vormeld: not MAJOR.MINOR.PATCH"},
      {"target missing", R"({"name":"a","version":"1.0.0","min_vormel":"1.0.0"})", "target: missing"},
      {"target empty", R"({"name":"a","version":"1.0.0","min_vormel":"1.0.0","target":""})", "target: empty"},
      {"target a number", R"({"name":"a","version":"1.0.0","min_vormel":"1.0.0","target":1})", "target: not a string"},
      {"install_root missing at level 0",
       R"({"name":"a","version":"1.0.0","min_vormel":"1.0.0","target":"t","files":["a"]})", "install_root: missing"},
      {"install_root absolute", L0(R"("files":["a"])").replace(L0().find("~/.notes"), 8, "/tmp/abc"),
       "install_root: not under ~/"},
      {"install_root bare prefix", L1(R"("install_root":"~/","files":["a"])"), "install_root: not under ~/"},
      {"install_root climbing", L1(R"("install_root":"~/a/../b","files":["a"])"), "install_root: not under ~/"},
      {"install_root object at level 0",
       R"({"name":"a","version":"1.0.0","min_vormel":"1.0.0","target":"t","install_root":{}})",
       "install_root: needs api 1"},
      {"install_root object without env", L1(R"("install_root":{"path":"a","default":"~/a"})"),
       "install_root.env: missing"},
      {"install_root env not xdg", L1(R"("install_root":{"env":"HOME","path":"a","default":"~/a"})"),
       "install_root.env: not one of XDG_CACHE_HOME, XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_STATE_HOME"},
      {"install_root object unknown member",
       L1(R"("install_root":{"env":"XDG_DATA_HOME","path":"a","default":"~/a","x":1})"),
       "install_root.x: unknown field"},
      {"files missing", R"({"api":1,"name":"mail","version":"1.0.0","min_vormel":"0.4.0","target":"darwin"})",
       "files: missing"},
      {"files listed twice", L0(R"("files":["a","a"])"), "files[1]: listed twice"},
      {"files reserved name", L0(R"("files":["extension.json"])"), "files[0]: not a safe relative path"},
      {"files empty at level 0", L0(R"("files":[])"), "files: empty"},
      {"files empty at level 1 without box files", L1(R"("files":[])"), "files: empty"},
      {"permissions unknown method", L1(R"("files":["a"],"permissions":["fs.write"])"),
       "permissions[0]: not a host API method"},
      // Commands.
      {"path of 4 words", Cmd(R"({"path":["a","b","c","d"],"summary":"s","run":["x"]})"), "commands[0].path: too long"},
      {"path empty", Cmd(R"({"path":[],"summary":"s","run":["x"]})"), "commands[0].path: empty"},
      {"path word upper case", Cmd(R"({"path":["Mail"],"summary":"s","run":["x"]})"),
       "commands[0].path[0]: not lower-case letters, digits and dashes"},
      {"overlapping paths",
       Cmd(R"({"path":["mail"],"summary":"s","run":["x"]},{"path":["mail","send"],"summary":"s","run":["x"]})"),
       "commands[1].path: overlaps commands[0].path"},
      {"overlapping paths reversed",
       Cmd(R"({"path":["mail","send"],"summary":"s","run":["x"]},{"path":["mail"],"summary":"s","run":["x"]})"),
       "commands[1].path: overlaps commands[0].path"},
      {"same path twice",
       Cmd(R"({"path":["mail"],"summary":"s","run":["x"]},{"path":["mail"],"summary":"s","run":["x"]})"),
       "commands[1].path: listed twice"},
      {"required after optional",
       Cmd(R"({"path":["a"],"summary":"s","run":["x"],"args":[{"name":"a"},{"name":"b","required":true}]})"),
       "commands[0].args[1].required: after an optional argument"},
      {"repeat not last",
       Cmd(R"({"path":["a"],"summary":"s","run":["x"],"args":[{"name":"a","repeat":true},{"name":"b"}]})"),
       "commands[0].args[0].repeat: not the last argument"},
      {"flag named like an argument",
       Cmd(R"({"path":["a"],"summary":"s","run":["x"],"args":[{"name":"to"}],"flags":[{"name":"to","type":"bool"}]})"),
       "commands[0].flags[0].name: listed twice"},
      {"flag named help", Cmd(R"({"path":["a"],"summary":"s","run":["x"],"flags":[{"name":"help","type":"bool"}]})"),
       "commands[0].flags[0].name: reserved"},
      {"flag type", Cmd(R"({"path":["a"],"summary":"s","run":["x"],"flags":[{"name":"n","type":"float"}]})"),
       "commands[0].flags[0].type: not one of bool, string, int"},
      {"int default 2.5",
       Cmd(R"({"path":["a"],"summary":"s","run":["x"],"flags":[{"name":"n","type":"int","default":2.5}]})"),
       "commands[0].flags[0].default: does not match type"},
      {"int default 1e2",
       Cmd(R"({"path":["a"],"summary":"s","run":["x"],"flags":[{"name":"n","type":"int","default":1e2}]})"),
       "commands[0].flags[0].default: does not match type"},
      {"int default past 64 bits",
       Cmd(R"({"path":["a"],"summary":"s","run":["x"],"flags":[{"name":"n","type":"int","default":9223372036854775808}]})"),
       "commands[0].flags[0].default: does not match type"},
      {"summary of 81", Cmd(R"({"path":["a"],"summary":")" + std::string(81, 's') + R"(","run":["x"]})"),
       "commands[0].summary: too long"},
      {"summary with a tab", Cmd(R"({"path":["a"],"summary":"a\tb","run":["x"]})"),
       "commands[0].summary: has a control character"},
      {"summary with a line feed", Cmd(R"({"path":["a"],"summary":"a\nb","run":["x"]})"),
       "commands[0].summary: not a single line"},
      {"help with a CR", Cmd(R"({"path":["a"],"summary":"s","help":"a\rb","run":["x"]})"),
       "commands[0].help: has a control character"},
      {"vormeld_bin in commands", Cmd(R"({"path":["a"],"summary":"s","run":["{vormeld_bin}"]})"),
       "commands[0].run[0]: not a known placeholder"},
      {"dir with an unlisted file", Cmd(R"({"path":["a"],"summary":"s","run":["{dir}/bin/other"]})"),
       "commands[0].run[0]: not a listed file"},
      {"dir with a lone slash", Cmd(R"({"path":["a"],"summary":"s","run":["{dir}/"]})"),
       "commands[0].run[0]: not a listed file"},
      {"dir then more text", Cmd(R"({"path":["a"],"summary":"s","run":["--root={dir}/bin/tool --v"]})"),
       "commands[0].run[0]: not a listed file"},
      {"closing brace alone", Cmd(R"({"path":["a"],"summary":"s","run":["x}"]})"),
       "commands[0].run[0]: not a known placeholder"},
      {"opening brace alone", Cmd(R"({"path":["a"],"summary":"s","run":["{x"]})"),
       "commands[0].run[0]: not a known placeholder"},
      {"nested braces", Cmd(R"({"path":["a"],"summary":"s","run":["{a{b}"]})"),
       "commands[0].run[0]: not a known placeholder"},
      {"empty braces", Cmd(R"({"path":["a"],"summary":"s","run":["{}"]})"),
       "commands[0].run[0]: not a known placeholder"},
      {"state key upper case", Cmd(R"({"path":["a"],"summary":"s","run":["{state.Last}"]})"),
       "commands[0].run[0]: not a known placeholder"},
      {"run element a number", Cmd(R"({"path":["a"],"summary":"s","run":[1]})"), "commands[0].run[0]: not a string"},
      {"run empty", Cmd(R"({"path":["a"],"summary":"s","run":[]})"), "commands[0].run: empty"},
      {"command permission not granted", Cmd(R"({"path":["a"],"summary":"s","run":["x"],"permissions":["state.set"]})"),
       "commands[0].permissions[0]: not in permissions"},
      {"command unknown key", Cmd(R"({"path":["a"],"summary":"s","run":["x"],"alias":"b"})"),
       "commands[0].alias: unknown field"},
      // Hooks, options, marks.
      {"hook file in files", L1(R"("files":["a"],"hooks":{"install":{"file":"a","run":"exec"}})"),
       "hooks.install.file: in files"},
      {"hook run shell", L1(R"("files":["a"],"hooks":{"install":{"file":"h","run":"shell"}})"),
       "hooks.install.run: not one of exec"},
      {"hook upgrade", L1(R"("files":["a"],"hooks":{"upgrade":{"file":"h","run":"exec"}})"),
       "hooks.upgrade: unknown field"},
      {"option listed twice", L1(R"("files":["a"],"options":[{"name":"x","type":"bool"},{"name":"x","type":"bool"}])"),
       "options[1].name: listed twice"},
      {"option type int", L1(R"("files":["a"],"options":[{"name":"x","type":"int"}])"),
       "options[0].type: not one of bool, string"},
      {"mark label of 41", L1(R"("files":["a"],"marks":[{"id":"m","label":")" + std::string(41, 'l') + R"("}])"),
       "marks[0].label: too long"},
      {"mark advert upper case", L1(R"("files":["a"],"marks":[{"id":"m","label":"l","advert":"Ad"}])"),
       "marks[0].advert: not lower-case letters, digits and dashes"},
      // Box.
      {"box empty", Box("{}"), "box: empty"},
      {"box files in files", Box(R"({"files":["a"]})", R"("files":["a"],)"), "box.files[0]: in files and box.files"},
      {"box file is a hook file",
       Box(R"({"files":["h"]})", R"("files":[],"hooks":{"install":{"file":"h","run":"exec"}},)"),
       "box.files[0]: a hook file"},
      {"service needs launch agents",
       Box(R"({"files":["s"],"service":{"socket":"~/.s/sock","label":"dev.x.s","team":"ABCDE12345"}})"),
       "box.service: needs launch_agents"},
      {"service team of 9", Box(R"({"files":["s"],"service":{"socket":"~/s","label":"l","team":"ABCDE1234"}})"),
       "box.service.team: not an Apple team id"},
      {"service team lower case", Box(R"({"files":["s"],"service":{"socket":"~/s","label":"l","team":"abcde12345"}})"),
       "box.service.team: not an Apple team id"},
      {"service socket absolute",
       Box(R"({"files":["s"],"service":{"socket":"/tmp/s","label":"l","team":"ABCDE12345"}})"),
       "box.service.socket: not under ~/"},
      {"service socket climbing",
       Box(R"({"files":["s"],"service":{"socket":"~/../s","label":"l","team":"ABCDE12345"}})"),
       "box.service.socket: not under ~/"},
      {"service label", Box(R"({"files":["s"],"service":{"socket":"~/s","label":"-l","team":"ABCDE12345"}})"),
       "box.service.label: not a launchd label"},
      {"launch agent not listed", Box(R"({"files":["s"],"launch_agents":["p.plist"]})"),
       "box.launch_agents[0]: not a listed file"},
      {"action file not listed",
       Box(R"({"files":["s"],"actions":[{"name":"a","file":"t","run":"exec","role":"owner"}]})"),
       "box.actions[0].file: not a listed file"},
      {"action listed twice",
       Box(R"({"files":["s"],"actions":[{"name":"a","file":"s","run":"exec","role":"owner"},{"name":"a","file":"s","run":"exec","role":"owner"}]})"),
       "box.actions[1].name: listed twice"},
      {"action role", Box(R"({"files":["s"],"actions":[{"name":"a","file":"s","run":"exec","role":"viewer"}]})"),
       "box.actions[0].role: not one of owner"},
      {"box command with vormel_bin",
       Box(R"({"files":["s"],"commands":[{"path":["a"],"summary":"s","run":["{vormel_bin}"]}]})"),
       "box.commands[0].run[0]: not a known placeholder"},
  };
  // SCOPED_TRACE tags any failure with the case name, because the inputs are long and many differ
  // by only a few bytes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = Parse(c.in);
    // ASSERT stops the case before m.error() is read, because reading the error of an accepted
    // result is not valid.
    ASSERT_FALSE(m) << c.in;
    EXPECT_EQ(m.error().Text(), c.want) << c.in;
    // Every refusal, including a reader fault, must wrap ErrManifest so callers can match it
    // without reading the text.
    EXPECT_TRUE(errors::Is(m.error().ToError(), ErrManifest));
  }
}

// Depth works as traced for Nest: containers may sit at depth 32 but nothing deeper, whether a
// list, an object or a scalar.
TEST(ReadStrictJSON, DepthAndOrder) {
  EXPECT_TRUE(ReadStrictJSON(Nest(32, "[]")));
  EXPECT_TRUE(ReadStrictJSON(Nest(32, "{}")));
  EXPECT_FALSE(ReadStrictJSON(Nest(32, "[1]")));
  EXPECT_FALSE(ReadStrictJSON(Nest(33, "[]")));
  // Members are out of sorted order and the number is in an unusual form, to show that the
  // document keeps members in text order and keeps number text verbatim.
  std::string text = R"({"b":1,"a":[true,null,"\u00e9\ud83d\ude00",""],"c":-0.5e+3})";
  auto doc = ReadStrictJSON(text);
  ASSERT_TRUE(doc);
  JSONRef root = doc->Root();
  ASSERT_EQ(root.size(), 3u);
  std::vector<std::string> keys;
  for (JSONRef m : root) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "c"}));
  // Find fills an existing JSONRef and returns whether the member was found, so the targets start
  // as copies of root.
  JSONRef c = root, a = root;
  ASSERT_TRUE(root.Find("c", c));
  EXPECT_EQ(c.text(), "-0.5e+3");
  ASSERT_TRUE(root.Find("a", a));
  std::vector<std::string> items;
  // true and null are recorded as "-", so only the decoded text of the string items is compared.
  for (JSONRef i : a) items.emplace_back(i.kind() == JSONKind::String ? i.text() : "-");
  // The escapes come back as raw UTF-8: one two-byte sequence, then the surrogate pair joined into
  // one four-byte sequence. The empty string stays empty.
  EXPECT_EQ(items, (std::vector<std::string>{"-", "-", "\xc3\xa9\xf0\x9f\x98\x80", ""}));
}

// Seventeen entries, one more than kMaxActions, and the fourth is the number 7, not an object. The
// refusal is "box.actions: too long" and not a fault at actions[3], which shows the length is
// checked before any element is read.
TEST(Parse, SeventeenActionsAreTooManyBeforeAnyIsRead) {
  std::string actions;
  for (int i = 0; i < 17; i++)
    actions += std::string(i ? "," : "") +
               (i == 3 ? "7" : R"({"name":"a)" + std::to_string(i) + R"(","file":"s","run":"exec","role":"owner"})");
  // The box lists "s", so every action's file names a listed file and only the count can fail.
  auto m = Parse(Box(R"({"files":["s"],"actions":[)" + actions + "]}"));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Text(), "box.actions: too long");
  actions.clear();
  // Exactly 16 actions with distinct names a0 to a15 pass, so the limit is inclusive.
  for (int i = 0; i < 16; i++)
    actions += std::string(i ? "," : "") + R"({"name":"a)" + std::to_string(i) +
               R"(","file":"s","run":"exec","role":"owner"})";
  auto ok = Parse(Box(R"({"files":["s"],"actions":[)" + actions + "]}"));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->box->actions.size(), 16u);
}

// Boundary and edge inputs that must be accepted, the counterparts of the refusal table.
TEST(Parse, Accepted) {
  struct Case {
    const char* name;
    std::string in;
  };
  // Command paths may overlap across the top-level commands and the box commands ("mail" against
  // "mail send"). Two hooks may name one file. A help text may hold a line feed and a tab, which a
  // summary may not.
  const Case cases[] = {
      {"level 0", L0()},
      {"white space after the value", L0() + " \n\t"},
      {"name of 64", "{" + kLevel0Head.substr(0, 7) + "\"" + std::string(64, 'n') + "\"" +
                         kLevel0Head.substr(kLevel0Head.find(",\"version\"")) + R"(,"files":["a"]})"},
      {"summary of 80 two-byte characters", Cmd(R"({"path":["a"],"summary":")" +
                                                [] {
                                                  // 80 characters of two bytes each make 160 bytes and
                                                  // are accepted, while 81 single-byte characters are
                                                  // refused, so the summary limit counts characters,
                                                  // not bytes.
                                                  std::string s;
                                                  for (int i = 0; i < 80; i++) s += "\xc3\xa9";
                                                  return s;
                                                }() +
                                                R"(","run":["x"]})")},
      {"int default -1",
       Cmd(R"({"path":["a"],"summary":"s","run":["x"],"flags":[{"name":"n","type":"int","default":-1}]})")},
      {"dir placeholders",
       Cmd(R"({"path":["a"],"summary":"s","run":["{vormel_bin}","{dir}","{dir}/bin/tool","{state.last_run}"]})")},
      {"same path in commands and box commands",
       L1(R"("files":["a"],"permissions":[],"commands":[{"path":["mail"],"summary":"s","run":["x"]}],)"
          R"("min_vormeld":"0.4.0","box":{"files":["s"],"commands":[{"path":["mail","send"],"summary":"s","run":["{vormeld_bin}","{dir}/s"]}]})")},
      {"box with an empty files list and top-level files", Box(R"({"files":[]})", R"("files":["a"],)")},
      {"help with line feed and tab", Cmd(R"({"path":["a"],"summary":"s","help":"a\n\tb","run":["x"]})")},
      {"two hooks naming one file",
       L1(R"("files":["a"],"hooks":{"install":{"file":"h","run":"exec"},"update":{"file":"h","run":"exec"}})")},
  };
  // The error text is read only when the parse failed, because reading the error of an accepted
  // result is not valid.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = Parse(c.in);
    EXPECT_TRUE(m) << (m ? "" : m.error().Text()) << "\n" << c.in;
  }
}

TEST(Parse, FillsTheRecordAndEncodesBack) {
  // Touches every section (XDG install root, args, typed flag defaults, hooks, options, box with
  // service, actions and commands, marks) so the round trip below covers every field.
  std::string in = L1(
      R"("install_root":{"env":"XDG_DATA_HOME","path":"mail","default":"~/.local/share/mail"},)"
      R"("files":["bin/mail","share/x"],"permissions":["log","state.get","state.set"],)"
      R"("commands":[{"path":["mail","send"],"summary":"Send one","help":"Long\nhelp","args":[{"name":"to","required":true},{"name":"rest","repeat":true}],)"
      R"("flags":[{"name":"n","type":"int","default":3},{"name":"q","type":"bool","default":false},{"name":"s","type":"string","default":"<&>"}],)"
      R"("run":["{vormel_bin}","{dir}/bin/mail","{state.last}"],"permissions":["log"]}],)"
      R"("hooks":{"install":{"file":"hooks/install","run":"exec","permissions":["state.set"]}},)"
      R"("options":[{"name":"verbose","type":"bool","help":"h"}],"min_vormeld":"0.4.1",)"
      R"("box":{"files":["agent.plist","bin/svc"],"launch_agents":["agent.plist"],)"
      R"("service":{"socket":"~/.mail/sock","label":"dev.mail.svc","team":"ABCDE12345"},)"
      R"("actions":[{"name":"sync","file":"bin/svc","run":"exec","role":"owner"}],)"
      R"("commands":[{"path":["mail"],"summary":"box","run":["{vormeld_bin}","{dir}/bin/svc"]}]},)"
      R"("marks":[{"id":"inbox","label":"Inbox","advert":"mail"}])");
  auto m = Parse(in);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->api, 1);
  EXPECT_EQ(m->commands.at(0).path, (std::vector<std::string>{"mail", "send"}));
  EXPECT_EQ(std::get<std::int64_t>(*m->commands[0].flags[0].default_), 3);
  // The text "<&>" must come back byte for byte, so Encode must not escape it into some other
  // form.
  EXPECT_EQ(std::get<std::string>(*m->commands[0].flags[2].default_), "<&>");
  EXPECT_EQ(m->box->service->team, "ABCDE12345");
  // Payload gives top-level files, then box files, then hook files: bin/mail, share/x,
  // agent.plist, bin/svc, hooks/install.
  EXPECT_EQ(m->Payload(), (std::vector<std::string>{"bin/mail", "share/x", "agent.plist", "bin/svc", "hooks/install"}));
  EXPECT_TRUE(m->install_root.IsSet());
  // Encode must write text that Parse reads back into an equal record. Equality covers every field
  // through the defaulted operator==.
  auto back = Parse(Encode(*m));
  ASSERT_TRUE(back) << back.error().Text() << "\n" << Encode(*m);
  EXPECT_EQ(*back, *m);

  // A level-0 record keeps api 0 through the round trip, so Encode must not add an "api" key it
  // did not read.
  auto l0 = Parse(L0());
  ASSERT_TRUE(l0);
  auto l0back = Parse(Encode(*l0));
  ASSERT_TRUE(l0back) << Encode(*l0);
  EXPECT_EQ(*l0back, *l0);
  // Level 1 lets install_root be left out, and the empty record then reports not set.
  EXPECT_FALSE(Parse(L1(R"("files":["a"])"))->install_root.IsSet());
}

// The record is built by hand because Parse refuses box files that also appear in files. Traced: a
// and b come from files; c is new; box "a" is a repeat; hook "b" is a repeat; d is new. The result
// is a, b, c, d.
TEST(Payload, KeepsFirstPlace) {
  Manifest m;
  m.files = {"a", "b"};
  // Aggregate initialization sets only files; every other Box member stays empty.
  m.box = extension::Box{{"c", "a"}};
  m.hooks.install = Hook{"b", "exec", {}};
  m.hooks.remove = Hook{"d", "exec", {}};
  EXPECT_EQ(m.Payload(), (std::vector<std::string>{"a", "b", "c", "d"}));
}

// Reserved names are refused only as the whole path: "SHA256SUMS.txt" and "sub/extension.json"
// pass. A tab is refused while the byte 0x7f and non-ASCII UTF-8 are accepted.
TEST(IsSafePath, Cases) {
  for (std::string_view bad :
       {"", "/a", "a/", "a//b", "./a", "a/./b", "a/..", "a\\b", "a\tb", "extension.json", "SHA256SUMS"}) {
    EXPECT_FALSE(IsSafePath(bad)) << bad;
  }
  for (std::string_view ok : {"SHA256SUMS.txt", "sub/extension.json", "a", "a/b/c", "caf\xc3\xa9", "a\x7f"}) {
    EXPECT_TRUE(IsSafePath(ok)) << ok;
  }
}

TEST(Resolve, Cases) {
  // An empty string stands for an unset variable, so XDG_CONFIG_HOME counts as unset, along with
  // any name not listed here.
  auto lookup = [](std::string_view name) -> std::string {
    if (name == "XDG_CONFIG_HOME") return "";
    if (name == "XDG_DATA_HOME") return "relative/data";
    if (name == "XDG_STATE_HOME") return "/srv/state";
    return "";
  };
  struct Case {
    const char* name;
    InstallRoot root;
    std::string home;
    std::string want;  // the folder, or the error text
  };
  // Traced: with XDG_CONFIG_HOME unset, the path "mail" is ignored and the default
  // "~/.config/mail" joins the home directory to give /home/u/.config/mail. With XDG_STATE_HOME
  // set to /srv/state, path is appended to give /srv/state/mail. A relative variable value or a
  // home with a trailing slash is refused, not repaired.
  const Case cases[] = {
      {"home form", {"~/.notes", "", "", ""}, "/home/u", "/home/u/.notes"},
      {"env unset uses the default",
       {"", "XDG_CONFIG_HOME", "mail", "~/.config/mail"},
       "/home/u",
       "/home/u/.config/mail"},
      {"env set", {"", "XDG_STATE_HOME", "mail", "~/.s"}, "/home/u", "/srv/state/mail"},
      {"env relative",
       {"", "XDG_DATA_HOME", "mail", "~/.d"},
       "/home/u",
       "extension: install root: XDG_DATA_HOME=\"relative/data\" is not an absolute, clean path"},
      {"home not clean",
       {"~/.notes", "", "", ""},
       "/home/u/",
       "extension: install root: home \"/home/u/\" is not an absolute, clean path"},
      {"none", {}, "/home/u", "extension: install root: the manifest declares none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.root.Resolve(c.home, lookup);
    // The folder and the error text share one expected string, so each case states either outcome.
    EXPECT_EQ(r ? *r : r.error().Text(), c.want);
    if (!r) {
      // Every resolution failure must wrap ErrInstallRoot.
      EXPECT_TRUE(errors::Is(r.error(), ErrInstallRoot));
    }
  }
}

// The running version may carry a leading "v" and extra dot-separated fields after
// MAJOR.MINOR.PATCH, and only the first three are compared. "0.10.0" passes "0.9.9", so fields are
// compared as numbers: as text, "0.10" would sort before "0.9".
TEST(CheckMin, Cases) {
  struct Case {
    const char* running;
    const char* need;
    std::string want;  // "" passes
  };
  const Case cases[] = {
      {"v0.4.22.2026.12.10.32c5a9c6", "0.4.22", ""},
      {"v0.4.22.2026.12.10.32c5a9c6", "0.5.0",
       "extension: too old: needs vormeld 0.5.0 or newer, this is vormeld 0.4.22"},
      {"dev", "0.1.0", "extension: version unknown: vormeld reports \"dev\", which only a dev build accepts"},
      {"v0.4.22", "", "extension: version unknown: the extension needs vormeld \"\", which is not MAJOR.MINOR.PATCH"},
      {"v1.2", "0.1.0", "extension: version unknown: vormeld reports \"v1.2\", which is not a version"},
      {"0.10.0", "0.9.9", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.running) + " " + c.need);
    auto s = CheckMin("vormeld", c.running, c.need);
    // A passing check maps to "", matching the cases whose want is empty.
    EXPECT_EQ(s ? std::string() : s.error().Text(), c.want);
  }
  // The two kinds of refusal wrap different errors: a running version below the need is ErrTooOld,
  // and an unreadable version is ErrVersionUnknown.
  EXPECT_TRUE(errors::Is(CheckMin("vormeld", "0.1.0", "0.2.0").error(), ErrTooOld));
  EXPECT_TRUE(errors::Is(CheckMin("vormeld", "dev", "0.2.0").error(), ErrVersionUnknown));
}

}  // namespace
}  // namespace vormel::extension
