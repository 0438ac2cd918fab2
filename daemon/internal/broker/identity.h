// Who a connection is (AttachIdentity), the raw caller facts the stamp is
// computed from (Caller), the stamp itself (Stamp: human or agent, acting
// under which address), the role identity rule, and the cleaned writer
// records that clients see for an identity.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/protocol/address.h"
#include "core/protocol/session_records.h"

namespace vormel::broker {

inline constexpr std::string_view kClassHuman = "human";
inline constexpr std::string_view kClassAgent = "agent";
inline constexpr std::string_view kRoleViewer = "viewer";

struct Stamp {
  protocol::Address From;   // the caller's canonical endpoint address
  std::string Class;        // "human" or "agent"
  std::string Why;          // why it was classed agent against its own claim
  bool ForeignUID = false;  // the peer process belongs to another account
};

struct AttachIdentity {
  std::string By;       // enrolled label, else the fingerprint cut short
  std::string Kind;     // client kind from the hello
  std::string FP;       // proved key fingerprint, "SHA256:..."
  std::string Version;  // client version
  std::string Device;
  std::string Via;   // "quendrix", "ssh", "local" or empty
  std::string Role;  // "viewer" marks a read-only device
  std::string Label;
  bool Approved = false;
  std::string ClientIP;
  std::string RelayID;
  std::string RelayFace;
  std::string OriginSID;
  std::string OriginGateway;
  std::string OriginGatewayFP;
  std::string OriginName;
  std::string ClientID;  // from a PTY stream's init line
  broker::Stamp Stamp;

  // The name shown for the connection.
  std::string LastAttachBy() const;
  // The kind recorded in a session this identity creates.
  std::string OpenedKind() const;
};

// The inputs of StampCaller.
struct Caller {
  int PeerPID = 0;
  bool HasPeerPID = false;  // credentials known and the peer is the account itself
  bool Relayed = false;     // came through the gateway
  std::string BoxFP;
  std::string FP;
  std::string Label;
  std::string Kind;
  bool Approved = false;
  std::string Role;
  bool ForeignUID = false;
};

// "app", "tui" and "agent" are classes of their own; every other kind, the
// empty one included, shares one class.
std::string_view KindClass(std::string_view kind);
// Same key fingerprint and same kind class.
bool SameIdentity(const AttachIdentity& a, const AttachIdentity& b);

// Valid UTF-8 without control characters or direction marks, cut to at most
// 128 bytes at a character boundary.
std::string SafeText(std::string_view s);

// The cleaned public records of an identity (mode left empty).
protocol::SessionWriter Source(const AttachIdentity& who);
protocol::SessionWriter CleanSource(const protocol::SessionWriter& w);
protocol::SessionTake TakeSource(const AttachIdentity& who, std::int64_t since, std::int64_t idle_at);

}  // namespace vormel::broker
