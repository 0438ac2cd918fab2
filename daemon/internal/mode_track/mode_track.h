// Follows the terminal modes a program switches on in the client's terminal
// that the screen model does not keep (kitty keyboard flag stack, mouse
// reporting, bracketed paste, application cursor keys), so a repaint can
// switch them off again (heal) or back on for the program that owns the
// alternate screen (restore). Works on raw output chunks; sequences cut at
// a chunk end are carried over (at most 64 bytes).
//
// No lock: the owner serialises calls.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vormel::mode_track {

inline constexpr std::size_t kMaxPending = 64;
inline constexpr std::size_t kMaxKittyParams = 64;

class Tracker {
 public:
  void Feed(std::string_view chunk);
  bool KittyPushed() const { return kittyDepth_ > 0; }
  // Modes 1000, 1002 or 1003 (1006 alone only picks the encoding).
  bool MouseOn() const { return mouse1000_ || mouse1002_ || mouse1003_; }
  std::string HealPreamble(bool alt_screen) const;
  std::string RestorePreamble() const;

  int KittyDepth() const { return kittyDepth_; }
  const std::vector<std::string>& KittyParams() const { return kittyParams_; }

 private:
  void scan(std::string_view b);
  // Returns the index to continue at, or npos after holding the tail.
  std::size_t scanKitty(std::string_view b, std::size_t esc);
  std::size_t scanMouse(std::string_view b, std::size_t esc);
  void holdTail(std::string_view b, std::size_t esc);
  void applyMouseParams(std::string_view params, bool on);

  int kittyDepth_ = 0;
  std::vector<std::string> kittyParams_;
  bool mouse1000_ = false;
  bool mouse1002_ = false;
  bool mouse1003_ = false;
  bool mouse1006_ = false;
  bool paste2004_ = false;
  bool appCursor_ = false;
  std::string pending_;
};

}  // namespace vormel::mode_track
