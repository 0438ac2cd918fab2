/*
 * Validates notices and the notify requests: a topic must be a builtin name or a site./x. prefix
 * with a short suffix, and a subject must be an address or a project ref. Some topics also need a
 * subject of a given tag. Field maps are checked for encoded size, key shape and scalar kind, then
 * against a static per-topic schema table when a field key is listed there. Notice::Validate
 * checks the header first and then the body rules it shares with publish requests, while latest
 * and subscribe requests share a looser selection check. NoticeInt and NoticeNumber build field
 * values with number texts the kind checks read back.
 */
#include "core/protocol/notice.h"

#include <charconv>
#include <cmath>

#include "core/gofmt/gofmt.h"
#include "core/protocol/address.h"
#include "core/protocol/ids.h"
#include "core/protocol/text.h"

namespace vormel::protocol {

// Every notice refusal wraps this error, so errors::Is matches it for any notice failure.
const errors::Error ErrInvalidNotice = errors::New("protocol: invalid notice");

namespace {

// Made once, so that callers can match the size refusal itself.
const errors::Error& errFieldsOver() {
  // The size error itself wraps ErrInvalidNotice, so a size refusal matches both it and the
  // general notice error.
  static const errors::Error err = gofmt::Errorf("%w: fields over %d bytes", ErrInvalidNotice, MaxNoticeFieldsBytes);
  return err;
}

// session.state and harness.state share these lists for their "state" and "attention" enum fields.
constexpr std::string_view kStates[] = {"starting", "running", "exited", "interrupted"};
constexpr std::string_view kAttentions[] = {"done", "blocked", "error", "idle", "working"};

// Builds an enum field whose allowed values are copied in order; plain fields carry no values.
NoticeField enumField(std::string_view key, std::initializer_list<std::string_view> values) {
  NoticeField f{std::string(key), "enum", {}};
  for (auto v : values) f.values.emplace_back(v);
  return f;
}

NoticeField plain(std::string_view key, std::string_view type) { return {std::string(key), std::string(type), {}}; }

// Built once on the first call as a function-local static. One "site.*" entry serves every site
// topic.
const std::vector<NoticeSchema>& schemaTable() {
  static const std::vector<NoticeSchema> table = [] {
    auto states = [](std::string_view key) {
      NoticeField f{std::string(key), "enum", {}};
      for (auto v : kStates) f.values.emplace_back(v);
      return f;
    };
    auto attention = [] {
      NoticeField f{"attention", "enum", {}};
      for (auto v : kAttentions) f.values.emplace_back(v);
      return f;
    };
    return std::vector<NoticeSchema>{
        {"session.state", {states("state"), attention(), plain("exit_code", "int"), plain("program", "string")}},
        {"session.conn",
         {enumField("event", {"attach", "detach", "take", "release"}), plain("by", "string"), plain("role", "string"),
          plain("route", "string")}},
        {"harness.state", {states("state"), attention(), plain("exit_code", "int"), plain("program", "string")}},
        {"harness.turn",
         {plain("message", "string"), enumField("state", {"queued", "running", "done", "failed", "cancelled"}),
          plain("reason", "string"), plain("stop_reason", "string")}},
        {"session.wake", {enumField("wakeable", {"push", "pending", "pull"})}},
        {"project.state",
         {plain("feature", "string"), enumField("state", {"review", "approved", "blocked", "answered", "closed"}),
          plain("commit", "string")}},
        {"site.*",
         {plain("up", "bool"), plain("status", "int"), plain("latency_ms", "int"), plain("cert_days", "int")}},
        {"harness.quota",
         {plain("kind", "string"), enumField("auth", {"signed_in", "auth_required", "not_installed", "unknown"}),
          enumField("state", {"ok", "not_logged_in", "old_harness", "timeout", "failed", "no_reader"}),
          plain("worst_percent", "number"), plain("measured_at", "string")}},
        {"box.health",
         {plain("load", "number"), plain("mem_free_mb", "int"), plain("disk_free_gb", "int"),
          plain("harnesses", "int")}},
    };
  }();
  return table;
}

// The schema topics except "site.*". Site and x. topics are accepted by prefix in validTopic
// instead.
constexpr std::string_view kBuiltinTopics[] = {"session.state", "session.conn",  "harness.state", "harness.turn",
                                               "session.wake",  "project.state", "box.health",    "harness.quota"};

// ^[a-z0-9][a-z0-9_-]{0,63}$
bool topicSuffix(std::string_view s) {
  // One leading character plus up to 63 more gives the 64 limit.
  if (s.empty() || s.size() > 64) return false;
  for (std::size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    // The first character must be a lowercase letter or digit, and later ones may also be '_' or
    // '-': "a-b" passes, while "-a" and "A" fail.
    if (!alnum && (i == 0 || (c != '_' && c != '-'))) return false;
  }
  return true;
}

bool validTopic(std::string_view t) {
  for (auto b : kBuiltinTopics) {
    if (t == b) return true;
  }
  // A literal "site.*" fails here because '*' isn't allowed, which is why checkSelection lets the
  // two wildcards through itself.
  if (t.starts_with("site.")) return topicSuffix(t.substr(5));
  if (t.starts_with("x.")) return topicSuffix(t.substr(2));
  return false;
}

// ^[a-z][a-z0-9_]{0,31}$
bool fieldKey(std::string_view k) {
  // A key must start with a lowercase letter and be at most 32 bytes long, so "1x" and "_x" fail.
  if (k.empty() || k.size() > 32 || k[0] < 'a' || k[0] > 'z') return false;
  for (char c : k) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// The whole text must parse as an int64. "1.0" stops at '.', and a value too large for int64 gives
// an error code, so both yield nullopt.
std::optional<std::int64_t> decimalInt(std::string_view text) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

// The kind of a scalar field value ("bool", "int", "number", "string"), or
// empty when the value is no scalar. Numbers are read as a decoder into
// generic values would: whole finite numbers count as "int".
std::string_view scalarKind(const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::Bool: return "bool";
    case json::Value::Kind::String: return "string";
    case json::Value::Kind::Number: {
      // "3" gives "int" directly. "3.0" and "1e2" fail decimalInt but are whole finite doubles, so
      // they count as "int". "3.5" gives "number", and "1e400" overflows to infinity and gives "".
      if (decimalInt(v.text())) return "int";
      double d = std::strtod(v.text().c_str(), nullptr);
      if (!std::isfinite(d)) return "";
      return d == std::trunc(d) ? "int" : "number";
    }
    default: return "";
  }
}

// The value in its plain printed form.
std::string plainValue(const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::Bool: return v.boolean() ? "true" : "false";
    case json::Value::Kind::String: return v.text();
    case json::Value::Kind::Number: {
      // Texts that aren't plain int64 decimals are read as a double and printed with %v.
      if (auto i = decimalInt(v.text())) return std::to_string(*i);
      return gofmt::Sprintf("%v", std::strtod(v.text().c_str(), nullptr));
    }
    default: return v.text();
  }
}

errors::Status checkValue(const std::string& key, const json::Value& value, const NoticeField* field) {
  std::string_view kind = scalarKind(value);
  // Arrays, objects and null are refused before any schema lookup, so even keys outside the schema
  // must be clean scalars.
  if (kind.empty()) return errors::Fail(gofmt::Errorf("%w: field %s is not a scalar", ErrInvalidNotice, key));
  if (kind == "string" && !IsCleanText(value.text())) {
    return errors::Fail(gofmt::Errorf("%w: field %s holds a control byte or invalid UTF-8", ErrInvalidNotice, key));
  }
  // A key missing from the schema, or any key of a topic without a schema, accepts any clean
  // scalar.
  if (field == nullptr) return errors::Ok();
  bool ok = false;
  if (field->type == "int") {
    // An "int" field also takes "3.0", since scalarKind counts whole numbers as int.
    ok = kind == "int";
  } else if (field->type == "number") {
    ok = kind == "int" || kind == "number";
  } else if (field->type == "enum") {
    // An enum needs a string found among the values: "attach" passes for session.conn event, while
    // 1 or "Attach" fails.
    if (kind == "string") {
      for (const auto& allowed : field->values) ok = ok || allowed == value.text();
    }
  } else {
    // The remaining types, "bool" and "string", compare kinds directly.
    ok = kind == field->type;
  }
  if (!ok) {
    // For example, a harness.state exit_code of 1.5 fails as "field exit_code = 1.5 is not int".
    return errors::Fail(
        gofmt::Errorf("%w: field %s = %v is not %s", ErrInvalidNotice, key, plainValue(value), field->type));
  }
  return errors::Ok();
}

// The subject rules that depend on the topic.
errors::Status checkSubjectForTopic(std::string_view topic, std::string_view subject) {
  // The tags string also serves as the error wording, so session.wake's "s or h" is matched
  // separately below.
  std::string_view tags;
  if (topic == "harness.turn") {
    tags = "h";
  } else if (topic == "session.wake") {
    tags = "s or h";
  } else if (topic == "harness.quota") {
    tags = "q";
  }
  // The address is parsed once for both branches; a failed parse leaves fits false for the
  // tag-bound topics.
  auto addr = ParseAddress(subject);
  if (!tags.empty()) {
    bool fits = false;
    if (addr) {
      if (topic == "session.wake") {
        fits = addr->Tag == "s" || addr->Tag == "h";
      } else {
        fits = addr->Tag == tags;
      }
    }
    if (!fits) {
      return errors::Fail(
          gofmt::Errorf("%w: %s subject %q is not a %s address", ErrInvalidNotice, topic, subject, tags));
    }
    return errors::Ok();
  }
  // Other topics take any subject except a q: address. Project refs don't parse as addresses and
  // pass here.
  if (addr && addr->Tag == "q") {
    return errors::Fail(
        gofmt::Errorf("%w: %s subject %q: q: is only a %s subject", ErrInvalidNotice, topic, subject, "harness.quota"));
  }
  return errors::Ok();
}

// The rules a notice's body and a publish request share.
errors::Status checkBody(std::string_view topic, std::string_view subject, const NoticeFields& fields,
                         std::int64_t ttl) {
  // The checks run in order (topic, subject shape, topic-subject fit, fields, lifetime), and the
  // first failure is returned.
  if (auto st = ValidateNoticeTopic(topic); !st) return st;
  if (auto st = ValidateNoticeSubject(subject); !st) return st;
  if (auto st = checkSubjectForTopic(topic, subject); !st) return st;
  if (auto st = ValidateNoticeFields(topic, fields); !st) return st;
  return CheckLifetime(ttl, MaxLifetime, ErrInvalidNotice);
}

errors::Status checkSelection(const std::vector<std::string>& topics, const std::vector<std::string>& subjects) {
  // At least one topic is required; an empty subject list is accepted.
  if (topics.empty()) return errors::Fail(gofmt::Errorf("%w: no topic", ErrInvalidNotice));
  for (const auto& t : topics) {
    // The two wildcards skip topic validation, since validTopic would refuse both.
    if (t == "site.*" || t == "x.*") continue;
    if (auto st = ValidateNoticeTopic(t); !st) return st;
  }
  for (const auto& s : subjects) {
    if (auto st = ValidateNoticeSubject(s); !st) return st;
  }
  return errors::Ok();
}

}  // namespace

