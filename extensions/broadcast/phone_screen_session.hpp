#pragma once
// The screen-sharing session that the host app prepares for a conversation, as the workspace
// service answers it, and the answers of the frame upload.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "core/model/coding.hpp"

namespace tamrel {

// One prepared session. Every key is required.
struct PhoneScreenSession {
  std::string id;             // names the session in frame and stop requests
  std::string context;        // the conversation code; not used here
  double expires = 0;         // Unix time (seconds) from which the session takes no more frames
  double updated = 0;         // not used here
  std::int64_t sequence = 0;  // the last sequence number the service has

  static PhoneScreenSession decode(const coding::Decoder& decoder, const boost::json::value& json);
};

// The answer of GET "phone/screen/current": the prepared session, absent or null when none is.
struct PhoneScreenEnvelope {
  std::optional<PhoneScreenSession> session;

  static PhoneScreenEnvelope decode(const coding::Decoder& decoder, const boost::json::value& json);
};

// The answer of POST "phone/screen/frame": only a successful decoding counts; the flag itself is
// not looked at.
struct AcceptedFrame {
  bool accepted = false;

  static AcceptedFrame decode(const coding::Decoder& decoder, const boost::json::value& json);
};

}  // namespace tamrel
