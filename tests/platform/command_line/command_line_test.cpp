// The argument reader every program uses: option values, numbers and operands, and the messages
// of the usage errors it raises.

#include "platform/command_line/command_line.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tamrel::cli {
namespace {

TEST(CommandLine, ReadsOptionsValuesAndOperandsInOrder) {
  CommandLine line({"--out", "a b", "--fps", "2.5", "--frames", "7", "--text", "caf\xC3\xA9",
                    "rest", "-", "--flag"});
  EXPECT_FALSE(line.option("--fps"));
  ASSERT_TRUE(line.option("--out"));
  EXPECT_EQ(line.taken(), "--out");
  EXPECT_EQ(line.value("a file name"), "a b");
  ASSERT_TRUE(line.option("--fps"));
  EXPECT_EQ(line.number(), 2.5);
  ASSERT_TRUE(line.option("--frames"));
  EXPECT_EQ(line.integer(1, 7), 7);
  ASSERT_TRUE(line.option("--text"));
  EXPECT_EQ(line.text("text"), "caf\xC3\xA9");
  EXPECT_EQ(line.operand("OUTPUT", "a file name"), "rest");
  EXPECT_EQ(line.operand(), "-");  // standard input's name is an operand
  EXPECT_EQ(line.operand(), std::nullopt);
  EXPECT_EQ(line.rest(), std::vector<std::string>{"--flag"});
  EXPECT_TRUE(line.option("--flag"));
  EXPECT_TRUE(line.done());
}

// Each mistake names the option (or argument) and what it needs.
TEST(CommandLine, MistakesAreUsageErrorsNamingTheOption) {
  struct Case {
    std::vector<std::string> arguments;
    std::function<void(CommandLine&)> read;
    std::string message;
  };
  auto taking = [](const char* name, std::function<void(CommandLine&)> then) {
    return [name, then](CommandLine& line) {
      ASSERT_TRUE(line.option(name));
      then(line);
    };
  };
  auto value = [](CommandLine& line) { line.value("a file name"); };
  auto number = [](CommandLine& line) { line.number(); };
  auto port = [](CommandLine& line) { line.integer(1, 65535); };
  auto text = [](CommandLine& line) { line.text("a token"); };
  auto operand = [](CommandLine& line) { line.operand("OUTPUT.png", "a file name"); };
  const std::vector<Case> cases = {
      {{"--bogus"}, [](CommandLine& line) { line.refuseNext(); }, "unknown option --bogus"},
      {{"-x"}, [](CommandLine& line) { line.refuseNext(); }, "unknown option -x"},
      {{"stray"}, [](CommandLine& line) { line.refuseNext(); }, "unexpected argument \"stray\""},
      {{"--out"}, taking("--out", value), "--out needs a value"},
      {{"--out", "--demo"}, taking("--out", value), "--out needs a value"},
      // An empty value names nothing: refused, saying what the option needs.
      {{"--out", ""}, taking("--out", value), "--out needs a file name, not \"\""},
      {{"--token", ""}, taking("--token", text), "--token needs a token, not \"\""},
      {{""}, operand, "OUTPUT.png needs a file name, not \"\""},
      {{"--fps", "fast"}, taking("--fps", number), "--fps needs a number, not \"fast\""},
      {{"--fps", ""}, taking("--fps", number), "--fps needs a number, not \"\""},
      {{"--fps", "inf"}, taking("--fps", number), "--fps needs a number, not \"inf\""},
      {{"--fps", "2x"}, taking("--fps", number), "--fps needs a number, not \"2x\""},
      {{"--port", "65536"},
       taking("--port", port),
       "--port needs a whole number from 1 to 65535, not \"65536\""},
      {{"--port", "0"},
       taking("--port", port),
       "--port needs a whole number from 1 to 65535, not \"0\""},
      {{"--port", "99999999999999999999"},
       taking("--port", port),
       "--port needs a whole number from 1 to 65535, not \"99999999999999999999\""},
      {{"--port", "8.5"},
       taking("--port", port),
       "--port needs a whole number from 1 to 65535, not \"8.5\""},
      // A text travels in JSON or a header: it is taken as given or refused, never repaired.
      {{"--token", "t\xFF"}, taking("--token", text), "--token needs UTF-8 text, not \"t\uFFFD\""},
      {{"--token", "\xC3"}, taking("--token", text), "--token needs UTF-8 text, not \"\uFFFD\""},
      {{"--token", "a\r\nb"},
       taking("--token", text),
       "--token needs text without control characters, not \"a\\x0D\\x0Ab\""},
      {{"--token", "a\x7F"},
       taking("--token", text),
       "--token needs text without control characters, not \"a\\x7F\""},
      // C1 controls (U+0085 breaks a line, U+009B starts a terminal's control sequence) and the
      // line and paragraph separators, each shown by its code point; U+00A0 and U+2027 are text.
      {{"--token", "a\u0085\u00A0b"},
       taking("--token", text),
       "--token needs text without control characters, not \"a\\u0085\u00A0b\""},
      {{"--token", "\u0080\u009B[2J\u009F"},
       taking("--token", text),
       "--token needs text without control characters, not \"\\u0080\\u009B[2J\\u009F\""},
      {{"--token", "a\u2028b\u2029\u2027"},
       taking("--token", text),
       "--token needs text without control characters, not \"a\\u2028b\\u2029\u2027\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    CommandLine line(c.arguments);
    try {
      c.read(line);
      ADD_FAILURE() << "accepted";
    } catch (const UsageError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  EXPECT_EQ(CommandLine({"-1"}).operand(), std::nullopt);
  for (const char* asked : {"--help", "-h"})
    EXPECT_THROW(CommandLine({asked}).refuseNext(), HelpRequested) << asked;
}

// A failure line shown on a terminal: every control character that checkedText refuses becomes
// a space, bytes that are not UTF-8 become U+FFFD (a lone 0x9B would start a control sequence on
// a terminal that reads 8-bit controls), and the spaces at the end go.
TEST(CommandLine, OneLineMakesControlCharactersSpacesAndRepairsTheRest) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\r\nb\tc", "a  b c"},
      {"a\x7Fz\x01", "a z"},
      {"a\u0085b\u009B[2Jc\u0080d\u009F", "a b [2Jc d"},
      {"a\u2028b\u2029c", "a b c"},
      {"caf\u00E9 \u00A0\u2027 \u202F", "caf\u00E9 \u00A0\u2027 \u202F"},
      {"a\x9B[2J\xFF", "a\uFFFD[2J\uFFFD"},
      {"a\xC2", "a\uFFFD"},
      {"end\n\u0085\u2028", "end"},
  };
  for (const auto& [text, line] : cases) EXPECT_EQ(oneLine(text), line) << text;
}

TEST(CommandLine, PortsAreDecimalFromOneTo65535) {
  EXPECT_EQ(parsePort("1"), 1);
  EXPECT_EQ(parsePort("65535"), 65535);
  for (const char* wrong : {"", "0", "65536", "+80", "-1", "80 ", "0x50", "99999999999"})
    EXPECT_EQ(parsePort(wrong), std::nullopt) << wrong;
}

}  // namespace
}  // namespace tamrel::cli
