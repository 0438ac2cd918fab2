// Notice records: small retained facts published on a topic about a
// subject, with a field map whose shape a built-in schema fixes per topic;
// the notify verbs' requests and replies; and the notification push record.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.h"
#include "core/json/json.h"
#include "core/protocol/endpoint_ref.h"

namespace vormel::protocol {

extern const errors::Error ErrInvalidNotice;  // "protocol: invalid notice"

inline constexpr std::size_t MaxNoticeFieldsBytes = 2048;

// A notification as it travels to clients (session events, listings,
// notify.enqueue).
struct NotifyPush {
  std::string id;  // ULID
  std::string code;
  std::string from;
  std::string ref;
  std::string at;   // the notification stamp
  json::Int v = 0;  // format version; 0 for this format

  bool operator==(const NotifyPush&) const = default;

  VORMEL_JSON(NotifyPush, "protocol.NotifyPush", json::F(&S::id, "id"), json::F(&S::code, "code"),
              json::F(&S::from, "from"), json::F(&S::ref, "ref", json::OmitEmpty), json::F(&S::at, "at"),
              json::F(&S::v, "v", json::OmitEmpty));
};

// A notice's facts: keys of a-z, 0-9 and "_", scalar values (booleans,
// numbers and strings). Numbers are kept as their JSON text; use NoticeInt
// and NoticeNumber to make them. Read from JSON, numbers are float64 as a Go
// peer holds them, so they are measured, compared and written in Go's form.
using NoticeFields = std::map<std::string, json::Value>;

json::Value NoticeInt(std::int64_t v);
json::Value NoticeNumber(double v);

struct Notice {
  // Writers set 1; a record read without "v" holds 0 and is refused.
  json::Int v = 0;
  std::string id;  // ULID of this publication
  EndpointRef from;
  std::string from_fp;
  std::string class_;  // "human" or "agent"
  std::string topic;
  std::string subject;  // an address or a project reference
  NoticeFields fields;
  std::string at;  // RFC 3339 in UTC ending in "Z"
  std::int64_t ttl_s = 0;

  errors::Status Validate() const;

  bool operator==(const Notice&) const = default;

  VORMEL_JSON(Notice, "protocol.Notice", json::F(&S::v, "v"), json::F(&S::id, "id"), json::F(&S::from, "from"),
              json::F(&S::from_fp, "from_fp", json::OmitEmpty), json::F(&S::class_, "class"),
              json::F(&S::topic, "topic"), json::F(&S::subject, "subject"),
              json::F(&S::fields, "fields", json::OmitEmpty | json::Float64Numbers), json::F(&S::at, "at"),
              json::F(&S::ttl_s, "ttl_s", json::OmitEmpty));
};

struct NoticeField {
  std::string key;
  std::string type;                 // "bool", "int", "number", "string" or "enum"
  std::vector<std::string> values;  // the allowed values of an "enum"

  bool operator==(const NoticeField&) const = default;

  VORMEL_JSON(NoticeField, "protocol.NoticeField", json::F(&S::key, "key"), json::F(&S::type, "type"),
              json::F(&S::values, "values", json::OmitEmpty));
};

struct NoticeSchema {
  std::string topic;
  std::vector<NoticeField> fields;

  bool operator==(const NoticeSchema&) const = default;

  VORMEL_JSON(NoticeSchema, "protocol.NoticeSchema", json::F(&S::topic, "topic"), json::F(&S::fields, "fields"));
};

// The built-in schema table, a fresh copy on every call.
std::vector<NoticeSchema> NoticeSchemas();
// The schema of a topic; every "site." topic takes the row "site.*", and
// "x." topics have none.
std::optional<NoticeSchema> NoticeSchemaFor(std::string_view topic);

// One item of a notice subscription stream.
inline constexpr std::string_view NoticeFrameLatest = "latest";
inline constexpr std::string_view NoticeFrameLive = "live";
inline constexpr std::string_view NoticeFrameError = "error";
inline constexpr std::string_view NoticeFrameEnd = "end";
inline constexpr std::string_view NoticeStreamFellBehind = "notice stream fell behind and was closed; subscribe again";

struct NoticeFrame {
  std::string kind;
  std::optional<Notice> notice;
  std::string error;

