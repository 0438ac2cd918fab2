// Messages between sessions, harnesses, devices and loops: the message, its
// receipts, drafts, inbox rows and history lines, the records of the
// message verbs and of the link book, and their validators.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.h"
#include "core/json/json.h"
#include "core/protocol/endpoint_ref.h"
#include "core/protocol/grant.h"
#include "core/protocol/notice.h"

namespace vormel::protocol {

extern const errors::Error ErrInvalidMessage;       // "protocol: invalid message"
extern const errors::Error ErrMessageBodyTooLarge;  // "protocol: invalid message: body over 16384 bytes"
extern const errors::Error ErrMessageConfirmAs;     // "protocol: message.confirm: as must be human or agent"

inline constexpr std::size_t MaxMessageBody = 16384;

struct Message {
  // Writers set 1; a record read without "v" holds 0 and is refused.
  json::Int v = 0;
  std::string id;    // ULID
  std::string kind;  // "text", "notify" or "ack"
  EndpointRef from;
  std::string from_fp;  // only for device senders
  std::string class_;   // "human" or "agent"
  std::string client;   // "ui", "cli" or "mcp"
  std::optional<EndpointRef> confirmed_by;
  std::string grant;  // id of the grant that allowed the reach
  std::optional<EndpointRef> claimed;
  EndpointRef to;
  std::string ref;     // the project reference it is about
  std::string thread;  // ULID
  std::string body;
  std::string at;
  std::int64_t ttl_s = 0;
  std::string sig;  // carried as is

  errors::Status Validate() const;

  VORMEL_JSON(Message, "protocol.Message", json::F(&S::v, "v"), json::F(&S::id, "id"), json::F(&S::kind, "kind"),
              json::F(&S::from, "from"), json::F(&S::from_fp, "from_fp", json::OmitEmpty), json::F(&S::class_, "class"),
              json::F(&S::client, "client", json::OmitEmpty),
              json::F(&S::confirmed_by, "confirmed_by", json::OmitEmpty), json::F(&S::grant, "grant", json::OmitEmpty),
              json::F(&S::claimed, "claimed", json::OmitEmpty), json::F(&S::to, "to"),
              json::F(&S::ref, "ref", json::OmitEmpty), json::F(&S::thread, "thread", json::OmitEmpty),
              json::F(&S::body, "body"), json::F(&S::at, "at"), json::F(&S::ttl_s, "ttl_s", json::OmitEmpty),
              json::F(&S::sig, "sig", json::OmitEmpty));
};

// One change of a message's delivery state.
struct MessageReceipt {
  std::string id;
  std::string state;
  std::string at;
  std::optional<EndpointRef> by;
  std::string reason;
  std::string via;  // "pull", "pty", "acp" or "push"

  VORMEL_JSON(MessageReceipt, "protocol.MessageReceipt", json::F(&S::id, "id"), json::F(&S::state, "state"),
              json::F(&S::at, "at"), json::F(&S::by, "by", json::OmitEmpty),
              json::F(&S::reason, "reason", json::OmitEmpty), json::F(&S::via, "via", json::OmitEmpty));
};

// One inbox row.
struct MessageEntry {
  Message message;
  std::string state;
  std::string state_at;

  VORMEL_JSON(MessageEntry, "protocol.MessageEntry", json::F(&S::message, "message"), json::F(&S::state, "state"),
              json::F(&S::state_at, "state_at", json::OmitEmpty));
};

// A message that waits for a person's confirmation.
struct MessageDraft {
  std::string id;
  EndpointRef from;
  EndpointRef to;
  std::string body;
  std::string thread;
  std::string ref;
  std::string created_at;
  std::string expires_at;

  VORMEL_JSON(MessageDraft, "protocol.MessageDraft", json::F(&S::id, "id"), json::F(&S::from, "from"),
              json::F(&S::to, "to"), json::F(&S::body, "body"), json::F(&S::thread, "thread", json::OmitEmpty),
              json::F(&S::ref, "ref", json::OmitEmpty), json::F(&S::created_at, "created_at"),
              json::F(&S::expires_at, "expires_at"));
};

// A refused reach as the history keeps it.
struct Refusal {
  EndpointRef from;
  std::string to;
  std::string kind;
  std::string reason;

