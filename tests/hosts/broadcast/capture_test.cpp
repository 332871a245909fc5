// The system's side of a broadcast: what the screen shows (test card or a folder of pictures)
// and the capture thread that hands it to the handler.

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hosts/broadcast/capture_thread.hpp"
#include "hosts/broadcast/frame_source.hpp"
#include "platform/imaging/jpeg.hpp"
#include "platform/ui/png.hpp"
#include "testing/test_card/test_card.hpp"
#include "tests/hosts/broadcast/cmyk_jpeg.hpp"
#include "tests/memory_mapping.hpp"

namespace tamrel {
namespace {

class PictureFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "tamrel-frames-XXXXXX");
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A picture of one colour, `width` x `height`.
  void writePNG(const std::string& name, int width, int height, std::uint8_t red) {
    ui::Image image;
    image.width = width;
    image.height = height;
    image.rgba.resize(static_cast<std::size_t>(width) * height * 4);
    for (std::size_t i = 0; i < image.rgba.size(); i += 4) {
      image.rgba[i] = red;
      image.rgba[i + 1] = 10;
      image.rgba[i + 2] = 200;
      image.rgba[i + 3] = 0;  // transparent: shown opaque all the same
    }
    write(name, ui::encodePNG(image));
  }
  void writeJPEG(const std::string& name, std::size_t width, std::size_t height) {
    JPEGEncoder encoder;
    write(name, *encoder.encode(makeTestCard(width, height), 0.9));
  }
  void write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(dir_ / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }

  std::filesystem::path dir_;
};

TEST_F(PictureFolder, PicturesTakeTurnsInNameOrderAndOtherFilesAreLeftOut) {
  writePNG("b.png", 40, 30, 100);
  writeJPEG("c.JPG", 64, 48);
  writePNG("a.PNG", 20, 10, 50);
  write("notes.txt", {'h', 'i'});
  std::filesystem::create_directory(dir_ / "d.png");  // a folder, not a picture
  FrameSource source = FrameSource::folder(dir_, 2.0);
  EXPECT_EQ(source.description(), "3 pictures of " + dir_.string());

  struct Turn {
    double seconds;
    std::size_t width;
  };
  for (Turn turn :
       {Turn{0, 20}, Turn{1.99, 20}, Turn{2.0, 40}, Turn{4.5, 64}, Turn{6.0, 20}, Turn{8.1, 40}}) {
    SCOPED_TRACE(turn.seconds);
    auto frame = source.frame(turn.seconds, 0);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width(), turn.width);
  }
  // Pictures are shown from shared memory, as captured frames are.
  EXPECT_EQ(source.frame(0, 0)->storage(), PixelStorage::shared);
  EXPECT_EQ(source.frame(4.0, 0)->storage(), PixelStorage::shared);
  // PNG colours arrive in BGRA order and opaque.
  auto png = source.frame(2.0, 0);
  EXPECT_EQ(png->pixel(5, 5), (BGRA{200, 10, 100, 255}));
  // A JPEG of the test card keeps its corner markers (within JPEG's error).
  BGRA marker = source.frame(4.0, 0)->pixel(2, 2);
  BGRA expected = testCardMarker(TestCardCorner::topLeft);
  EXPECT_NEAR(marker.r, expected.r, 12);
  EXPECT_NEAR(marker.g, expected.g, 12);
  EXPECT_NEAR(marker.b, expected.b, 12);
}

// Each picture is decoded before the broadcast: one that cannot be shown is left out, named
// with why; a folder left with none is refused, named.
TEST_F(PictureFolder, PicturesThatCannotBeShownAreLeftOutBeforeTheBroadcast) {
  struct BadCase {
    std::string name;
    std::function<void()> make;
    std::string file;
    std::string problem;
  };
  const std::vector<BadCase> cases = {
      {"a PNG that is not one",
       [this] {
         write("b.png", {0x89, 'P', 'N', 'G', 0, 1, 2});
       },
       "b.png", "is not a PNG picture that decodes"},
      {"a JPEG cut short",
       [this] {
         JPEGEncoder encoder;
         auto jpeg = *encoder.encode(makeTestCard(64, 64), 0.5);
         jpeg.resize(jpeg.size() / 3);
         write("b.jpg", jpeg);
       },
       "b.jpg", "is not a JPEG picture that decodes"},
      {"a CMYK JPEG", [this] { write("b.jpg", cmykJPEG(32, 16)); }, "b.jpg",
       "is a CMYK JPEG (print colours), which a screen does not show"},
      {"a picture wider than 8192", [this] { writePNG("wide.png", 8193, 1, 1); }, "wide.png",
       "is larger than 8192 pixels on a side"},
      // What keeps a file's bytes from being read is named as it is, not guessed among causes.
      {"an empty file", [this] { write("b.jpg", {}); }, "b.jpg", "is empty"},
      {"a file over 64 MB",
       [this] {
         write("b.png", {});  // sparse: it takes no room on the disk
         std::filesystem::resize_file(dir_ / "b.png", (64u << 20) + 1);
       },
       "b.png", "is larger than 64 MB"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    writePNG("a.png", 4, 4, 1);
    c.make();
    FrameSource source = FrameSource::folder(dir_);
    EXPECT_EQ(source.description(), "1 picture of " + dir_.string());
    ASSERT_EQ(source.skipped().size(), 1u);
    EXPECT_EQ(source.skipped()[0].file, dir_ / c.file);
    EXPECT_EQ(source.skipped()[0].problem, c.problem);
    EXPECT_EQ(source.frame(0, 0)->width(), 4u);

    // Alone, it leaves nothing to show.
    std::filesystem::remove(dir_ / "a.png");
    try {
      FrameSource::folder(dir_);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()),
                dir_.string() + ": holds no JPEG or PNG picture that can be shown");
    }
  }
  TearDown();
  SetUp();
  write("readme.txt", {'x'});
  try {
    FrameSource::folder(dir_);
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), dir_.string() + ": holds no JPEG or PNG picture");
  }
  try {
    FrameSource::folder(dir_ / "missing");
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              (dir_ / "missing").string() + ": cannot be read: No such file or directory");
  }
  writePNG("edge.png", 8192, 1, 1);
  EXPECT_TRUE(FrameSource::folder(dir_).skipped().empty());
}

