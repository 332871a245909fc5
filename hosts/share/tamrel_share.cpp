// The share extension as a program: it takes the items a share sheet would hand it, shows the
// share page live on 127.0.0.1 and sends through the request engine to the workspace.
//
//   TamrelShare [extension flags] [items] [--demo OUTDIR]
//
// Items, in the order given (each one shared item with one attachment):
//   --text TEXT              plain text
//   --url URL                a web link
//   --file PATH              a file, as a file representation of type public.data
//   --typed-file TYPE PATH   a file of the given type identifier (e.g. public.plain-text)
//   --file-url PATH          a file URL to read in place
//
// Without --demo it prints the page's address and runs until the page closes the extension
// (Cancel, or Done after the share was sent). With --demo OUTDIR it works the page itself in
// headless Chromium: shares a text and a file (unless items were given), picks the conversation
// "Spring retreat" when offered, adds a line, sends, and closes with Done, writing a picture of
// the page at each step into OUTDIR. Exits non-zero when a step failed.

#include <stdlib.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/signal_set.hpp>

#include "hosts/common/extension_process.hpp"
#include "hosts/share/share_sheet.hpp"
#include "platform/async/event_loop.hpp"
#include "platform/command_line/command_line.hpp"
#include "platform/encoding/utf8.hpp"
#include "platform/errors/error.hpp"
#include "platform/live_view/page_driver.hpp"
#include "platform/share/file_url.hpp"
#include "platform/ui/png.hpp"
#include "platform/ui/query.hpp"

namespace {

using namespace tamrel;

const std::string usage =
    std::string(
        "usage: TamrelShare [extension flags] [items] [--demo OUTDIR]\n"
        "Items, each one shared item, in the order given:\n"
        "  --text TEXT              plain text\n"
        "  --url URL                a web link\n"
        "  --file PATH              a file (public.data)\n"
        "  --typed-file TYPE PATH   a file of that type identifier (e.g. public.plain-text)\n"
        "  --file-url PATH          a file URL, read in place\n"
        "  --demo OUTDIR            work the page in headless Chromium and draw it into OUTDIR\n"
        "Extension flags:\n") +
    extensionOptionsUsage;

// One item whose only provider holds `item` as `type`.
InputItem withItem(const std::string& type, ProviderItem item) {
  auto provider = ItemProvider::make();
  ItemProvider::Representation r;
  r.typeIdentifier = type;
  r.item = std::move(item);
  provider->registerRepresentation(std::move(r));
  return ExtensionItem{std::nullopt, std::vector{std::move(provider)}};
}

InputItem withProvider(std::shared_ptr<ItemProvider> provider) {
  return ExtensionItem{std::nullopt, std::vector{std::move(provider)}};
}

// A text as the source app hands it over: its bytes as given (the extension shows bytes that are
// not UTF-8 as U+FFFD).
InputItem textItem(const std::string& text) {
  return withItem("public.plain-text", text);
}

InputItem urlItem(const std::string& text) {
  std::optional<URL> url = URL::parse(text);
  if (!url) throw cli::UsageError("--url needs a URL, not \"" + repairedUTF8(text) + "\"");
  return withItem("public.url", *url);
}

// A file handed over as a temporary copy made when the extension loads it. The copy is made
// from the file's real path; its name is suggested as given.
InputItem fileItem(const std::string& flag, const std::string& type,
                   const std::filesystem::path& path) {
  // With error codes: a path the system refuses to look at, or that is not there, is named with
  // the system's cause ("No such file or directory", "Not a directory", ...).
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (error) cli::fail(flag, path, "cannot be read: " + error.message());
  if (status.type() != std::filesystem::file_type::regular)
    cli::fail(flag, path, "is not a regular file");
  const std::filesystem::path source = std::filesystem::absolute(path, error);
  if (error) cli::fail(flag, path, "cannot be read: " + error.message());
  auto provider = ItemProvider::make();
  ItemProvider::Representation r;
  r.typeIdentifier = type;
  r.makeFile = [source](const std::filesystem::path& copy) {
    std::error_code failed;
    if (!std::filesystem::copy_file(source, copy, failed))
      throw Error("NSCocoaErrorDomain", 256,
                  "The file \u201C" + repairedUTF8(source.filename().string()) +
                      "\u201D couldn\u2019t be copied: " + failed.message());
  };
  provider->registerRepresentation(std::move(r));
  provider->suggestedName = path.filename().string();
  return withProvider(provider);
}

InputItem fileURLItem(const std::filesystem::path& path) {
  // With error codes: a path the system refuses to look at, or that is not there, is named with
  // the system's cause.
  std::error_code error;
  static_cast<void>(std::filesystem::status(path, error));  // only its error is wanted
  if (error) cli::fail("--file-url", path, "cannot be read: " + error.message());
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error) cli::fail("--file-url", path, "cannot be read: " + error.message());
  return withItem("public.file-url", fileURL(absolute));
}

// The texts the page shows as an error (in red), one line.
std::string shownError(const ui::LivePage& page) {
  std::string shown;
  for (const ui::Found& f : page.tree().ofKind(ui::Kind::text))
    if (f.environment.foreground == ui::Paint::of(ui::Color::systemRed()))
      shown += (shown.empty() ? "" : " ") + f.view->string;
  return shown.empty() ? "no error is shown" : shown;
}

