#pragma once
// A sample of a screen broadcast as the system hands it to the broadcast handler: its type, the
// picture of a video sample, and attachments (values under text keys, such as the orientation
// of the captured screen).
//
//   SampleBuffer sample;
//   sample.imageBuffer = std::make_shared<const PixelBuffer>(frame);
//   sample.attachments[videoSampleOrientationKey] = 6;      // captured turned; show it right
//   handler.processSampleBuffer(sample, SampleBufferType::video);

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "platform/imaging/pixel_buffer.hpp"

namespace tamrel {

// Sample types with the platform's numbers.
enum class SampleBufferType : int {
  video = 1,
  audioApp = 2,
  audioMic = 3,
};

// The attachment that carries a video sample's orientation: a number, 1 to 8 as in
// ImageOrientation, when the system supplies it.
inline constexpr std::string_view videoSampleOrientationKey = "RPVideoSampleOrientationKey";

struct SampleBuffer {
  // The picture of a video sample; none for audio and for video samples without one.
  std::shared_ptr<const PixelBuffer> imageBuffer;
  std::map<std::string, boost::json::value, std::less<>> attachments;

  // The attachment under `key`, or null when there is none.
  const boost::json::value* attachment(std::string_view key) const {
    auto found = attachments.find(key);
    return found == attachments.end() ? nullptr : &found->second;
  }
};

}  // namespace tamrel
