#include "platform/command_line/command_line.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>

#include "platform/encoding/utf8.hpp"
#include "platform/errors/error.hpp"

namespace tamrel::cli {

namespace {

bool isOption(std::string_view argument) {
  return argument.size() > 1 && argument[0] == '-';
}

std::string systemCause(int error) {
  return std::generic_category().message(error);
}

// "PATH: cause" (or "PATH and PATH2: cause") of a filesystem_error.
std::string describe(const std::filesystem::filesystem_error& e) {
  std::string paths = e.path1().string();
  if (!e.path2().empty()) paths += " and " + e.path2().string();
  const std::string cause = e.code().message();
  return paths.empty() ? cause : paths + ": " + cause;
}

// The length of the control character at `at` in UTF-8 text, or 0 for any other character:
// the C0 controls and DEL (one byte), the C1 controls U+0080..U+009F (two bytes; U+0085 breaks a
// line and U+009B starts a terminal's control sequence), and the line and paragraph separators
// U+2028 and U+2029 (three bytes).
std::size_t controlAt(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) {
    return i < text.size() ? static_cast<unsigned char>(text[i]) : 0;
  };
  const unsigned char first = byte(at);
  if (first < 0x20 || first == 0x7F) return 1;
  if (first == 0xC2 && byte(at + 1) >= 0x80 && byte(at + 1) <= 0x9F) return 2;
  if (first == 0xE2 && byte(at + 1) == 0x80 && (byte(at + 2) == 0xA8 || byte(at + 2) == 0xA9))
    return 3;
  return 0;
}

// Whether `folder`, which is there, takes a new entry: one is made and removed at once, so that
// the cause is the system's. Permission bits alone do not say it: root passes access() on any
// folder, and a folder such as /proc or /sys refuses new entries whatever its bits. Returns the
// error, 0 when it takes one.
int folderRefusesEntries(const std::filesystem::path& folder) {
  std::string probe = (folder / ".tamrel-check.XXXXXX").string();
  if (::mkdtemp(probe.data()) == nullptr) return errno;
  ::rmdir(probe.c_str());
  return 0;
}

[[noreturn]] void refuseEmpty(std::string_view name, std::string_view needs) {
  throw UsageError(std::string(name) + " needs " + std::string(needs) + ", not \"\"");
}

}  // namespace

CommandLine::CommandLine(int argc, char** argv)
    : CommandLine(argc > 1 ? std::vector<std::string>(argv + 1, argv + argc)
                           : std::vector<std::string>{}) {}

CommandLine::CommandLine(std::vector<std::string> arguments) : arguments_(std::move(arguments)) {}

bool CommandLine::option(std::string_view name) {
  if (done() || arguments_[next_] != name) return false;
  option_ = arguments_[next_++];
  return true;
}

std::string CommandLine::next() {
  if (done() || arguments_[next_].starts_with("--")) throw UsageError(option_ + " needs a value");
  return arguments_[next_++];
}

std::string CommandLine::value(std::string_view needs) {
  std::string given = next();
  if (given.empty()) refuseEmpty(option_, needs);
  return given;
}

std::string CommandLine::text(std::string_view needs) {
  return checkedText(option_, value(needs));
}

double CommandLine::number() {
  const std::string given = next();
  double number = 0;
  auto [end, error] = std::from_chars(given.data(), given.data() + given.size(), number);
  if (given.empty() || error != std::errc() || end != given.data() + given.size() ||
      !std::isfinite(number))
    throw UsageError(option_ + " needs a number, not \"" + repairedUTF8(given) + "\"");
  return number;
}

std::int64_t CommandLine::integer(std::int64_t lowest, std::int64_t highest) {
  const std::string given = next();
  std::int64_t number = 0;
  auto [end, error] = std::from_chars(given.data(), given.data() + given.size(), number);
  const bool whole =
      !given.empty() && end == given.data() + given.size() && error != std::errc::invalid_argument;
  if (!whole || error != std::errc() || number < lowest || number > highest)
    throw UsageError(option_ + " needs a whole number from " + std::to_string(lowest) + " to " +
                     std::to_string(highest) + ", not \"" + repairedUTF8(given) + "\"");
  return number;
}

