/*
 * Runs tables of texts through TextToInt and ParseDottedQuad, and each row names its input and its
 * expected outcome. TextToInt takes a text and a fallback and returns either the parsed 32-bit
 * value or the fallback, so every row that must be rejected expects kFallback. ParseDottedQuad
 * writes four bytes into a target at an offset. Its rows record both the result and which of those
 * bytes ended up written, since a failure leaves the numbers already read in place. RowName names
 * every parameterised row.
 */
#include "types/text_to_int.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "exchange/dotted_quad.h"

namespace q7r4 {
namespace {

constexpr std::int32_t kFallback = -7;  // a value no row expects, to see the fallback
// Rejected rows read kNone, which is the fallback itself. A rejection can only be told apart from
// a real -7 because no row expects -7.
constexpr std::int32_t kNone = kFallback;

// Row names: the index, then the row's text with everything but letters and
// digits dropped ("Hexadecimal/TextToIntTable.Converts/3_0x1F90").
template <typename Row>
std::string RowName(const testing::TestParamInfo<Row>& info) {
  // The index keeps names unique where texts differ only in dropped characters: "42", "+42" and
  // "-42" all reduce to 42.
  std::string name = std::to_string(info.index) + "_";
  for (const char c : info.param.text) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) name += c;
  }
  return name;
}

struct NumberCase {
  std::string text;
  std::int32_t expected;
};

class TextToIntTable : public testing::TestWithParam<NumberCase> {};

TEST_P(TextToIntTable, Converts) {
  EXPECT_EQ(TextToInt(GetParam().text, kFallback), GetParam().expected)
      << "text \"" << GetParam().text << "\"";
}

// Decimal rows allow one optional sign, any number of leading zeros, and the full int32 range. One
// past either end gives the fallback rather than wrapping.
INSTANTIATE_TEST_SUITE_P(
    Decimal, TextToIntTable,
    testing::Values(NumberCase{"0", 0}, NumberCase{"42", 42}, NumberCase{"+42", 42},
                    NumberCase{"-42", -42}, NumberCase{"-0", 0},
                    NumberCase{"010", 10},  // a leading 0 is not octal
                    NumberCase{"08", 8}, NumberCase{"0000000000000000000042", 42},
                    NumberCase{"2147483647", 2147483647}, NumberCase{"2147483648", kNone},
                    NumberCase{"-2147483648", INT32_MIN}, NumberCase{"-2147483649", kNone},
                    NumberCase{"99999999999999999999999", kNone}, NumberCase{"1e3", kNone},
                    NumberCase{"12a", kNone}, NumberCase{"+", kNone}, NumberCase{"-", kNone},
                    NumberCase{"--1", kNone}, NumberCase{"- 1", kNone}),
    RowName<NumberCase>);

// Only 0x20 counts as a blank, and only before the number. The NUL in "80\0", given an explicit
// length of 3, counts as text that follows.
INSTANTIATE_TEST_SUITE_P(Blanks, TextToIntTable,
                         testing::Values(NumberCase{"", kNone}, NumberCase{"   ", kNone},
                                         NumberCase{"  80", 80}, NumberCase{" -5", -5},
                                         NumberCase{"80 ", kNone},   // nothing may follow
                                         NumberCase{"\t80", kNone},  // blanks are 0x20 only
                                         NumberCase{"8 0", kNone},
                                         NumberCase{std::string("80\0", 3), kNone},
                                         NumberCase{"\xB2", kNone}),
                         RowName<NumberCase>);  // a single-byte superscript two

// Hex rows accept $, x, X, 0x and 0X before the digits, but no sign. Up to 32 significant bits are
// taken as an unsigned pattern and stored as int32, so 0x80000000 gives INT32_MIN and $FFFFFFFF
// gives -1. A ninth significant digit is rejected.
INSTANTIATE_TEST_SUITE_P(
    Hexadecimal, TextToIntTable,
    testing::Values(NumberCase{"$1F", 31}, NumberCase{"x1f", 31}, NumberCase{"X1F", 31},
                    NumberCase{"0x1F90", 8080}, NumberCase{"0XaBc", 0xABC},
                    NumberCase{"0x7FFFFFFF", 2147483647}, NumberCase{"0x80000000", INT32_MIN},
                    NumberCase{"$FFFFFFFF", -1}, NumberCase{"$100000000", kNone},
                    NumberCase{"0x00000000FFFFFFFE", -2},  // leading zeros do not count
                    NumberCase{"  $C0", 192}, NumberCase{"$", kNone}, NumberCase{"0x", kNone},
                    NumberCase{"x", kNone}, NumberCase{"0x C0", kNone},  // blank after prefix
                    NumberCase{"-$5", kNone}, NumberCase{"$-5", kNone}, NumberCase{"+0x5", kNone},
                    NumberCase{"0x-5", kNone}, NumberCase{"0xG", kNone}, NumberCase{"$1F ", kNone},
                    NumberCase{"0b101", kNone}, NumberCase{"00x5", kNone}),
    RowName<NumberCase>);

