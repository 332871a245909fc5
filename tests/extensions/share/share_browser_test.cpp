// The share page served live and driven in headless Chromium as a person would use it: pick a
// conversation, type a message, click Send, see the finished page; the double then holds exactly
// that message in that conversation.

#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <string>
#include <thread>

#include "extensions/share/share_view_controller.hpp"
#include "platform/async/event_loop.hpp"
#include "platform/live_view/live_page.hpp"
#include "platform/ui/chromium_renderer.hpp"
#include "tests/extensions/share/share_road_fixture.hpp"

namespace tamrel::testing {
namespace {

// Runs `work` on a thread of its own (the browser blocks its caller) while this thread drives
// the event loop that serves the page and carries the share.
template <class F>
void whileLoopRuns(F work) {
  std::exception_ptr failure;
  std::atomic<bool> done = false;
  std::thread browser([&] {
    try {
      work();
    } catch (...) {
      failure = std::current_exception();
    }
    done = true;
    EventLoop::post([] {});
  });
  EventLoop::runWhile([&] { return !done.load(); }, 180, "the browser");
  browser.join();
  if (failure) std::rethrow_exception(failure);
}

// A script that waits (at most 20 s) until `condition` holds on the page.
std::string waitFor(const std::string& condition) {
  return "new Promise((resolve, reject) => { const start = Date.now(); (function poll() {"
         " if (" +
         condition +
         ") resolve(true); else if (Date.now() - start > 20000) reject(new Error('not shown: ' +"
         " document.body.innerText)); else setTimeout(poll, 50); })(); })";
}

std::string waitForText(const std::string& text) {
  return waitFor("document.body.innerText.includes(" + json::write(boost::json::value(text)) + ")");
}

// A script that waits (at most 20 s) until every action of the page was answered and the page
// shows an update whose control of `kind` holds `value`.
std::string waitForControl(const std::string& kind, const std::string& value) {
  return "window.tamrelActions().then(() => new Promise((resolve, reject) => {"
         " const start = Date.now(); (function poll() {"
         " const u = window.tamrelLastUpdate;"
         " if (u && u.controls.some(c => c.kind === " +
         json::write(boost::json::value(kind)) +
         " && c.value === " + json::write(boost::json::value(value)) +
         ")) resolve(true); else if (Date.now() - start > 20000) reject(new Error('not shown'));"
         " else setTimeout(poll, 50); })(); }))";
}

// The centre of the first element matching `selector` whose text is `text` (any text when empty).
std::string centreOf(const std::string& selector, const std::string& text = "") {
  return "(() => { const e = [...document.querySelectorAll(" +
         json::write(boost::json::value(selector)) + ")].find(e => " +
         (text.empty() ? std::string("true")
                       : "e.innerText.trim() === " + json::write(boost::json::value(text))) +
         "); const r = e.getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2];"
         " })()";
}

TEST_F(ShareRoad, APersonPicksAConversationTypesAndSendsInTheBrowser) {
  auto controller = std::make_shared<ShareViewController>();
  auto context = std::make_shared<ExtensionContext>(
      std::vector<InputItem>{ExtensionItem{"https://example.com/notes", std::nullopt}});
  controller->setExtensionContext(context);
  controller->loadViewIfNeeded();
  auto* hosting = dynamic_cast<HostingController*>(controller->childViewControllers().at(0).get());
  ASSERT_NE(hosting, nullptr);
  ui::LivePage page([hosting] { return hosting->rootView(); });
  hosting->onChange([&page] { page.update(); });

  const std::string typed = " \xE2\x80\x94 from the browser";  // an em dash
  whileLoopRuns([&] {
    ui::ChromiumRenderer browser;
    browser.open(page.url(), {390, 844});
    // The form with its controls, after loading.
    browser.evaluate(
        waitFor("document.querySelector('select.live-select') &&"
                " document.body.innerText.includes('Send to Tamrel')"));

    // Pick with the native select laid over the picker, as its menu would.
    browser.evaluate(
        "(() => { const s = document.querySelector('select.live-select');"
        " s.value = 'K7Q2ZD'; s.dispatchEvent(new Event('change')); return true; })()");
    browser.evaluate(waitForControl("picker", "K7Q2ZD"));

    // Type at the end of the shared link.
    auto editor = browser.evaluate(centreOf("textarea.live-editor")).as_array();
    browser.click(editor[0].to_number<double>(), editor[1].to_number<double>());
    browser.evaluate(
        "(() => { const t = document.querySelector('textarea.live-editor');"
        " t.setSelectionRange(t.value.length, t.value.length); return true; })()");
    browser.insertText(typed);
    browser.evaluate(waitForControl("editor", "https://example.com/notes" + typed));

    auto send = browser.evaluate(centreOf("[data-live-button]", "Send to Tamrel")).as_array();
    browser.click(send[0].to_number<double>(), send[1].to_number<double>());
    browser.evaluate(waitForText("Sent to Tamrel"));
    std::string shown = std::string(browser.evaluate("document.body.innerText").as_string());
    EXPECT_NE(shown.find("Open conversation K7Q2ZD in Tamrel to see the reply."), std::string::npos)
        << shown;
    EXPECT_EQ(shown.find("Cancel"), std::string::npos) << shown;
  });

  const std::vector<ShareMessage> messages = share.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].context, "K7Q2ZD");
  EXPECT_EQ(messages[0].text, "https://example.com/notes" + typed);
  EXPECT_EQ(share.conversations().size(), 2u);  // nothing created
  EXPECT_GE(page.version(), 4u);                // loading, the form, the pick, ... the success
}

}  // namespace
}  // namespace tamrel::testing
