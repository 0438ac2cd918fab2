/*
 * Parses launchd property lists in their XML form and accepts only a narrow subset. Tokenize runs
 * expat over the whole text and records start, end, text, comment and error tokens. Reader then
 * walks that list with a cursor, expecting plist, dict, key/value pairs drawn from AllowedKeys,
 * and the closing tags with nothing after them. ParsePlist refuses binary lists up front, then
 * checks the label, the first program argument, the session type, RunAtLoad and the integer keys.
 * Every refusal wraps ErrRefused.
 */
#include "daemon/internal/ext_agent/plist.h"

#include <expat.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>

#include "core/gofmt/gofmt.h"

namespace vormel::ext_agent {

const errors::Error ErrRefused = errors::New("ext_agent: launch agent refused");

namespace {

// The text gets ErrRefused's text as its prefix, for example "ext_agent: launch agent refused: a
// comment", and the error still matches ErrRefused through errors::Is.
errors::Error Refuse(const std::string& text) { return errors::WrapAll(ErrRefused.Text() + ": " + text, {ErrRefused}); }

// What the tokenizer met, in document order. Expat pushes; the reader below
// pulls, so the first problem in the document is the one reported even when
// the text is malformed further on.
struct Token {
  enum class Kind { Start, End, Text, Comment, Error } kind;
  std::string name;  // element (local part), or the error's text
  std::string text;  // character data
};

std::string LocalName(const XML_Char* name) {
  std::string_view n = name;
  // The namespace processor joins URI and local part with '\x01'; a plain
  // prefix ends at ':'.
  if (auto p = n.find_last_of("\x01:"); p != std::string_view::npos) n = n.substr(p + 1);
  return std::string(n);
}

struct Tokens {
  std::vector<Token> list;
  // Kept so that a handler can stop the parser from inside a callback.
  XML_Parser parser = nullptr;
  // The first reason a handler stopped for; a later Stop does not overwrite it.
  std::optional<std::string> fault;

