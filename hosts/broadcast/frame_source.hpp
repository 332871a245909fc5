#pragma once
// What the screen shows during a broadcast, as the capture thread reads it: a generated test
// card whose moving block changes with every captured frame, or the JPEG and PNG pictures of a
// folder, each on screen for a few seconds in turn, in name order, round and round. Frames live
// in shared memory, as the platform's capture surfaces do, so they are not the broadcast
// process's own memory; the test card is drawn into a few surfaces used in turn.
//
//   FrameSource source = FrameSource::testCard(1920, 1080);
//   std::shared_ptr<const PixelBuffer> frame = source.frame(elapsedSeconds, sampleNumber);
//
// One source is read by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/imaging/pixel_buffer.hpp"

namespace tamrel {

// Pictures larger than this on either side are refused.
inline constexpr std::size_t maximumPictureSide = 8192;

// The picture in a JPEG or PNG file, or none when the file cannot be read or decoded, or is
// larger than maximumPictureSide on a side. The file is mapped, not copied.
std::optional<PixelBuffer> readPicture(const std::filesystem::path& file,
                                       PixelStorage storage = PixelStorage::heap);

// Why the picture file cannot be shown ("cannot be read", "is a CMYK JPEG", "does not decode",
// "is larger than 8192 pixels on a side"); nothing when it can.
std::optional<std::string> pictureProblem(const std::filesystem::path& file);

class FrameSource {
 public:
  // Throws std::invalid_argument for a side of 0 or above maximumPictureSide.
  static FrameSource testCard(std::size_t width, std::size_t height);
  // Every file of `folder` named *.jpg, *.jpeg or *.png (any case), each shown for
  // `secondsEach`. Each is decoded once here: one that cannot be shown is left out before the
  // broadcast starts (see skipped()). Throws std::runtime_error "FOLDER: cause" when it cannot
  // be read (the system's cause) or holds no picture that can be shown; std::invalid_argument
  // for `secondsEach` not above 0.
  static FrameSource folder(const std::filesystem::path& folder, double secondsEach = 3.0);

  // The pictures folder() left out, in name order, each with why.
  struct Skipped {
    std::filesystem::path file;
    std::string problem;
  };
  const std::vector<Skipped>& skipped() const { return skipped_; }

  // The screen at `seconds` into the broadcast; `sampleNumber` counts the captured samples.
  std::shared_ptr<const PixelBuffer> frame(double seconds, std::uint64_t sampleNumber);

  // "a 1920x1080 test card" or "4 pictures of DIR".
  std::string description() const;

 private:
  FrameSource() = default;
  // The test card's frame `frame`, drawn into a free surface.
  std::shared_ptr<const PixelBuffer> drawCard(std::uint64_t frame);

  std::size_t width_ = 0, height_ = 0;  // of the test card
  struct Surfaces;
  std::shared_ptr<Surfaces> surfaces_;
  std::vector<std::filesystem::path> pictures_;
  std::vector<Skipped> skipped_;
  double secondsEach_ = 3.0;
  // The folder picture on screen: decoded when its turn comes, kept while it lasts.
  std::optional<std::size_t> shownIndex_;
  std::shared_ptr<const PixelBuffer> shown_;
};

}  // namespace tamrel
