// The link book of one account: who reached whom. One entry per relation
// between two endpoint addresses (a grant, a harness start, a session
// creation, a follow, an attachment, messages, a loop claim), open while the
// relation lasts, ended with a stamp when it stops, folded into per-day
// summaries a month after it ended and dropped a year later. Every change is
// pushed to subscribers as a link event; a subscriber that falls behind is
// dropped, never waited for.
//
// The book knows nothing of sessions or access rules: callers give plain
// address strings and a visibility predicate. It is persisted through a
// Store (File writes the account's links.json).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "core/errors/errors.h"
#include "core/json/json.h"
#include "core/protocol/grant.h"
#include "core/protocol/message.h"

namespace vormel::link_book {

using Clock = std::chrono::system_clock;

// One stored entry: the link plus what only the file keeps.
struct Saved {
  protocol::Link link;
  bool summary = false;  // a per-day summary of folded links
  std::string until;     // granted links: the grant's end time

  VORMEL_JSON(Saved, "link_book.Saved", json::Embed(&S::link), json::F(&S::summary, "summary", json::OmitEmpty),
              json::F(&S::until, "until", json::OmitEmpty));
};

// Where the book's entries live between runs.
class Store {
 public:
  virtual ~Store() = default;
  virtual errors::Result<std::vector<Saved>> Load() = 0;
  virtual errors::Status Save(const std::vector<Saved>& entries) = 0;
  // The same entries as Encode's bytes. The book encodes under its lock
  // rather than copying every entry out first; a store that keeps entries
  // rather than bytes gets them decoded back.
  virtual errors::Status SaveEncoded(std::string_view bytes);
};

// The file cannot be located (not the account's own process, user root not
// ready); wraps the cause.
extern const errors::Error ErrUnavailable;  // "link_book: link file unavailable"

// Largest links.json read.
inline constexpr std::size_t MaxFileBytes = 16 * 1024 * 1024;
// Entries the broker lets one book hold.
inline constexpr int DefaultMax = 20000;
// Events a subscription can have waiting.
inline constexpr std::size_t QueueSize = 256;

struct Location {
  std::string path;
  std::int64_t uid = -1;  // must own the file and its directory
};

// links.json: read with the owned-file rule, written atomically with mode
// 0600 into a directory of the account that nobody else can write.
class File : public Store {
 public:
  explicit File(std::function<errors::Result<Location>()> locate) : locate_(std::move(locate)) {}
  errors::Result<std::vector<Saved>> Load() override;
  errors::Status Save(const std::vector<Saved>& entries) override;
  errors::Status SaveEncoded(std::string_view bytes) override;

 private:
  std::function<errors::Result<Location>()> locate_;
};

// The file's bytes for these entries (compact, "links" always a list).
errors::Result<std::string> Encode(const std::vector<Saved>& entries);
// Decodes and checks links.json's bytes; path only names it in errors.
errors::Result<std::vector<Saved>> Decode(std::string_view path, std::string_view data);

struct Config {
  std::function<Clock::time_point()> Now;   // empty: the system clock
  std::shared_ptr<link_book::Store> Store;  // empty: nothing loaded or saved
  int Max = 0;                              // 0: DefaultMax
};

struct Query {
  std::string Endpoint;                                // empty: any; else from or to must equal it
  Clock::time_point Since{};                           // epoch: no bound; else activity at or after it
  std::function<bool(const protocol::Link&)> Visible;  // empty: all
};

class Book;

// A live subscription to a book's events.
class Sub {
 public:
  enum class Pop { kEvent, kClosed, kTimeout };
  // Waits for the next event; kClosed once closed and drained.
  Pop Next(protocol::LinkEvent& out);
  Pop NextFor(protocol::LinkEvent& out, std::chrono::nanoseconds timeout);
  Pop TryNext(protocol::LinkEvent& out);
  // Dropped by the book for falling behind.
  bool Overflowed() const { return overflowed_.load(); }
  // Ends the subscription; a second call does nothing.
  void Close();

 private:
  friend class Book;
  explicit Sub(Book* book) : book_(book) {}
  bool PushLocked(const protocol::LinkEvent& ev);  // false when full
  void CloseQueueLocked();
  Pop Take(protocol::LinkEvent& out);

  Book* book_;
  std::atomic<bool> overflowed_{false};
  bool closed_ = false;  // guarded by the book's mutex
  std::mutex qmu_;
  std::condition_variable cv_;
  std::deque<protocol::LinkEvent> queue_;
  bool qclosed_ = false;
};

class Book {
 public:
  explicit Book(Config cfg);
  ~Book();
  Book(const Book&) = delete;
  Book& operator=(const Book&) = delete;

