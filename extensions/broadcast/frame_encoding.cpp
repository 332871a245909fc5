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

namespace {

// The frame turned upright and scaled, as a recipe.
std::optional<Image> frameImage(std::shared_ptr<const PixelBuffer> frame,
                                const boost::json::value* orientationAttachment) {
  if (!frame || frame->empty()) return std::nullopt;
  Image image(std::move(frame));
  if (std::optional<ImageOrientation> orientation = frameOrientation(orientationAttachment))
    image = image.oriented(*orientation);
  return image.scaled(frameScale(image.extent()));
}

}  // namespace

std::optional<PixelBuffer> renderFrame(const ImageContext& context,
                                       std::shared_ptr<const PixelBuffer> frame,
                                       const boost::json::value* orientationAttachment) {
  std::optional<Image> image = frameImage(std::move(frame), orientationAttachment);
  if (!image) return std::nullopt;
  return context.render(*image);
}

std::optional<std::vector<std::uint8_t>> encodeFrameJPEG(
    const ImageContext& context, JPEGEncoder& encoder, std::shared_ptr<const PixelBuffer> frame,
    const boost::json::value* orientationAttachment) {
  std::optional<Image> image = frameImage(std::move(frame), orientationAttachment);
  if (!image) return std::nullopt;
  // The rendered rows go straight into the encoder a band at a time, so the whole bitmap is
  // never held; the encoder gives up as soon as the JPEG passes the size limit.
  std::optional<ImageRows> rows = context.rows(*image);
  if (!rows) return std::nullopt;
  return encoder.encode(
      rows->width(), rows->height(),
      [&rows](std::uint8_t* band, std::size_t bytesPerRow, std::size_t count) {
        rows->render(band, bytesPerRow, count);
      },
      frameJPEGQuality, maximumFrameBytes);
}

}  // namespace tamrel