  void Text(std::string_view s) {
    // Expat may deliver one run of character data in several callbacks, for example around &amp;.
    // Joining them makes one element's text a single token.
    if (!list.empty() && list.back().kind == Token::Kind::Text) {
      list.back().text.append(s);
    } else {
      list.push_back({Token::Kind::Text, "", std::string(s)});
    }
  }
  void Stop(const std::string& why) {
    if (!fault) fault = why;
    // XML_FALSE makes the stop final; XML_Parse then fails, and Tokenize reports fault instead of
    // expat's own message.
    XML_StopParser(parser, XML_FALSE);
  }
};

// Reads the whole text into tokens. An entity declaration stops it: nothing
// a document declares is ever expanded, and nothing outside it is loaded.
std::vector<Token> Tokenize(std::string_view data) {
  Tokens t;
  // Frees the parser on every return path.
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(XML_ParserCreate(nullptr),
                                                                                       XML_ParserFree);
  t.parser = parser.get();
  XML_SetUserData(t.parser, &t);
  XML_SetParamEntityParsing(t.parser, XML_PARAM_ENTITY_PARSING_NEVER);
  XML_SetElementHandler(
      t.parser,
      [](void* u, const XML_Char* name, const XML_Char**) {
        static_cast<Tokens*>(u)->list.push_back({Token::Kind::Start, LocalName(name), ""});
      },
      [](void* u, const XML_Char* name) {
        static_cast<Tokens*>(u)->list.push_back({Token::Kind::End, LocalName(name), ""});
      });
  XML_SetCharacterDataHandler(t.parser, [](void* u, const XML_Char* s, int len) {
    static_cast<Tokens*>(u)->Text(std::string_view(s, static_cast<size_t>(len)));
  });
  XML_SetCommentHandler(t.parser, [](void* u, const XML_Char*) {
    static_cast<Tokens*>(u)->list.push_back({Token::Kind::Comment, "", ""});
  });
  // Any entity declaration, internal or external, stops parsing, so a declared entity can never be
  // expanded.
  XML_SetEntityDeclHandler(
      t.parser, [](void* u, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                   const XML_Char*, const XML_Char*) { static_cast<Tokens*>(u)->Stop("an entity declaration"); });
  XML_SetExternalEntityRefHandler(
      t.parser, [](XML_Parser p, const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) -> int {
        static_cast<Tokens*>(XML_GetUserData(p))->Stop("an external entity");
        // Returning an error stops expat as well, after Stop has recorded the reason.
        return XML_STATUS_ERROR;
      });
  // Data past what one call takes is never expected of an agent.
  if (data.size() > static_cast<size_t>(INT32_MAX)) {
    t.list.push_back({Token::Kind::Error, "document too large", ""});
    return std::move(t.list);
  }
  // One call with isFinal true parses the whole document. On failure, a single Error token is
  // added after the tokens already gathered, naming the line.
  if (XML_Parse(t.parser, data.data(), static_cast<int>(data.size()), XML_TRUE) != XML_STATUS_OK) {
    std::string why = t.fault ? *t.fault : XML_ErrorString(XML_GetErrorCode(t.parser));
    auto line = XML_GetCurrentLineNumber(t.parser);
    t.list.push_back({Token::Kind::Error, "line " + std::to_string(line) + ": " + why, ""});
  }
  return std::move(t.list);
}

bool OnlySpace(std::string_view s) {
  // The four XML white-space characters; an empty string counts as all space.
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

struct Value {
  // The kind AllowedKeys expects. text holds string and integer content, or "true"/"false" for a
  // bool; strings holds the items of an array.
  std::string kind;
  std::string text;
  std::vector<std::string> strings;
};

const std::map<std::string, std::string, std::less<>>& AllowedKeys() {
  // Each allowed key mapped to the one element kind its value must be; any other key is refused.
  static const std::map<std::string, std::string, std::less<>> keys = {
      {"Label", "string"},       {"ProgramArguments", "array"},   {"LimitLoadToSessionType", "string"},
      {"RunAtLoad", "bool"},     {"AbandonProcessGroup", "bool"}, {"ThrottleInterval", "integer"},
      {"ProcessType", "string"}, {"ExitTimeOut", "integer"},
  };
  return keys;
}

class Reader {
 public:
  explicit Reader(std::vector<Token> tokens) : t_(std::move(tokens)) {}

  errors::Result<std::map<std::string, Value, std::less<>>> Read() {
    // The order is fixed: opening tags, then the pairs, then the closing tag with nothing after
    // it.
    if (auto e = EnterDict()) return errors::Fail(e);
    std::map<std::string, Value, std::less<>> dict;
    if (auto e = ReadDict(dict)) return errors::Fail(e);
    if (auto e = ExpectEnd()) return errors::Fail(e);
    return dict;
  }

 private:
  // The next start or end element; a refusal for anything else met first.
  // At the end of the tokens: none, with eof set.
  errors::Error Next(const Token*& out) {
    while (i_ < t_.size()) {
      const Token& tok = t_[i_++];
      switch (tok.kind) {
        case Token::Kind::Start:
        case Token::Kind::End: out = &tok; return {};
        case Token::Kind::Text:
          // Only white-space text may sit between elements; a comment or a tokenizer error refuses
          // at once.
          if (!OnlySpace(tok.text)) return Refuse("text outside a value");
          break;
        case Token::Kind::Comment: return Refuse("a comment");
        case Token::Kind::Error: return Refuse("not a plist: " + tok.name);
      }
    }
    eof_ = true;
    // Running out is itself a refusal; only ExpectEnd accepts it, by checking eof_.
    return Refuse("not a plist: unexpected EOF");
  }

  // The character data of the element just started, read to its end.
  errors::Error ElementText(const std::string& name, std::string& text) {
    // Returns plain errors, which callers wrap with the key's name.
    text.clear();
    while (i_ < t_.size()) {
      const Token& tok = t_[i_++];
      switch (tok.kind) {
        case Token::Kind::Text: text += tok.text; break;
        case Token::Kind::End: return {};
        case Token::Kind::Start: return errors::New("<" + tok.name + "> inside <" + name + ">");
        case Token::Kind::Comment: return errors::New("a comment inside <" + name + ">");
        case Token::Kind::Error: return errors::New(tok.name);
      }
    }
    return errors::New("unexpected EOF");
  }

  errors::Error EnterDict() {
    // The document must open with <plist> then <dict>, so the top level is one dict.
    for (const char* want : {"plist", "dict"}) {
      const Token* tok = nullptr;
      if (auto e = Next(tok)) return e;
      if (tok->kind != Token::Kind::Start || tok->name != want) return Refuse(std::string("want <") + want + ">");
    }
    return {};
  }

  errors::Error ReadDict(std::map<std::string, Value, std::less<>>& dict) {
    while (true) {
      const Token* tok = nullptr;
      if (auto e = Next(tok)) return e;
      if (tok->kind == Token::Kind::End && tok->name == "dict") return {};
      if (tok->kind != Token::Kind::Start || tok->name != "key") return Refuse("want <key> in the dict");
      std::string key;
      if (auto e = ElementText("key", key)) return Refuse("a key: " + e.Text());
      // A duplicate key is refused before its value is read.
      if (dict.count(key)) return Refuse(key + " given twice");
      auto kind = AllowedKeys().find(key);
      if (kind == AllowedKeys().end()) {
        return Refuse(key + " is not an allowed key (an agent starts only by a kickstart)");
      }
      Value v;
      if (auto e = ReadValue(key, kind->second, v)) return e;
      dict.emplace(std::move(key), std::move(v));
    }
  }

  errors::Error ReadValue(const std::string& key, const std::string& kind, Value& v) {
    const Token* tok = nullptr;
    if (auto e = Next(tok)) return e;
    if (tok->kind != Token::Kind::Start) return Refuse(key + " has no value");
    const std::string name = tok->name;
    v.kind = kind;
    // Expat reports <true/> as a start and an end token, so the closing token must follow
    // directly, with only white space between.
    if (kind == "bool" && (name == "true" || name == "false")) {
      const Token* end = nullptr;
      if (auto e = Next(end)) return e;
      if (end->kind != Token::Kind::End || end->name != name) return Refuse("want </" + name + ">");
      v.text = name;
      return {};
    }
    // A value element must be named like its kind: <key>RunAtLoad</key><string>true</string> ends
    // below as "RunAtLoad must be a bool, not <string>".
    if ((kind == "string" || kind == "integer") && name == kind) {
      if (auto e = ElementText(name, v.text)) return Refuse(key + ": " + e.Text());
      return {};
    }
    if (kind == "array" && name == "array") {
      while (true) {
        const Token* el = nullptr;
        if (auto e = Next(el)) return e;
        if (el->kind == Token::Kind::End && el->name == "array") return {};
        if (el->kind != Token::Kind::Start || el->name != "string") return Refuse(key + " holds strings only");
        std::string s;
        if (auto e = ElementText("string", s)) return Refuse(key + ": " + e.Text());
        v.strings.push_back(std::move(s));
      }
    }
    return Refuse(key + " must be a " + kind + ", not <" + name + ">");
  }

  errors::Error ExpectEnd() {
    const Token* tok = nullptr;
    if (auto e = Next(tok)) return e;
    if (tok->kind != Token::Kind::End || tok->name != "plist") return Refuse("want </plist>");
    // Only the end of the input may follow (white space, instructions and
    // directives are skipped on the way).
    auto e = Next(tok);
    if (e && eof_) return {};
    return Refuse("data after </plist>");
  }

  std::vector<Token> t_;
  size_t i_ = 0;
  bool eof_ = false;
};

bool IsLabel(std::string_view s) {
  auto alnum = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  // 1 to 128 characters; the first is a letter or digit and the rest add '.' and '-'. dev.x.b-501
  // passes, while .x and an empty label fail.
  if (s.empty() || s.size() > 128 || !alnum(s[0])) return false;
  return std::all_of(s.begin() + 1, s.end(), [&](char c) { return alnum(c) || c == '.' || c == '-'; });
}

// Absolute and equal to its lexical cleaning: no empty, "." or ".."
// segment and no trailing slash; "/" itself is clean.
bool IsCleanAbsolute(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  if (p == "/") return true;
  size_t start = 1;
  while (true) {
    size_t slash = p.find('/', start);
    std::string_view seg = p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // For example, /usr//bin fails on its empty segment, /bin/a/ on its trailing slash, and
    // /a/../b on "..".
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool IsWholeNumber(std::string_view s) {
  // At most 10 digits, so stoll cannot overflow. The limit 2147483647 is the largest int32, so "0"
  // passes while "2147483648", "-1" and "" fail.
  if (s.empty() || s.size() > 10) return false;
  if (!std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  return std::stoll(std::string(s)) <= 2147483647LL;
}

}  // namespace

errors::Result<ParsedPlist> ParsePlist(std::string_view data) {
  // Binary property lists begin with this magic.
  if (data.starts_with("bplist")) return errors::Fail(Refuse("a binary plist; only the XML form is read"));
  Reader r(Tokenize(data));
  auto dict = r.Read();
  if (!dict) return errors::Fail(dict.error());
  // An absent key reads as an empty Value. A missing Label then fails IsLabel, missing
  // ProgramArguments leaves args empty, and a missing session type fails the Aqua check.
  auto get = [&](std::string_view key) -> const Value& {
    static const Value none;
    auto it = dict->find(key);
    return it == dict->end() ? none : it->second;
  };
  const std::string& label = get("Label").text;
  if (!IsLabel(label)) return errors::Fail(Refuse("Label " + gofmt::Quote(label) + " is not a launchd label"));
  const auto& args = get("ProgramArguments").strings;
  if (args.empty() || !IsCleanAbsolute(args[0])) {
    return errors::Fail(Refuse("ProgramArguments[0] must be a clean absolute path"));
  }
  if (get("LimitLoadToSessionType").text != "Aqua") return errors::Fail(Refuse("LimitLoadToSessionType must be Aqua"));
  // An absent RunAtLoad is accepted; only an explicit true is refused.
  if (get("RunAtLoad").text == "true") {
    return errors::Fail(Refuse("RunAtLoad must be false: an agent starts only by a kickstart"));
  }
  // Either key may be absent; when present, its text must be a whole number.
  for (const char* key : {"ThrottleInterval", "ExitTimeOut"}) {
    auto it = dict->find(key);
    if (it != dict->end() && !IsWholeNumber(it->second.text)) {
      return errors::Fail(Refuse(std::string(key) + " " + gofmt::Quote(it->second.text) + " is not a whole number"));
    }
  }
  // The session type is returned as the literal Aqua, the only value accepted above.
  return ParsedPlist{label, args, "Aqua"};
}

}  // namespace vormel::ext_agent
