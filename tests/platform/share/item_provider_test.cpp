/*
 * Checks the share-extension platform layer from several sides: which uniform type identifiers
 * conform to which, how file URLs are built and split, and how file sizes and bounded reads treat
 * regular files, directories, FIFOs and missing paths. It also checks how an item provider hands
 * items and temporary file copies to handlers on worker threads, and that an extension context
 * ends its request only once. Handlers run on other threads, so their results come back through
 * promises, and each get() also waits for its handler to run.
 */
#include "platform/share/item_provider.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/encoding/uuid.hpp"
#include "platform/share/extension_context.hpp"
#include "platform/share/file_url.hpp"
#include "platform/share/uniform_type.hpp"

namespace tamrel {
namespace {

namespace fs = std::filesystem;

// Builds a representation that carries file contents instead of an in-memory item; the other
// fields keep their defaults.
ItemProvider::Representation withContents(std::string type, std::string contents) {
  ItemProvider::Representation r;
  r.typeIdentifier = std::move(type);
  r.fileContents = std::move(contents);
  return r;
}

TEST(ShareTypes, Conformance) {
  struct Case {
    std::string type, other;
    bool conforms;
  };
  // Conformance runs one way only: a file URL is a URL and is data, but a URL is not a file URL
  // and data is not a JPEG; a type conforms to itself.
  const std::vector<Case> cases = {
      {"public.file-url", "public.url", true},
      {"public.file-url", "public.data", true},
      {"public.url", "public.file-url", false},
      {"public.plain-text", "public.data", true},
      {"public.utf8-plain-text", "public.plain-text", true},
      {"public.plain-text", "public.url", false},
      {"public.jpeg", "public.data", true},
      {"public.jpeg", "public.text", false},
      {"com.adobe.pdf", "public.data", true},
      {"public.data", "public.jpeg", false},
      {"public.png", "public.png", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " -> " + c.other);
    EXPECT_EQ(UTType::fromIdentifier(c.type)->conforms(*UTType::fromIdentifier(c.other)),
              c.conforms);
  }
  // An identifier outside the known set yields no type, not a generic one.
  EXPECT_EQ(UTType::fromIdentifier("org.example.unknown"), std::nullopt);
  EXPECT_EQ(UTType::plainText().preferredFilenameExtension(), "txt");
  EXPECT_EQ(UTType::fromIdentifier("public.jpeg")->preferredFilenameExtension(), "jpeg");
  EXPECT_EQ(UTType::data().preferredFilenameExtension(), std::nullopt);

  auto provider = ItemProvider::make();
  // An identifier that fromIdentifier does not know can still be registered, and is then matched
  // by its own identifier, while the file-URL entry also answers for its supertype public.url.
  provider->registerRepresentation(withContents("public.file-url", ""));
  provider->registerRepresentation(withContents("org.example.unknown", ""));
  EXPECT_TRUE(provider->hasItemConformingToTypeIdentifier("public.url"));
  EXPECT_TRUE(provider->hasItemConformingToTypeIdentifier("org.example.unknown"));
  EXPECT_FALSE(provider->hasItemConformingToTypeIdentifier("public.plain-text"));
  // Identifiers come back in registration order, the unknown one included.
  EXPECT_EQ(provider->registeredTypeIdentifiers(),
            (std::vector<std::string>{"public.file-url", "org.example.unknown"}));
}

TEST(ShareFileURLs, NamesAndExtensions) {
  // Spaces in the path are percent-encoded in the URL, and lastPathComponent gives them back
  // decoded.
  const URL url = fileURL("/tmp/a dir/report final.tar.gz");
  EXPECT_EQ(url.absoluteString(), "file:///tmp/a%20dir/report%20final.tar.gz");
  EXPECT_TRUE(isFileURL(url));
  EXPECT_FALSE(isFileURL(*URL::parse("https://example.com/a.txt")));
  EXPECT_EQ(lastPathComponent(url), "report final.tar.gz");
  // A Latin-1 name is no UTF-8, and its URL still leads to it: byte for byte.
  const URL latin = fileURL("/tmp/caf\xe9 \xc3\xa9.txt");
  EXPECT_EQ(latin.absoluteString(), "file:///tmp/caf%E9%20%C3%A9.txt");
  EXPECT_EQ(lastPathComponent(latin), "caf\xe9 \xc3\xa9.txt");
  struct Case {
    std::string path, last, extension;
  };
  // Edge cases of the split: a trailing slash is dropped, the root stays "/", a leading or a
  // trailing dot gives no extension, and only the last suffix counts, so "x.tar.gz" gives "gz".
  for (const Case& c : std::vector<Case>{{"a/b/notes.txt", "notes.txt", "txt"},
                                         {"../../etc/passwd", "passwd", ""},
                                         {"dir/", "dir", ""},
                                         {"/", "/", ""},
                                         {".profile", ".profile", ""},
                                         {"name.", "name.", ""},
                                         {"x.tar.gz", "x.tar.gz", "gz"}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(lastPathComponent(c.path), c.last);
    EXPECT_EQ(pathExtension(lastPathComponent(c.path)), c.extension);
  }
}

TEST(ShareFileURLs, SizesAndBoundedReads) {
  // A random UUID in the directory name keeps separate runs on one machine from sharing files.
  const fs::path dir =
      fs::temp_directory_path() / ("share-platform-" + UUID::randomV4().uuidString());
  fs::create_directories(dir);
  std::ofstream(dir / "ten") << "0123456789";
  // A FIFO is neither a regular file nor a directory, which the size and read cases below rely on.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);

  // Only a regular file has a size: a directory and a FIFO give nullopt, while a missing path
  // throws instead.
  EXPECT_EQ(fileSizeResourceValue(fileURL(dir / "ten")), 10u);
  EXPECT_EQ(fileSizeResourceValue(fileURL(dir)), std::nullopt);
  EXPECT_EQ(fileSizeResourceValue(fileURL(dir / "pipe")), std::nullopt);
  try {
    fileSizeResourceValue(fileURL(dir / "missing"));
    ADD_FAILURE() << "a missing file has no size";
  } catch (const Error& e) {
    EXPECT_TRUE(e.is("NSCocoaErrorDomain", 260));
  }

  // The limit caps the bytes read: 4 of the 10 give "0123", and a limit of 100 returns all 10.
  EXPECT_EQ(readFileBounded(fileURL(dir / "ten"), 4, true).bytes, "0123");
  EXPECT_EQ(readFileBounded(fileURL(dir / "ten"), 100, true).bytes, "0123456789");
  // With true as the third argument, a FIFO is reported as not regular and nothing is read from
  // it.
  const BoundedRead pipe = readFileBounded(fileURL(dir / "pipe"), 100, true);
  EXPECT_FALSE(pipe.regularFile);
  EXPECT_TRUE(pipe.bytes.empty());
  // Without a writer, a FIFO ends at once instead of blocking.
  EXPECT_TRUE(readFileBounded(fileURL(dir / "pipe"), 100, false).bytes.empty());
  fs::remove_all(dir);
}

TEST(ShareItemProvider, CallbacksRunOnAWorkerThreadAndTheCopyIsGoneAfterwards) {
  auto provider = ItemProvider::make();
  ItemProvider::Representation text;
  text.typeIdentifier = "public.plain-text";
  // This representation holds its value in memory rather than as file contents.
  text.item = ProviderItem(std::string("hello"));
  provider->registerRepresentation(text);
  provider->registerRepresentation(withContents("public.png", "PNGDATA"));

  // The promise carries the handler's thread id back to the test thread for comparison.
  std::promise<std::thread::id> itemThread;
  // The request names public.text, which no representation registers directly; the plain-text one
  // answers it through conformance.
  provider->loadItemForTypeIdentifier(
      "public.text", nullptr, [&](std::optional<ProviderItem> item, std::exception_ptr error) {
        EXPECT_FALSE(error);
        EXPECT_EQ(std::get<std::string>(*item), "hello");
        itemThread.set_value(std::this_thread::get_id());
      });
  EXPECT_NE(itemThread.get_future().get(), std::this_thread::get_id());

  struct Seen {
    std::thread::id thread;
    fs::path path;
    std::string contents;
  };
  std::promise<Seen> fileSeen;
  provider->loadFileRepresentationForTypeIdentifier(
      "public.png", [&](std::optional<URL> url, std::exception_ptr error) {
        EXPECT_FALSE(error);
        std::ifstream in(url->path(), std::ios::binary);
        fileSeen.set_value({std::this_thread::get_id(), url->path(),
                            std::string(std::istreambuf_iterator<char>(in), {})});
      });
  const Seen seen = fileSeen.get_future().get();
  EXPECT_NE(seen.thread, std::this_thread::get_id());
  EXPECT_EQ(seen.contents, "PNGDATA");
  EXPECT_EQ(seen.path.filename(), "item.png");
  // The copy is removed as soon as the handler has returned.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (fs::exists(seen.path.parent_path()) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(fs::exists(seen.path.parent_path()));

  std::promise<std::string> unavailable;
  // Neither plain text nor PNG answers for public.url, so the handler gets no item and an error
  // from the item-provider domain.
  provider->loadItemForTypeIdentifier(
      "public.url", nullptr, [&](std::optional<ProviderItem> item, std::exception_ptr error) {
        EXPECT_FALSE(item);
        try {
          std::rethrow_exception(error);
        } catch (const Error& e) {
          unavailable.set_value(e.domain());
        }
      });
  EXPECT_EQ(unavailable.get_future().get(), "NSItemProviderErrorDomain");
}

TEST(ShareExtensionContext, TheRequestEndsOnce) {
  // Input items keep both entries, the foreign one included.
  ExtensionContext context({ExtensionItem{}, ForeignInputItem{"Other"}});
  EXPECT_EQ(context.inputItems().size(), 2u);
  std::vector<ExtensionContext::Outcome> ends;
  context.onEnd = [&](ExtensionContext::Outcome outcome) { ends.push_back(outcome); };
  std::vector<bool> taken;
  // The second completion is refused and its handler gets false, and the cancel that follows
  // changes nothing: onEnd fires once, the outcome stays completed and no cancellation error is
  // kept.
  context.completeRequestReturningItems({}, [&](bool ok) { taken.push_back(ok); });
  context.completeRequestReturningItems({}, [&](bool ok) { taken.push_back(ok); });
  context.cancelRequestWithError(Error("TamrelShare", 1, "late"));
  EXPECT_EQ(taken, (std::vector<bool>{true, false}));
  EXPECT_EQ(ends, (std::vector{ExtensionContext::Outcome::completed}));
  EXPECT_EQ(context.outcome(), ExtensionContext::Outcome::completed);
  EXPECT_FALSE(context.cancellationError());
}

}  // namespace
}  // namespace tamrel