  VORMEL_JSON(Refusal, "protocol.Refusal", json::F(&S::from, "from"), json::F(&S::to, "to"), json::F(&S::kind, "kind"),
              json::F(&S::reason, "reason"));
};

// One line of the message history: type is "message", "notice", "receipt",
// "grant" or "refusal", and exactly that member is set.
struct HistoryEntry {
  std::string type;
  std::string at;
  std::optional<Message> message;
  std::optional<Notice> notice;
  std::optional<MessageReceipt> receipt;
  std::optional<Grant> grant;
  std::optional<Refusal> refusal;

  VORMEL_JSON(HistoryEntry, "protocol.HistoryEntry", json::F(&S::type, "type"), json::F(&S::at, "at"),
              json::F(&S::message, "message", json::OmitEmpty), json::F(&S::notice, "notice", json::OmitEmpty),
              json::F(&S::receipt, "receipt", json::OmitEmpty), json::F(&S::grant, "grant", json::OmitEmpty),
              json::F(&S::refusal, "refusal", json::OmitEmpty));
};

struct MessageHistoryResponse {
  std::vector<HistoryEntry> entries;

  VORMEL_JSON(MessageHistoryResponse, "protocol.MessageHistoryResponse",
              json::F(&S::entries, "entries", json::EmptyNotNull));
};

// One item of a message.watch stream: "message" or "receipt".
struct MessageWatchEvent {
  std::string kind;
  std::optional<Message> message;
  std::optional<MessageReceipt> receipt;

  VORMEL_JSON(MessageWatchEvent, "protocol.MessageWatchEvent", json::F(&S::kind, "kind"),
              json::F(&S::message, "message", json::OmitEmpty), json::F(&S::receipt, "receipt", json::OmitEmpty));
};

// message.send
struct MessageSendRequest {
  std::string to;
  std::string body;
  std::string ref;
  std::string thread;
  std::int64_t ttl_s = 0;
  std::string kind;

  errors::Status Validate() const;
  // kind, or "text" when it is empty.
  std::string SendKind() const;

  VORMEL_JSON(MessageSendRequest, "protocol.MessageSendRequest", json::F(&S::to, "to"), json::F(&S::body, "body"),
              json::F(&S::ref, "ref", json::OmitEmpty), json::F(&S::thread, "thread", json::OmitEmpty),
              json::F(&S::ttl_s, "ttl_s", json::OmitEmpty), json::F(&S::kind, "kind", json::OmitEmpty));
};

struct MessageSendResponse {
  std::string id;
  std::string state;

  VORMEL_JSON(MessageSendResponse, "protocol.MessageSendResponse", json::F(&S::id, "id"),
              json::F(&S::state, "state", json::OmitEmpty));
};

// message.confirm
struct MessageConfirmRequest {
  std::string id;                   // draft id
  std::string as;                   // "human" or "agent"
  std::optional<std::string> body;  // a replacement body

  errors::Status Validate() const;

  VORMEL_JSON(MessageConfirmRequest, "protocol.MessageConfirmRequest", json::F(&S::id, "id"), json::F(&S::as, "as"),
              json::F(&S::body, "body", json::OmitEmpty));
};

struct MessageDraftsResponse {
  std::optional<std::vector<MessageDraft>> drafts;  // an empty list is written []

  VORMEL_JSON(MessageDraftsResponse, "protocol.MessageDraftsResponse", json::F(&S::drafts, "drafts"));
};

// message.discard
struct MessageDraftRef {
  std::string id;

  VORMEL_JSON(MessageDraftRef, "protocol.MessageDraftRef", json::F(&S::id, "id"));
};

// message.handover
struct MessageHandoverRequest {
  std::string id;

  errors::Status Validate() const;

  VORMEL_JSON(MessageHandoverRequest, "protocol.MessageHandoverRequest", json::F(&S::id, "id"));
};

// message.watch
struct MessageWatchRequest {
  std::string endpoint;

  VORMEL_JSON(MessageWatchRequest, "protocol.MessageWatchRequest", json::F(&S::endpoint, "endpoint", json::OmitEmpty));
};

// message.inbox
struct MessageInboxRequest {
  bool pending = false;
  json::Int limit = 0;

