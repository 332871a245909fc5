#pragma once
// The unified log stand-in. A Logger names a subsystem and a category; each call writes one line
// to the system log (syslog; dropped, as syslog drops it, while the system has no log socket), or
// to standard error when TAMREL_LOG_STDERR is set to a non-empty value other than "0" or when
// setLogDestination says so. Messages are written as given:
// callers never pass secrets. While a LogCapture exists, lines go to it instead.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tamrel {

enum class LogLevel { debug, info, notice, error, fault };  // notice is the default level

std::string_view toString(LogLevel level);

class Logger {
 public:
  Logger(std::string subsystem, std::string category);

  void log(LogLevel level, std::string_view message) const;
  void debug(std::string_view message) const { log(LogLevel::debug, message); }
  void info(std::string_view message) const { log(LogLevel::info, message); }
  void notice(std::string_view message) const { log(LogLevel::notice, message); }
  void error(std::string_view message) const { log(LogLevel::error, message); }
  void fault(std::string_view message) const { log(LogLevel::fault, message); }

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

 private:
  std::string subsystem_;
  std::string category_;
};

enum class LogDestination { systemLog, standardError };
void setLogDestination(LogDestination destination);

struct LogRecord {
  std::string subsystem;
  std::string category;
  LogLevel level;
  std::string message;

  friend bool operator==(const LogRecord&, const LogRecord&) = default;
};

// Records every log call made while it exists (from any thread) and keeps the lines out of the
// log. Captures nest: the innermost one records.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const;

 private:
  friend class Logger;
  void add(LogRecord record);

  mutable std::mutex mutex_;
  std::vector<LogRecord> records_;
  LogCapture* previous_;
};

}  // namespace tamrel
