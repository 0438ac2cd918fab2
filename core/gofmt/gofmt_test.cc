/*
 * Checks the Go-style formatting against tables of expected text: quoting of strings and runes,
 * Sprintf's verbs, flags, widths and float forms, the %!-forms for bad arguments, Errorf's
 * wrapping as seen through errors::Is, and file-mode strings. Each table is built first, which
 * calls the formatter for every row. The rows are then compared one by one with EXPECT_EQ, so a
 * bad row does not hide the rows after it.
 */
#include "core/gofmt/gofmt.h"

#include <sys/stat.h>

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace vormel::gofmt {
namespace {

TEST(Quote, Table) {
  struct Case {
    std::string_view in, quote, ascii;
  };
  const Case cases[] = {
      {"", R"("")", R"("")"},
      {"plain", R"("plain")", R"("plain")"},
      {"\x80\t", R"("\x80\t")", R"("\x80\t")"},
      {"h\xC3\xA9llo", "\"h\xC3\xA9llo\"", R"("h\u00e9llo")"},
      {"\xE2\x80\x8B", R"("\u200b")", R"("\u200b")"},                   // U+200B
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\"", R"("\U0001f600")"},  // U+1F600
      {"\xEE\x80\x80", R"("\ue000")", R"("\ue000")"},                   // U+E000
      {"\xF3\xB0\x80\x80", R"("\U000f0000")", R"("\U000f0000")"},       // plane 15 private use
      {"\xC2\xA0", R"("\u00a0")", R"("\u00a0")"},                       // NBSP is not printable
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\"", R"("\ufffd")"},              // a real U+FFFD stays
      {"\xED\xA0\x80", R"("\xed\xa0\x80")", R"("\xed\xa0\x80")"},       // surrogate bytes
      {"a\"b\\c'd", R"("a\"b\\c'd")", R"("a\"b\\c'd")"},
      {"\a\b\f\n\r\v", R"("\a\b\f\n\r\v")", R"("\a\b\f\n\r\v")"},
      {std::string_view("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")", R"("\x00\x1f\x7f")"},
      {"\xC2\x85", R"("\u0085")", R"("\u0085")"},
  };
  for (const auto& c : cases) {
    // PrintToString labels a failure with the input in escaped form, since many inputs hold raw
    // bytes.
    EXPECT_EQ(Quote(c.in), c.quote) << testing::PrintToString(c.in);
    EXPECT_EQ(QuoteToASCII(c.in), c.ascii) << testing::PrintToString(c.in);
  }
}

// A rune is quoted in single quotes, so a lone ' is escaped but " is not.
TEST(QuoteRune, Table) {
  EXPECT_EQ(QuoteRune(0), R"('\x00')");
  EXPECT_EQ(QuoteRune('a'), "'a'");
  EXPECT_EQ(QuoteRune('\''), R"('\'')");
  EXPECT_EQ(QuoteRune('"'), R"('"')");
  EXPECT_EQ(QuoteRune('\n'), R"('\n')");
  EXPECT_EQ(QuoteRune(0x7f), R"('\x7f')");
  EXPECT_EQ(QuoteRune(0x80), R"('\u0080')");
  EXPECT_EQ(QuoteRune(0xE9), "'\xC3\xA9'");
  // 0xD800 is a surrogate and 0x110000 lies past the last rune, so both print as U+FFFD in its
  // UTF-8 bytes.
  EXPECT_EQ(QuoteRune(0xD800), "'\xEF\xBF\xBD'");
  EXPECT_EQ(QuoteRune(0x110000), "'\xEF\xBF\xBD'");
  EXPECT_EQ(QuoteRuneToASCII(0x1F600), R"('\U0001f600')");
  // CanBackquote accepts a tab but refuses a backquote, a newline and a byte that is not valid
  // UTF-8.
  EXPECT_TRUE(CanBackquote("a\tb"));
  EXPECT_FALSE(CanBackquote("a`b"));
  EXPECT_FALSE(CanBackquote("a\nb"));
  EXPECT_FALSE(CanBackquote("\xFF"));
}

// Because it has a String() method, Named takes Arg's Stringer form, so %v prints its text and %q
// quotes it.
struct Named {
  std::string String() const { return "named"; }
};

TEST(Sprintf, Verbs) {
  errors::Error boom = errors::New("boom");
  errors::Error none;
  struct Case {
    std::string got, want;
  };
  // Rows show char and unsigned char taken as bytes, so %q quotes 0xE9 as that rune. Widths and
  // %.2s count runes, not bytes. %.100d pads to 100 digits, and %#v gives 0x for unsigned numbers
  // and quotes strings.
  const Case cases[] = {
      {Sprintf("%s and %v", "a", std::string("b")), "a and b"},
      {Sprintf("%q", std::string_view("\x80\t")), R"("\x80\t")"},
      {Sprintf("%q", "h\xC3\xA9llo"), "\"h\xC3\xA9llo\""},
      {Sprintf("%+q", "h\xC3\xA9llo"), R"("h\u00e9llo")"},
      {Sprintf("%#q", "a\"b"), "`a\"b`"},
      {Sprintf("%q", char32_t{0x200B}), R"('\u200b')"},
      {Sprintf("%q", "\xE2\x80\x8B"), R"("\u200b")"},
      {Sprintf("%q", "\xF0\x9F\x98\x80"), "\"\xF0\x9F\x98\x80\""},
      {Sprintf("%q", "\xEE\x80\x80"), R"("\ue000")"},
      // A byte given to %q is a quoted rune.
      {Sprintf("%q", static_cast<unsigned char>(0)), R"('\x00')"},
      {Sprintf("%q", 'a'), "'a'"},
      {Sprintf("%q", '\''), R"('\'')"},
      {Sprintf("%q", static_cast<char>(0xE9)), "'\xC3\xA9'"},
      {Sprintf("%U", 0x1F600), "U+1F600"},
      {Sprintf("%U", 0x41), "U+0041"},
      {Sprintf("%#U", 0x1F600), "U+1F600 '\xF0\x9F\x98\x80'"},
      {Sprintf("%o %04o %#o %O", 0755, 0755, 0755, 0755), "755 0755 0755 0o755"},
      {Sprintf("%04o", 0600u), "0600"},
      {Sprintf("%d %5d|%-5d|%05d %+d % d", 42, 42, 42, -42, 42, 42), "42    42|42   |-0042 +42  42"},
      {Sprintf("%02x %x %X %#x %#X", 7, 255, 255, 255, 255), "07 ff FF 0xff 0XFF"},
      {Sprintf("0x%02x", static_cast<unsigned char>(0xab)), "0xab"},
      {Sprintf("%x %X % x %#x", "hi\xFF", "hi\xFF", "hi", "hi"), "6869ff 6869FF 68 69 0x6869"},
      {Sprintf("%b %.3d %.0d|", 5, 7, 0), "101 007 |"},
      {Sprintf("%d %d", std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max()),
       "-9223372036854775808 18446744073709551615"},
      {Sprintf("%c%c%c", 'G', 0xE9, 0x1F600), "G\xC3\xA9\xF0\x9F\x98\x80"},
      {Sprintf("%t %v", true, false), "true false"},
      {Sprintf("%-5s|%5s|%.2s|%05s", "ab", "ab", "h\xC3\xA9llo", "ab"), "ab   |   ab|h\xC3\xA9|000ab"},
      {Sprintf("%3s|", "\xC3\xA9"), "  \xC3\xA9|"},  // widths count runes
      {Sprintf("%*d|%-*d|", 4, 1, 3, 2), "   1|2  |"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%v %s %w", boom, boom, boom), "boom boom boom"},
      {Sprintf("%q", boom), R"("boom")"},
      {Sprintf("%v", none), "<nil>"},
      {Sprintf("%v", nullptr), "<nil>"},
      {Sprintf("%T %T %T", 1, "s", 1.5), "int string float64"},
      {Sprintf("%v %q", Named{}, Named{}), "named \"named\""},
      {Sprintf("%.100d", 7), std::string(99, '0') + "7"},
      {Sprintf("%#v %#v", 255u, "a"), "0xff \"a\""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Sprintf, Floats) {
  struct Case {
    std::string got, want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // %v uses the shortest digits and switches to exponent form once the decimal exponent reaches 6
  // or drops below -4: 123456 and 0.0001 stay plain, while 1234567 and 0.00001 do not. Infinities
  // carry their sign, and the 0 flag pads them with spaces.
  const Case cases[] = {
      {Sprintf("%v", 1e6), "1e+06"},
      {Sprintf("%v", 123456.0), "123456"},
      {Sprintf("%v", 1234567.0), "1.234567e+06"},
      {Sprintf("%v", 0.1), "0.1"},
      {Sprintf("%v", 0.0001), "0.0001"},
      {Sprintf("%v", 0.00001), "1e-05"},
      {Sprintf("%v", 1.0), "1"},
      {Sprintf("%v", 0.0), "0"},
      {Sprintf("%v", -0.0), "-0"},
      {Sprintf("%v", -2.5), "-2.5"},
      {Sprintf("%v", 1e21), "1e+21"},
      {Sprintf("%v", 0.1f), "0.1"},
      {Sprintf("%v", 5e-324), "5e-324"},
      {Sprintf("%g", 100.0), "100"},
      {Sprintf("%f", 3.14159), "3.141590"},
      {Sprintf("%.2f", 2.675), "2.67"},  // binary value is below 2.675
      {Sprintf("%.1f", 0.25), "0.2"},    // ties to even on the exact value
      {Sprintf("%e", 1234.5678), "1.234568e+03"},
      {Sprintf("%E", 1e-10), "1.000000E-10"},
      {Sprintf("%.3g", 1234.5678), "1.23e+03"},
      {Sprintf("%8.3f|%-8.2f|%08.3f|%+.1f", 3.14159, 2.5, -3.14159, 2.0), "   3.142|2.50    |-003.142|+2.0"},
      {Sprintf("%v %v %v", inf, -inf, std::nan("")), "+Inf -Inf NaN"},
      {Sprintf("%05v|%+f|%+v", inf, std::nan(""), std::nan("")), " +Inf|+NaN|NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// A verb that does not fit its argument prints %!verb(type=value), and a missing argument prints
// (MISSING). Extra arguments are listed after the text as %!(EXTRA type=value, ...). A trailing %
// gives %!(NOVERB). A non-integer * width gives %!(BADWIDTH), and the value is still printed after
// it.
TEST(Sprintf, WrongMissingAndExtraArguments) {
  errors::Error none;
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {Sprintf("%d", "x"), "%!d(string=x)"},     {Sprintf("%s", 5), "%!s(int=5)"},
      {Sprintf("%d", true), "%!d(bool=true)"},   {Sprintf("%t", 1.5), "%!t(float64=1.5)"},
      {Sprintf("%s", none), "%!s(<nil>)"},       {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("%s %d", "a"), "a %!d(MISSING)"}, {Sprintf("%s", "a", 1, "b"), "a%!(EXTRA int=1, string=b)"},
      {Sprintf("abc%"), "abc%!(NOVERB)"},        {Sprintf("%!", 1), "%!!(int=1)"},
      {Sprintf("%z", "q"), "%!z(string=q)"},     {Sprintf("%*d", "w", 1), "%!(BADWIDTH)1"},
      {Sprintf("%w", "x"), "%!w(string=x)"},     {Sprintf("%w", none), "%!w(<nil>)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Each Errorf result is checked both by its Text and by errors::Is, against every wrapped error
// and against an unrelated one.
TEST(Errorf, WrapsEveryPercentW) {
  errors::Error a = errors::New("first");
  errors::Error b = errors::New("second");
  errors::Error other = errors::New("other");

  errors::Error one = Errorf("open %q: %w", "/tmp/x", a);
  EXPECT_EQ(one.Text(), R"(open "/tmp/x": first)");
  EXPECT_TRUE(errors::Is(one, a));
  EXPECT_FALSE(errors::Is(one, other));

  // Each %w wraps its own argument, so errors::Is finds both a and b in the result.
  errors::Error both = Errorf("%w: %w", a, b);
  EXPECT_EQ(both.Text(), "first: second");
  EXPECT_TRUE(errors::Is(both, a));
  EXPECT_TRUE(errors::Is(both, b));

  // Wrapping reaches through an errno leaf and through nested Errorf.
  errors::Error nested = Errorf("outer: %w", Errorf("inner %d: %w", 3, errors::FromErrno(ENOENT)));
  EXPECT_EQ(nested.Text(), "outer: inner 3: no such file or directory");
  EXPECT_TRUE(errors::Is(nested, errors::ErrNotExist));
  EXPECT_TRUE(errors::IsErrno(nested, ENOENT));

  // %v prints the text but does not wrap; without %w the result is a new error.
  errors::Error plain = Errorf("failed: %v", a);
  EXPECT_EQ(plain.Text(), "failed: first");
  EXPECT_FALSE(errors::Is(plain, a));
  EXPECT_TRUE(errors::Is(plain, plain));

  // A nil error given to %w has nothing to wrap, and its place in the text reads %!w(<nil>).
  errors::Error nil_cause = Errorf("x: %w", errors::Error());
  EXPECT_EQ(nil_cause.Text(), "x: %!w(<nil>)");
}

TEST(FileMode, Table) {
  struct Case {
    mode_t mode;
    std::string_view want;
  };
  // A char device shows both D and c, since GoFileMode sets both bits. The set-id and sticky
  // letters follow the type letter and come before the nine permission letters. With no type bit
  // set, as for a regular file or a bare 0644, a single '-' comes first.
  const Case cases[] = {
      {S_IFDIR | 0755, "drwxr-xr-x"},
      {S_IFREG | 0644, "-rw-r--r--"},
      {S_IFREG | 0, "----------"},
      {S_IFLNK | 0777, "Lrwxrwxrwx"},
      {S_IFCHR | 0620, "Dcrw--w----"},
      {S_IFBLK | 0660, "Drw-rw----"},
      {S_IFIFO | 0600, "prw-------"},
      {S_IFSOCK | 0755, "Srwxr-xr-x"},
      {S_IFREG | S_ISUID | 0755, "urwxr-xr-x"},
      {S_IFREG | S_ISGID | 0755, "grwxr-xr-x"},
      {S_IFDIR | S_ISVTX | 0777, "dtrwxrwxrwx"},
      {S_IFDIR | S_ISGID | S_ISVTX | 0775, "dgtrwxrwxr-x"},
      {0644, "-rw-r--r--"},
  };
  for (const auto& c : cases) EXPECT_EQ(FileModeString(c.mode), c.want) << std::oct << c.mode;
  // GoFileMode puts a directory's bit at 1<<31, which is 020000000000 in octal, above the 0755 it
  // leaves as it is.
  EXPECT_EQ(Sprintf("%o", GoFileMode(S_IFDIR | 0755)), "20000000755");
  // Masking with 07777 drops the S_IFREG type bits and leaves 0755, which %04o pads to four
  // digits.
  EXPECT_EQ(Sprintf("%04o", (S_IFREG | 0755) & 07777), "0755");
}

}  // namespace
}  // namespace vormel::gofmt
