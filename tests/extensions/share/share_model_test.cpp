/*
 * Tests how ShareModel reads shared items. It builds item providers from representations (inline
 * values, in-memory contents, copies made on demand, errors and file URLs) with files in a
 * per-test scratch folder. Each input runs through readItems to completion, and the resulting
 * text, file names, sizes, error and ready/loading flags are captured in an Outcome. Table-driven
 * cases check which representation wins, the count, 20 MB and 40 MB limits on both the copy path
 * and the file-URL path, naming, provider errors and the order of announcements. Two tests use
 * writer threads on a growing file and a FIFO to show that reading stops at the limit.
 */
#include "extensions/share/share_model.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/async/task.hpp"
#include "platform/encoding/uuid.hpp"
#include "platform/share/file_url.hpp"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
// 20 × 1024 × 1024 bytes, the per-attachment limit. Cases hit it exactly and then exceed it by one
// byte, and two of these fill the 40 MB total.
constexpr std::uint64_t MB20 = 20'971'520;

// Expected messages, compared as exact text. The representation path has one message per limit,
// while the file-URL path reports every limit with kURLLimits.
const std::string kUpTo12 = "Share up to 12 attachments at a time.";
const std::string kEach20 = "Each attachment must be 20 MB or smaller.";
const std::string kBatch40 =
    "For larger batches, attach files directly in Tamrel. This share sheet supports 40 MB at a "
    "time.";
const std::string kNoFile = "No readable file was shared.";
const std::string kURLLimits = "Use up to 12 files, 20 MB each and 40 MB total in the share sheet.";
const std::string kUnsupported =
    "The source app did not provide readable text or a supported file.";

using Providers = std::vector<std::shared_ptr<ItemProvider>>;