// A decimal text, which scalarKind reads back as "int".
json::Value NoticeInt(std::int64_t v) { return json::Value::NumberText(std::to_string(v)); }

json::Value NoticeNumber(double v) {
  // Go's encoding of a float64: shortest text that reads back the same.
  // NaN and infinities have no JSON text: their stand-in texts make the map
  // fail to encode with Go's words.
  if (std::isnan(v)) return json::Value::NumberText("NaN");
  if (std::isinf(v)) return json::Value::NumberText(v > 0 ? "+Inf" : "-Inf");
  // Finite values take the text json::Marshal gives a double.
  return json::Value::NumberText(*json::Marshal(v));
}

// Returns a copy, so callers can't change the shared table.
std::vector<NoticeSchema> NoticeSchemas() { return schemaTable(); }

std::optional<NoticeSchema> NoticeSchemaFor(std::string_view topic) {
  // Any "site.<name>" topic uses the "site.*" schema. x. topics have no entry, so their fields are
  // checked only for key shape and scalar kind.
  std::string_view want = topic.starts_with("site.") ? std::string_view("site.*") : topic;
  for (const auto& s : schemaTable()) {
    if (s.topic == want) return s;
  }
  return std::nullopt;
}

errors::Status ValidateNoticeTopic(std::string_view topic) {
  if (!validTopic(topic)) return errors::Fail(gofmt::Errorf("%w: topic %q", ErrInvalidNotice, topic));
  return errors::Ok();
}

