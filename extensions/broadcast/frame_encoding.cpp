#include "extensions/broadcast/frame_encoding.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace tamrel {

std::optional<ImageOrientation> frameOrientation(const boost::json::value* attachment) {
  if (!attachment) return std::nullopt;
  // A number's unsigned 32-bit value: integers keep their low 32 bits; a fractional number is
  // cut towards zero first.
  std::uint32_t value;
  if (attachment->is_int64()) {
    value = static_cast<std::uint32_t>(attachment->get_int64());
  } else if (attachment->is_uint64()) {
    value = static_cast<std::uint32_t>(attachment->get_uint64());
  } else if (attachment->is_double()) {
    double number = attachment->get_double();
    if (!std::isfinite(number) || std::fabs(number) >= 9.2e18) return std::nullopt;
    value = static_cast<std::uint32_t>(static_cast<std::int64_t>(number));
  } else {
    return std::nullopt;
  }
  return imageOrientation(value);
}

double frameScale(ImageExtent extent) {
  double longer = extent.width <= extent.height ? extent.height : extent.width;
  return std::min(maximumFrameSide / longer, 1.0);
}

std::optional<PixelBuffer> renderFrame(const ImageContext& context,
                                       std::shared_ptr<const PixelBuffer> frame,
                                       const boost::json::value* orientationAttachment) {
  if (!frame || frame->empty()) return std::nullopt;
  Image image(std::move(frame));
  if (std::optional<ImageOrientation> orientation = frameOrientation(orientationAttachment))
    image = image.oriented(*orientation);
  image = image.scaled(frameScale(image.extent()));
  return context.render(image);
}

std::optional<std::vector<std::uint8_t>> encodeFrameJPEG(
    const ImageContext& context, JPEGEncoder& encoder, std::shared_ptr<const PixelBuffer> frame,
    const boost::json::value* orientationAttachment) {
  std::optional<PixelBuffer> bitmap = renderFrame(context, std::move(frame), orientationAttachment);
  if (!bitmap) return std::nullopt;
  std::optional<std::vector<std::uint8_t>> jpeg = encoder.encode(*bitmap, frameJPEGQuality);
  if (!jpeg || !fitsFrameLimit(jpeg->size())) return std::nullopt;
  return jpeg;
}

}  // namespace tamrel