// A folder of its own for each test's files.
class Scratch {
 public:
  // A random V4 UUID in the name keeps tests that run at the same time out of each other's
  // folders.
  Scratch() : dir_(fs::temp_directory_path() / ("share-test-" + UUID::randomV4().uuidString())) {
    fs::create_directories(dir_);
  }
  ~Scratch() {
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  // A sparse file of `size` bytes.
  fs::path file(const std::string& name, std::uint64_t size) const {
    const fs::path path = dir_ / name;
    // Creating the file and then resizing it gives exactly `size` bytes without writing them, so
    // the MB20 + 1 cases cost little disk where the filesystem supports sparse files.
    std::ofstream(path).close();
    fs::resize_file(path, size);
    return path;
  }
  fs::path fifo(const std::string& name) const {
    const fs::path path = dir_ / name;
    // EXPECT, not ASSERT, because ASSERT needs a void function; on failure the path is still
    // returned and the case goes on.
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    return path;
  }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
};

// Representations by what their loads answer.
ItemProvider::Representation represent(std::string type) {
  // Sets only the type. With no item, contents, file maker or error, the load yields neither a
  // value nor an error, which ProviderAnswersAndErrors relies on.
  ItemProvider::Representation r;
  r.typeIdentifier = std::move(type);
  return r;
}
ItemProvider::Representation represent(std::string type, ProviderItem item) {
  ItemProvider::Representation r = represent(std::move(type));
  r.item = std::move(item);
  return r;
}
ItemProvider::Representation withContents(std::string type, std::string contents) {
  ItemProvider::Representation r = represent(std::move(type));
  r.fileContents = std::move(contents);
  return r;
}
// The load for this type fails with `error`, which the model is expected to pass through as its
// message.
ItemProvider::Representation failing(std::string type, Error error) {
  ItemProvider::Representation r = represent(std::move(type));
  r.error = std::move(error);
  return r;
}

// Representations are registered in the given order, which matters: several cases check which one
// the model picks when more than one type is offered.
std::shared_ptr<ItemProvider> provider(std::vector<ItemProvider::Representation> representations,
                                       std::optional<std::string> suggestedName = std::nullopt) {
  auto p = ItemProvider::make();
  for (auto& r : representations) p->registerRepresentation(std::move(r));
  p->suggestedName = std::move(suggestedName);
  return p;
}
std::shared_ptr<ItemProvider> text(std::string value) {
  return provider({represent("public.plain-text", ProviderItem(std::move(value)))});
}
std::shared_ptr<ItemProvider> fileURLItem(const fs::path& path) {
  return provider({represent("public.file-url", ProviderItem(fileURL(path)))});
}
// A file representation whose temporary copy is a sparse file of `size` bytes.
std::shared_ptr<ItemProvider> dataFile(std::string type, std::uint64_t size,
                                       std::optional<std::string> suggested = std::nullopt,
                                       std::string copyName = {}) {
  // copyName names the temporary copy; AttachmentNames shows that its extension is used when the
  // type has none of its own.
  ItemProvider::Representation r = represent(std::move(type));
  r.fileName = std::move(copyName);
  // makeFile is handed the path where the copy must appear and leaves `size` bytes there without
  // writing data.
  r.makeFile = [size](const fs::path& path) {
    std::ofstream(path).close();
    fs::resize_file(path, size);
  };
  return provider({std::move(r)}, std::move(suggested));
}
// `make` is called once per slot, so each attachment is a separate provider.
std::vector<std::shared_ptr<ItemProvider>> repeat(
    int count, const std::function<std::shared_ptr<ItemProvider>()>& make) {
  std::vector<std::shared_ptr<ItemProvider>> out;
  for (int i = 0; i < count; ++i) out.push_back(make());
  return out;
}
// For an item with attachments the content text is ignored, as the first reading case shows.
ExtensionItem attachments(Providers providers,
                          std::optional<std::string> contentText = std::nullopt) {
  return ExtensionItem{.attributedContentText = std::move(contentText),
                       .attachments = std::move(providers)};
}
ExtensionItem contentText(std::string value) {
  return ExtensionItem{.attributedContentText = std::move(value), .attachments = std::nullopt};
}

// Defaults are the opposite of a finished success (ready false, loading true), so a field that
// read fails to fill shows as a mismatch.
struct Outcome {
  std::string text;
  std::vector<std::string> names;
  std::vector<std::uint64_t> sizes;
  std::optional<std::string> error;
  bool ready = false;
  bool loading = true;
};

// runUntilComplete drives the asynchronous read to its end, so the snapshot that follows sees
// final state.
Outcome read(std::vector<ExtensionItem> items, ShareModel& model) {
  runUntilComplete(model.readItems(std::move(items)));
  Outcome out{model.text(), {}, {}, model.error(), model.ready(), model.loading()};
  for (const auto& f : model.files()) {
    out.names.push_back(f.name);
    out.sizes.push_back(f.data.size());
  }
  return out;
}
Outcome read(std::vector<ExtensionItem> items) {
  ShareModel model;
  return read(std::move(items), model);
}

// `items` receives the case's Scratch so it can create files there; an empty `error` means the
// case expects success.
struct ReadingCase {
  std::string name;
  std::function<std::vector<ExtensionItem>(const Scratch&)> items;
  std::string text;
  std::vector<std::string> names;
  std::optional<std::string> error;
};

TEST(ShareReading, RuleOrderAndLimitsOnBothFilePaths) {
  // Ignoring SIGPIPE makes a write to a pipe with no reader fail with EPIPE instead of ending the
  // test process.
  signal(SIGPIPE, SIG_IGN);
  const std::vector<ReadingCase> cases = {
      {"content text of an item with attachments is ignored",
       [](const Scratch&) { return std::vector{attachments({text("from provider")}, "caption")}; },
       "from provider",
       {},
       {}},
      {"texts are joined by a blank line, items without attachments give their content text",
       [](const Scratch&) {
         // The empty ExtensionItem adds nothing: four items give three parts, "one", "two" and
         // "three", joined by blank lines.
         return std::vector{contentText("one"), ExtensionItem{}, attachments({text("two")}),
                            attachments({}, "three")};
       },
       "one\n\ntwo\n\nthree",
       {},
       {}},
      {"a link beats plain text",
       [](const Scratch&) {
         // Plain text is registered before the URL, yet the URL becomes the text.
         return std::vector{attachments({provider(
             {represent("public.plain-text", ProviderItem(std::string("words"))),
              represent("public.url", ProviderItem(*URL::parse("https://example.com/a?b=c")))})})};
       },
       "https://example.com/a?b=c",
       {},
       {}},
      {"plain text as UTF-8 data; a link's non-URL value and invalid UTF-8 are ignored",
       [](const Scratch&) {
         // Only the valid UTF-8 bytes survive: "x" under public.url is not a URL value, and the
         // 0xFF 0xFE data is not UTF-8.
         return std::vector{attachments(
             {provider(
                  {represent("public.utf8-plain-text", ProviderItem(ItemData{"caf\xC3\xA9"}))}),
              provider({represent("public.url", ProviderItem(std::string("x")))}),
              provider({represent("public.plain-text", ProviderItem(ItemData{"\xFF\xFE"}))})})};
       },
       "caf\xC3\xA9",
       {},
       {}},
      {"a file URL with text is read as a file by its first data type that is not a link (text is "
       "data)",
       [](const Scratch& s) {
         // The file URL points at a 3-byte a.txt, yet the name is item.txt: the plain-text
         // representation counts as data and is read as a file named by its type.
         ItemProvider::Representation png = withContents("public.png", "PNG");
         return std::vector{attachments(
             {provider({represent("public.file-url", ProviderItem(fileURL(s.file("a.txt", 3)))),
                        represent("public.plain-text", ProviderItem(std::string("no"))),
                        withContents("org.example.unknown", std::string("?")), png})})};
       },
       "",
       {"item.txt"},
       {}},
      {"a file URL with a link and no data type is read by the file URL",
       [](const Scratch& s) {
         // With no data type the file URL is used, and the real name, space included, is kept.
         return std::vector{attachments(
             {provider({represent("public.url", ProviderItem(*URL::parse("https://example.com/"))),
                        represent("public.file-url",
                                  ProviderItem(fileURL(s.file("report final.pdf", 5))))})})};
       },
       "",
       {"report final.pdf"},
       {}},
      {"nothing readable",
       [](const Scratch&) {
         return std::vector{attachments(
             {provider({represent("org.example.unknown", ProviderItem(OtherItem{"Thing"}))})})};
       },
       "",
       {},
       kUnsupported},
      // File representations.
      {"12 file representations pass, a 13th is refused before it loads",
       [](const Scratch&) {
         // Thirteen 1-byte copies: twelve are kept as item.jpeg, and the thirteenth trips the
         // count limit.
         return std::vector{attachments(repeat(13, [] { return dataFile("public.jpeg", 1); }))};
       },
       "", std::vector<std::string>(12, "item.jpeg"), kUpTo12},
      {"a representation of exactly 20 MB passes, one byte more is refused",
       [](const Scratch&) {
         return std::vector{
             attachments({dataFile("public.png", MB20), dataFile("public.png", MB20 + 1)})};
       },
       "",
       {"item.png"},
       "Attachment exceeds 20 MB."},
      {"two representations of 20 MB fill the total, one more byte is refused",
       [](const Scratch&) {
         // 20 MB + 20 MB is exactly 40 MB and passes; the third byte takes the total to 41,943,041
         // and is refused with kBatch40.
         return std::vector{attachments({dataFile("public.png", MB20), dataFile("public.png", MB20),
                                         dataFile("public.png", 1)})};
       },
       "",
       {"item.png", "item.png"},
       kBatch40},
      // File URLs.
      {"12 file URLs pass, a 13th is refused",
       [](const Scratch& s) {
         // All thirteen URLs share one 1-byte file, so only the count can trip.
         const fs::path path = s.file("one.bin", 1);
         return std::vector{attachments(repeat(13, [&] { return fileURLItem(path); }))};
       },
       "", std::vector<std::string>(12, "one.bin"), kURLLimits},
      {"a file URL of exactly 20 MB passes, one byte more is refused",
       [](const Scratch& s) {
         return std::vector{attachments(
             {fileURLItem(s.file("a.bin", MB20)), fileURLItem(s.file("b.bin", MB20 + 1))})};
       },
       "",
       {"a.bin"},
       kURLLimits},
      {"two file URLs of 20 MB fill the total, one more byte is refused",
       [](const Scratch& s) {
         return std::vector{
             attachments({fileURLItem(s.file("a.bin", MB20)), fileURLItem(s.file("b.bin", MB20)),
                          fileURLItem(s.file("c.bin", 1))})};
       },
       "",
       {"a.bin", "b.bin"},
       kURLLimits},
      {"a regular file that reports 0 bytes is held to the limits by what it really holds",
       [](const Scratch& s) {
         // /proc/self/maps reports size 0 but yields bytes when read; after a.bin and b.bin fill
         // 40 MB, those bytes exceed the total.
         return std::vector{
             attachments({fileURLItem(s.file("a.bin", MB20)), fileURLItem(s.file("b.bin", MB20)),
                          fileURLItem("/proc/self/maps")})};
       },
       "",
       {"a.bin", "b.bin"},
       kURLLimits},
      {"a FIFO is not read",
       [](const Scratch& s) { return std::vector{attachments({fileURLItem(s.fifo("pipe"))})}; },
       "",
       {},
       kNoFile},
      {"a character device is not read",
       [](const Scratch&) { return std::vector{attachments({fileURLItem("/dev/zero")})}; },
       "",
       {},
       kNoFile},
      {"a link that is not a file URL",
       [](const Scratch&) {
         return std::vector{attachments({provider({represent(
             "public.file-url", ProviderItem(*URL::parse("https://example.com/a.pdf")))})})};
       },
       "",
       {},
       kNoFile},
      {"a missing file fails with the platform's error",
       [](const Scratch& s) {
         // The expected text uses curly quotes and a curly apostrophe and must match exactly.
         return std::vector{attachments({fileURLItem(s.dir() / "gone.txt")})};
       },
       "",
       {},
       "The file \u201Cgone.txt\u201D couldn\u2019t be opened because there is no such file."},
      {"the first failure stops reading; files before it stay, texts are dropped",
       [](const Scratch& s) {
         // The failure discards the text "dropped" and keeps kept.txt; never.txt, after the
         // failing provider, is not read.
         return std::vector{contentText("dropped"),
                            attachments({fileURLItem(s.file("kept.txt", 2)),
                                         provider({represent("org.example.unknown")}),
                                         fileURLItem(s.file("never.txt", 2))})};
       },
       "",
       {"kept.txt"},
       kUnsupported},
  };
  for (const ReadingCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Scratch per case, removed at the end of each iteration.
    Scratch scratch;
    const Outcome out = read(c.items(scratch));
    EXPECT_EQ(out.text, c.text);
    EXPECT_EQ(out.names, c.names);
    EXPECT_EQ(out.error, c.error);
    EXPECT_EQ(out.ready, !c.error.has_value());
    // Reading alone ends loading only when it fails; the conversation list comes next otherwise.
    EXPECT_EQ(out.loading, !c.error.has_value());
    // Every security-scoped access opened during reading has been closed, whether the case
    // succeeded or failed.
    EXPECT_EQ(openSecurityScopedAccesses(), 0);
    // No held file exceeds the per-attachment limit, even in failing cases.
    for (std::uint64_t size : out.sizes) EXPECT_LE(size, MB20);
  }
}

TEST(ShareReading, FileThatGrowsWhileReadIsReadOnlyToTheLimit) {
  Scratch scratch;
  const fs::path path = scratch.file("growing.log", 1000);
  std::atomic<bool> stop{false};
  std::atomic<bool> growing{false};
  // Grows the (sparse) file by 64 MB at a time, up to 64 GB, until the read is over: a read
  // without a bound would not end before the writer does.
  std::thread writer([&] {
    // Steps of 64u << 20 (64 MB) up to 64ull << 30 (64 GB); `stop` ends the loop once the read has
    // returned.
    for (std::uint64_t size = 64u << 20; size <= (64ull << 30) && !stop; size += 64u << 20) {
      std::error_code ignored;
      fs::resize_file(path, size, ignored);
      growing = true;
    }
  });
  while (!growing) std::this_thread::yield();
  const Outcome out = read({attachments({fileURLItem(path)})});
  stop = true;
  writer.join();
  EXPECT_EQ(out.error, kURLLimits);
  EXPECT_TRUE(out.names.empty());
}

TEST(ShareReading, CopyThatReportsNoSizeIsReadOnlyToTheLimit) {
  signal(SIGPIPE, SIG_IGN);
  // The copy is a FIFO whose writer offers far more than an attachment may hold. A spare read end
  // keeps the writer connected until the model has read; closing it afterwards ends the writer.
  auto spare = std::make_shared<std::atomic<int>>(-1);
  std::atomic<std::uint64_t> written{0};
  std::thread writer;
  ItemProvider::Representation r = represent("public.data");
  r.fileName = "stream";
  r.makeFile = [&](const fs::path& path) {
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    *spare = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    // Opening for writing blocks until the FIFO has a reader; the non-blocking spare read end
    // opened just before lets this open return at once inside makeFile.
    const int fd = ::open(path.c_str(), O_WRONLY);
    // The writer offers 64 chunks of 1 MB and stops at the first failed write, which comes once no
    // read end is left.
    writer = std::thread([fd, &written] {
      const std::string chunk(1 << 20, 'x');
      for (int i = 0; i < 64; ++i) {
        const ssize_t n = ::write(fd, chunk.data(), chunk.size());
        if (n < 0) break;
        written += static_cast<std::uint64_t>(n);
      }
      ::close(fd);
    });
  };
  const Outcome out = read({attachments({provider({std::move(r)})})});
  ::close(spare->exchange(-1));
  // Joining only after the spare end is closed: with the model's end also closed, the next write
  // fails and the writer exits.
  writer.join();
  EXPECT_EQ(out.error, kEach20);
  EXPECT_TRUE(out.names.empty());
  // Fewer than 64 MB were accepted, so the model stopped reading before the writer ran out.
  EXPECT_LT(written.load(), 64u << 20);
}

TEST(ShareReading, FileURLsUnderSecurityScopeAreReleasedOnSuccessAndFailure) {
  Scratch scratch;
  const fs::path small = scratch.file("small.txt", 4), big = scratch.file("big.bin", MB20 + 1);
  // Both files get a security scope, so each read opens an access that must be released on success
  // (small) and on failure (big).
  grantSecurityScope(fileURL(small));
  grantSecurityScope(fileURL(big));
  EXPECT_EQ(read({attachments({fileURLItem(small)})}).names, std::vector<std::string>{"small.txt"});
  EXPECT_EQ(openSecurityScopedAccesses(), 0);
  EXPECT_EQ(read({attachments({fileURLItem(big)})}).error, kURLLimits);
  EXPECT_EQ(openSecurityScopedAccesses(), 0);
}

TEST(ShareReading, AttachmentNames) {
  struct NameCase {
    std::optional<std::string> suggested;
    std::string type;
    std::string copyName;
    std::string expected;
  };
  // A suggested name with an extension keeps it, and one without takes the type's extension. Path
  // parts are dropped down to the last component, and "../" or ".." fall back to "item".
  const std::vector<NameCase> cases = {
      {"notes", "public.html", "", "notes.html"},
      {"report.pdf", "public.html", "", "report.pdf"},
      {std::nullopt, "public.jpeg", "", "item.jpeg"},
      {"../../etc/passwd", "public.html", "", "passwd.html"},
      {"a/b/photo.png", "public.jpeg", "", "photo.png"},
      {"../", "public.jpeg", "", "item.jpeg"},
      {"..", "public.png", "", "item.png"},
      // A type without a preferred extension takes the copy's own, even an empty one.
      {"notes", "public.data", "blob.bin", "notes.bin"},
      {"notes", "public.data", "blob", "notes."},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.suggested.value_or("(none)") + " " + c.type);
    const Outcome out = read({attachments({dataFile(c.type, 3, c.suggested, c.copyName)})});
    EXPECT_EQ(out.error, std::nullopt);
    EXPECT_EQ(out.names, std::vector<std::string>{c.expected});
  }
}

