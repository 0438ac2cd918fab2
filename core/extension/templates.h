// The two template languages of a package: a command's run template, which
// becomes the argv of the program run (single braces, one argument per
// element, never re-scanned, no shell), and a launch agent's property-list
// template (double braces, values XML-escaped once).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.h"

namespace vormel::extension {

extern const errors::Error ErrTemplate;        // "extension: template"
extern const errors::Error ErrStateKeyNotSet;  // "extension: state key not set"

errors::Result<std::vector<std::string>> ExpandRun(const std::vector<std::string>& run, std::string_view dir,
                                                   std::string_view vormel_bin, std::string_view vormeld_bin,
                                                   const std::map<std::string, std::string, std::less<>>& state);

errors::Result<std::string> RenderAgent(std::string_view tmpl, std::string_view home, std::string_view uid,
                                        std::string_view vormel_bin, std::string_view vormeld_bin);

// "&", "<", ">", '"' and "'" as entities, in one pass.
std::string XMLEscape(std::string_view s);

}  // namespace vormel::extension
