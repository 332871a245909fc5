// One screen frame through the broadcast's encoding path (orient, scale 1920 × 1080 to
// 960 × 540, JPEG at quality 0.45) against libjpeg-turbo alone encoding the same picture already
// scaled, with the same settings. Goal: the whole path within 1.5 times the bare encode.
//
// Two pictures: the flat test card (compresses fast, so scaling weighs most) and a textured
// one (gradients and fine noise, closer to a busy screen).
//
// The goal's figures come from BM_FramePathBesideBare, which runs the path, the bare encode and
// one plain read of the whole frame in turn in every iteration, each timed by the thread's CPU
// clock, so that all three see the same load of a shared machine. The read is the floor of any
// path: a 2:1 reduction averages every pixel of the frame, so it reads all 8 MB of it once, and
// on a machine whose memory is busy that read alone can cost half an encode.

#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <turbojpeg.h>
#include <boost/json/value.hpp>

#include "bench/summary_reporter.hpp"
#include "bench/thread_cpu.hpp"
#include "extensions/broadcast/frame_encoding.hpp"
#include "testing/test_card/test_card.hpp"

namespace {

using namespace tamrel;

PixelBuffer textured(std::size_t width, std::size_t height) {
  PixelBuffer picture = makeTestCard(width, height);
  std::mt19937 random(11);
  for (std::size_t y = 0; y < height; ++y) {
    std::uint8_t* row = picture.row(y);
    for (std::size_t x = 0; x < width; ++x) {
      int shade =
          static_cast<int>((x + y) * 64 / (width + height)) + static_cast<int>(random() % 24);
      for (int c = 0; c < 3; ++c)
        row[4 * x + c] = static_cast<std::uint8_t>(row[4 * x + c] / 2 + shade);
    }
  }
  return picture;
}

std::shared_ptr<const PixelBuffer> picture(int kind, std::size_t width, std::size_t height) {
  return std::make_shared<const PixelBuffer>(kind == 0 ? makeTestCard(width, height)
                                                       : textured(width, height));
}

void BM_FramePath(benchmark::State& state) {
  auto frame = picture(static_cast<int>(state.range(0)), 1920, 1080);
  ImageContext context({.cacheIntermediates = false});
  JPEGEncoder encoder;
  boost::json::value orientation(1);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto jpeg = encodeFrameJPEG(context, encoder, frame, &orientation);
    if (!jpeg) state.SkipWithError("frame not encoded");
    bytes = jpeg ? jpeg->size() : 0;
    benchmark::DoNotOptimize(jpeg);
  }
  state.counters["jpeg_bytes"] = static_cast<double>(bytes);
}

// The same picture, scaled once outside the loop, encoded by the library itself.
void BM_BareEncode(benchmark::State& state) {
  auto frame = picture(static_cast<int>(state.range(0)), 1920, 1080);
  ImageContext context;
  auto scaled = context.render(Image(frame).scaled(0.5));
  tjhandle handle = tjInitCompress();
  std::vector<unsigned char> out(tjBufSize(960, 540, TJSAMP_420));
  unsigned long size = 0;
  for (auto _ : state) {
    unsigned char* destination = out.data();
    size = out.size();
    if (tjCompress2(handle, scaled->data(), 960, static_cast<int>(scaled->bytesPerRow()), 540,
                    TJPF_BGRA, &destination, &size, TJSAMP_420, 45, TJFLAG_NOREALLOC) != 0)
      state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(destination);
  }
  tjDestroy(handle);
  state.counters["jpeg_bytes"] = static_cast<double>(size);
}

// Orienting and scaling alone, for the breakdown.
void BM_OrientAndScale(benchmark::State& state) {
  auto frame = picture(static_cast<int>(state.range(0)), 1920, 1080);
  ImageContext context({.cacheIntermediates = false});
  boost::json::value orientation(state.range(1));
  for (auto _ : state) {
    auto bitmap = renderFrame(context, frame, &orientation);
    benchmark::DoNotOptimize(bitmap);
  }
}

// Every byte of the picture read once, as cheaply as the compiler can: the least any path that
// averages all of its pixels must spend.
std::uint64_t readOnce(const PixelBuffer& picture) {
  std::uint64_t sum = 0;
  const std::size_t words = picture.bytesPerRow() / 8;
  for (std::size_t y = 0; y < picture.height(); ++y) {
    const std::uint8_t* row = picture.row(y);
    for (std::size_t i = 0; i < words; ++i) {
      std::uint64_t word;
      std::memcpy(&word, row + 8 * i, 8);
      sum += word;
    }
  }
  return sum;
}

