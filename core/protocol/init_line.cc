/*
 * Decodes and checks the init line. DecodeInitLine reads one size-capped frame and unmarshals its
 * JSON into an InitLine. CheckInitLine then dispatches on kind to the per-kind checks. Every
 * refusal wraps ErrInvalidInitLine, and a bad harness reference also wraps that reference's own
 * sentinel. The caller's record is filled only after every check passes.
 */
#include "core/protocol/init_line.h"

#include <fmt/format.h>

#include "core/gofmt/gofmt.h"
#include "core/protocol/frame.h"
#include "core/protocol/handshake.h"
#include "core/protocol/ids.h"
#include "core/unicode/utf8.h"

namespace vormel::protocol {

const errors::Error ErrInvalidInitLine = errors::New("protocol: invalid init-line");

namespace {

// Gives the text "protocol: invalid init-line: <detail>", which still matches ErrInvalidInitLine
// under errors::Is.
errors::Error Refuse(std::string detail) { return errors::WrapSuffix(ErrInvalidInitLine, detail); }

// Each predicate is true when any field of its group differs from its zero value. An args list
// that is present but empty counts as set. Kinds use these predicates to refuse fields that belong
// to another kind.
bool HasHarnessFields(const InitLine& l) { return !l.harness.empty() || l.view; }
bool HasExtFields(const InitLine& l) { return !l.ext.empty() || !l.op.empty() || !l.action.empty() || l.args; }
bool HasSessionFields(const InitLine& l) {
  return !l.sid.empty() || l.cols != 0 || l.rows != 0 || l.from_offset != 0 || l.demote_in_place || l.pane_role ||
         l.reattach_screens != 0 || l.away || !l.hop_view.empty() || !l.client_id.empty() || l.auto_write;
}

// True when s is min..max bytes drawn only from 0-9, a-z and '-'. Dashes may sit anywhere,
// including at the ends.
bool LowerAlnumDash(std::string_view s, std::size_t min, std::size_t max) {
  if (s.size() < min || s.size() > max) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-')) return false;
  }
  return true;
}

// Optional hop_view and client_id are checked only when non-empty, so empty means absent. A
// client_id of 7 bytes fails the lower bound of 8.
errors::Status CheckPty(const InitLine& l) {
  if (l.sid.empty()) return errors::Fail(Refuse("pty requires sid"));
  if (l.from_offset < 0) return errors::Fail(Refuse("negative from_offset"));
  if (l.reattach_screens != 0 && l.reattach_screens != 2 && l.reattach_screens != 5) {
    return errors::Fail(Refuse(fmt::format("reattach_screens {} is not 0, {} or {}", l.reattach_screens, 2, 5)));
  }
  if (!l.hop_view.empty() && !LowerAlnumDash(l.hop_view, 1, MaxHopView)) {
    return errors::Fail(
        Refuse(fmt::format("hop_view {} is not [0-9a-z-]{{1,{}}}", gofmt::Quote(l.hop_view), MaxHopView)));
  }
  if (!l.client_id.empty() && !LowerAlnumDash(l.client_id, 8, 64)) {
    return errors::Fail(Refuse("client_id " + gofmt::Quote(l.client_id)));
  }
  return errors::Ok();
}

// A harness line may carry cols, rows, from_offset and view, but no ext, pty-only or client
// fields. The reference itself is checked last.
errors::Status CheckHarness(const InitLine& l) {
  if (HasExtFields(l)) return errors::Fail(Refuse("harness carries no ext fields"));
  if (!l.sid.empty() || l.demote_in_place || l.pane_role) {
    return errors::Fail(Refuse("harness carries no sid, demote_in_place or pane_role"));
  }
  if (l.reattach_screens != 0 || l.away || !l.hop_view.empty()) {
    return errors::Fail(Refuse("harness carries no reattach_screens, away or hop_view"));
  }
  if (!l.client_id.empty() || l.auto_write) return errors::Fail(Refuse("harness carries no client_id or auto_write"));
  if (l.from_offset < 0) return errors::Fail(Refuse("negative from_offset"));
  // WrapAll puts both ErrInvalidInitLine and the reference error in the chain, so callers can
  // match either sentinel.
  if (auto ref = ParseHarnessRef(l.harness); !ref) {
    return errors::Fail(errors::WrapAll(fmt::format("{}: {}", ErrInvalidInitLine.Text(), ref.error().Text()),
                                        {ErrInvalidInitLine, ref.error()}));
  }
  return errors::Ok();
}

// The stream and call rules run before the op is checked. An op of "run" therefore passes both and
// is refused at the op check.
errors::Status CheckExt(const InitLine& l) {
  if (HasSessionFields(l)) return errors::Fail(Refuse("ext carries no session fields"));
  if (!ValidExtName(l.ext))
    return errors::Fail(Refuse(fmt::format("ext {} is not an extension name", gofmt::Quote(l.ext))));
  if (l.op == "stream" && (!l.action.empty() || l.args)) {
    return errors::Fail(Refuse("an ext stream carries no action or args"));
  }
  if (l.op == "call" && !ValidExtName(l.action)) {
    return errors::Fail(Refuse("an ext call needs an action name, not " + gofmt::Quote(l.action)));
  }
  if (l.op != "stream" && l.op != "call") {
    return errors::Fail(Refuse(fmt::format("ext op {} is not stream or call", gofmt::Quote(l.op))));
  }
  // The error names the index of the first bad argument, whichever of the three rules it broke.
  if (l.args) {
    const auto& args = *l.args;
    if (args.size() > MaxExtArgs) {
      return errors::Fail(Refuse(fmt::format("{} ext args, at most {}", args.size(), MaxExtArgs)));
    }
    for (std::size_t i = 0; i < args.size(); ++i) {
      const auto& a = args[i];
      if (a.size() > MaxExtArgLen || !unicode::ValidString(a) || a.find('\0') != std::string::npos) {
        return errors::Fail(
            Refuse(fmt::format("ext arg {} is over {} bytes, not UTF-8 or holds a NUL", i, MaxExtArgLen)));
      }
    }
  }
  return errors::Ok();
}

}  // namespace