std::optional<std::string> CommandLine::operand() {
  if (done() || isOption(arguments_[next_])) return std::nullopt;
  return arguments_[next_++];
}

std::optional<std::string> CommandLine::operand(std::string_view name, std::string_view needs) {
  std::optional<std::string> given = operand();
  if (given && given->empty()) refuseEmpty(name, needs);
  return given;
}

std::vector<std::string> CommandLine::rest() const {
  return {arguments_.begin() + static_cast<std::ptrdiff_t>(next_), arguments_.end()};
}

void CommandLine::refuseNext() const {
  if (done()) throw UsageError("an argument is missing");
  const std::string& argument = arguments_[next_];
  if (argument == "--help" || argument == "-h") throw HelpRequested();
  if (isOption(argument)) throw UsageError("unknown option " + repairedUTF8(argument));
  throw UsageError("unexpected argument \"" + repairedUTF8(argument) + "\"");
}

std::string checkedText(std::string_view what, std::string value) {
  if (!isValidUTF8(value))
    throw UsageError(std::string(what) + " needs UTF-8 text, not \"" + repairedUTF8(value) + "\"");
  bool control = false;
  for (std::size_t i = 0; i < value.size() && !control; ++i) control = controlAt(value, i) > 0;
  if (control) {
    // Shown with each control character as \xHH (or \uHHHH past ASCII), so the line stays one
    // line and the terminal takes none of them as a command.
    std::string shown;
    for (std::size_t i = 0; i < value.size();) {
      const std::size_t length = controlAt(value, i);
      if (length == 0) {
        shown += value[i++];
        continue;
      }
      const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(value[i + k]); };
      const unsigned codePoint =
          length == 1   ? byte(0)
          : length == 2 ? (byte(0) & 0x1Fu) << 6 | (byte(1) & 0x3Fu)
                        : (byte(0) & 0x0Fu) << 12 | (byte(1) & 0x3Fu) << 6 | (byte(2) & 0x3Fu);
      char escape[8];
      if (codePoint < 0x80)
        std::snprintf(escape, sizeof escape, "\\x%02X", codePoint);
      else
        std::snprintf(escape, sizeof escape, "\\u%04X", codePoint);
      shown += escape;
      i += length;
    }
    throw UsageError(std::string(what) + " needs text without control characters, not \"" + shown +
                     "\"");
  }
  return value;
}

std::optional<std::uint16_t> parsePort(std::string_view text) {
  unsigned port = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || text[0] == '+' || error != std::errc() || end != text.data() + text.size() ||
      port == 0 || port > 65535)
    return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

std::string oneLine(std::string_view text) {
  const std::string valid = repairedUTF8(text);
  std::string line;
  line.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size();) {
    const std::size_t length = controlAt(valid, i);
    if (length == 0) {
      line += valid[i++];
    } else {
      line += ' ';
      i += length;
    }
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

int runProgram(std::string_view name, std::string_view usage, const std::function<int()>& body) {
  const std::string prefix(name);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  try {
    return body();
  } catch (const HelpRequested&) {
    std::fwrite(usage.data(), 1, usage.size(), stdout);
    std::fflush(stdout);
    return 0;
  } catch (const UsageError& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", prefix.c_str(), oneLine(e.what()).c_str());
    std::fwrite(usage.data(), 1, usage.size(), stderr);
    return exitUsage;
  } catch (const CancellationError&) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: cancelled\n", prefix.c_str());
    return exitFailure;
  } catch (const std::filesystem::filesystem_error& e) {
    // A program names the flag of every path it is given; should a call on a path still throw,
    // the path and its cause are shown plainly rather than the library's "filesystem error:
    // status: ... [path]".
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", prefix.c_str(), oneLine(describe(e)).c_str());
    return exitFailure;
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", prefix.c_str(), oneLine(e.what()).c_str());
    return exitFailure;
  } catch (...) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: failed for a reason it cannot name\n", prefix.c_str());
    return exitFailure;
  }
}

