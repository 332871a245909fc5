/*
 * Makes, parses and formats UUIDs. A replaceable source, guarded by a mutex, lets make return
 * UUIDs chosen by the caller; otherwise make falls back to randomV4, which reads the kernel's
 * random bytes.
 */
#include "platform/encoding/uuid.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>

namespace tamrel {
namespace {

// Guards currentSource, which setUUIDSource writes and make reads from any thread.
std::mutex sourceMutex;
std::function<UUID()> currentSource;

int uuidHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isDashPosition(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

std::string format(const UUID::Bytes& bytes, const char* digits) {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // A dash goes before bytes 4, 6, 8 and 10, which gives the 8-4-4-4-12 groups.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0xF];
  }
  return out;
}

}  // namespace

UUID UUID::randomV4() {
  Bytes bytes;
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // getrandom may return fewer bytes than asked for, so the loop continues from the filled
    // count. An interrupted call is retried, and any other error throws.
    const ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    filled += static_cast<std::size_t>(n);
  }
  // Only the version and variant bits are forced; the other 122 bits stay random.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // variant 10
  return UUID(bytes);
}

UUID UUID::make() {
  std::function<UUID()> source;
  {
    std::lock_guard lock(sourceMutex);
    source = currentSource;
  }
  // The source runs after the lock is released, so it may itself call setUUIDSource without
  // deadlocking.
  return source ? source() : randomV4();
}

std::optional<UUID> UUID::parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Bytes bytes;
  std::size_t b = 0;
  // Dashes sit at 8, 13, 18 and 23, and each digit pair starts just after a dash or another pair,
  // so text[i + 1] is always a digit place. The 32 digits fill exactly 16 bytes.
  for (std::size_t i = 0; i < text.size();) {
    if (isDashPosition(i)) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    const int hi = uuidHexValue(text[i]);
    const int lo = uuidHexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes[b++] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return UUID(bytes);
}

std::string UUID::uuidString() const { return format(bytes_, "0123456789ABCDEF"); }
std::string UUID::lowercaseString() const { return format(bytes_, "0123456789abcdef"); }

void setUUIDSource(std::function<UUID()> source) {
  std::lock_guard lock(sourceMutex);
  currentSource = std::move(source);
}

}  // namespace tamrel