namespace {

// The rules of every kind, in the order clients see their refusals.
errors::Status CheckInitLine(const InitLine& l) {
  if (l.kind == "harness") return CheckHarness(l);
  if (HasHarnessFields(l)) return errors::Fail(Refuse(l.kind + " carries no harness fields"));
  if (l.kind == "ext") return CheckExt(l);
  if (HasExtFields(l)) return errors::Fail(Refuse(l.kind + " carries no ext fields"));
  if (l.kind == "pty") return CheckPty(l);
  if (l.kind == "upload" || l.kind == "control" || l.kind == "download") {
    if (HasSessionFields(l)) return errors::Fail(Refuse(l.kind + " carries no session fields"));
    return errors::Ok();
  }
  return errors::Fail(Refuse("unknown kind " + gofmt::Quote(l.kind)));
}

}  // namespace

// *out is reset first, and the line is decoded into a local that is moved in only after
// CheckInitLine passes, so every failure leaves a zero record. Frame read errors come back
// unwrapped. JSON errors are wrapped with the decoder's text.
errors::Status DecodeInitLine(Reader& r, InitLine* out) {
  *out = InitLine{};
  auto payload = ReadFrameMax(r, MaxFrame);
  if (!payload) return errors::Fail(payload.error());
  InitLine l;
  if (auto st = json::Unmarshal(*payload, l); !st) {
    return errors::Fail(errors::WrapSuffix(ErrInvalidInitLine, st.error().Text()));
  }
  if (auto st = CheckInitLine(l); !st) return st;
  *out = std::move(l);
  return errors::Ok();
}

}  // namespace vormel::protocol