  void Open(std::string_view kind, std::string_view from, std::string_view to, std::string_view role);
  void Message(std::string_view from, std::string_view to, std::string_view message_kind);
  void Grant(const protocol::Grant& g);
  void End(std::string_view kind, std::string_view from, std::string_view to);
  // Makes the open attached links to target exactly these parties
  // (address -> role).
  void SetAttached(std::string_view target, const std::map<std::string, std::string>& parties);
  // Ends every open link with an end matching pred (called under the
  // book's mutex: it must not call the book).
  void EndEndpoints(const std::function<bool(std::string_view)>& pred);
  std::vector<protocol::Link> List(const Query& q) const;
  void Compact();
  // The subscription stays valid until Close, or the book's end.
  std::shared_ptr<Sub> Watch();

  // Merges the store's entries once; only ErrUnavailable is returned (and
  // then the next call tries again). A refused file is logged and ignored.
  errors::Status Load();
  // Saves when anything changed since the last successful save.
  errors::Status SaveIfDirty();

  std::size_t Size() const;

 private:
  friend class Sub;
  static constexpr std::size_t kNone = std::size_t(-1);
  struct Entry : Saved {
    explicit Entry(Saved s) : Saved(std::move(s)) {}
    std::size_t seg = kNone;       // its bytes in the file: segs_[seg]; kNone when stale
    std::size_t queuedAt = kNone;  // changed since its bytes were made: stale_[queuedAt]
  };
  // A stretch of file_ holding one entry's bytes; owner null once stale.
  struct Seg {
    std::size_t off, len;
    Entry* owner;
  };
  using Key = std::string;

  Clock::time_point Now() const;
  void OpenLocked(std::string_view kind, std::string_view from, std::string_view to, std::string_view role,
                  std::string_view grant, const std::string& now);
  void EndLocked(const Key& key, Entry& e, const std::string& stamp);
  void InsertLocked(const Key& key, Saved s);
  void RemoveLocked(const Key& key);
  void EvictLocked(const Key& keep);
  void FoldLocked(const Saved& removed, std::chrono::sys_seconds ended);
  void PublishLocked(std::string_view op, const Saved& s);
  void MergeLocked(std::vector<Saved> loaded);
  errors::Status LoadOnceLocked();  // saveMu_ held
  void Unsubscribe(Sub* s);
  // Every change of the entry at key goes through here: marks the book
  // dirty, drops the entry's bytes in the file and moves it in the eviction
  // order.
  void ChangedLocked(const Key& key, Entry& e);
  void DropBytesLocked(Entry& e);
  // Before an entry goes: nothing refers to it any more.
  void ForgetLocked(Entry& e);
  void PackStaleLocked();
  // Packs the file's bytes over the stale ones and appends those of the
  // entries changed since; fails when an entry does not encode.
  errors::Status MakeFileLocked();
  void ReindexLocked(const Key& key, const Saved& s);
  void UnindexLocked(const Key& key);

  Config cfg_;
  mutable std::mutex saveMu_;  // before mu_
  mutable std::mutex mu_;
  std::unordered_map<Key, Entry> links_;
  std::unordered_map<std::string, std::set<Key>> attachedTo_;
  std::vector<std::shared_ptr<Sub>> subs_;
  // Eviction order: open links after ended ones and summaries, then by
  // activity, so a full book finds its victim without a scan.
  using EvictKey = std::tuple<bool, std::int64_t, Key>;
  std::set<EvictKey> evictOrder_;
  std::unordered_map<Key, EvictKey> evictOf_;
  bool dirty_ = false;
  bool loaded_ = false;
  // The file as of the last save, kept so that a save encodes only what
  // changed since: "{"links":" then ",<entry>" for each of segs_, in order
  // (a save turns the first comma into "[" and adds "]}" while it writes).
  // Its bytes are guarded by saveMu_, so a save writes them without holding
  // mu_; segs_, stale_ and the entries' places are guarded by mu_, and a
  // change meanwhile only marks its stretch stale.
  std::string file_;
  std::vector<Seg> segs_;
  std::vector<Entry*> stale_;  // entries changed since the last save; null: gone since
};

// The activity of a link: the latest of at, last_at and ended_at that
// parse; the epoch when none does.
Clock::time_point Activity(const protocol::Link& l);

}  // namespace vormel::link_book