  VORMEL_JSON(NoticeFrame, "protocol.NoticeFrame", json::F(&S::kind, "kind"),
              json::F(&S::notice, "notice", json::OmitEmpty), json::F(&S::error, "error", json::OmitEmpty));
};

// The topic rules: one of the eight built-in names, or "site." or "x."
// followed by a suffix of a-z 0-9 _ - (at most 64, not starting with _ or -).
errors::Status ValidateNoticeTopic(std::string_view topic);
// An address of any form, or a project reference.
errors::Status ValidateNoticeSubject(std::string_view subject);
// Size, keys and values of a field map against the topic's schema.
errors::Status ValidateNoticeFields(std::string_view topic, const NoticeFields& fields);

struct NotifyEnqueueRequest {
  std::string origin_sid;
  NotifyPush notification;

  VORMEL_JSON(NotifyEnqueueRequest, "protocol.NotifyEnqueueRequest", json::F(&S::origin_sid, "origin_sid"),
              json::F(&S::notification, "notification"));
};

struct NotifyEnqueueResponse {
  bool ok = false;
  bool duplicate = false;  // the id was already taken

  VORMEL_JSON(NotifyEnqueueResponse, "protocol.NotifyEnqueueResponse", json::F(&S::ok, "ok"),
              json::F(&S::duplicate, "duplicate", json::OmitEmpty));
};

struct NotifyPublishRequest {
  std::string topic;
  std::string subject;
  NoticeFields fields;
  std::int64_t ttl_s = 0;

  errors::Status Validate() const;

  VORMEL_JSON(NotifyPublishRequest, "protocol.NotifyPublishRequest", json::F(&S::topic, "topic"),
              json::F(&S::subject, "subject"), json::F(&S::fields, "fields", json::OmitEmpty | json::Float64Numbers),
              json::F(&S::ttl_s, "ttl_s", json::OmitEmpty));
};

struct NotifyPublishResponse {
  std::string id;
  bool coalesced = false;  // held back by the rate limit, published later

  VORMEL_JSON(NotifyPublishResponse, "protocol.NotifyPublishResponse", json::F(&S::id, "id"),
              json::F(&S::coalesced, "coalesced", json::OmitEmpty));
};

struct NotifyLatestRequest {
  std::vector<std::string> topics;
  std::vector<std::string> subjects;

  errors::Status Validate() const;

  VORMEL_JSON(NotifyLatestRequest, "protocol.NotifyLatestRequest", json::F(&S::topics, "topics"),
              json::F(&S::subjects, "subjects", json::OmitEmpty));
};

struct NotifyLatestResponse {
  std::vector<Notice> notices;

  VORMEL_JSON(NotifyLatestResponse, "protocol.NotifyLatestResponse",
              json::F(&S::notices, "notices", json::EmptyNotNull));
};

struct NotifySubscribeRequest {
  std::vector<std::string> topics;
  std::vector<std::string> subjects;
  bool keep = false;  // resume through the board's kept buffer

  errors::Status Validate() const;

  VORMEL_JSON(NotifySubscribeRequest, "protocol.NotifySubscribeRequest", json::F(&S::topics, "topics"),
              json::F(&S::subjects, "subjects", json::OmitEmpty), json::F(&S::keep, "keep", json::OmitEmpty));
};

struct NotifyTopicsResponse {
  std::vector<NoticeSchema> topics;

  VORMEL_JSON(NotifyTopicsResponse, "protocol.NotifyTopicsResponse", json::F(&S::topics, "topics"));
};

}  // namespace vormel::protocol
