/*
 * Implements the device-key operations on an account's enrolled and pending key files, with each
 * call going straight to tenant_store functions using data_dir_ and a time from now_. A pending
 * key becomes enrolled through EnrolPending, which writes the key with an admitted comment and
 * then removes it from the pending list. Approve and ApproveBy both end there, but ApproveBy falls
 * back to ApproveEnrolled when the fingerprint is not pending. KeyLapse and WithKeyState reread
 * the key list for a key's current role and approval, and MayApprove judges a caller from its
 * stamp.
 */
#include "daemon/internal/serve/devices.h"

#include <algorithm>
#include <chrono>

#include "core/gofmt/gofmt.h"
#include "core/protocol/address.h"
#include "daemon/internal/tenant_store/pending.h"

namespace vormel::serve {

const errors::Error ErrForeignKeyLapsed = errors::New("serve: foreign key lapsed");

namespace {

// Default clock, used when the constructor is given an empty function.
gotime::Time SystemNow() { return gotime::Time::FromSystem(std::chrono::system_clock::now()); }

// An empty label passes, since ValidLabel allows length zero.
errors::Status CheckLabel(std::string_view label) {
  if (ValidLabel(label)) return errors::Ok();
  return errors::Fail(gofmt::Errorf("serve: invalid label %q: must match [A-Za-z0-9._-]{0,32}", label));
}

// An empty role becomes protocol::RoleOwner before validation, so Approve with no role enrols an
// owner.
errors::Result<std::string> ResolveRoleArg(std::string_view role) {
  std::string r = role.empty() ? std::string(protocol::RoleOwner) : std::string(role);
  if (auto st = protocol::ValidateDeviceRole(r); !st) return errors::Fail(gofmt::Errorf("serve: %w", st.error()));
  return r;
}

std::string Stamp(const gotime::Time& t) { return gotime::FormatRFC3339(t.UTC()); }

}  // namespace

bool ValidLabel(std::string_view label) {
  // The length check comes first; all_of over an empty label is true.
  if (label.size() > 32) return false;
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

Devices::Devices(std::string data_dir, std::function<gotime::Time()> now)
    : data_dir_(std::move(data_dir)), now_(now ? std::move(now) : SystemNow) {}

protocol::DevicesListResponse Devices::List(std::string_view account) const {
  protocol::DevicesListResponse out;
  auto keys = tenant_store::ListKeys(data_dir_, account);
  // A missing file (ErrNotExist) yields an empty list; any other read error sets error and returns
  // with ok still false.
  if (!keys && !errors::Is(keys.error(), errors::ErrNotExist)) {
    out.error = keys.error().Text();
    return out;
  }
  auto pending = tenant_store::ListPending(data_dir_, account, now_());
  if (!pending && !errors::Is(pending.error(), errors::ErrNotExist)) {
    out.error = pending.error().Text();
    return out;
  }
  std::vector<tenant_store::KeyInfo> ks = keys ? std::move(*keys) : std::vector<tenant_store::KeyInfo>{};
  std::vector<tenant_store::Pending> ps = pending ? std::move(*pending) : std::vector<tenant_store::Pending>{};
  std::stable_sort(ps.begin(), ps.end(), [](const auto& a, const auto& b) { return a.FirstSeen < b.FirstSeen; });
  // Timed keys sort newest first and come before untimed ones; two untimed keys compare equal, so
  // stable_sort keeps their file order. For example, AddedAt 10, none, 20 sorts to 20, 10, none.
  std::stable_sort(ks.begin(), ks.end(), [](const auto& a, const auto& b) {
    if (a.AddedAt && b.AddedAt) return *b.AddedAt < *a.AddedAt;
    return a.AddedAt.has_value() && !b.AddedAt.has_value();
  });
  for (const auto& k : ks) {
    // A key without AddedAt is listed with an empty time string.
    out.enrolled.push_back({k.FP, k.Label, k.Device, k.AddedAt ? Stamp(*k.AddedAt) : "", k.Role});
  }
  for (const auto& p : ps) {
    out.pending.push_back({p.FP, p.Device, Stamp(p.FirstSeen), Stamp(p.LastSeen), p.Count});
  }
  out.ok = true;
  return out;
}

errors::Status Devices::EnrolPending(std::string_view account, std::string_view label, std::string_view role,
                                     const tenant_store::Pending& p, const tenant_store::Approval& approval) const {
  // The pending key's device name is kept only when it validates; otherwise it is recorded as
  // empty.
  const std::string device = protocol::ValidateDevice(p.Device) ? p.Device : "";
  // A given approval time is used for both the comment and the pending removal; otherwise now_ is
  // called once.
  const gotime::Time at = approval.At.value_or(now_());
  const std::string comment = tenant_store::FormatCommentAdmitted(label, device, role, at, approval);
  // The key is added before the pending entry is taken, so if AddKey fails the pending entry is
  // left untouched.
  if (auto st = tenant_store::AddKey(data_dir_, account, p.Pubkey, comment); !st) return st;
  auto taken = tenant_store::TakePending(data_dir_, account, p.FP, at);
  if (!taken) return errors::Fail(taken.error());
  return errors::Ok();
}

errors::Status Devices::Approve(std::string_view account, std::string_view fp, std::string_view label,
                                std::string_view role) const {
  if (auto st = CheckLabel(label); !st) return st;
  auto r = ResolveRoleArg(role);
  if (!r) return errors::Fail(r.error());
  const gotime::Time now = now_();
  auto p = tenant_store::FindPending(data_dir_, account, fp, now);
  if (!p) return errors::Fail(p.error());
  // Recorded with an empty approver, stamped now.
  return EnrolPending(account, label, *r, *p, tenant_store::Approval{"", now});
}

errors::Result<bool> Devices::ApproveBy(std::string_view account, std::string_view fp, std::string_view label,
                                        std::string_view role, std::string_view approver) const {
  if (auto st = CheckLabel(label); !st) return errors::Fail(st.error());
  if (!role.empty()) {
    if (auto st = protocol::ValidateDeviceRole(role); !st) {
      return errors::Fail(gofmt::Errorf("serve: %w", st.error()));
    }
  }
  // The same approval time serves the pending lookup, the enrolment and any later label or role
  // change.
  const tenant_store::Approval approval{std::string(approver), now_()};
  if (auto st = approval.Validate(); !st) return errors::Fail(st.error());
  auto p = tenant_store::FindPending(data_dir_, account, fp, *approval.At);
  if (p) {
    auto r = ResolveRoleArg(role);
    if (!r) return errors::Fail(r.error());
    if (auto st = EnrolPending(account, label, *r, *p, approval); !st) return errors::Fail(st.error());
    return true;
  }
  // When the fingerprint is not pending, the role goes unresolved to ApproveEnrolled, so an empty
  // role leaves the enrolled key's role as it is; a pending key would default to owner instead.
  if (errors::Is(p.error(), tenant_store::ErrKeyNotFound)) return ApproveEnrolled(account, fp, label, role, approval);
  return errors::Fail(p.error());
}

errors::Result<bool> Devices::ApproveEnrolled(std::string_view account, std::string_view fp, std::string_view label,
                                              std::string_view role, const tenant_store::Approval& approval) const {
  const gotime::Time at = *approval.At;
  // ApproveKey's flag is the result. A label or role is written only when it is non-empty, and
  // only after the approval succeeded.
  auto changed = tenant_store::ApproveKey(data_dir_, account, fp, at, approval);
  if (!changed) return errors::Fail(changed.error());
  if (!label.empty()) {
    if (auto st = tenant_store::SetKeyLabel(data_dir_, account, fp, label, at); !st) return errors::Fail(st.error());
  }
  if (!role.empty()) {
    if (auto st = tenant_store::SetKeyRole(data_dir_, account, fp, role, at); !st) return errors::Fail(st.error());
  }
  return *changed;
}

errors::Status Devices::Role(std::string_view account, std::string_view fp, std::string_view role) const {
  auto r = ResolveRoleArg(role);
  if (!r) return errors::Fail(r.error());
  return tenant_store::SetKeyRole(data_dir_, account, fp, *r, now_());
}

errors::Status Devices::Label(std::string_view account, std::string_view fp, std::string_view label) const {
  protocol::DevicesLabelRequest req{std::string(fp), std::string(label)};
  // Validation goes through the protocol's label request, so fingerprint and label are checked
  // together.
  if (auto st = req.Validate(); !st) return errors::Fail(gofmt::Errorf("serve: %w", st.error()));
  return tenant_store::SetKeyLabel(data_dir_, account, fp, label, now_());
}

errors::Status Devices::Revoke(std::string_view account, std::string_view fp) const {
  auto st = tenant_store::RemoveKey(data_dir_, account, fp);
  // Returns on success or on any error other than not-found; only a missing enrolled key falls
  // through to the pending list.
  if (st || !errors::Is(st.error(), tenant_store::ErrKeyNotFound)) return st;
  auto taken = tenant_store::TakePending(data_dir_, account, fp, now_());
  if (!taken) return errors::Fail(taken.error());
  return errors::Ok();
}

errors::Result<std::map<std::string, tenant_store::Approval>> Devices::Admissions(std::string_view account) const {
  auto keys = tenant_store::ListKeys(data_dir_, account);
  if (!keys) return errors::Fail(keys.error());
  std::map<std::string, tenant_store::Approval> out;
  for (const auto& k : *keys) {
    // Keys that are not approved are left out.
    if (k.IsApproved()) out[k.FP] = k.approval;
  }
  return out;
}

std::string Devices::KeyLapse(std::string_view account, std::string_view fp) const {
  // Starts as viewer so an unreadable key list reports "role viewer". A readable list clears it,
  // so a key that is not found has an empty role and yields "not approved".
  std::string role(broker::kRoleViewer);
  bool approved = false;
  if (auto keys = tenant_store::ListKeys(data_dir_, account); keys) {
    role.clear();
    for (const auto& k : *keys) {
      if (k.FP == fp) {
        role = k.Role;
        approved = k.IsApproved();
        break;
      }
    }
  }
  if (role == broker::kRoleViewer) return "role viewer";
  if (approved) return "";
  return "not approved";
}

broker::AttachIdentity Devices::WithKeyState(std::string_view account, broker::AttachIdentity who) const {
  who.Approved = false;
  who.Role = std::string(broker::kRoleViewer);
  auto keys = tenant_store::ListKeys(data_dir_, account);
  if (!keys) return who;
  who.Role.clear();
  // Unlike KeyLapse there is no break, so if a fingerprint appears twice the last entry wins.
  for (const auto& k : *keys) {
    if (k.FP != who.FP) continue;
    who.Approved = k.IsApproved();
    who.Role = k.Role;
  }
  return who;
}

bool MayApprove(const broker::AttachIdentity& who) {
  // Only humans qualify. The stamp's address must parse with a one-character tag: "s" always
  // qualifies, and "d" qualifies only when who.Approved is set.
  if (who.Stamp.Class != broker::kClassHuman) return false;
  auto addr = protocol::ParseCanonicalAddress(who.Stamp.From.String());
  if (!addr || addr->Tag.size() != 1) return false;
  if (addr->Tag == "s") return true;
  return addr->Tag == "d" && who.Approved;
}

}  // namespace vormel::serve