errors::Status ValidateNoticeSubject(std::string_view subject) {
  // A subject passes if it parses as an address or as a project ref.
  if (ParseAddress(subject) || ValidateMessageRef(subject)) return errors::Ok();
  return errors::Fail(
      gofmt::Errorf("%w: subject %q is neither an address nor a project ref", ErrInvalidNotice, subject));
}

errors::Status ValidateNoticeFields(std::string_view topic, const NoticeFields& fields) {
  // The fields are encoded to measure their size, and an encoding failure is returned under
  // ErrInvalidNotice.
  auto encoded = json::Marshal(fields);
  if (!encoded) return errors::Fail(gofmt::Errorf("%w: fields: %w", ErrInvalidNotice, encoded.error()));
  // An empty map skips the size check.
  if (!fields.empty() && encoded->size() > MaxNoticeFieldsBytes) {
    return errors::Fail(gofmt::Errorf("%w (%d bytes)", errFieldsOver(), encoded->size()));
  }
  auto schema = NoticeSchemaFor(topic);
  for (const auto& [key, value] : fields) {
    if (!fieldKey(key)) return errors::Fail(gofmt::Errorf("%w: field key %q", ErrInvalidNotice, key));
    const NoticeField* field = nullptr;
    if (schema) {
      for (const auto& f : schema->fields) {
        if (f.key == key) field = &f;
      }
    }
    if (auto st = checkValue(key, value, field); !st) return st;
  }
  return errors::Ok();
}

