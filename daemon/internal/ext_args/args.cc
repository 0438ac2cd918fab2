/*
 * Turns an extension command's declared flags and positional arguments into a cli_help::FlagSet,
 * parses an operator's words with it, binds the leftover words to the arguments in order, and
 * renders the result as JSON or as the command's usage text. ParseArgs and Usage each build the
 * FlagSet afresh from the same declarations, so the flags parsed and the flags listed cannot
 * differ. Failures are wrapped so a caller can tell a help request from a usage error with
 * errors::Is.
 */
#include "daemon/internal/ext_args/args.h"

#include "core/gofmt/gofmt.h"
#include "core/json/json.h"
#include "daemon/internal/cli_help/flags.h"

namespace vormel::ext_args {

const errors::Error ErrHelpRequested = errors::New("extension: flag: help requested");
const errors::Error ErrUsage = errors::New("extension: usage");

namespace {

// The message is the error's whole text and ErrUsage sits only in the chain, so the text shown is
// e.g. "missing argument <to>" with no prefix.
errors::Error UsageError(std::string msg) { return errors::WrapAll(std::move(msg), {ErrUsage}); }

std::string JoinPath(const std::vector<std::string>& path) {
  std::string out;
  for (size_t i = 0; i < path.size(); i++) out += (i ? " " : "") + path[i];
  return out;
}

// A declared type other than "bool", "string" or "int" gets no flag, and a default of the wrong
// kind falls back to the zero value: an "int" flag whose default holds a string starts at 0.
cli_help::FlagSet CommandFlagSet(const extension::Command& cmd) {
  cli_help::FlagSet fs(JoinPath(cmd.path));
  for (const auto& f : cmd.flags) {
    const auto* d = f.default_ ? &*f.default_ : nullptr;
    if (f.type == "bool") {
      fs.Bool(f.name, d && std::holds_alternative<bool>(*d) ? std::get<bool>(*d) : false, f.help);
    } else if (f.type == "string") {
      fs.String(f.name, d && std::holds_alternative<std::string>(*d) ? std::get<std::string>(*d) : "", f.help);
    } else if (f.type == "int") {
      fs.Int64(f.name, d && std::holds_alternative<std::int64_t>(*d) ? std::get<std::int64_t>(*d) : 0, f.help);
    }
  }
  return fs;
}

struct JSONForm {
  std::map<std::string, json::Value> flags;
  std::map<std::string, json::Value> args;
  // EmptyNotNull writes an empty map as {} rather than null, so a command with nothing bound gives
  // {"flags":{},"args":{}}.
  VORMEL_JSON(JSONForm, "extension.parsedJSON", json::F(&S::flags, "flags", json::EmptyNotNull),
              json::F(&S::args, "args", json::EmptyNotNull));
};

}  // namespace

// Each flag keeps its kind in the JSON; an int64 is written as its decimal text, so "-n 0x10"
// arrives as 16.
errors::Result<std::string> Parsed::JSON() const {
  JSONForm out;
  for (const auto& [name, v] : flags) {
    if (auto* b = std::get_if<bool>(&v)) {
      out.flags[name] = json::Value::Bool(*b);
    } else if (auto* s = std::get_if<std::string>(&v)) {
      out.flags[name] = json::Value::Str(*s);
    } else {
      out.flags[name] = json::Value::NumberText(std::to_string(std::get<std::int64_t>(v)));
    }
  }
  for (const auto& [name, v] : args) {
    if (auto* s = std::get_if<std::string>(&v)) {
      out.args[name] = json::Value::Str(*s);
    } else {
      std::vector<json::Value> items;
      for (const auto& w : std::get<std::vector<std::string>>(v)) items.push_back(json::Value::Str(w));
      out.args[name] = json::Value::Array(std::move(items));
    }
  }
  return json::Marshal(out);
}

errors::Result<Parsed> ParseArgs(const std::vector<std::string>& words, const extension::Command& cmd) {
  auto fs = CommandFlagSet(cmd);
  auto st = fs.Parse(words);
  if (!st) {
    // Made here, not at start: the parser's own help error is another
    // file's value, and both stay reachable through the chain.
    if (errors::Is(st.error(), cli_help::ErrHelp)) {
      return errors::Fail(errors::WrapAll(ErrHelpRequested.Text(), {ErrHelpRequested, st.error()}));
    }
    return errors::Fail(UsageError(st.error().Text()));
  }
  Parsed p;
  // fs.Flags() yields every declared flag, given or not, so p.flags has one entry per flag,
  // holding the default when no word set it.
  for (const auto& f : fs.Flags()) p.flags[f.name] = std::visit([](const auto& v) { return FlagValue(v); }, f.value);
  // The words left once flag parsing stops; as the tests show, that is at the first non-flag word,
  // so a later "-v" is an argument.
  const auto& rest = fs.Args();
  size_t next = 0;
  // Arguments bind in declaration order; a repeated one takes every remaining word, flag-like ones
  // included, and leaves none for any argument after it.
  for (const auto& a : cmd.args) {
    // An optional argument with no word left gets no key in p.args; a required one ends the parse.
    if (next >= rest.size()) {
      if (a.required) return errors::Fail(UsageError("missing argument <" + a.name + ">"));
      continue;
    }
    if (a.repeat) {
      p.args[a.name] = std::vector<std::string>(rest.begin() + static_cast<std::ptrdiff_t>(next), rest.end());
      next = rest.size();
    } else {
      p.args[a.name] = rest[next++];
    }
  }
  // Words still left after every argument is bound are refused, the first of them quoted:
  // {"bob","x","-v"} against <to> and [<cc>] fails on "-v".
  if (next < rest.size()) return errors::Fail(UsageError("unexpected argument " + gofmt::Quote(rest[next])));
  return p;
}

std::string Usage(std::string_view program, const extension::Command& cmd) {
  std::string out = "Usage: " + std::string(program);
  for (const auto& w : cmd.path) out += " " + w;
  if (!cmd.flags.empty()) out += " [flags]";
  for (const auto& a : cmd.args) {
    std::string arg = "<" + a.name + ">" + (a.repeat ? "..." : "");
    out += " " + (a.required ? arg : "[" + arg + "]");
  }
  out += "\n\n" + cmd.summary + "\n";
  if (!cmd.help.empty()) {
    std::string help = cmd.help;
    while (!help.empty() && help.back() == '\n') help.pop_back();
    out += "\n" + help + "\n";
  }
  if (cmd.flags.empty()) return out;
  out += "\nFlags:\n";
  auto fs = CommandFlagSet(cmd);
  for (const auto* f : fs.Sorted()) {
    std::string entry = "  -" + f->name;
    // A back-quoted word in the help names the value (and loses its quotes).
    std::string usage = f->usage;
    std::string word;
    bool quoted = false;
    if (auto i = usage.find('`'); i != std::string::npos) {
      if (auto j = usage.find('`', i + 1); j != std::string::npos) {
        word = usage.substr(i + 1, j - i - 1);
        usage = usage.substr(0, i) + word + usage.substr(j + 1);
        quoted = true;
      }
    }
    if (!quoted) {
      // With no back-quoted word, string and int flags show their kind and a bool shows nothing.
      word = f->kind == cli_help::FlagSet::Kind::String  ? "string"
             : f->kind == cli_help::FlagSet::Kind::Int64 ? "int"
                                                         : "";
    }
    if (!word.empty()) entry += " " + word;
    // "  -v" is four characters, so a one-letter bool keeps its help on the same line after a tab;
    // any longer entry, such as "  -n times", puts the help on the next line, indented.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    for (char c : usage) {
      entry += c;
      // Each line feed in the help is followed by the same indent, so "sender\nof record" lines up
      // under the first line.
      if (c == '\n') entry += "    \t";
    }
    // Zero defaults are not shown: an empty string, false and 0 add nothing.
    if (auto* s = std::get_if<std::string>(&f->def)) {
      if (!s->empty()) entry += " (default " + gofmt::Quote(*s) + ")";
    } else if (auto* b = std::get_if<bool>(&f->def)) {
      if (*b) entry += " (default true)";
    } else if (auto n = std::get<std::int64_t>(f->def); n != 0) {
      entry += " (default " + std::to_string(n) + ")";
    }
    out += entry + "\n";
  }
  return out;
}

}  // namespace vormel::ext_args
