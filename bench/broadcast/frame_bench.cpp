// One screen frame through the broadcast's encoding path (orient, scale 1920 × 1080 to
// 960 × 540, JPEG at quality 0.45) against libjpeg-turbo alone encoding the same picture already
// scaled, with the same settings. Goal: the whole path within 1.5 times the bare encode.
//
// Two pictures: the flat test card (compresses fast, so scaling weighs most) and a textured
// one (gradients and fine noise, closer to a busy screen).

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <turbojpeg.h>
#include <boost/json/value.hpp>

#include "bench/summary_reporter.hpp"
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
  for (int kind = 0; kind < 2; ++kind) {
    std::string arg = kind == 0 ? "/0" : "/1";
    double path = r.seconds("BM_FramePath" + arg), bare = r.seconds("BM_BareEncode" + arg);
    if (path > 0 && bare > 0)
      r.print(
          "%-9s  1920x1080 oriented+scaled+encoded %.2f ms, bare 960x540 encode %.2f ms: "
          "%.2fx (goal within 1.5x)\n",
          names[kind], path * 1e3, bare * 1e3, path / bare);
  }
}

}  // namespace

int main(int argc, char** argv) {
  return tamrel::bench::runWithSummary(argc, argv, summarize);
}
