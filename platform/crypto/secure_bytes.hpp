#pragma once
// Byte strings of the crypto layer. `Bytes` holds data that is not secret (digests, public keys,
// ciphertexts); `SecureBytes` holds secrets (derived keys, shared secrets, raw private keys) and
// wipes its storage whenever it is released, including the old buffer when it grows.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tamrel::crypto {

// Overwrites `size` bytes at `data` in a way the compiler cannot drop.
void cleanse(void* data, std::size_t size) noexcept;

template <class T>
struct CleansingAllocator {
  using value_type = T;
  CleansingAllocator() noexcept = default;
  template <class U>
  CleansingAllocator(const CleansingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    cleanse(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  bool operator==(const CleansingAllocator<U>&) const noexcept { return true; }
};

using Bytes = std::vector<std::uint8_t>;
using SecureBytes = std::vector<std::uint8_t, CleansingAllocator<std::uint8_t>>;
using ByteView = std::span<const std::uint8_t>;

}  // namespace tamrel::crypto
