// Folder uploads: members written one by one into a hidden staging folder
// below uploads/, which is renamed to its final name only when complete and
// never merged into an existing folder.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/core.h>

#include "core/gofmt/gofmt.h"
#include "daemon/internal/paste_dest/paste_dest.h"
#include "daemon/internal/paths/filepath.h"
#include "daemon/internal/tenant/blob/blob.h"
#include "daemon/internal/tenant/blob/internal.h"
#include "daemon/internal/tenant/privilege/privilege.h"

namespace vormel::tenant::blob {

using internal::Fd;

namespace {

// <name>.part with a non-empty name of name characters.
bool IsStemPart(std::string_view s) {
  // Needs at least one character before .part, so ".part" alone fails, and that stem must consist
  // only of name characters as paste_dest judges them.
  constexpr std::string_view suffix = ".part";
  return s.size() > suffix.size() && s.ends_with(suffix) &&
         paste_dest::AllNameChars(s.substr(0, s.size() - suffix.size()));
}

// Both members are joined strings, not opened folders; callers still enter folders through the
// descriptor helpers.
struct Staging {
  std::string uploads;  // <root>/uploads
  std::string path;     // <root>/uploads/<base>
};

// Joins uploads and the staging path under root, and fails if AssertWithin finds the joined
// staging path outside root.
errors::Result<Staging> UploadsRootContained(std::string_view root, std::string_view base) {
  Staging s{paths::Join({root, "uploads"}), ""};
  s.path = paths::Join({s.uploads, base});
  if (auto st = internal::AssertWithin(root, s.path); !st) return errors::Fail(st.error());
  return s;
}

}  // namespace

// Accepts two shapes: .<name>.part, or .<date>/<name>.part, where the date folder carries a
// leading dot and the stem does not. For example, ".a.part" passes, "a.part" fails for lacking the
// dot, and ".x/a.part" fails on its date segment.
errors::Status ValidateArchiveBase(std::string_view base) {
  if (base.empty() || base.size() > kNameMax) {
    return errors::Fail(gofmt::Errorf("tenant/blob: archive base length must be 1..%d, got %d", kNameMax, base.size()));
  }
  if (base.find('\0') != std::string_view::npos)
    return errors::Fail(errors::New("tenant/blob: archive base has a NUL byte"));
  // Checked before splitting, so these are reported as traversal rather than as a bad stem.
  if (base == "." || base == "..")
    return errors::Fail(gofmt::Errorf("tenant/blob: archive base %q is a traversal", base));
  auto seg = paste_dest::Segments(base);
  if (seg.size() == 1) {
    // substr(1) drops the leading dot, so "..part" leaves ".part", which IsStemPart rejects for
    // having no stem.
    if (base.front() != '.' || !IsStemPart(base.substr(1))) {
      return errors::Fail(gofmt::Errorf("tenant/blob: archive base %q is not .<name>.part", base));
    }
    return errors::Ok();
  }
  if (seg.size() == 2) {
    if (!seg[0].starts_with(".") || !paste_dest::IsDate(seg[0].substr(1))) {
      return errors::Fail(gofmt::Errorf("tenant/blob: dated archive base %q has a bad date segment %q", base, seg[0]));
    }
    // Unlike a single-segment base, the stem here may not start with a dot.
    if (seg[1].empty() || seg[1].front() == '.' || !IsStemPart(seg[1])) {
      return errors::Fail(gofmt::Errorf("tenant/blob: dated archive base %q has a bad stem segment %q", base, seg[1]));
    }
    return errors::Ok();
  }
  return errors::Fail(gofmt::Errorf("tenant/blob: archive base %q must be .<name>.part or .<date>/<name>.part", base));
}

errors::Status ValidateArchiveRel(std::string_view rel) {
  if (rel.empty()) return errors::Fail(errors::New("tenant/blob: archive rel is empty"));
  if (rel.find('\0') != std::string_view::npos)
    return errors::Fail(errors::New("tenant/blob: archive rel has a NUL byte"));
  if (rel.front() == '/') return errors::Fail(gofmt::Errorf("tenant/blob: archive rel %q is absolute", rel));
  // A rel that cleaning would change, such as "a//b" or "a/./b", is refused whole. The per-segment
  // checks below catch what Clean leaves as it is, such as a leading "..".
  if (paths::Clean(rel) != rel) return errors::Fail(gofmt::Errorf("tenant/blob: archive rel %q is not clean", rel));
  for (std::string_view seg : paste_dest::Segments(rel)) {
    if (seg.empty()) return errors::Fail(gofmt::Errorf("tenant/blob: archive rel %q has an empty segment", rel));
    if (seg == "." || seg == "..") {
      return errors::Fail(gofmt::Errorf("tenant/blob: archive rel %q has a traversal segment", rel));
    }
    if (seg.size() > kNameMax) {
      return errors::Fail(gofmt::Errorf("tenant/blob: archive rel segment %q exceeds %d bytes", seg, kNameMax));
    }
    if (!paste_dest::AllNameChars(seg)) {
      return errors::Fail(gofmt::Errorf("tenant/blob: archive rel %q has a disallowed segment %q", rel, seg));
    }
  }
  return errors::Ok();
}

// Either <name> or <date>/<name>, with no leading dot on the name. Unlike the base, there is no
// .part suffix and no dot before the date.
errors::Status ValidateArchiveFinalName(std::string_view final_name) {
  std::string_view f = final_name;
  if (f.empty() || f.size() > kNameMax) {
    return errors::Fail(
        gofmt::Errorf("tenant/blob: archive final name length must be 1..%d, got %d", kNameMax, f.size()));
  }
  if (f.find('\0') != std::string_view::npos)
    return errors::Fail(errors::New("tenant/blob: archive final name has a NUL byte"));
  auto seg = paste_dest::Segments(f);
  if (seg.size() == 1) {
    if (f.front() == '.')
      return errors::Fail(gofmt::Errorf("tenant/blob: archive final name %q is a dotfile / traversal", f));
    if (!paste_dest::AllNameChars(f)) {
      return errors::Fail(gofmt::Errorf("tenant/blob: archive final name %q has a disallowed character", f));
    }
    return errors::Ok();
  }
  if (seg.size() == 2) {
    if (!paste_dest::IsDate(seg[0])) {
      return errors::Fail(
          gofmt::Errorf("tenant/blob: dated archive final name %q has a bad date segment %q", f, seg[0]));
    }
    if (seg[1].empty() || seg[1].front() == '.' || !paste_dest::AllNameChars(seg[1])) {
      return errors::Fail(
          gofmt::Errorf("tenant/blob: dated archive final name %q has a bad name segment %q", f, seg[1]));
    }
    return errors::Ok();
  }
  return errors::Fail(gofmt::Errorf("tenant/blob: archive final name %q must be <name> or <date>/<name>", f));
}

// Validates the account and both names, then checks the ceiling only when the staging folder does
// not exist yet. Under umask 0 it walks from the staging folder down rel, creating each missing
// folder without following links. A folder member makes every segment a folder; a file member
// makes all but the last, which is opened truncating, so a repeated member starts over.
errors::Result<std::unique_ptr<spawn::WriteCloser>> ExtractMember(const context::Context& ctx, std::string_view user,
                                                                  std::string_view base, std::string_view rel,
                                                                  bool is_dir) {
  if (auto u = account::RequireOwnUID(user); !u) return errors::Fail(u.error());
  if (auto st = ValidateArchiveBase(base); !st) return errors::Fail(st.error());
  if (auto st = ValidateArchiveRel(rel); !st) return errors::Fail(st.error());
  // Checked before any filesystem work, so nothing is made for a cancelled request.
  if (ctx.Done()) return errors::Fail(gofmt::Errorf("tenant/blob: extract: %w", ctx.Err()));
  auto tree = internal::OwnTree(user);
  if (!tree) return errors::Fail(tree.error());
  auto staging = UploadsRootContained(tree->root, base);
  if (!staging) return errors::Fail(staging.error());
  struct stat st{};
  // ENOENT means nothing is staged yet, so this is the upload's first member.
  if (::lstat(staging->path.c_str(), &st) != 0 && errno == ENOENT) {
    // Only the first member of an upload is measured: the ceiling refuses
    // new uploads, not the rest of one already under way.
    if (auto c = RefuseAboveTenantCeiling(tree->root); !c) return errors::Fail(c.error());
  }

  std::unique_ptr<spawn::WriteCloser> out;
  // Umask 0 so that DirMode and FileMode land exactly as given, whatever the process umask is.
  auto made = privilege::WithUmask(0, [&]() -> errors::Status {
    auto cur = internal::OpenTreeDir(*tree, internal::RelTo(tree->root, staging->path));
    if (!cur) return errors::Fail(errors::Wrap("tenant/blob: extract", cur.error()));
    auto seg = paste_dest::Segments(rel);
    // For example, rel "a/b/c" makes folders a and b for a file c, or a, b and c for a folder
    // member.
    std::size_t folders = is_dir ? seg.size() : seg.size() - 1;
    for (std::size_t i = 0; i < folders; ++i) {
      auto next = internal::MkdirAndOpenNoFollow(cur->get(), seg[i], tree->DirMode());
      if (!next) return errors::Fail(gofmt::Errorf("tenant/blob: extract: descend %q: %w", seg[i], next.error()));
      *cur = std::move(*next);
    }
    if (is_dir) {
      // The folders are already made; with no fd and a limit of 0, the writer refuses any byte.
      out = std::make_unique<TenantWriter>(ctx, -1, "", "extract member", 0);
      return errors::Ok();
    }
    std::string last(seg.back());
    // Non-blocking, so that a FIFO at the name fails the open instead of
    // stalling the upload.
    int fd = ::openat(cur->get(), last.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                      tree->FileMode());
    if (fd < 0) {
      return errors::Fail(
          gofmt::Errorf("tenant/blob: extract: open member file %q: %w", last, errors::FromErrno(errno)));
    }
    // From here the writer holds fd, which its Close fsyncs and closes, and it bounds the member
    // at kMemberMaxBytes.
    out = std::make_unique<TenantWriter>(ctx, fd, paths::Join({staging->path, rel}), "extract member", kMemberMaxBytes);
    return errors::Ok();
  });
  if (!made) return errors::Fail(made.error());
  return out;
}

// Moves the staging folder to uploads/<final> after checking that the staging path is a real
// folder and that the final name is free. The move itself refuses to replace anything, which also
// covers a name that appears after the check. A dated staging parent is then removed if it is
// empty.
errors::Status RenameDir(std::string_view user, std::string_view base, std::string_view final_name) {
  if (auto u = account::RequireOwnUID(user); !u) return errors::Fail(u.error());
  if (auto st = ValidateArchiveBase(base); !st) return st;
  if (auto st = ValidateArchiveFinalName(final_name); !st) return st;
  auto tree = internal::OwnTree(user);
  if (!tree) return errors::Fail(tree.error());
  auto staging = UploadsRootContained(tree->root, base);
  if (!staging) return errors::Fail(staging.error());
  std::string final_path = paths::Join({staging->uploads, final_name});
  if (auto st = internal::AssertWithin(tree->root, final_path); !st) return st;

  return privilege::WithUmask(0, [&]() -> errors::Status {
    struct stat st{};
    if (::lstat(staging->path.c_str(), &st) != 0) {
      return errors::Fail(gofmt::Errorf("tenant/blob: rename-dir: staging missing: %w",
                                        errors::PathError("lstat", staging->path, errno)));
    }
    if (!S_ISDIR(st.st_mode))
      return errors::Fail(gofmt::Errorf("tenant/blob: rename-dir: staging %q is not a directory", base));
    // lstat does not follow links, so a link or a file at the final name also counts as existing.
    if (::lstat(final_path.c_str(), &st) == 0) {
      return errors::Fail(gofmt::Errorf("tenant/blob: rename-dir: final %q already exists", final_name));
    } else if (errno != ENOENT) {
      return errors::Fail(
          gofmt::Errorf("tenant/blob: rename-dir: stat final: %w", errors::PathError("lstat", final_path, errno)));
    }
    std::string final_parent = paths::Dir(final_path);
    // Both parents are opened by descriptor from the root, so a link anywhere on either path stops
    // the rename.
    auto to_dir = internal::OpenTreeDir(*tree, internal::RelTo(tree->root, final_parent));
    if (!to_dir) return errors::Fail(errors::Wrap("tenant/blob: rename-dir: final parent", to_dir.error()));
    std::string staging_parent = paths::Dir(staging->path);
    auto from_dir = internal::OpenTreeDir(*tree, internal::RelTo(tree->root, staging_parent));
    if (!from_dir) return errors::Fail(errors::Wrap("tenant/blob: rename-dir: rename", from_dir.error()));
    std::string from(internal::BaseName(staging->path));
    std::string to(internal::BaseName(final_path));
    // No replacing: a folder that appeared at the final name since the check
    // above (even an empty one) must not be swapped out.
    int rc = ::renameat2(from_dir->get(), from.c_str(), to_dir->get(), to.c_str(), RENAME_NOREPLACE);
    // EINVAL or ENOSYS means RENAME_NOREPLACE is unsupported there, so plain renameat is tried
    // instead.
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
      rc = ::renameat(from_dir->get(), from.c_str(), to_dir->get(), to.c_str());
    }
    if (rc != 0) {
      auto cause = errors::FromErrno(errno);
      return errors::Fail(gofmt::Errorf(
          "tenant/blob: rename-dir: rename: %w",
          errors::WrapAll(fmt::format("rename {} {}: {}", staging->path, final_path, cause.Text()), {cause})));
    }
    // Only a dated base has a parent other than uploads; cleaning both sides keeps a trailing
    // slash from making them differ.
    if (paths::Clean(staging_parent) != paths::Clean(staging->uploads)) {
      std::string dated(internal::BaseName(staging_parent));
      // Only when empty: another upload of the same day may be staging there.
      if (auto u = internal::OpenTreeDir(*tree, "uploads")) ::unlinkat(u->get(), dated.c_str(), AT_REMOVEDIR);
    }
    return errors::Ok();
  });
}

