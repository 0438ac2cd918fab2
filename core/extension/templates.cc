/*
 * Fills placeholders in two kinds of template. ExpandRun turns each element of a run list into
 * exactly one argument, replacing each {name} with a fixed path or a value from the state map.
 * RenderAgent replaces {{name}} in a property-list text with an XML-escaped value. Both scan left
 * to right, splice each value in without scanning it again, and reject stray or unbalanced braces.
 * Every template fault is wrapped so that errors::Is matches ErrTemplate.
 */
#include "core/extension/templates.h"

#include "core/gofmt/gofmt.h"

namespace vormel::extension {

const errors::Error ErrTemplate = errors::New("extension: template");
const errors::Error ErrStateKeyNotSet = errors::New("extension: state key not set");

namespace {

// The message starts with the ErrTemplate text and the error wraps ErrTemplate, so both the text
// and errors::Is identify it.
errors::Error Fault(const std::string& text) {
  return errors::WrapAll(ErrTemplate.Text() + ": " + text, {ErrTemplate});
}

// A lowercase letter followed by lowercase letters, digits or underscores; "last_run" passes,
// "Last" and "a-b" do not.
bool IsStateKey(std::string_view s) {
  if (s.empty() || s[0] < 'a' || s[0] > 'z') return false;
  for (char c : s.substr(1)) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

}  // namespace

std::string XMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

errors::Result<std::vector<std::string>> ExpandRun(const std::vector<std::string>& run, std::string_view dir,
                                                   std::string_view vormel_bin, std::string_view vormeld_bin,
                                                   const std::map<std::string, std::string, std::less<>>& state) {
  auto value = [&](std::string_view name) -> errors::Result<std::string> {
    auto non_empty = [&](std::string_view v) -> errors::Result<std::string> {
      // An empty path fails only when a placeholder asks for it, so an empty vormeld_bin is fine
      // for a run list that never names it.
      if (v.empty()) return errors::Fail(Fault("{" + std::string(name) + "} has no value"));
      return std::string(v);
    };
    if (name == "vormel_bin") return non_empty(vormel_bin);
    if (name == "vormeld_bin") return non_empty(vormeld_bin);
    if (name == "dir") return non_empty(dir);
    // A state name outside the key pattern falls through to the unknown-placeholder error rather
    // than a missing-key one.
    if (name.starts_with("state.") && IsStateKey(name.substr(6))) {
      auto it = state.find(name.substr(6));
      // An absent key gets its own error, ErrStateKeyNotSet, not a template fault; a key set to
      // the empty string expands to an empty argument.
      if (it == state.end()) {
        return errors::Fail(
            errors::WrapAll(ErrStateKeyNotSet.Text() + ": " + std::string(name.substr(6)), {ErrStateKeyNotSet}));
      }
      return it->second;
    }
    return errors::Fail(Fault("{" + std::string(name) + "} is not a known placeholder"));
  };
  std::vector<std::string> argv;
  argv.reserve(run.size());
  for (const auto& element : run) {
    std::string out;
    std::string_view rest = element;
    while (true) {
      size_t open = rest.find('{');
      if (open == std::string_view::npos) {
        if (rest.find('}') != std::string_view::npos) {
          return errors::Fail(Fault("a lone } in " + gofmt::Quote(element)));
        }
        out.append(rest);
        break;
      }
      size_t close = rest.find('}', open);
      // early is the first } anywhere; if it comes before the {, a } stands unmatched, as in
      // "}{dir}", where early is 0 and open is 1.
      size_t early = rest.find('}');
      if (close == std::string_view::npos || early < open) {
        return errors::Fail(Fault("an unbalanced brace in " + gofmt::Quote(element)));
      }
      // The name is everything between the braces, so "{{x}}" asks for "{x".
      auto v = value(rest.substr(open + 1, close - open - 1));
      if (!v) return errors::Fail(v.error());
      out.append(rest.substr(0, open));
      out.append(*v);
      // Scanning resumes after the placeholder in the template, never inside the value, so a value
      // holding "{dir}" stays literal.
      rest = rest.substr(close + 1);
    }
    argv.push_back(std::move(out));
  }
  return argv;
}

errors::Result<std::string> RenderAgent(std::string_view tmpl, std::string_view home, std::string_view uid,
                                        std::string_view vormel_bin, std::string_view vormeld_bin) {
  std::string out;
  std::string_view rest = tmpl;
  while (true) {
    size_t open = rest.find("{{");
    if (open == std::string_view::npos) {
      if (rest.find("}}") != std::string_view::npos) return errors::Fail(Fault("a lone }} in the launch agent"));
      out.append(rest);
      return out;
    }
    // The close is searched from after the opener, so "{{}}" yields an empty name.
    size_t close = rest.find("}}", open + 2);
    size_t early = rest.find("}}");
    if (close == std::string_view::npos || early < open) {
      return errors::Fail(Fault("an unbalanced {{ in the launch agent"));
    }
    std::string_view name = rest.substr(open + 2, close - open - 2);
    std::string_view v;
    if (name == "home") {
      v = home;
    } else if (name == "uid") {
      v = uid;
    } else if (name == "vormel_bin") {
      v = vormel_bin;
    } else if (name == "vormeld_bin") {
      v = vormeld_bin;
    }
    // An unknown name and a known one with an empty value both leave v empty and get the same
    // error.
    if (v.empty()) {
      return errors::Fail(
          Fault("{{" + std::string(name) + "}} is not one of home, uid, vormel_bin, vormeld_bin with a value"));
    }
    out.append(rest.substr(0, open));
    // Only values are escaped; the template's own text is copied as is.
    out.append(XMLEscape(v));
    rest = rest.substr(close + 2);
  }
}

}  // namespace vormel::extension
