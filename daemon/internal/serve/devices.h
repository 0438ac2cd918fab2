// The device-key service of a serving process: an account's enrolled and
// pending device keys listed, enrolled, approved by a person, given a role
// or a label, revoked, and the question whether a key still admits a
// person. Every call reads the account's files anew through the tenant
// store, which locks them; nothing is kept here.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "core/errors/errors.h"
#include "core/gotime/gotime.h"
#include "core/protocol/device_records.h"
#include "daemon/internal/broker/identity.h"
#include "daemon/internal/tenant_store/keys.h"
#include "daemon/internal/tenant_store/pending.h"

namespace vormel::serve {

class Devices {
 public:
  explicit Devices(std::string data_dir, std::function<gotime::Time()> now = {});

  const std::string& DataDir() const { return data_dir_; }

  // ok false with the error's text when a file cannot be read. Enrolled
  // keys newest addition first (keys without a time last, in file order);
  // pending keys oldest first seen first.
  protocol::DevicesListResponse List(std::string_view account) const;
  // The operator's enrolment of a pending key: enrolled, not approved.
  errors::Status Approve(std::string_view account, std::string_view fp, std::string_view label,
                         std::string_view role) const;
  // A person's approval of a pending or an enrolled key; true when a new
  // approval was recorded (the first approval of a key stands).
  errors::Result<bool> ApproveBy(std::string_view account, std::string_view fp, std::string_view label,
                                 std::string_view role, std::string_view approver) const;
  errors::Status Role(std::string_view account, std::string_view fp, std::string_view role) const;
  errors::Status Label(std::string_view account, std::string_view fp, std::string_view label) const;
  // Removes an enrolled key, or else a pending one.
  errors::Status Revoke(std::string_view account, std::string_view fp) const;
  // Every approved key's approval, by fingerprint.
  errors::Result<std::map<std::string, tenant_store::Approval>> Admissions(std::string_view account) const;
  // Why the key no longer admits a person ("role viewer", "not approved"),
  // or empty when it does.
  std::string KeyLapse(std::string_view account, std::string_view fp) const;
  // The identity with Approved and Role as the account's enrolled keys say
  // now, read afresh so that a key approved after the connection opened
  // counts. A key list that cannot be read leaves a viewer that is not
  // approved; a key that is not enrolled has no role and no approval.
  broker::AttachIdentity WithKeyState(std::string_view account, broker::AttachIdentity who) const;

 private:
  errors::Status EnrolPending(std::string_view account, std::string_view label, std::string_view role,
                              const tenant_store::Pending& p, const tenant_store::Approval& approval) const;
  errors::Result<bool> ApproveEnrolled(std::string_view account, std::string_view fp, std::string_view label,
                                       std::string_view role, const tenant_store::Approval& approval) const;

  std::string data_dir_;
  std::function<gotime::Time()> now_;
};

// A device key's label: ^[A-Za-z0-9._-]{0,32}$.
bool ValidLabel(std::string_view label);

// May this caller approve a device: a person, acting from one of the
// account's terminal sessions or from an approved device.
bool MayApprove(const broker::AttachIdentity& who);

extern const errors::Error ErrForeignKeyLapsed;  // "serve: foreign key lapsed"

}  // namespace vormel::serve
