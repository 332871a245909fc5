// The lab cipher's `open` over up to eight server messages in a row: honest ones under any counter and of
// any size, tampered copies of them, and raw bytes. Exactly the honest message of the very next
// counter and of an allowed size opens, to exactly its plaintext; every other message is refused
// with an error and leaves the cipher as it was.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <vector>

#include "extensions/tunnel/lab_packet_cipher.hpp"
#include "testing/lab_server/lab_server_cipher.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t secret[tamrel::LabPacketCipher::secretSize] = {
    0x4c, 0x61, 0x62, 0x20, 0x6c, 0x69, 0x6e, 0x6b, 0x20, 0x66, 0x75, 0x7a, 0x7a, 0x20, 0x73, 0x65,
    0x63, 0x72, 0x65, 0x74, 0x20, 0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x21};
constexpr std::string_view linkID = "00112233445566778899aabbccddeeff";

constexpr std::size_t sizeEdges[] = {0, 1, 2, 1024, 2048, 2049, 2050, 2100};

// The plaintext, or none when `open` refused the message.
std::optional<Bytes> tryOpen(tamrel::LabPacketCipher& cipher, const Bytes& message) {
  try {
    return cipher.open(message);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tamrel;
  fuzz::Input in(data, size);
  // Keyed once (key derivation dominates the cost of a run); each run starts the phone's
  // counter afresh, as a new link would.
  static LabPacketCipher phone(secret, linkID);
  static const LabServerCipher server(secret, linkID);
  phone.received = 0;

  for (int step = 0; step < 8 && !in.empty(); ++step) {
    const std::uint8_t op = in.byte();
    const std::uint64_t before = phone.received;
    // A plaintext of a short length, or of one at the edges of the allowed sizes, repeated from
    // a short fuzzed pattern.
    const std::uint8_t lengthByte = in.byte();
    const std::size_t length =
        lengthByte < 0xF8 ? lengthByte : sizeEdges[lengthByte - 0xF8];
    const auto pattern = in.shortPiece();
    Bytes plaintext(length);
    for (std::size_t i = 0; i < length; ++i)
      plaintext[i] = pattern.empty() ? static_cast<std::uint8_t>(i) : pattern[i % pattern.size()];

    switch (op % 4) {
      case 0: {  // raw bytes as a message
        const std::uint8_t rawByte = in.byte();
        const auto raw = in.bytes(rawByte < 0xF8 ? rawByte : 2067 + (rawByte - 0xF8));
        const auto opened = tryOpen(phone, Bytes(raw.begin(), raw.end()));
        // Forging a tag is out of reach: raw bytes never open.
        FUZZ_CHECK(!opened);
        FUZZ_CHECK(phone.received == before);
        break;
      }
      case 1:    // an honest message under the next counter
      case 2: {  // under a counter near the next one, or any counter at all
        std::uint64_t counter = before + 1;
        if (op % 4 == 2) {
          const std::uint8_t pick = in.byte();
          if (pick & 0x80) {
            counter = 0;
            for (auto b : in.bytes(8)) counter = (counter << 8) | b;
          } else {
            counter = before + static_cast<std::uint64_t>(static_cast<std::int64_t>(pick % 7) - 3);
          }
        }
        const Bytes message = server.sealWithCounter(plaintext, counter);
        const auto opened = tryOpen(phone, message);
        const bool sizeAllowed = length >= 1 && length <= LabPacketCipher::maximumPlaintextSize;
        const bool shouldOpen = sizeAllowed && before != UINT64_MAX && counter == before + 1;
        FUZZ_CHECK(opened.has_value() == shouldOpen);
        if (opened) {
          FUZZ_CHECK(*opened == plaintext);
          FUZZ_CHECK(phone.received == counter);
        } else {
          FUZZ_CHECK(phone.received == before);
        }
        break;
      }
      case 3: {  // an honest message with one bit flipped or cut short, then the honest one
        const Bytes honest = server.sealWithCounter(plaintext, before + 1);
        Bytes tampered = honest;
        const std::uint16_t where = in.u16();
        const std::uint8_t bit = in.byte();
        if (bit & 0x80) {
          tampered.resize(where % tampered.size());
        } else {
          tampered[where % tampered.size()] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        }
        FUZZ_CHECK(!tryOpen(phone, tampered));
        FUZZ_CHECK(phone.received == before);
        const auto opened = tryOpen(phone, honest);
        const bool sizeAllowed = length >= 1 && length <= LabPacketCipher::maximumPlaintextSize;
        FUZZ_CHECK(opened.has_value() == (sizeAllowed && before != UINT64_MAX));
        if (opened) FUZZ_CHECK(*opened == plaintext);
        break;
      }
    }
  }
  return 0;
}
