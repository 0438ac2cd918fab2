// A DEC-style escape-sequence state machine with UTF-8 decoding. It never
// fails: malformed UTF-8 becomes U+FFFD, numeric parameters saturate, and
// control strings are capped per kind with the excess dropped up to their
// terminator. Runs of printable characters reach the handler in batches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vormel::headlessterm {

// Parameters of a CSI or DCS sequence. A value of -1 is a missing parameter.
struct Params {
  static constexpr int kMax = 32;
  static constexpr std::int32_t kMaxValue = 65535;
  int count = 0;
  std::int32_t value[kMax] = {};
  std::uint32_t subMask = 0;  // bit i: parameter i followed a ':' (a sub-parameter)

  std::int32_t Get(int i, std::int32_t def) const { return i < count && value[i] >= 0 ? value[i] : def; }
  bool IsSub(int i) const { return i > 0 && i < count && ((subMask >> i) & 1) != 0; }
};

enum class StringKind : std::uint8_t { OSC, DCS, APC, PM, SOS };

// Per-kind caps on collected control strings.
inline constexpr std::size_t kMaxOSC = 64 << 10;
inline constexpr std::size_t kMaxDCS = 4 << 20;
inline constexpr std::size_t kMaxAPC = 4 << 20;
inline constexpr std::size_t kMaxPM = 64 << 10;
inline constexpr std::size_t kMaxSOS = 64 << 10;

class ParserHandler {
 public:
  virtual ~ParserHandler() = default;
  // A run of printable code points (already UTF-8 decoded).
  virtual void Print(std::span<const char32_t> run) = 0;
  // A C0 control byte.
  virtual void Execute(std::uint8_t c) = 0;
  virtual void EscDispatch(std::string_view intermediates, std::uint8_t final) = 0;
  // prefix is the private marker (one of < = > ?) or 0.
  virtual void CsiDispatch(const Params& p, std::uint8_t prefix, std::string_view intermediates,
                           std::uint8_t final) = 0;
  // The printable run written before a control sequence (possibly empty),
  // then the sequence: a handler may take the two in one step.
  virtual void PrintThenCsiDispatch(std::span<const char32_t> run, const Params& p, std::uint8_t prefix,
                                    std::string_view intermediates, std::uint8_t final) {
    if (!run.empty()) Print(run);
    CsiDispatch(p, prefix, intermediates, final);
  }
  // terminator is "\a" or "\x1b\\"; overflowed says the string passed its cap
  // and only its first part is in data.
  virtual void OscDispatch(std::string_view data, std::string_view terminator, bool overflowed) = 0;
  virtual void DcsDispatch(const Params& p, std::uint8_t prefix, std::string_view intermediates, std::uint8_t final,
                           std::string_view data, bool overflowed) = 0;
  virtual void StringDispatch(StringKind kind, std::string_view data, bool overflowed) = 0;
};

class Parser {
 public:
  explicit Parser(ParserHandler* handler) : handler_(handler) {}

  void Feed(std::string_view bytes);
  void Reset();

 private:
  enum class State : std::uint8_t {
    Ground,
    Escape,
    EscapeIntermediate,
    CsiEntry,
    CsiParam,
    CsiIntermediate,
    CsiIgnore,
    DcsEntry,
    DcsParam,
    DcsIntermediate,
    DcsPassthrough,
    DcsIgnore,
    OscString,
    SosPmApcString,
  };

  void step(std::uint8_t b);
  void groundByte(std::uint8_t b);
  void utf8Byte(std::uint8_t b);
  void emit(char32_t cp) {
    if (printLen_ == kPrintBuf) flush();
    print_[printLen_++] = cp;
  }
  void flush() {
    if (printLen_ > 0) {
      handler_->Print(std::span<const char32_t>(print_, printLen_));
      printLen_ = 0;
    }
  }
  void utf8Abort();
  void execute(std::uint8_t b);
  void clear();
  void collect(std::uint8_t b);
  void paramByte(std::uint8_t b);
  void finishParams();
  void csiDispatch(std::uint8_t final);
  void escDispatch(std::uint8_t final);
  void startString(StringKind kind, State state);
  void putString(std::uint8_t b);
  void endString(std::string_view terminator);
  void enterEscape();

  ParserHandler* handler_;
  State state_ = State::Ground;

  // UTF-8 decoding
  std::uint32_t cp_ = 0;
  int need_ = 0;
  std::uint8_t lo_ = 0x80, hi_ = 0xBF;

  static constexpr std::size_t kPrintBuf = 512;
  char32_t print_[kPrintBuf];
  std::size_t printLen_ = 0;

  Params params_;
  std::int32_t cur_ = -1;
  bool sawParam_ = false;
  bool nextSub_ = false;
  std::uint8_t prefix_ = 0;
  char inter_[2] = {};
  int interLen_ = 0;
  bool interOverflow_ = false;

  StringKind strKind_ = StringKind::OSC;
  std::string str_;
  std::size_t strCap_ = 0;
  bool strOverflow_ = false;
  bool strEsc_ = false;  // ESC seen inside a control string
  std::uint8_t dcsFinal_ = 0;
};

}  // namespace vormel::headlessterm