// Runs the extension on `items`: serves its page until the page closes it, or, with `demo`,
// works the page itself and writes its pictures into that folder.
int share(const ExtensionProcessOptions& options, std::vector<InputItem> items,
          const std::optional<std::filesystem::path>& demo) {
  // Where the demo's shared file lives; removed on the way out.
  std::filesystem::path scratch;
  struct Cleanup {
    std::filesystem::path& folder;
    ~Cleanup() {
      std::error_code ignored;
      if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
    }
  } cleanup{scratch};
  if (demo) cli::makeFolder("--demo", *demo);
  ExtensionProcess process(options);
  if (demo && items.empty()) {
    // What a notes app would share: a text and a file.
    char folder[] = "/tmp/tamrel-share-XXXXXX";
    if (!mkdtemp(folder))
      throw std::runtime_error("cannot make a temporary folder in /tmp: " +
                               std::generic_category().message(errno));
    scratch = folder;
    const std::filesystem::path agenda = scratch / "agenda.txt";
    std::ofstream(agenda) << "Saturday\n09:30 Walk to the lake\n12:00 Lunch at the lodge\n";
    items.push_back(textItem("Notes from Saturday\xE2\x80\x99s planning call"));
    items.push_back(fileItem("--file", "public.data", agenda));
    std::printf("sharing a text and a file (agenda.txt) as a notes app would\n");
  }

  ShareSheet sheet(std::move(items));
  ui::LivePage& page = sheet.page();

  if (!demo) {
    // The host ends the extension with SIGINT or SIGTERM: it stops serving the page and, as
    // on any other end, finishes the work its requests left running before it exits.
    bool endedByHost = false;
    boost::asio::signal_set signals(EventLoop::context(), SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& error, int) {
      if (!error) endedByHost = true;
    });
    std::printf("share page: %s\n", page.url().c_str());
    std::fflush(stdout);
    EventLoop::runWhile([&] { return !sheet.ended() && !endedByHost; });
    signals.cancel();
    std::printf(endedByHost ? "the host ended the extension\n" : "the page closed the extension\n");
    return 0;
  }

  std::printf("share page served on 127.0.0.1:%u\n", page.port());
  std::string finished;
  std::vector<std::string> pictures;
  bool loadFailed = false;
  ui::besideLoop([&] {
    ui::PageDriver browser(page.url(), {390, 844});
    auto picture = [&](const std::string& name) {
      ui::writeFile((*demo / name).string(), browser.screenshot());
      pictures.push_back(name);
    };
    browser.waitFor(
        "document.querySelector('select.live-select') &&"
        " document.body.innerText.includes('Send to Tamrel')",
        60);
    picture("share-form.png");
    // The page shows an error (with its hint) when the items could not be read or the
    // conversations could not be loaded: the error itself is read from the page below.
    if (browser.text().find("Check Tailscale") != std::string::npos) {
      loadFailed = true;
      return;
    }
    if (browser.text().find("Spring retreat") != std::string::npos)
      browser.pick("Send to", "K7Q2ZD");
    browser.typeAtEnd("\n\nCan we fit this into Saturday?");
    picture("share-filled.png");
    browser.click("Send to Tamrel");
    browser.waitFor(
        "document.body.innerText.includes('Sent to Tamrel') ||"
        " document.querySelector('[data-live-button]') &&"
        " document.body.innerText.includes('Retry send') &&"
        " window.tamrelLastUpdate.controls.some(c => c.kind === 'button' &&"
        " c.label === 'Retry send' && !c.disabled)",
        120);
    picture("share-sent.png");
    finished = browser.text();
    if (finished.find("Sent to Tamrel") != std::string::npos) {
      browser.click("Done");
      browser.waitForText(ShareSheet::endedText);
    }
  });
  if (loadFailed) throw std::runtime_error("the share page shows an error: " + shownError(page));

  const bool sent = finished.find("Sent to Tamrel") != std::string::npos;
  // The page as it stood before Done ended the share.
  std::istringstream shown(finished);
  for (std::string line; std::getline(shown, line);)
    if (line.starts_with("Open conversation ")) std::printf("%s\n", line.c_str());
  std::printf("pictures in %s:", demo->c_str());
  for (const std::string& name : pictures) std::printf(" %s", name.c_str());
  std::printf("\n");
  if (!sent) throw std::runtime_error("the share was not sent: " + shownError(page));
  EventLoop::runWhile([&] { return !sheet.ended(); }, 10, "the extension to close");
  std::printf("Done closed the extension\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return cli::runProgram("TamrelShare", usage, [&] {
    cli::CommandLine line(argc, argv);
    ExtensionProcessOptions options = defaultExtensionOptions();
    std::vector<InputItem> items;
    std::optional<std::filesystem::path> demo;
    while (!line.done()) {
      if (readExtensionOption(line, options)) continue;
      if (line.option("--text")) {
        items.push_back(textItem(line.value("text")));
      } else if (line.option("--url")) {
        items.push_back(urlItem(line.value("a URL")));
      } else if (line.option("--file")) {
        items.push_back(fileItem("--file", "public.data", line.value("a file name")));
      } else if (line.option("--typed-file")) {
        std::string type = line.text("a type identifier");
        items.push_back(fileItem("--typed-file", type, line.value("a file name")));
      } else if (line.option("--file-url")) {
        items.push_back(fileURLItem(line.value("a file name")));
      } else if (line.option("--demo")) {
        demo = line.value("a folder");
      } else {
        line.refuseNext();
      }
    }
    return share(options, std::move(items), demo);
  });
}
