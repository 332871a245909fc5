#pragma once
// Turning one captured screen frame into the JPEG that is uploaded: turned upright as the
// capture's orientation says, shrunk to at most 960 pixels on its longer side (never enlarged),
// encoded at quality 0.45, and refused above 290,000 bytes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/json/value.hpp>

#include "platform/imaging/image.hpp"
#include "platform/imaging/image_context.hpp"
#include "platform/imaging/jpeg.hpp"
#include "platform/imaging/pixel_buffer.hpp"

namespace tamrel {

inline constexpr double maximumFrameSide = 960;
inline constexpr double frameJPEGQuality = 0.45;
inline constexpr std::size_t maximumFrameBytes = 290'000;

// The orientation an attachment asks for: a number whose unsigned 32-bit value is 1 to 8.
// A missing attachment, one that is not a number, 0 and values above 8 give none (the frame
// stays as captured).
std::optional<ImageOrientation> frameOrientation(const boost::json::value* attachment);

// The uniform scale that brings the longer side of `extent` to 960 pixels, or 1 when it is
// already no longer.
double frameScale(ImageExtent extent);

// Whether a JPEG of `bytes` bytes may be sent.
inline bool fitsFrameLimit(std::size_t bytes) {
  return bytes <= maximumFrameBytes;
}

// The frame oriented and scaled, rendered with `context`; none when rendering fails.
std::optional<PixelBuffer> renderFrame(const ImageContext& context,
                                       std::shared_ptr<const PixelBuffer> frame,
                                       const boost::json::value* orientationAttachment);

// The JPEG to upload for a frame; none when rendering or encoding fails or the JPEG is over the
// size limit. The frame is rendered a few rows at a time as the encoder takes them: the same
// JPEG as encoding renderFrame's bitmap, without holding that bitmap.
std::optional<std::vector<std::uint8_t>> encodeFrameJPEG(
    const ImageContext& context, JPEGEncoder& encoder, std::shared_ptr<const PixelBuffer> frame,
    const boost::json::value* orientationAttachment);

}  // namespace tamrel
