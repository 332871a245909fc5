#pragma once
// Fixed texts that both ends of a lab link must agree on: the tunnel's lab packet cipher and the
// lab server (and its in-process double) include this one header.

#include <string_view>

namespace tamrel::lab_link_labels {

// HKDF-SHA256 info of the key that seals phone-to-server messages (27 ASCII bytes).
inline constexpr std::string_view phoneToServerKey = "tamrel-lab-packets-v1/phone";
// HKDF-SHA256 info of the key that seals server-to-phone messages (28 ASCII bytes).
inline constexpr std::string_view serverToPhoneKey = "tamrel-lab-packets-v1/server";

// Appended to the link id to form each direction's additional authenticated data.
inline constexpr std::string_view phoneDataSuffix = "/phone";
inline constexpr std::string_view serverDataSuffix = "/server";

static_assert(phoneToServerKey.size() == 27);
static_assert(serverToPhoneKey.size() == 28);

}  // namespace tamrel::lab_link_labels
