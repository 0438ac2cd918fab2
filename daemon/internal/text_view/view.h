// A plain-text follower of a terminal session: turns output into text
// lines, answers what is new since the last hand-out (Delta) and what the
// last n lines are (Tail), and finds its place again after a reflow by
// comparing the visible characters. One owner calls it at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/screen/model.h"

namespace vormel::text_view {

class View {
 public:
  View(int cols, int rows);
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  void Feed(std::string_view bytes);
  void Resize(int cols, int rows);
  std::string Delta();
  // n < 0 gives every line.
  std::string Tail(int n);
  void MarkEmitted();

 private:
  struct InkRune {
    char32_t r;
    int gap;  // 0 line start, 1 adjacent, 2 after spaces
  };
  struct Mark {
    std::vector<InkRune> ink;
    std::size_t pendingAt = 0;
    std::u32string pending;
    int blanks = 0;
  };
  struct Snapshot {
    std::vector<std::u32string> lines;
    std::u32string cur;
  };

  Snapshot snapshot();
  Snapshot rawSnapshot();
  Mark markEmitted(const std::vector<std::u32string>& lines) const;
  void rebaseEmitted(const std::vector<std::u32string>& lines, const std::u32string& cur, Mark mark);
  void remember(const std::vector<std::u32string>& lines);
  void trim();

  std::unique_ptr<screen::Model> vt_;
  std::vector<std::u32string> scrolled_;
  std::size_t emittedLines_ = 0;
  std::u32string emittedPending_;
  std::vector<std::u32string> emittedRows_;
  std::optional<Mark> altMark_;
};

}  // namespace vormel::text_view
