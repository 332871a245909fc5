#pragma once
// Drives a live page (live_page.hpp) in headless Chromium as a person would: waits for what the
// page shows, picks from a picker, types into an editor, clicks a button, takes pictures. The
// browser blocks its caller, so a driver runs on a thread of its own while the event loop that
// serves the page runs on the loop's thread (besideLoop).

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/ui/chromium_renderer.hpp"

namespace tamrel::ui {

class PageDriver {
 public:
  // Opens `url` in a viewport of `viewport` points and waits for the page's first update.
  PageDriver(const std::string& url, Size viewport);

  // Waits (at most `seconds`) until the script expression `condition` holds; throws a
  // tamrel::Error of domain "TamrelUI" with the page's text when it never does.
  void waitFor(const std::string& condition, double seconds = 20);
  void waitForText(const std::string& text, double seconds = 20);
  // Waits until every action sent so far was answered and the page shows an update in which a
  // control of `kind` ("picker", "editor") holds `value`.
  void waitForControl(const std::string& kind, const std::string& value, double seconds = 20);
  // Everything the page shows as text.
  std::string text();
  // The focused control as a keyboard user meets it: "<role> <accessible name> with a ring" (or
  // "without a ring": the ring drawn on the control or on the row it fills); "nothing" when no
  // element of the page has focus.
  std::string focused();

  // Picks the option whose value is `value` in the picker titled `title`.
  void pick(const std::string& title, const std::string& value);
  // Clicks into the `n`-th editor, puts the caret at the end and types `text` there.
  void typeAtEnd(const std::string& text, std::size_t n = 0);
  // Clicks the button that shows `label`.
  void click(const std::string& label);
  // Turns the mouse wheel over the page until the element that shows exactly `text` lies wholly
  // inside the viewport, uncovered; throws when the page cannot be scrolled that far.
  void scrollTo(const std::string& text);
  // Presses a key on the focused element (ChromiumRenderer::press); types `text` there.
  void press(const std::string& key) { browser_.press(key); }
  void type(const std::string& text) { browser_.insertText(text); }
  // The value of a script expression.
  boost::json::value evaluate(const std::string& expression) {
    return browser_.evaluate(expression);
  }
  std::vector<std::uint8_t> screenshot() { return browser_.screenshot(); }

 private:
  std::vector<double> centreOf(const std::string& selector, const std::string& text);
  ChromiumRenderer browser_;
};

// Runs `work` on a thread of its own while this thread runs the event loop, until `work` ends
// (or `limitSeconds` pass); rethrows what `work` threw.
void besideLoop(const std::function<void()>& work, double limitSeconds = 300);

}  // namespace tamrel::ui