  VORMEL_JSON(MessageInboxRequest, "protocol.MessageInboxRequest", json::F(&S::pending, "pending", json::OmitEmpty),
              json::F(&S::limit, "limit", json::OmitEmpty));
};

struct MessageInboxResponse {
  std::vector<MessageEntry> messages;

  VORMEL_JSON(MessageInboxResponse, "protocol.MessageInboxResponse",
              json::F(&S::messages, "messages", json::EmptyNotNull));
};

// message.ack and message.status
struct MessageRefRequest {
  std::string id;

  VORMEL_JSON(MessageRefRequest, "protocol.MessageRefRequest", json::F(&S::id, "id"));
};

struct MessageStatusResponse {
  std::string id;
  std::string state;
  std::vector<MessageReceipt> receipts;

  VORMEL_JSON(MessageStatusResponse, "protocol.MessageStatusResponse", json::F(&S::id, "id"),
              json::F(&S::state, "state"), json::F(&S::receipts, "receipts", json::OmitEmpty));
};

// message.wait
struct MessageWaitRequest {
  std::string id;
  std::string until;  // "delivered", "read" or "acked"
  std::int64_t timeout_ms = 0;

  errors::Status Validate() const;

  VORMEL_JSON(MessageWaitRequest, "protocol.MessageWaitRequest", json::F(&S::id, "id"), json::F(&S::until, "until"),
              json::F(&S::timeout_ms, "timeout_ms", json::OmitEmpty));
};

// message.history
struct MessageHistoryRequest {
  std::string endpoint;
  std::string project;
  std::string since;
  json::Int limit = 0;

  VORMEL_JSON(MessageHistoryRequest, "protocol.MessageHistoryRequest",
              json::F(&S::endpoint, "endpoint", json::OmitEmpty), json::F(&S::project, "project", json::OmitEmpty),
              json::F(&S::since, "since", json::OmitEmpty), json::F(&S::limit, "limit", json::OmitEmpty));
};

// message.claim
struct MessageClaimRequest {
  std::string loop;  // a loop address

  errors::Status Validate() const;

  VORMEL_JSON(MessageClaimRequest, "protocol.MessageClaimRequest", json::F(&S::loop, "loop"));
};

// One record of the link book: who reached whom.
struct Link {
  std::string kind;  // granted, started, created, follows, attached, messaged, drives
  EndpointRef from;
  EndpointRef to;
  std::string role;
  json::Int count = 0;
  std::string last_kind;
  std::string grant;
  std::string at;
  std::string last_at;
  std::string ended_at;

  VORMEL_JSON(Link, "protocol.Link", json::F(&S::kind, "kind"), json::F(&S::from, "from"), json::F(&S::to, "to"),
              json::F(&S::role, "role", json::OmitEmpty), json::F(&S::count, "count", json::OmitEmpty),
              json::F(&S::last_kind, "last_kind", json::OmitEmpty), json::F(&S::grant, "grant", json::OmitEmpty),
              json::F(&S::at, "at"), json::F(&S::last_at, "last_at", json::OmitEmpty),
              json::F(&S::ended_at, "ended_at", json::OmitEmpty));
};

// One item of a link.watch stream: "added", "changed" or "removed".
struct LinkEvent {
  std::string op;
  Link link;

  VORMEL_JSON(LinkEvent, "protocol.LinkEvent", json::F(&S::op, "op"), json::F(&S::link, "link"));
};

// link.list
struct LinkListRequest {
  std::string endpoint;
  std::string since;

  VORMEL_JSON(LinkListRequest, "protocol.LinkListRequest", json::F(&S::endpoint, "endpoint", json::OmitEmpty),
              json::F(&S::since, "since", json::OmitEmpty));
};

struct LinkListResponse {
  std::vector<Link> links;

  VORMEL_JSON(LinkListResponse, "protocol.LinkListResponse", json::F(&S::links, "links", json::EmptyNotNull));
};

// link.watch
struct LinkWatchRequest {
  std::string endpoint;

  VORMEL_JSON(LinkWatchRequest, "protocol.LinkWatchRequest", json::F(&S::endpoint, "endpoint", json::OmitEmpty));
};

}  // namespace vormel::protocol
