// Throughput of the JSON front on a deterministic ~1 MB document that looks like the service's
// answers (arrays of objects with identifiers, text, integers and 17-digit timestamps), next to
// Boost's own parser on the same bytes. After the runs it prints the speed of our parse, and of
// our parse plus write, relative to Boost's raw parse (the medians, with repetitions).

#include <cstdio>
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/json/parse.hpp>

#include "bench/summary_reporter.hpp"
#include "platform/json/json.hpp"

namespace {

// Seeded with the fixed value 42, so every run builds the same bytes. Messages are added until the
// running estimate reaches 1,000,000, and each one adds its written size plus one for the comma
// between array elements, so the document ends a little over 1 MB once the wrapper is added.
std::string makeDocument() {
  std::mt19937_64 random(42);
  std::uniform_real_distribution<double> fraction(0.0, 1.0);
  // Besides plain words, the list holds non-ASCII text, an emoji, a slash, a quote and a newline,
  // so the written JSON carries escapes and multi-byte characters for both parsers to handle.
  const char* words[] = {"agenda", "review", "the", "draft", "checklist", "é", "ünïcode", "plan",
                         "meeting", "notes", "with", "a/b", "\"quoted\"", "line\nbreak", "😀"};
  auto text = [&](int minWords, int maxWords) {
    std::string s;
    // The count lies between minWords and maxWords inclusive: text(5, 60) takes random() % 56,
    // which is 0 to 55, and gives 5 to 60 words.
    const int n = minWords + static_cast<int>(random() % (maxWords - minWords + 1));
    for (int i = 0; i < n; ++i) {
      if (i) s += ' ';
      s += words[random() % std::size(words)];
    }
    return s;
  };
  auto hexId = [&] {
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    // 32 hex characters; the sha256 field joins two of these for 64.
    for (int i = 0; i < 32; ++i) s += digits[random() % 16];
    return s;
  };
  boost::json::array messages;
  std::size_t approximate = 0;
  while (approximate < 1'000'000) {
    boost::json::object m;
    m["id"] = hexId();
    m["context"] = "AB12CD";
    m["role"] = random() % 2 ? "assistant" : "user";
    m["text"] = text(5, 60);
    // The timestamps lie between 1.6e9 and 2.0e9 and carry a fractional part in [0, 1), so each
    // double is written with many significant digits.
    m["createdAt"] = 1.6e9 + static_cast<double>(random() % 400'000'000) + fraction(random);
    m["updatedAt"] = 1.6e9 + static_cast<double>(random() % 400'000'000) + fraction(random);
    m["tokens"] = static_cast<std::int64_t>(random() % 100'000);
    m["done"] = random() % 2 == 0;
    m["error"] = nullptr;
    boost::json::array files;
    // Each message has 0, 1 or 2 files; with 0 the loop never runs and the array stays empty.
    for (int f = static_cast<int>(random() % 3); f > 0; --f) {
      files.push_back({{"name", text(1, 3) + ".pdf"},
                       {"size", static_cast<std::int64_t>(random() % 20'000'000)},
                       {"sha256", hexId() + hexId()}});
    }
    m["files"] = std::move(files);
    approximate += tamrel::json::write(m).size() + 1;
    messages.push_back(std::move(m));
  }
  // "total" records the byte estimate, not the number of messages.
  return tamrel::json::write(boost::json::object{{"messages", std::move(messages)},
                                                 {"cursor", "next"},
                                                 {"total", approximate}});
}

// Built once, on first use; every later call returns the same string.
const std::string& document() {
  static const std::string doc = makeDocument();
  return doc;
}

void BM_BoostRawParse(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(boost::json::parse(document()));
  // Bytes processed are the iterations times the input size, so the reported rate is the speed of
  // reading the input.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document().size()));
}

void BM_TamrelParse(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tamrel::json::parse(document()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document().size()));
}

void BM_TamrelWrite(benchmark::State& state) {
  // Parsed once, outside the loop, so only writing is timed; the rate is still counted in input
  // bytes, not in the bytes written.
  const boost::json::value v = tamrel::json::parse(document());
  for (auto _ : state) benchmark::DoNotOptimize(tamrel::json::write(v));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document().size()));
}

void BM_TamrelParseWrite(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(tamrel::json::write(tamrel::json::parse(document())));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document().size()));
}

BENCHMARK(BM_BoostRawParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TamrelParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TamrelWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TamrelParseWrite)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const auto describe = [] { std::printf("document: %zu bytes\n", document().size()); };
  return tamrel::bench::runWithSummary(
      argc, argv,
      [](tamrel::bench::SummaryReporter& r) {
        // If there is no positive time for the Boost run, nothing is printed, which also avoids
        // dividing by zero.
        const double raw = r.seconds("BM_BoostRawParse");
        if (raw <= 0) return;
        for (const char* name : {"BM_TamrelParse", "BM_TamrelParseWrite"}) {
          const double ours = r.seconds(name);
          if (ours > 0)
            r.print("  %s speed / Boost raw parse speed: %.2f (goal >= 0.50)\n", name, raw / ours);
        }
      },
      describe);
}