TEST(TestCardSource, EverySampleMovesTheCardOn) {
  FrameSource source = FrameSource::testCard(320, 240);
  EXPECT_EQ(source.description(), "a 320x240 test card");
  auto first = source.frame(0, 0);
  auto second = source.frame(0, 1);
  ASSERT_EQ(first->width(), 320u);
  ASSERT_EQ(first->height(), 240u);
  bool differs = false;
  for (std::size_t y = 0; y < 240 && !differs; ++y)
    for (std::size_t x = 0; x < 320 && !differs; ++x)
      differs = !(first->pixel(x, y) == second->pixel(x, y));
  EXPECT_TRUE(differs);
  EXPECT_THROW(FrameSource::testCard(0, 240), std::invalid_argument);
  EXPECT_THROW(FrameSource::testCard(8193, 240), std::invalid_argument);
}

bool sameCard(const PixelBuffer& frame, std::uint64_t number) {
  const PixelBuffer card = makeTestCard(frame.width(), frame.height(), number);
  for (std::size_t y = 0; y < card.height(); ++y)
    for (std::size_t x = 0; x < card.width(); ++x)
      if (!(frame.pixel(x, y) == card.pixel(x, y))) return false;
  return true;
}

// Test-card frames are drawn into shared-memory surfaces; a surface is drawn again only once
// nobody holds the frame in it, also when the last holder lets go on another thread.
TEST(TestCardSource, FramesAreSharedSurfacesReusedOnlyOnceLetGo) {
  FrameSource source = FrameSource::testCard(320, 240);
  auto first = source.frame(0, 0);
  EXPECT_EQ(first->storage(), PixelStorage::shared);
  EXPECT_TRUE(sameCard(*first, 1));
  auto second = source.frame(0, 1);
  auto third = source.frame(0, 2);
  EXPECT_NE(second->data(), first->data());
  EXPECT_NE(third->data(), first->data());
  EXPECT_NE(third->data(), second->data());
  EXPECT_TRUE(sameCard(*first, 1));  // still held: not drawn over
  EXPECT_TRUE(sameCard(*second, 2));

  // A surface's mapping names its memory file, whose inode a fresh surface would not share.
  const std::string firstSurface = testing::mappingLine(first->data());
  EXPECT_NE(firstSurface.find("memfd:pixel-buffer"), std::string::npos) << firstSurface;
  std::thread([held = std::move(first)]() mutable { held.reset(); }).join();
  auto fourth = source.frame(0, 3);
  EXPECT_EQ(testing::mappingLine(fourth->data()), firstSurface);  // the surface let go is used again
  EXPECT_TRUE(sameCard(*fourth, 4));
  EXPECT_TRUE(sameCard(*second, 2));
  EXPECT_TRUE(sameCard(*third, 3));
}

TEST(CaptureThreadTest, CapturesNothingWhilePausedOrAfterStop) {
  std::mutex mutex;
  std::vector<std::optional<std::int64_t>> orientations;
  CaptureThread capture(FrameSource::testCard(64, 48), 100, 6, [&](const SampleBuffer& sample) {
    std::lock_guard guard(mutex);
    ASSERT_TRUE(sample.imageBuffer);
    const boost::json::value* attached = sample.attachment(videoSampleOrientationKey);
    orientations.push_back(attached ? std::optional(attached->as_int64()) : std::nullopt);
  });
  auto waitFor = [&](std::uint64_t count) {
    for (int i = 0; i < 500 && capture.samples() < count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return capture.samples() >= count;
  };
  capture.start();
  ASSERT_TRUE(waitFor(3));
  capture.setPaused(true);
  std::uint64_t paused = capture.samples();
  // One sample may have been under way when the pause came.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_LE(capture.samples(), paused + 1);
  std::uint64_t settled = capture.samples();
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(capture.samples(), settled);
  capture.setPaused(false);
  ASSERT_TRUE(waitFor(settled + 3));
  capture.stop();
  std::uint64_t stopped = capture.samples();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(capture.samples(), stopped);
  std::lock_guard guard(mutex);
  EXPECT_EQ(orientations.size(), stopped);
  for (const auto& o : orientations) EXPECT_EQ(o, std::optional<std::int64_t>(6));
}

TEST(CaptureThreadTest, RefusesRatesItCannotKeep) {
  for (double fps : {0.0, 0.09, 121.0, -1.0}) {
    SCOPED_TRACE(fps);
    EXPECT_THROW(CaptureThread(FrameSource::testCard(8, 8), fps, std::nullopt, nullptr),
                 std::invalid_argument);
  }
}

}  // namespace
}  // namespace tamrel