void fail(std::string_view what, const std::filesystem::path& path, std::string_view cause) {
  std::string message(what);
  if (!message.empty()) message += ' ';
  message += path.string();
  message += ": ";
  message += cause;
  throw std::runtime_error(message);
}

std::string readUserFile(std::string_view what, const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) fail(what, path, "cannot be read: " + systemCause(errno));
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    const bool folder = S_ISDIR(info.st_mode);
    ::close(fd);
    fail(what, path, folder ? "is a folder, not a file" : "is not a regular file");
  }
  std::string contents;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      fail(what, path, "cannot be read: " + systemCause(error));
    }
    if (n == 0) break;
    contents.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return contents;
}

std::string readCertificateFile(std::string_view what, const std::filesystem::path& path) {
  std::string pem = readUserFile(what, path);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* certificate = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  const bool found = certificate != nullptr;
  X509_free(certificate);
  BIO_free(bio);
  ERR_clear_error();
  if (!found) fail(what, path, "holds no PEM certificate");
  return pem;
}

void makeFolder(std::string_view what, const std::filesystem::path& path) {
  // Every call takes an error code: a path the system refuses to look at (no permission, a loop
  // of links, a name too long) is named with its cause, never thrown as a filesystem_error.
  std::error_code error;
  std::filesystem::create_directories(path, error);
  std::error_code looked;
  const std::filesystem::file_status status = std::filesystem::status(path, looked);
  if (error || looked) {
    // create_directories reports a file in the way as "File exists"; say what is wrong.
    if (std::filesystem::exists(status) && !std::filesystem::is_directory(status))
      fail(what, path, "is not a folder");
    fail(what, path, "cannot be made: " + (error ? error : looked).message());
  }
  if (!std::filesystem::is_directory(status)) fail(what, path, "is not a folder");
  if (const int refused = folderRefusesEntries(path))
    fail(what, path, "cannot be written: " + systemCause(refused));
}

void requireProgram(const std::filesystem::path& program) {
  struct stat info {};
  if (::stat(program.c_str(), &info) != 0)
    fail("", program, "cannot be run: " + systemCause(errno));
  // A folder passes access(X_OK) (it can be searched), and for root so does any file with one
  // execute bit: only a regular file that may be executed is a program.
  if (S_ISDIR(info.st_mode)) fail("", program, "is a folder, not a program");
  if (!S_ISREG(info.st_mode)) fail("", program, "is not a regular file");
  if (::access(program.c_str(), X_OK) != 0)
    fail("", program, "cannot be run: " + systemCause(errno));
}

void checkFolderOf(std::string_view what, const std::filesystem::path& file) {
  if (file.empty()) throw UsageError(std::string(what) + " needs a file name, not \"\"");
  const std::filesystem::path folder = file.parent_path();
  // The cause is the one the system would give when the file is opened: its folder is missing
  // ("No such file or directory"), is a file ("Not a directory"), or cannot be searched.
  struct stat info {};
  if (!folder.empty() && ::stat(folder.c_str(), &info) != 0)
    fail(what, file, "cannot be written: " + systemCause(errno));
  if (!folder.empty() && !S_ISDIR(info.st_mode))
    fail(what, file, "cannot be written: " + systemCause(ENOTDIR));
  std::error_code error;
  if (std::filesystem::is_directory(file, error)) fail(what, file, "is a folder, not a file");
  // A file already there must take new contents; otherwise the folder must take a new file.
  if (::access(file.c_str(), F_OK) == 0) {
    if (::access(file.c_str(), W_OK) != 0)
      fail(what, file, "cannot be written: " + systemCause(errno));
  } else if (const int refused = folderRefusesEntries(folder.empty() ? "." : folder)) {
    fail(what, file, "cannot be written: " + systemCause(refused));
  }
}

void writeUserFile(std::string_view what, const std::filesystem::path& path,
                   std::string_view contents) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail(what, path, "cannot be written: " + systemCause(errno));
  std::size_t done = 0;
  while (done < contents.size()) {
    const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      fail(what, path, "cannot be written: " + systemCause(error));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) fail(what, path, "cannot be written: " + systemCause(errno));
}

}  // namespace tamrel::cli