// A missing staging folder is success, so a repeated removal is harmless. Anything other than a
// real folder at the staging path is refused rather than removed.
errors::Status RemoveDir(std::string_view user, std::string_view base) {
  if (auto u = account::RequireOwnUID(user); !u) return errors::Fail(u.error());
  if (auto st = ValidateArchiveBase(base); !st) return st;
  auto tree = internal::OwnTree(user);
  if (!tree) return errors::Fail(tree.error());
  auto staging = UploadsRootContained(tree->root, base);
  if (!staging) return errors::Fail(staging.error());
  struct stat st{};
  if (::lstat(staging->path.c_str(), &st) != 0) {
    if (errno == ENOENT) return errors::Ok();
    return errors::Fail(
        gofmt::Errorf("tenant/blob: remove-dir: stat staging: %w", errors::PathError("lstat", staging->path, errno)));
  }
  if (!S_ISDIR(st.st_mode))
    return errors::Fail(gofmt::Errorf("tenant/blob: remove-dir: staging %q is not a directory", base));
  // remove_all removes links found inside; it never follows them.
  std::error_code ec;
  std::filesystem::remove_all(staging->path, ec);
  if (ec) {
    return errors::Fail(
        gofmt::Errorf("tenant/blob: remove-dir: remove: %w", errors::PathError("unlinkat", staging->path, ec.value())));
  }
  return errors::Ok();
}

}  // namespace vormel::tenant::blob
