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

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "hosts/common/extension_process.hpp"
#include "hosts/share/share_sheet.hpp"
#include "platform/async/event_loop.hpp"
#include "platform/live_view/page_driver.hpp"
#include "platform/share/file_url.hpp"

namespace {

using namespace tamrel;

const char usage[] =
    "usage: TamrelShare [extension flags] [items] [--demo OUTDIR]\n"
    "  --text TEXT | --url URL | --file PATH | --typed-file TYPE PATH | --file-url PATH\n";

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

InputItem textItem(const std::string& text) {
  return withItem("public.plain-text", text);
}

InputItem urlItem(const std::string& text) {
  std::optional<URL> url = URL::parse(text);
  if (!url) throw std::invalid_argument("--url: not a URL: " + text);
  return withItem("public.url", *url);
}

// A file handed over as a temporary copy made when the extension loads it.
InputItem fileItem(const std::string& type, const std::filesystem::path& path) {
  if (!std::filesystem::is_regular_file(path))
    throw std::invalid_argument("not a regular file: " + path.string());
  auto provider = ItemProvider::make();
  ItemProvider::Representation r;
  r.typeIdentifier = type;
  r.makeFile = [source = std::filesystem::absolute(path)](const std::filesystem::path& copy) {
    std::filesystem::copy_file(source, copy);
  };
  provider->registerRepresentation(std::move(r));
  provider->suggestedName = path.filename().string();
  return withProvider(provider);
}

InputItem fileURLItem(const std::filesystem::path& path) {
  return withItem("public.file-url", fileURL(std::filesystem::absolute(path)));
}

void writeFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

int main(int argc, char** argv) {
  // Lines reach a pipe (the demo, a log) as they are written, not when the buffer fills.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<std::string> args(argv + 1, argv + argc);
  ExtensionProcessOptions options;
  std::vector<InputItem> items;
  std::optional<std::filesystem::path> demo;
  std::vector<std::string> described;
  try {
    options = takeExtensionOptions(args);
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& flag = args[i];
      auto value = [&]() -> const std::string& {
        if (i + 1 >= args.size()) throw std::invalid_argument(flag + " needs a value");
        return args[++i];
      };
      if (flag == "--text") {
        items.push_back(textItem(value()));
      } else if (flag == "--url") {
        items.push_back(urlItem(value()));
      } else if (flag == "--file") {
        items.push_back(fileItem("public.data", value()));
      } else if (flag == "--typed-file") {
        std::string type = value();
        items.push_back(fileItem(type, value()));
      } else if (flag == "--file-url") {
        items.push_back(fileURLItem(value()));
      } else if (flag == "--demo") {
        demo = value();
      } else {
        throw std::invalid_argument("unknown argument " + flag);
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "TamrelShare: %s\n%s%s", e.what(), usage, extensionOptionsUsage);
    return 2;
  }

  // Where the demo's shared file lives; removed on the way out.
  std::filesystem::path scratch;
  struct Cleanup {
    std::filesystem::path& folder;
    ~Cleanup() {
      std::error_code ignored;
      if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
    }
  } cleanup{scratch};
  try {
    ExtensionProcess process(options);
    if (demo) {
      std::filesystem::create_directories(*demo);
      if (items.empty()) {
        // What a notes app would share: a text and a file.
        char folder[] = "/tmp/tamrel-share-XXXXXX";
        if (!mkdtemp(folder)) throw std::runtime_error("cannot make a temporary folder");
        scratch = folder;
        const std::filesystem::path agenda = scratch / "agenda.txt";
        std::ofstream(agenda) << "Saturday\n09:30 Walk to the lake\n12:00 Lunch at the lodge\n";
        items.push_back(textItem("Notes from Saturday\xE2\x80\x99s planning call"));
        items.push_back(fileItem("public.data", agenda));
        std::printf("sharing a text and a file (agenda.txt) as a notes app would\n");
      }
    }

    ShareSheet sheet(std::move(items));
    ui::LivePage& page = sheet.page();

    if (!demo) {
      std::printf("share page: %s\n", page.url().c_str());
      std::fflush(stdout);
      EventLoop::runWhile([&] { return !sheet.ended(); });
      std::printf("the page closed the extension\n");
      return 0;
    }

    std::printf("share page served on 127.0.0.1:%u\n", page.port());
    std::string finished;
    std::vector<std::string> pictures;
    ui::besideLoop([&] {
      ui::PageDriver browser(page.url(), {390, 844});
      auto picture = [&](const std::string& name) {
        writeFile(*demo / name, browser.screenshot());
        pictures.push_back(name);
      };
      browser.waitFor(
          "document.querySelector('select.live-select') &&"
          " document.body.innerText.includes('Send to Tamrel')",
          60);
      picture("share-form.png");
      if (browser.text().find("Check Tailscale") != std::string::npos)
        throw std::runtime_error("the shared items could not be read; the page shows:\n" +
                                 browser.text());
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

    bool sent = finished.find("Sent to Tamrel") != std::string::npos;
    // The page as it stood before Done ended the share.
    std::istringstream shown(finished);
    for (std::string line; std::getline(shown, line);)
      if (line.starts_with("Open conversation ")) std::printf("%s\n", line.c_str());
    if (!sent) std::printf("the share was not sent; the page shows:\n%s\n", finished.c_str());
    std::printf("pictures in %s:", demo->c_str());
    for (const std::string& name : pictures) std::printf(" %s", name.c_str());
    std::printf("\n");
    if (sent) {
      EventLoop::runWhile([&] { return !sheet.ended(); }, 10, "the extension to close");
      std::printf("Done closed the extension\n");
    }
    return sent ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "TamrelShare: %s\n", e.what());
    return 1;
  }
}
