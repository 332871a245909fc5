#pragma once
// UUIDs: 16 bytes, written 8-4-4-4-12 in hex. New UUIDs are random version 4 UUIDs (RFC 9562)
// from the kernel's random source, unless a test has installed a source of its own.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tamrel {

class UUID {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  explicit UUID(const Bytes& bytes) : bytes_(bytes) {}

  // A new UUID from the current source (by default a random version 4 UUID).
  static UUID make();
  // A random version 4 UUID, whatever source is installed.
  static UUID randomV4();
  // Reads the 36-character 8-4-4-4-12 form; hex digits of either case. Nothing otherwise.
  static std::optional<UUID> parse(std::string_view text);

  const Bytes& bytes() const { return bytes_; }
  // The 36-character form with upper-case hex digits, as the platform prints a UUID.
  std::string uuidString() const;
  // The same with lower-case hex digits.
  std::string lowercaseString() const;

  friend bool operator==(const UUID&, const UUID&) = default;

 private:
  Bytes bytes_;
};

// Replaces the source of UUID::make(); an empty function restores the random source. Tests
// install a source before the code under test first makes a UUID.
void setUUIDSource(std::function<UUID()> source);

// Installs a UUID source for its own lifetime and restores the random source when it ends, also
// when a test ends early on a failed assertion.
class ScopedUUIDSource {
 public:
  explicit ScopedUUIDSource(std::function<UUID()> source) { setUUIDSource(std::move(source)); }
  ~ScopedUUIDSource() { setUUIDSource({}); }
  ScopedUUIDSource(const ScopedUUIDSource&) = delete;
  ScopedUUIDSource& operator=(const ScopedUUIDSource&) = delete;
};

}  // namespace tamrel
