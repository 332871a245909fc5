// Typed decoding next to the raw JSON parse of the same bytes: a History page of about 1 MB and a
// list of 2,000 conversations. The typed decode includes its own parse, so the ratio of the two
// times is what the records cost on top of reading the JSON.

#include <string>

#include <benchmark/benchmark.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "bench/summary_reporter.hpp"
#include "core/model/coding.hpp"
#include "core/model/conversation_records.hpp"
#include "core/model/history_records.hpp"
#include "platform/json/json.hpp"

namespace tamrel {
namespace {

namespace bj = boost::json;

// The prefix is taken by value and the number is appended to it: label("msg-", 7) gives "msg-7".
std::string label(std::string prefix, long number) {
  prefix += std::to_string(number);
  return prefix;
}

// Each field that varies is offset by i, so every file has its own id, name, size and timestamp.
bj::object mediaFile(int i) {
  return {{"id", label("history-AB12CD-", i)},
          {"name", label("photo-", i) + ".jpg"},
          {"mime", "image/jpeg"},
          {"size", 123456 + i},
          {"width", 1024},
          {"height", 768},
          {"generationCreated", 1718000000.123456 + i}};
}

bj::object message(int i) {
  bj::array attachments;
  // There are i % 3 attachments, numbered i * 10 + k so they differ across messages: message 5 has
  // two, files 50 and 51.
  for (int k = 0; k < i % 3; ++k) attachments.push_back(mediaFile(i * 10 + k));
  // The content length follows i: 180 + i % 200 'x' characters, from 180 to 379, and then the
  // label.
  bj::object m{
      {"id", label("msg-", i)},
      {"role", i % 2 ? "assistant" : "user"},
      {"content", std::string(180 + i % 200, 'x') + label(" caf\xC3\xA9 ", i)},
      {"created", 1718000000.5 + i * 1.25},
      {"attachments", std::move(attachments)},
      {"actions", bj::array{bj::object{{"id", "a1"}, {"label", "Retry"}, {"detail", "again"}}}},
      {"transient", false},
      {"requestId", label("req-", i)},
      {"streaming", false},
      {"followup", bj::object{{"stage", "done"}, {"at", 1718000001.75 + i}}},
      {"activity", bj::object{{"stage", "s"}, {"title", "Working"}, {"detail", label("step ", i)}}},
  };
  // Optional fields come at different periods (cards every 4th message, a reply every 5th, an
  // image generation every 7th), so the page mixes shapes; messages 0 and 140 have all three.
  if (i % 4 == 0) {
    m["cards"] = bj::array{bj::object{{"id", label("card-", i)},
                                      {"kind", "weather"},
                                      {"reference", "ref"},
                                      {"data", bj::object{{"temp", 21.5},
                                                          {"tags", bj::array{"a", "b", nullptr}},
                                                          {"nested", bj::object{{"ok", true}}}}}}};
  }
  if (i % 5 == 0) {
    // The reply names the previous message; for i = 0 that id is "msg--1".
    m["reply"] = bj::object{{"id", label("msg-", i - 1)},
                            {"role", "user"},
                            {"content", "earlier"},
                            {"attachments", bj::array{}}};
  }
  if (i % 7 == 0) {
    m["imageGeneration"] = bj::object{{"id", label("gen-", i)},
                                      {"state", "done"},
                                      {"created", 1718000002.0 + i},
                                      {"width", 512},
                                      {"height", 512},
                                      {"step", 30},
                                      {"total", 30},
                                      {"file", mediaFile(i)}};
  }
  return m;
}

std::string historyPage(std::size_t targetBytes) {
  bj::array messages;
  bj::array requests;
  std::size_t estimate = 0;
  // Messages are added until the estimate reaches targetBytes, each counting its written size plus
  // one separator. Messages 0, 10, 20 and so on add a request record as well, which counts toward
  // the estimate too.
  for (int i = 0; estimate < targetBytes; ++i) {
    bj::object m = message(i);
    estimate += json::write(m).size() + 1;
    messages.push_back(std::move(m));
    if (i % 10 == 0) {
      bj::object r{{"id", label("req-", i)}, {"status", "done"}};
      estimate += json::write(r).size() + 1;
      requests.push_back(std::move(r));
    }
  }
  // The wrapper fields fall outside the estimate, so the page ends slightly above the target.
  bj::object page{
      {"revision", "r-42"},
      {"unchanged", false},
      {"messages", std::move(messages)},
      {"requests", std::move(requests)},
      {"online", true},
      {"hasMore", true},
      {"nextBefore", "cursor-1"},
      {"persona", bj::object{{"name", "Ada"},
                             {"available", true},
                             {"mood", bj::object{{"label", "calm"}, {"intensity", 0.4}}}}}};
  return json::write(page);
}

// Privacy comes on every third conversation, its mode alternating with the parity of i (i = 3
// gives "e2ee", i = 6 "standard"); archived marks every 9th and pinned every 11th.
std::string conversationList(int count) {
  bj::array list;
  for (int i = 0; i < count; ++i) {
    bj::object c{{"id", label("C", 10000 + i)},
                 {"title", label("Conversation number ", i)},
                 {"updated", 1718000000.25 + i},
                 {"archived", i % 9 == 0},
                 {"pinned", i % 11 == 0},
                 {"mode", "chat"},
                 {"effort", "normal"}};
    if (i % 3 == 0) {
      c["privacy"] = bj::object{{"mode", i % 2 ? "e2ee" : "standard"},
                                {"revision", i},
                                {"canChange", true},
                                {"projects", bj::array{bj::object{{"id", "p"}, {"title", "P"}}}}};
    }
    list.push_back(std::move(c));
  }
  return json::write(list);
}

const std::string& historyBytes() {
  // 1 << 20 is 1,048,576 bytes, the target the page grows to; it is built once, on first use.
  static const std::string bytes = historyPage(1 << 20);
  return bytes;
}

const std::string& conversationBytes() {
  static const std::string bytes = conversationList(2000);
  return bytes;
}

void ParseHistory(benchmark::State& state) {
  const std::string& bytes = historyBytes();
  for (auto _ : state) benchmark::DoNotOptimize(json::parse(bytes));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void BoostParseHistory(benchmark::State& state) {
  const std::string& bytes = historyBytes();
  // Boost's parse of the same bytes sits beside json::parse, so the cost of the project's front
  // over Boost shows directly.
  for (auto _ : state) benchmark::DoNotOptimize(bj::parse(bytes));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void DecodeHistory(benchmark::State& state) {
  const std::string& bytes = historyBytes();
  // The context is built once, outside the timed loop, and handed to every decode.
  const bj::object context{{mediaContextKey, "AB12CD"}};
  std::size_t messages = 0;
  for (auto _ : state) {
    History page = coding::decode<History>(bytes, context);
    // The message count from the last iteration, with the input size, is reported as a counter to
    // show what the page decoded to.
    messages = page.messages.size();
    benchmark::DoNotOptimize(page);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  state.counters["messages"] = static_cast<double>(messages);
  state.counters["bytes"] = static_cast<double>(bytes.size());
}

void ParseConversations(benchmark::State& state) {
  const std::string& bytes = conversationBytes();
  for (auto _ : state) benchmark::DoNotOptimize(json::parse(bytes));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void BoostParseConversations(benchmark::State& state) {
  const std::string& bytes = conversationBytes();
  for (auto _ : state) benchmark::DoNotOptimize(bj::parse(bytes));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void DecodeConversations(benchmark::State& state) {
  const std::string& bytes = conversationBytes();
  for (auto _ : state) {
    // The typed decode does its own parse; its time against ParseConversations gives what the
    // records cost on top of reading the JSON.
    std::vector<Conversation> list = coding::decode<std::vector<Conversation>>(bytes);
    benchmark::DoNotOptimize(list);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  state.counters["bytes"] = static_cast<double>(bytes.size());
}

BENCHMARK(ParseHistory)->Unit(benchmark::kMillisecond);
BENCHMARK(BoostParseHistory)->Unit(benchmark::kMillisecond);
BENCHMARK(DecodeHistory)->Unit(benchmark::kMillisecond);
BENCHMARK(ParseConversations)->Unit(benchmark::kMillisecond);
BENCHMARK(BoostParseConversations)->Unit(benchmark::kMillisecond);
BENCHMARK(DecodeConversations)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tamrel

int main(int argc, char** argv) {
  // An empty summary callback is passed, so no ratio lines are added after the benchmark results.
  return tamrel::bench::runWithSummary(argc, argv, {});
}