// A dotted address into a target prefilled with 0xEE, so that the table also
// shows which bytes a failure leaves written.
struct QuadCase {
  std::string text;
  First255 first255;
  QuadResult result;
  std::array<int, 4> bytes;  // target[2..5] afterwards
};

class DottedQuadTable : public testing::TestWithParam<QuadCase> {};

TEST_P(DottedQuadTable, WritesEachNumberAsItPasses) {
  std::array<std::uint8_t, 8> target;
  target.fill(0xEE);
  EXPECT_EQ(ParseDottedQuad(GetParam().text, target, 2, GetParam().first255), GetParam().result)
      << "text \"" << GetParam().text << "\"";
  // The checks of target[0], [1], [6] and [7] below confirm that no parse writes outside the
  // four-byte window.
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(target[2 + i], GetParam().bytes[i]) << "number " << i;
  }
  EXPECT_EQ(target[0], 0xEE);
  EXPECT_EQ(target[1], 0xEE);
  EXPECT_EQ(target[6], 0xEE);
  EXPECT_EQ(target[7], 0xEE);
}

// Single-letter aliases keep each table row on one line.
constexpr auto P = First255::Parse;
constexpr auto S = First255::Skip;
constexpr auto W = QuadResult::Written;
constexpr auto F = QuadResult::Failed;
constexpr auto K = QuadResult::Skipped;
constexpr int E = 0xEE;  // not written

INSTANTIATE_TEST_SUITE_P(
    Addresses, DottedQuadTable,
    testing::Values(
        QuadCase{"1.2.3.4", P, W, {1, 2, 3, 4}},
        QuadCase{"192.168.1.10", P, W, {0xC0, 0xA8, 0x01, 0x0A}},
        QuadCase{"0x0A.0.0.1", P, W, {10, 0, 0, 1}},
        QuadCase{"$C0.168.1.10", P, W, {0xC0, 0xA8, 1, 10}},
        QuadCase{" 1. 2.3.4", P, W, {1, 2, 3, 4}}, QuadCase{"255.0.0.0", P, W, {0xFF, 0, 0, 0}},
        QuadCase{"0.0.0.0", P, W, {0, 0, 0, 0}},
        QuadCase{"1.2.3", P, F, {1, 2, E, E}},      // no third dot
        QuadCase{"1.2.3.4.5", P, F, {1, 2, 3, E}},  // "4.5" is not a number
        QuadCase{"192.168.1.10.", P, F, {0xC0, 0xA8, 1, E}},
        QuadCase{"1..2.3", P, F, {1, E, E, E}},    // empty number text
        QuadCase{"1.2.3.4 ", P, F, {1, 2, 3, E}},  // trailing blank
        QuadCase{"1.2.3.", P, F, {1, 2, 3, E}},    // empty fourth number
        QuadCase{"10.0.0.256", P, F, {10, 0, 0, E}}, QuadCase{"-1.0.0.0", P, F, {E, E, E, E}},
        QuadCase{"256.0.0.0", P, F, {E, E, E, E}}, QuadCase{"0x C0.168.1.10", P, F, {E, E, E, E}},
        QuadCase{"", P, F, {E, E, E, E}}, QuadCase{"localhost", P, F, {E, E, E, E}}),
    RowName<QuadCase>);

// With Skip, a first number equal to 255 in any notation, followed by a dot, gives Skipped and
// writes nothing, whatever comes after. Without the dot, or with 256, the parse fails, and any
// other first number is parsed as usual.
INSTANTIATE_TEST_SUITE_P(Gateway, DottedQuadTable,
                         testing::Values(QuadCase{"255.1.2.3", S, K, {E, E, E, E}},
                                         QuadCase{"255.anything at all", S, K, {E, E, E, E}},
                                         QuadCase{"0xFF.", S, K, {E, E, E, E}},
                                         QuadCase{
                                             "255", S, F, {E, E, E, E}},  // a dot must be present
                                         QuadCase{"256.1.2.3", S, F, {E, E, E, E}},
                                         QuadCase{"10.0.0.1", S, W, {10, 0, 0, 1}},
                                         QuadCase{"10.0.0", S, F, {10, 0, E, E}},
                                         QuadCase{"1.255.2.3", S, W, {1, 255, 2, 3}}),
                         RowName<QuadCase>);  // only the first counts

TEST(DottedQuad, RefusesATargetTooShortForFourBytes) {
  std::array<std::uint8_t, 6> target{};
  // A 6-byte target holds four bytes from offset 2, so offsets 3 and 100 throw std::out_of_range.
  // The final compare shows that the throwing calls wrote nothing.
  EXPECT_EQ(ParseDottedQuad("1.2.3.4", target, 2), QuadResult::Written);
  EXPECT_THROW(ParseDottedQuad("1.2.3.4", target, 3), std::out_of_range);
  EXPECT_THROW(ParseDottedQuad("1.2.3.4", target, 100), std::out_of_range);
  EXPECT_EQ(target, (std::array<std::uint8_t, 6>{0, 0, 1, 2, 3, 4}));
}

}  // namespace
}  // namespace q7r4
