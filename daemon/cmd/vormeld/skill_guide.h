#pragma once

namespace vormeld {

// The agent guide, Markdown, for the production daemon name.
extern const char kSkillGuide[];

}  // namespace vormeld
