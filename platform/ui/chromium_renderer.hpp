#pragma once
// Draws pages of views with headless Chromium. One renderer starts one browser (a child process
// with a private, throwaway profile), talks to it over the DevTools protocol on a pair of pipes
// (no port is opened), and draws any number of pages with it: each page is written once
// (html_writer.hpp), laid out once and taken in one picture, which is cut into its items as it
// arrives; every item comes back as a PNG and the boxes of its elements. The browser is closed
// when the renderer is destroyed.
//
// The renderer blocks its caller; every exchange with the browser has a time limit. Failures
// (no browser, a browser that exits or does not answer) throw tamrel::Error of domain "TamrelUI".

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "platform/ui/html_writer.hpp"
#include "platform/ui/metrics.hpp"

namespace tamrel::ui {

struct Box {
  double x = 0, y = 0, width = 0, height = 0;  // points, relative to the item's top-leading corner
  double midX() const { return x + width / 2; }
  double midY() const { return y + height / 2; }
};

struct Drawing {
  std::vector<std::uint8_t> png;  // the item at the render scale
  Size size;  // the item's size in points (its height measured when it fits its content)
  std::map<std::size_t, Box>
      boxes;  // by pre-order node number (query.hpp); environment nodes have none

  std::optional<Box> box(std::size_t node) const;
};

// Where the last page's time went: laying it out and measuring its boxes; from asking for its
// pictures until the last byte of the last one came (the browser drawing, encoding and sending
// them, while this process reads and cuts what has come); then until every item was cut; and
// the processor time this process spent reading and cutting.
struct PageTiming {
  double layoutSeconds = 0, pictureSeconds = 0, cutSeconds = 0, cutProcessorSeconds = 0;
  std::size_t pictures = 0;  // pictures taken of the page
};

// Receives an item of a page (its number on the page and its drawing) as soon as it is cut.
using DrawingSink = std::function<void(std::size_t index, Drawing drawing)>;

class ChromiumRenderer {
 public:
  struct Options {
    std::string browser = "/usr/bin/chromium";
    double scale = metrics::renderScale;
    std::chrono::milliseconds timeout{60000};  // for the start and for each exchange
    // Items of more than this many device pixels in all are shared among several tabs, at most
    // `maxTabs`, which lay out, draw and encode their pages in parallel.
    double tabPixels = 4e6;
    std::size_t maxTabs = 6;
  };

  ChromiumRenderer();
  explicit ChromiumRenderer(Options options);
  ~ChromiumRenderer();
  ChromiumRenderer(const ChromiumRenderer&) = delete;
  ChromiumRenderer& operator=(const ChromiumRenderer&) = delete;

  // Draws every item of one page.
  std::vector<Drawing> render(std::span<const PageItem> items, const WriteOptions& options = {});
  // The same, handing each item to `sink` as soon as it is cut from the page's picture (from the
  // top of the page down), so that only the items being cut are held at once.
  void render(std::span<const PageItem> items, const WriteOptions& options,
              const DrawingSink& sink);
  // The same for items the caller gives up: they are let go once their pages are written, so
  // that their views are not held while the pictures are cut. `items` is left empty.
  void render(std::vector<PageItem>&& items, const WriteOptions& options, const DrawingSink& sink);
  const PageTiming& lastPage() const;
  // Draws a page that is already written (by writePage) and answers its items.
  std::vector<Drawing> renderHTML(const std::string& html);

  // Driving a live page (loopback addresses only: no name resolves in this browser).
  // Opens `url` in a viewport of `viewport` points and waits until it has loaded.
  void open(const std::string& url, Size viewport);
  // The value of a script expression; a promise is awaited. Throws when the script fails.
  boost::json::value evaluate(const std::string& expression);
  // A click of the primary button at a point of the viewport, in points.
  void click(double x, double y);
  // Types `text` into the focused element, as a keyboard would.
  void insertText(const std::string& text);
  // Presses and releases one key: "Tab", "Shift+Tab", "Enter", "Space", "ArrowDown" or
  // "ArrowUp". Throws for any other name.
  void press(const std::string& key);
  // Turns the mouse wheel over a point of the viewport by `dy` points (positive: down).
  void wheel(double x, double y, double dy);
  // The viewport as a PNG at the render scale.
  std::vector<std::uint8_t> screenshot();

 private:
  // The pages of `items`: one page, or pages of about equal area for tabs drawn in parallel.
  std::vector<std::string> writePages(std::span<const PageItem> items,
                                      const WriteOptions& options) const;

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tamrel::ui
