#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "mavo/updater/plan.hpp"

namespace mavo::updater {
namespace {

struct PlanCase {
  const char* name;
  std::string_view text;
  std::optional<Plan> expected;  // nothing: refused as not UTF-8
};

Plan moves_only(std::vector<Move> moves) { return Plan{.pid = 0, .exe = "", .moves = std::move(moves)}; }

void PrintTo(const PlanCase& c, std::ostream* out) { *out << c.name; }

const PlanCase kCases[] = {
    {"WrittenBySelfUpdate",
     "pid 4242\nexe C:\\P\\Mavo.exe\nmv C:\\P\\.mavo-update\\a.dll\tC:\\P\\a.dll\n",
     Plan{4242, "C:\\P\\Mavo.exe", {{"C:\\P\\.mavo-update\\a.dll", "C:\\P\\a.dll"}}}},
    {"NoFinalNewline", "pid 1\nmv a\tb", Plan{1, "", {{"a", "b"}}}},
    {"CrLfLines", "pid 7\r\nexe  /x/Mavo \r\nmv a\tb\r\n", Plan{7, "/x/Mavo", {{"a", "b"}}}},
    {"FinalCrWithoutNewlineStays", "mv a\tb\r", moves_only({{"a", "b\r"}})},
    {"LoneCrInsideLineStays", "mv a\rx\tb\n", moves_only({{"a\rx", "b"}})},
    {"EmptyText", "", Plan{}},
    {"OnlyNewlines", "\n\n\r\n", Plan{}},
    {"PidWithPlus", "pid +12", Plan{12, "", {}}},
    {"PidLeadingZeros", "pid 0000000000000000042", Plan{42, "", {}}},
    {"PidLargest", "pid 4294967295", Plan{4294967295U, "", {}}},
    {"PidTooLarge", "pid 4294967296", Plan{}},
    {"PidNegative", "pid -1", Plan{}},
    {"PidMinusZero", "pid -0", Plan{}},
    {"PidLetter", "pid 12a", Plan{}},
    {"PidInnerBlank", "pid 1 2", Plan{}},
    {"PidOnlyBlanks", "pid    ", Plan{}},
    {"PidOnlyPlus", "pid +", Plan{}},
    {"PidTwoPlus", "pid ++3", Plan{}},
    {"PidTrimmedOfUnicodeSpace", "pid \t 15\xE3\x80\x80\xC2\xA0", Plan{15, "", {}}},
    {"LaterPidReplacesEarlier", "pid 5\npid x", Plan{}},
    {"LaterValidPidWins", "pid 5\npid 6", Plan{6, "", {}}},
    {"BlankBeforeKeyword", " pid 5\n exe /M\n mv a\tb", Plan{}},
    {"KeywordInCapitals", "PID 5\nExe /M\nMV a\tb", Plan{}},
    {"KeywordWithoutBlank", "pid5\nexe\nmv", Plan{}},
    {"KeywordWithTabInsteadOfBlank", "pid\t5\nexe\t/M", Plan{}},
    {"ExeTrimmed", "exe   /opt/Mavo  ", Plan{0, "/opt/Mavo", {}}},
    {"ExeTrimmedOfNoBreakSpaceAndNel", "exe \xC2\xA0/M\xC2\x85", Plan{0, "/M", {}}},
    {"ExeKeepsZeroWidthSpace", "exe \xE2\x80\x8B/M", Plan{0, "\xE2\x80\x8B/M", {}}},
    {"ExeKeepsInnerBlanks", "exe C:\\Program Files\\M a.exe", Plan{0, "C:\\Program Files\\M a.exe", {}}},
    {"LastExeWins", "exe /a\nexe /b", Plan{0, "/b", {}}},
    {"EmptyExeReplacesEarlier", "exe /a\nexe  ", Plan{}},
    {"ExeNonAscii", "exe /п/Маво", Plan{0, "/п/Маво", {}}},
    {"MoveWithoutTabIgnored", "mv a b\nmv c\td", moves_only({{"c", "d"}})},
    {"MoveSecondTabBelongsToDestination", "mv a\tb\tc", moves_only({{"a", "b\tc"}})},
    {"MoveBlankBelongsToSource", "mv  a \t b ", moves_only({{" a ", " b "}})},
    {"MoveEmptyHalves", "mv \t", moves_only({{"", ""}})},
    {"MovesKeepFileOrder", "mv 1\t2\nexe /M\nmv 3\t4\nmv 1\t2",
     Plan{0, "/M", {{"1", "2"}, {"3", "4"}, {"1", "2"}}}},
    {"UnknownLinesIgnored", "# note\nrm /\npid 9\nhello", Plan{9, "", {}}},
    {"ByteOrderMarkHidesFirstLine", "\xEF\xBB\xBFpid 5\nexe /M", Plan{0, "/M", {}}},
    {"NotUtf8StrayByte", "pid 5\n\xFF", std::nullopt},
    {"NotUtf8Overlong", "exe /\xC0\xAF", std::nullopt},
    {"NotUtf8Surrogate", "exe /\xED\xA0\x80", std::nullopt},
    {"NotUtf8AboveUnicode", "exe /\xF4\x90\x80\x80", std::nullopt},
    {"NotUtf8Truncated", "exe /\xE2\x82", std::nullopt},
    {"NotUtf8LoneContinuation", "mv a\t\x80", std::nullopt},
    {"Utf8FourBytes", "mv \xF0\x9F\x98\x80\tb", moves_only({{"\xF0\x9F\x98\x80", "b"}})},
};

class PlanParse : public ::testing::TestWithParam<PlanCase> {};

TEST_P(PlanParse, ReadsAsExpected) {
  const PlanCase& c = GetParam();
  const auto plan = parse_plan(c.text);
  if (!c.expected) {
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error(), PlanError::InvalidUtf8);
    return;
  }
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->pid, c.expected->pid);
  EXPECT_EQ(plan->exe, c.expected->exe);
  EXPECT_EQ(plan->moves, c.expected->moves);
}

INSTANTIATE_TEST_SUITE_P(Table, PlanParse, ::testing::ValuesIn(kCases),
                         [](const auto& test) { return std::string(test.param.name); });

// The helper is public and takes any text. Each case sits in a heap buffer of exactly its
// size, so that a read past the end is caught by AddressSanitizer.
TEST(TrimWhiteSpace, StaysWithinTextThatIsNotUtf8) {
  struct Case {
    std::string_view text, trimmed;
  };
  const Case cases[] = {
      {"\xF0", "\xF0"},
      {"\xE3\x80", "\xE3\x80"},
      {" \xF0\x9F\x98", "\xF0\x9F\x98"},
      {"\xE3\x80 ", "\xE3\x80"},
      {"\xC2", "\xC2"},
      {"a \x80", "a \x80"},              // a blank followed by a stray continuation byte
      {"\x80\x80 ", "\x80\x80"},
      {"\xE3\x20\x20x", "\xE3\x20\x20x"},  // a lead byte whose continuation is missing
      {"\xE3\x80\x80x\xE3\x80\x80", "x"},  // well-formed ideographic spaces still go
  };
  for (const auto& c : cases) {
    const auto buffer = std::make_unique<char[]>(c.text.size());
    std::copy(c.text.begin(), c.text.end(), buffer.get());
    const std::string_view text(buffer.get(), c.text.size());
    const auto trimmed = trim_white_space(text);
    EXPECT_EQ(trimmed, c.trimmed) << testing::PrintToString(c.text);
  }
}

}  // namespace
}  // namespace mavo::updater
