#include "platform/log/logger.hpp"

#include <syslog.h>
#include <unistd.h>

#include <chrono>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace tamrel {
namespace {

std::mutex stateMutex;
LogCapture* activeCapture = nullptr;
std::optional<LogDestination> chosenDestination;

LogDestination destination() {
  if (chosenDestination) return *chosenDestination;
  const char* env = std::getenv("TAMREL_LOG_STDERR");
  const bool toStderr = env && *env && std::strcmp(env, "0") != 0;
  chosenDestination = toStderr ? LogDestination::standardError : LogDestination::systemLog;
  return *chosenDestination;
}

int syslogPriority(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return LOG_DEBUG;
    case LogLevel::info: return LOG_INFO;
    case LogLevel::notice: return LOG_NOTICE;
    case LogLevel::error: return LOG_ERR;
    case LogLevel::fault: return LOG_CRIT;
  }
  return LOG_NOTICE;
}

// "[subsystem:category] message", with line breaks and other control characters turned into
// spaces so that one call stays one line.
std::string lineOf(const Logger& logger, std::string_view message) {
  std::string line;
  line.reserve(logger.subsystem().size() + logger.category().size() + message.size() + 4);
  line += '[';
  line += logger.subsystem();
  line += ':';
  line += logger.category();
  line += "] ";
  for (char c : message) line += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
  return line;
}

// Whether the system log's socket is there. Without it syslog() tries to connect at every call
// and drops the line; the answer is kept for a second, so a process that logs at every request
// pays one look a second instead of a socket, a failed connect and a close per line.
bool systemLogPresent() {
  using Clock = std::chrono::steady_clock;
  static std::mutex mutex;
  static std::optional<Clock::time_point> checkedAt;
  static bool present = false;
  std::lock_guard lock(mutex);
  const Clock::time_point now = Clock::now();
  if (!checkedAt || now - *checkedAt >= std::chrono::seconds(1)) {
    present = ::access(_PATH_LOG, F_OK) == 0;
    checkedAt = now;
  }
  return present;
}

}  // namespace

std::string_view toString(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return "debug";
    case LogLevel::info: return "info";
    case LogLevel::notice: return "default";
    case LogLevel::error: return "error";
    case LogLevel::fault: return "fault";
  }
  return "default";
}

Logger::Logger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

void Logger::log(LogLevel level, std::string_view message) const {
  std::unique_lock lock(stateMutex);
  if (activeCapture) {
    activeCapture->add({subsystem_, category_, level, std::string(message)});
    return;
  }
  const LogDestination where = destination();
  lock.unlock();

  const std::string line = lineOf(*this, message);
  if (where == LogDestination::standardError) {
    std::string out;
    out.reserve(line.size() + 12);
    out += toString(level);
    out += ' ';
    out += line;
    out += '\n';
    std::fwrite(out.data(), 1, out.size(), stderr);
  } else if (systemLogPresent()) {
    syslog(LOG_USER | syslogPriority(level), "%s", line.c_str());
  }
}

void setLogDestination(LogDestination where) {
  std::lock_guard lock(stateMutex);
  chosenDestination = where;
}

LogCapture::LogCapture() {
  std::lock_guard lock(stateMutex);
  previous_ = activeCapture;
  activeCapture = this;
}

LogCapture::~LogCapture() {
  std::lock_guard lock(stateMutex);
  // Captures end in reverse order of creation; unlink this one wherever it sits.
  if (activeCapture == this) {
    activeCapture = previous_;
  } else {
    for (LogCapture* c = activeCapture; c; c = c->previous_) {
      if (c->previous_ == this) {
        c->previous_ = previous_;
        break;
      }
    }
  }
}

std::vector<LogRecord> LogCapture::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

void LogCapture::add(LogRecord record) {
  std::lock_guard lock(mutex_);
  records_.push_back(std::move(record));
}

}  // namespace tamrel
