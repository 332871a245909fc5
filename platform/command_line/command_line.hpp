#pragma once
// The command-line convention of every program in hosts/ and testing/, in one place:
//
//   --help                 prints the usage to standard output; exit status 0
//   a usage error          one line naming the option ("unknown option --bogus", "--port needs
//                          a number"), then the usage, on standard error; exit status 64
//   any other failure      one line naming its cause and the file, flag or field involved, on
//                          standard error; exit status 1
//
// A program reads its arguments in order with a CommandLine inside runProgram, which turns what
// the program throws into those lines and statuses, so that no failure ends in an uncaught
// exception:
//
//   int main(int argc, char** argv) {
//     return cli::runProgram("tamrel-thing", usage, [&] {
//       cli::CommandLine line(argc, argv);
//       std::string out = "picture.png";
//       while (!line.done()) {
//         if (line.option("--out")) out = line.value("a file name");
//         else line.refuseNext();
//       }
//       ...
//       return 0;
//     });
//   }

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tamrel::cli {

// Exit statuses: 64 is sysexits' EX_USAGE.
inline constexpr int exitFailure = 1;
inline constexpr int exitUsage = 64;

// A mistake in the command line: its message names the option or argument.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The user asked for the usage (--help or -h where an option may stand).
class HelpRequested : public std::exception {
 public:
  const char* what() const noexcept override { return "--help"; }
};

// A program's arguments (without the program's name), read front to back.
class CommandLine {
 public:
  CommandLine(int argc, char** argv);
  explicit CommandLine(std::vector<std::string> arguments);

  bool done() const { return next_ == arguments_.size(); }

  // Takes the next argument when it is the option `name`. The option taken names the messages
  // of value() and its kin.
  bool option(std::string_view name);
  // The option taken last.
  const std::string& taken() const { return option_; }

  // The value of the option taken last, as given: a path keeps its bytes. Throws "NAME needs a
  // value" when none follows, or when the next argument is itself an option ("--..."), and
  // "NAME needs NEEDS, not """ when it is empty ("--images needs a folder, not """): no option
  // takes an empty value, which would name no file or stand for the current folder.
  std::string value(std::string_view needs);
  // The value as one line of text to show or send (a name, a token, an identifier): refused
  // when empty, as value() refuses it, and unless it is UTF-8 without control characters (C0,
  // DEL, C1 and the line and paragraph separators U+2028 and U+2029), since a repaired copy
  // would travel in JSON or a header as other text than the one given.
  std::string text(std::string_view needs);
  // The value as a finite number: "NAME needs a number, not "TEXT"".
  double number();
  // The value as a whole number from `lowest` to `highest`.
  std::int64_t integer(std::int64_t lowest, std::int64_t highest);

  // Takes the next argument when it is an operand (not an option), as given.
  std::optional<std::string> operand();
  // The same for an operand called `name` in the usage: an empty one is refused as value()
  // refuses an empty value ("NAME needs NEEDS, not """).
  std::optional<std::string> operand(std::string_view name, std::string_view needs);
  // The arguments not read yet.
  std::vector<std::string> rest() const;

  // Refuses the next argument: HelpRequested for --help or -h, else a UsageError "unknown
  // option ARG" or "unexpected argument ARG".
  [[noreturn]] void refuseNext() const;

 private:
  // The next argument as the value of the option taken last, even empty.
  std::string next();

  std::vector<std::string> arguments_;
  std::size_t next_ = 0;
  std::string option_;
};

// `value` when it is one line of text, as CommandLine::text() takes it; a UsageError "WHAT needs
// UTF-8 text, not ..." or "WHAT needs text without control characters, not ..." otherwise.
std::string checkedText(std::string_view what, std::string value);

// A TCP port written in decimal: 1 to 65,535, nothing else.
std::optional<std::uint16_t> parsePort(std::string_view text);

// Runs a program's body under the convention above: HelpRequested prints `usage` to standard
// output (0); a UsageError prints "NAME: message" and the usage to standard error (64); any other
// exception prints "NAME: message" on one line (1), a std::filesystem::filesystem_error as
// "NAME: PATH: cause". Returns the body's status otherwise. Standard
// output is line-buffered first, so that a program's lines reach a pipe (the demo, a log) as
// they are written rather than when its buffer fills or the program ends.
int runProgram(std::string_view name, std::string_view usage, const std::function<int()>& body);

// One line of UTF-8 text to show from `text`: bytes that are not UTF-8 become U+FFFD, and line
// breaks and other control characters (those checkedText refuses) become spaces each.
std::string oneLine(std::string_view text);

// Failures that name the file and the flag (or role) it came from: "WHAT PATH: cause".
[[noreturn]] void fail(std::string_view what, const std::filesystem::path& path,
                       std::string_view cause);

// The contents of a file the user named. Throws "WHAT PATH: cause" when it cannot be read (it
// does not exist, is a folder, or the system refuses).
std::string readUserFile(std::string_view what, const std::filesystem::path& path);
// A PEM file of certificates to trust: its contents, refused unless it holds at least one
// certificate ("WHAT PATH: holds no PEM certificate").
std::string readCertificateFile(std::string_view what, const std::filesystem::path& path);
// A folder to write into: made with its missing parents. Throws "WHAT PATH: cause" when it
// cannot be made, is not a folder or cannot be written into.
void makeFolder(std::string_view what, const std::filesystem::path& path);
// Refuses, before any work, a path that names no program that can be run (a regular file this
// process may execute): "PATH: cannot be run: CAUSE", "PATH: is a folder, not a program".
void requireProgram(const std::filesystem::path& program);
// Refuses, before any work, a file to write that cannot be written: its folder does not exist,
// it is a folder itself, or the system would refuse to write it ("WHAT PATH: cause"). An empty
// name is a UsageError.
void checkFolderOf(std::string_view what, const std::filesystem::path& file);
// Writes `contents` to a file the user named, replacing it.
void writeUserFile(std::string_view what, const std::filesystem::path& path,
                   std::string_view contents);

}  // namespace tamrel::cli
