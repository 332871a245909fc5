#pragma once
// The value last decoded from a keychain item's bytes, kept with those bytes. Decoding is a
// function of the bytes alone, so a reader that loads the same bytes again gets the kept value
// instead of decoding them anew; the bytes themselves are still read from the keychain by every
// load, so a save of any process is seen exactly as before.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace tamrel {

template <typename Value>
class LastDecoded {
 public:
  // The value of `bytes`: the kept one when they are the bytes it was decoded from, else
  // `decode(text)`, which is then kept. A decode that throws keeps nothing.
  template <typename Decode>
  std::shared_ptr<const Value> operator()(std::vector<std::uint8_t> bytes, const Decode& decode) {
    {
      std::lock_guard lock(mutex_);
      if (value_ && bytes == bytes_) return value_;
    }
    auto value = std::make_shared<const Value>(
        decode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
    std::lock_guard lock(mutex_);
    bytes_ = std::move(bytes);
    value_ = value;
    return value;
  }

 private:
  std::mutex mutex_;  // loads may come from any thread
  std::vector<std::uint8_t> bytes_;
  std::shared_ptr<const Value> value_;
};

}  // namespace tamrel