// CPU seconds summed over the iterations of BM_FramePathBesideBare, per picture.
struct SideBySide {
  double path = 0, bare = 0, read = 0;
  double frames = 0;
};
SideBySide sideBySide[2];

void BM_FramePathBesideBare(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  auto frame = picture(kind, 1920, 1080);
  ImageContext context({.cacheIntermediates = false});
  JPEGEncoder encoder;
  boost::json::value orientation(1);
  auto scaled = context.render(Image(frame).scaled(0.5));
  tjhandle handle = tjInitCompress();
  std::vector<unsigned char> out(tjBufSize(960, 540, TJSAMP_420));
  SideBySide sums;
  for (auto _ : state) {
    const double start = tamrel::bench::threadCPUSeconds();
    auto jpeg = encodeFrameJPEG(context, encoder, frame, &orientation);
    const double pathDone = tamrel::bench::threadCPUSeconds();
    unsigned char* destination = out.data();
    unsigned long size = out.size();
    const int status =
        tjCompress2(handle, scaled->data(), 960, static_cast<int>(scaled->bytesPerRow()), 540,
                    TJPF_BGRA, &destination, &size, TJSAMP_420, 45, TJFLAG_NOREALLOC);
    const double bareDone = tamrel::bench::threadCPUSeconds();
    benchmark::DoNotOptimize(readOnce(*frame));
    const double readDone = tamrel::bench::threadCPUSeconds();
    if (!jpeg || status != 0 || jpeg->size() != size) {
      state.SkipWithError("the path and the bare encode disagree");
      break;
    }
    sums.path += pathDone - start;
    sums.bare += bareDone - pathDone;
    sums.read += readDone - bareDone;
  }
  tjDestroy(handle);
  const auto n = static_cast<double>(state.iterations());
  sums.frames = n;
  state.counters["path_ms"] = sums.path / n * 1e3;
  state.counters["bare_ms"] = sums.bare / n * 1e3;
  state.counters["read_ms"] = sums.read / n * 1e3;
  sideBySide[kind] = sums;
}

BENCHMARK(BM_FramePathBesideBare)->Arg(0)->Arg(1)->MinTime(2.0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FramePath)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareEncode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OrientAndScale)->Args({0, 1})->Args({0, 6})->Unit(benchmark::kMillisecond);

// A tall phone screen (2556 × 1179, portrait as captured sideways) reduces by a factor that is
// not whole: the separable filter's path.
void BM_FramePathPhoneScreen(benchmark::State& state) {
  auto frame = std::make_shared<const PixelBuffer>(textured(2556, 1179));
  ImageContext context({.cacheIntermediates = false});
  JPEGEncoder encoder;
  boost::json::value orientation(6);
  for (auto _ : state) {
    auto jpeg = encodeFrameJPEG(context, encoder, frame, &orientation);
    if (!jpeg) state.SkipWithError("frame not encoded");
    benchmark::DoNotOptimize(jpeg);
  }
}
BENCHMARK(BM_FramePathPhoneScreen)->Unit(benchmark::kMillisecond);

void summarize(tamrel::bench::SummaryReporter& r) {
  const char* names[] = {"test card", "textured"};
  const std::string_view rows[] = {tamrel::bench::rows::kBroadcastFrameTestCard,
                                   tamrel::bench::rows::kBroadcastFrameTextured};
  const double goal = 1.5;
  for (int kind = 0; kind < 2; ++kind) {
    const SideBySide& s = sideBySide[kind];
    if (s.path <= 0 || s.bare <= 0) continue;
    const double ratio = s.path / s.bare, floor = (s.bare + s.read) / s.bare;
    char note[400];
    std::snprintf(note, sizeof note,
                  "%s 1920x1080 turned, scaled and encoded %.3f ms of CPU against %.3f ms for "
                  "encoding it already scaled (in turn, same iterations); floor %.2fx: the encode "
                  "plus one read of the frame (%.3f ms); load %.1f",
                  names[kind], s.path / s.frames * 1e3, s.bare / s.frames * 1e3, floor,
                  s.read / s.frames * 1e3, tamrel::bench::loadAverage());
    r.row(rows[kind], ratio, tamrel::bench::atMost(goal), note);
  }
}

}  // namespace

int main(int argc, char** argv) {
  return tamrel::bench::runWithSummary(argc, argv, summarize);
}