errors::Status Notice::Validate() const {
  // The header checks run in this order (version, id, class, at, from_fp, from) before the shared
  // body rules.
  if (v != 1) return errors::Fail(gofmt::Errorf("%w: version %d", ErrInvalidNotice, v));
  if (!IsValidID(id)) return errors::Fail(gofmt::Errorf("%w: id %q", ErrInvalidNotice, id));
  if (class_ != "human" && class_ != "agent") {
    return errors::Fail(gofmt::Errorf("%w: class %q", ErrInvalidNotice, class_));
  }
  if (!IsValidStamp(at)) return errors::Fail(gofmt::Errorf("%w: at %q", ErrInvalidNotice, at));
  // from_fp is optional and is checked only when set.
  if (!from_fp.empty() && !IsFullFingerprint(from_fp)) {
    return errors::Fail(gofmt::Errorf("%w: from_fp %q is not a whole SHA256 fingerprint", ErrInvalidNotice, from_fp));
  }
  if (auto st = from.Validate(); !st) {
    return errors::Fail(gofmt::Errorf("%w: from: %w", ErrInvalidNotice, st.error()));
  }
  return checkBody(topic, subject, fields, ttl_s);
}

// A publish request is held to the same body rules as a notice, without the header checks.
errors::Status NotifyPublishRequest::Validate() const { return checkBody(topic, subject, fields, ttl_s); }

// Latest and subscribe requests share the selection rules, which allow the site.* and x.*
// wildcards.
errors::Status NotifyLatestRequest::Validate() const { return checkSelection(topics, subjects); }

errors::Status NotifySubscribeRequest::Validate() const { return checkSelection(topics, subjects); }

}  // namespace vormel::protocol
