/*
 * Drives a live page in a headless browser by building script expressions and evaluating them
 * through ChromiumRenderer, so every look at the page and most actions are small scripts run in
 * the page. Any text from the caller is spliced into those scripts as a JSON string literal by
 * quoted(). Waits poll inside the page in bounded looks. pick and typeAtEnd return only after the
 * page's last update shows the control holding the new value. besideLoop lets such a blocking
 * driver run on its own thread while the calling thread runs the event loop that serves the page.
 */
#include "platform/live_view/page_driver.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <optional>
#include <thread>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "platform/async/event_loop.hpp"
#include "platform/errors/error.hpp"
#include "platform/json/json.hpp"
#include "platform/ui/query.hpp"

namespace tamrel::ui {

namespace {

// A JSON string literal is also a script string literal, so quotes or backslashes in `text` cannot
// end the string early: He said "hi" becomes "He said \"hi\"".
std::string quoted(const std::string& text) {
  return json::write(boost::json::value(text));
}

}  // namespace

PageDriver::PageDriver(const std::string& url, Size viewport) {
  browser_.open(url, viewport);
  // Blocks until the page's script has stored its first update in window.tamrelLastUpdate.
  waitFor("window.tamrelLastUpdate");
}

void PageDriver::waitFor(const std::string& condition, double seconds) {
  // Each look lasts at most 20 s, well inside the browser's time limit for one exchange.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  // Each turn asks the page to test `condition` every 50 ms for at most `look` ms. With seconds =
  // 45 the looks are 20000, 20000 and 5000 ms. Once the deadline has passed, `look` is 0, so the
  // page tests the condition once and answers at once.
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const long look = std::clamp<long>(left.count(), 0, 20'000);
    boost::json::value held = browser_.evaluate(
        "new Promise(resolve => { const start = Date.now(); (function poll() {"
        " if (" +
        condition + ") resolve(true); else if (Date.now() - start >= " + std::to_string(look) +
        ") resolve(false); else setTimeout(poll, 50); })(); })");
    // Only a boolean true counts as success; false or any other answer means the condition has not
    // held yet.
    if (held.is_bool() && held.as_bool()) return;
    if (std::chrono::steady_clock::now() >= deadline)
      throw Error(
          std::string(uiErrorDomain), 5,
          "The page never showed what was awaited (" + condition + "); it shows:\n" + text());
  }
}

void PageDriver::waitForText(const std::string& text, double seconds) {
  waitFor("document.body.innerText.includes(" + quoted(text) + ")", seconds);
}

void PageDriver::waitForControl(const std::string& kind, const std::string& value, double seconds) {
  // The wait then looks for a control in the last update whose kind and value both match exactly.
  browser_.evaluate("window.tamrelActions()");
  waitFor("window.tamrelLastUpdate.controls.some(c => c.kind === " + quoted(kind) +
              " && c.value === " + quoted(value) + ")",
          seconds);
}

std::string PageDriver::text() {
  return std::string(browser_.evaluate("document.body.innerText").as_string());
}

std::string PageDriver::focused() {
  return std::string(
      browser_
          .evaluate(
              "(() => { const a = document.activeElement;"
              " if (!a || !a.closest('.item')) return 'nothing';"
              " const ring = e => { if (!e) return false; const s = getComputedStyle(e);"
              " return s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) >= 2; };"
              " return (a.getAttribute('role') || a.tagName.toLowerCase()) + ' ' +"
              " (a.getAttribute('aria-label') || a.innerText.trim()) +"
              " (ring(a) || ring(a.closest('.row')) ? ' with a ring' : ' without a ring'); })()")
          .as_string());
}

// The inner quoted() makes the title a string literal inside the CSS attribute selector, and the
// outer one makes that text a script string. For the title Size, the selector becomes
// select.live-select[aria-label="Size"].
void PageDriver::pick(const std::string& title, const std::string& value) {
  // The native select laid over the picker, set as its menu would set it.
  browser_.evaluate(
      "(() => { const s = document.querySelector('select.live-select[aria-label=' + " +
      quoted(quoted(title)) + " + ']'); s.value = " + quoted(value) +
      "; s.dispatchEvent(new Event('change')); return true; })()");
  // An action the server refuses leaves the picker unchanged, so this wait ends in waitFor's
  // error.
  waitForControl("picker", value);
}

void PageDriver::typeAtEnd(const std::string& text, std::size_t n) {
  const std::string editor =
      "document.querySelectorAll('textarea.live-editor')[" + std::to_string(n) + "]";
  std::vector<double> at = centreOf("textarea.live-editor", "");
  browser_.click(at[0], at[1]);
  // Returns the editor's text from before typing. For "ab" with `text` "c", the wait is for an
  // editor holding "abc".
  boost::json::value typed = browser_.evaluate(
      "(() => { const t = " + editor +
      "; t.focus(); t.setSelectionRange(t.value.length, t.value.length); return t.value; })()");
  browser_.insertText(text);
  waitForControl("editor", std::string(typed.as_string()) + text);
}

void PageDriver::click(const std::string& label) {
  // centreOf throws in the page when no button's trimmed text equals `label`.
  std::vector<double> at = centreOf("[data-live-button]", label);
  browser_.click(at[0], at[1]);
}

void PageDriver::scrollTo(const std::string& text) {
  // The innermost element that shows `text`, and the top of its box.
  const std::string find =
      "const e = [...document.querySelectorAll('.item [data-n]')].reverse().find(e =>"
      " e.innerText.trim() === " +
      quoted(text) + "); if (!e) throw new Error('nothing shows ' + " + quoted(text) +
      "); const r = e.getBoundingClientRect();";
  // Whether it lies wholly inside the viewport with nothing over its centre, and how far its
  // centre lies below the viewport's middle.
  const std::string where =
      "(() => { " + find +
      " const hit = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);"
      " return {shown: r.top >= 0 && r.bottom <= innerHeight && r.left >= 0 &&"
      " r.right <= innerWidth && !!hit && e.contains(hit), below: r.y + r.height / 2 - innerHeight"
      " / 2, top: r.y, x: innerWidth / 2, y: innerHeight / 2}; })()";
  // Waits until the element has stopped moving for a few frames (a wheel may scroll smoothly).
  const std::string settled =
      "new Promise(resolve => { let last = null, still = 0, frames = 0; (function look() {"
      " requestAnimationFrame(() => { " +
      find +
      " still = r.y === last ? still + 1 : 0; last = r.y;"
      " if (still >= 3 || ++frames > 120) resolve(true); else look(); }); })(); })";
  // `top` of the previous turn, used to notice that a wheel turn moved nothing.
  std::optional<double> before;
  for (int turn = 0; turn < 200; ++turn) {
    const boost::json::object at = browser_.evaluate(where).as_object();
    if (at.at("shown").as_bool()) return;
    const double top = at.at("top").to_number<double>();
    if (before && *before == top) break;  // the last turn moved nothing
    before = top;
    // The wheel delta is the centre's distance from the viewport's middle, clamped to ±400: 1000
    // below scrolls 400 down, and 150 above scrolls 150 up.
    browser_.wheel(at.at("x").to_number<double>(), at.at("y").to_number<double>(),
                   std::clamp(at.at("below").to_number<double>(), -400.0, 400.0));
    // The next measurement must wait until any smooth scroll has stopped, or a moving element
    // would read as not yet shown.
    browser_.evaluate(settled);
  }
  throw Error(
      std::string(uiErrorDomain), 5,
      "Scrolling the page never brought \"" + text + "\" into view; it shows:\n" + this->text());
}

// Returns viewport coordinates of the centre of the first element matching `selector` whose
// trimmed text equals `text`. An empty `text` matches the first element.
std::vector<double> PageDriver::centreOf(const std::string& selector, const std::string& text) {
  boost::json::value centre = browser_.evaluate(
      "(() => { const e = [...document.querySelectorAll(" + quoted(selector) + ")].find(e => " +
      (text.empty() ? std::string("true") : "e.innerText.trim() === " + quoted(text)) +
      "); if (!e) throw new Error('nothing shows ' + " + quoted(text) +
      "); const r = e.getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2];"
      " })()");
  const boost::json::array& xy = centre.as_array();
  return {xy[0].to_number<double>(), xy[1].to_number<double>()};
}

void besideLoop(const std::function<void()>& work, double limitSeconds) {
  std::exception_ptr failure;
  std::atomic<bool> done = false;
  // `failure` and `done` are captured by reference, so the thread must be joined before this frame
  // ends.
  std::thread driver([&] {
    try {
      work();
    } catch (...) {
      failure = std::current_exception();
    }
    done = true;
    // The empty task wakes the loop so that runWhile checks `done` again without waiting for other
    // work.
    EventLoop::post([] {});
  });
  try {
    EventLoop::runWhile([&] { return !done.load(); }, limitSeconds, "the browser");
  } catch (...) {
    // The browser's own time limits end the driver soon after.
    driver.join();
    throw;
  }
  // After the join, the thread's write to `failure` is visible here.
  driver.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace tamrel::ui