TEST(ShareReading, ProviderAnswersAndErrors) {
  // Only the message is expected to surface; the domain and code are not checked.
  const Error failure("NSItemProviderErrorDomain", -1000, "Cannot load it");
  struct ErrorCase {
    std::string name;
    ItemProvider::Representation representation;
    std::string error;
  };
  const std::vector<ErrorCase> cases = {
      {"a file representation with neither file nor error", represent("public.png"),
       "The operation couldn\u2019t be completed. (TamrelShare error 2.)"},
      {"an item with neither value nor error", represent("public.url"),
       "No shared content was available."},
      {"a provider's error passes through", failing("public.plain-text", failure),
       "Cannot load it"},
      {"a provider's file error passes through", failing("public.png", failure), "Cannot load it"},
  };
  // Each case is expected to fail and leave the model not ready.
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = read({attachments({provider({c.representation})})});
    EXPECT_EQ(out.error, c.error);
    EXPECT_FALSE(out.ready);
  }
}

TEST(ShareReading, ShareErrorsAndModelStart) {
  // shareError gives domain TamrelShare and code 1, with the localized description equal to the
  // message.
  const Error e = shareError("Share up to 12 attachments at a time.");
  EXPECT_EQ(e.domain(), "TamrelShare");
  EXPECT_EQ(e.code(), 1);
  EXPECT_EQ(e.userInfo().at("NSLocalizedDescriptionKey").as_string(), e.message());

  ShareModel model;
  // A new model starts with "new" selected and loading on.
  EXPECT_EQ(model.selected(), "new");
  EXPECT_TRUE(model.loading());
  ASSERT_TRUE(UUID::parse(model.createID()));
  // createID round-trips through UUID parsing unchanged, so it is already in canonical string
  // form.
  EXPECT_EQ(model.createID(), UUID::parse(model.createID())->uuidString());
  EXPECT_NE(model.createID(), model.requestID());
}

TEST(ShareReading, ReadsOnceAndAnnouncesChangesBeforeStoringThem) {
  ShareModel model;
  std::vector<std::string> heard;
  // Records each property name in the order announced.
  model.observe([&](std::string_view property) {
    heard.emplace_back(property);
    if (property == "ready") {
      // When "ready" is announced, ready() still reads false: the announcement comes before the
      // value is stored.
      EXPECT_FALSE(model.ready());
    }
  });
  Outcome first = read({attachments({text("hello"), dataFile("public.png", 2)})}, model);
  EXPECT_EQ(first.text, "hello");
  // Files are announced before text, and ready comes last.
  EXPECT_EQ(heard, (std::vector<std::string>{"files", "text", "ready"}));
  EXPECT_TRUE(model.loaded());
  // A second load does not read again.
  Outcome second = read({attachments({text("other")})}, model);
  EXPECT_EQ(second.text, "hello");
  EXPECT_EQ(second.names.size(), 1u);
}

}  // namespace
}  // namespace tamrel
