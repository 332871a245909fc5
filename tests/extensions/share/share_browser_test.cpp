// The share sheet served live and driven in headless Chromium as people use it: with the mouse,
// with the keyboard alone, on a page longer than the window, and in narrow or zoomed windows.
// The double then holds exactly the message the page sent. Shared texts and names that are not
// UTF-8 reach the page and the double with U+FFFD.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "hosts/share/share_sheet.hpp"
#include "platform/async/event_loop.hpp"
#include "platform/json/json.hpp"
#include "platform/live_view/page_driver.hpp"
#include "platform/share/file_url.hpp"
#include "testing/direct_demo/temporary_directory.hpp"
#include "tests/extensions/share/share_road_fixture.hpp"

namespace tamrel::testing {
namespace {

// Waits for the form with its controls, after loading.
void waitForForm(ui::PageDriver& browser) {
  browser.waitFor(
      "document.querySelector('select.live-select') &&"
      " document.body.innerText.includes('Send to Tamrel')");
}

// The contrast ratio of the text that shows `text` against what lies behind it (the nearest
// painted background), by the relative luminance of sRGB colours.
double contrastOf(ui::PageDriver& browser, const std::string& text) {
  return browser
      .evaluate(
          "(() => { const e = [...document.querySelectorAll('.item .t')].find(e =>"
          " e.innerText.trim() === " +
          json::write(boost::json::value(text)) +
          "); const rgba = c => c.match(/[\\d.]+/g).map(Number);"
          " const lum = c => { const [r, g, b] = c.slice(0, 3).map(v => { v /= 255;"
          " return v <= 0.04045 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4); });"
          " return 0.2126 * r + 0.7152 * g + 0.0722 * b; };"
          " let back = e; while (back && (rgba(getComputedStyle(back).backgroundColor)[3] ?? 1)"
          " === 0) back = back.parentElement;"
          " const f = lum(rgba(getComputedStyle(e).color)),"
          " b = lum(rgba(getComputedStyle(back || document.body).backgroundColor));"
          " return (Math.max(f, b) + 0.05) / (Math.min(f, b) + 0.05); })()")
      .to_number<double>();
}

TEST_F(ShareRoad, APersonPicksAConversationTypesAndSendsInTheBrowser) {
  ShareSheet sheet({ExtensionItem{"https://example.com/notes", std::nullopt}});
  const std::string typed = " \xE2\x80\x94 from the browser";  // an em dash
  std::string shown;
  ui::besideLoop([&] {
    ui::PageDriver browser(sheet.page().url(), {390, 844});
    waitForForm(browser);
    browser.pick("Send to", "K7Q2ZD");
    browser.typeAtEnd(typed);
    browser.click("Send to Tamrel");
    browser.waitForText("Sent to Tamrel");
    shown = browser.text();
  });
  EXPECT_NE(shown.find("Open conversation K7Q2ZD in Tamrel to see the reply."), std::string::npos)
      << shown;
  EXPECT_EQ(shown.find("Cancel"), std::string::npos) << shown;

  const std::vector<ShareMessage> messages = share.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].context, "K7Q2ZD");
  EXPECT_EQ(messages[0].text, "https://example.com/notes" + typed);
  EXPECT_EQ(share.conversations().size(), 2u);  // nothing created
}

// The first attempt's answer is lost, so the page offers the send again; focus follows the
// control that can act next at every state: the busy send button while nothing can act, the
// retry, Done. Tab never leaves the page.
TEST_F(ShareRoad, TheKeyboardAloneSendsAShareAndEndsIt) {
  // The attempt stays busy long enough to look at it: many times the few steps taken meanwhile.
  share.knobs().sendDelay = std::chrono::seconds(5);
  share.knobs().loseMessage = true;
  ShareSheet sheet({ExtensionItem{"Notes from the call", std::nullopt}});
  std::vector<std::string> stops;
  double doneContrast = 0;
  // A step that finds the page other than expected throws; the stops reached so far say where
  // focus went astray.
  std::string failure;
  try {
    ui::besideLoop([&] {
      ui::PageDriver browser(sheet.page().url(), {390, 844});
      waitForForm(browser);
      browser.press("Tab");
      stops.push_back(browser.focused());
      browser.press("Tab");
      stops.push_back(browser.focused());
      // Space opens the picker's list; a step down and Enter choose the next conversation.
      const std::string listOpen = "document.querySelector('select.live-select').matches(':open')";
      browser.press("Space");
      browser.waitFor(listOpen);
      browser.press("ArrowDown");
      browser.press("Enter");
      browser.waitForControl("picker", "K7Q2ZD");
      browser.waitFor("!" + listOpen);
      stops.push_back(browser.focused());  // still on the picker after the page's update
      browser.press("Tab");
      stops.push_back(browser.focused());
      browser.type(" and a line typed");
      browser.waitForControl("editor", "Notes from the call and a line typed");
      browser.press("Tab");
      stops.push_back(browser.focused());
      browser.press("Enter");
      // While the attempt runs nothing can act: the busy button keeps focus, even after a Tab.
      browser.waitFor("window.tamrelLastUpdate.controls.every(c => c.disabled)");
      stops.push_back(browser.focused());
      browser.press("Tab");
      stops.push_back(browser.focused());
      browser.waitFor(
          "window.tamrelLastUpdate.controls.some(c => c.kind === 'button' &&"
          " c.label === 'Retry send' && !c.disabled)");
      stops.push_back(browser.focused());
      // Tab goes round from the last control to the first, Shift+Tab back.
      browser.press("Tab");
      stops.push_back(browser.focused());
      browser.press("Shift+Tab");
      stops.push_back(browser.focused());
      EventLoop::post([this] { share.knobs().sendDelay = {}; });
      browser.press("Enter");
      browser.waitForText("Sent to Tamrel");
      // Focus moves from the send button to the one that takes its place, and stays on the page.
      browser.waitFor("document.activeElement.innerText.trim() === 'Done'");
      stops.push_back(browser.focused());
      browser.press("Tab");
      stops.push_back(browser.focused());
      doneContrast = contrastOf(browser, "Done");
      browser.press("Space");
      browser.waitForText(ShareSheet::endedText);
    });
  } catch (const std::exception& e) {
    failure = e.what();
  }
  EXPECT_EQ(stops, (std::vector<std::string>{
                       "button Cancel with a ring", "select Send to with a ring",
                       "select Send to with a ring", "textarea Message with a ring",
                       "button Send to Tamrel with a ring", "button Retry send with a ring",
                       "button Retry send with a ring", "button Retry send with a ring",
                       "button Cancel with a ring", "button Retry send with a ring",
                       "button Done with a ring", "button Done with a ring"}));
  ASSERT_EQ(failure, "");
  EXPECT_GE(doneContrast, 4.5);
  EventLoop::runWhile([&] { return !sheet.ended(); }, 20, "the extension to end");

  const std::vector<ShareMessage> messages = share.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].context, "K7Q2ZD");
  EXPECT_EQ(messages[0].text, "Notes from the call and a line typed");
}

TEST_F(ShareRoad, APageOfTwelveAttachmentsScrollsToEveryPartAndSends) {
  std::vector<std::string> names;
  for (int i = 1; i <= 12; ++i) names.push_back("scan-" + std::to_string(i) + ".png");
  share.knobs().failUploads = {5};  // the first attempt fails, so the error and hint show too
  ShareSheet sheet(inputs("Twelve scans", names));
  double editorHeight = 0;
  ui::besideLoop([&] {
    ui::PageDriver browser(sheet.page().url(), {390, 844});
    waitForForm(browser);
    browser.scrollTo("Send to Tamrel");
    browser.click("Send to Tamrel");
    browser.waitFor(
        "window.tamrelLastUpdate.controls.some(c => c.kind === 'button' &&"
        " c.label === 'Retry send' && !c.disabled)");
    for (const std::string& name : names) browser.scrollTo(name);
    browser.scrollTo(kHint);
    editorHeight = browser
                       .evaluate(
                           "document.querySelector('textarea.live-editor')"
                           ".getBoundingClientRect().height")
                       .to_number<double>();
    browser.scrollTo("Retry send");
    browser.click("Retry send");
    browser.waitForText("Sent to Tamrel");
  });
  EXPECT_GE(editorHeight, 140);
  const std::vector<ShareMessage> messages = share.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].files.size(), 12u);
}

TEST_F(ShareRoad, NarrowAndZoomedWindowsClipNothingAndCancelEndsTheShare) {
  // Zoom makes every point larger: a 320-point window at 160 % lays the page out in 200.
  struct Case {
    std::string name;
    double width;
  };
  const std::vector<Case> cases = {{"a 320-point window", 320},
                                   {"a 390-point window at 160% zoom", 390 / 1.6},
                                   {"a 320-point window at 160% zoom", 320 / 1.6}};
  standardListStatus = 503;  // the list fails: the error and the hint show
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShareSheet sheet(inputs("A note with a rather long first line to wrap",
                            {"quarterly-planning-notes-final-version-2.pdf"}));
    std::string problems;
    ui::besideLoop([&] {
      ui::PageDriver browser(sheet.page().url(), {c.width, 640});
      browser.waitForText(kHint);
      // Every box lies across the window's width, no text spills out of its box, the Cancel
      // button lies wholly inside the viewport and clear of the title.
      problems = browser
                     .evaluate(R"JS((() => {
  const out = [], w = innerWidth, reported = new Set();
  const name = e => e.className + ' "' + e.innerText.trim().slice(0, 30) + '"';
  if (document.documentElement.scrollWidth > w) out.push('the page scrolls sideways');
  // Each fault once, at the outermost element that shows it.
  for (const e of document.querySelectorAll('.item *')) {
    const r = e.getBoundingClientRect();
    if (reported.has(e.parentElement)) { reported.add(e); continue; }
    if (e.parentElement.closest('svg')) continue;
    const squeezed = e.tagName === 'svg' && (r.width < 1 || r.height < 1);
    if (squeezed) out.push('a symbol in ' + name(e.parentElement) + ' is squeezed to nothing');
    if (r.width === 0) continue;
    const spans = r.left < -0.5 || r.right > w + 0.5;
    const spills = e.classList.contains('t') && e.scrollWidth > e.clientWidth + 1;
    const clips = getComputedStyle(e).overflowX !== 'visible' && e.scrollWidth > e.clientWidth + 1;
    if (spans) out.push(name(e) + ' spans ' + Math.round(r.left) + '..' + Math.round(r.right));
    if (spills) out.push(name(e) + ' spills out of its box');
    if (clips) out.push(name(e) + ' clips what it holds');
    if (spans || spills || clips) reported.add(e);
  }
  const cancel = [...document.querySelectorAll('[data-live-button]')]
      .find(e => e.innerText.trim() === 'Cancel').getBoundingClientRect();
  if (cancel.left < 0 || cancel.top < 0 || cancel.right > w || cancel.bottom > innerHeight)
    out.push('Cancel lies outside the viewport');
  const title = document.querySelector('.nav .title').firstChild;
  const range = document.createRange();
  range.selectNodeContents(title);
  const t = range.getBoundingClientRect();
  if (t.left < cancel.right && cancel.left < t.right && t.top < cancel.bottom && cancel.top < t.bottom)
    out.push('Cancel overlaps the title');
  return out.join('\n');
})())JS")
                     .as_string();
      browser.click("Cancel");
      browser.waitForText(ShareSheet::endedText);
    });
    EXPECT_EQ(problems, "");
    EventLoop::runWhile([&] { return !sheet.ended(); }, 20, "the extension to end");
  }
  EXPECT_TRUE(share.messages().empty());
}

// A text and a file name that are not UTF-8 (a command line's bytes, a Latin-1 file name) show
// with U+FFFD in place of their bad bytes, and the share is sent with them so; the file is read
// by its real name.
TEST_F(ShareRoad, TextAndFileNamesThatAreNotUTF8ShowAndSendWithReplacements) {
  TemporaryDirectory directory;
  const std::filesystem::path latin = directory.path / "caf\xe9.txt";
  std::ofstream(latin) << "Latin-1 named";
  auto text = ItemProvider::make();
  ItemProvider::Representation r;
  r.typeIdentifier = "public.plain-text";
  r.item = std::string("bad \xff byte");
  text->registerRepresentation(std::move(r));
  auto file = ItemProvider::make();
  r = {};
  r.typeIdentifier = "public.file-url";
  r.item = fileURL(latin);
  file->registerRepresentation(std::move(r));
  ShareSheet sheet({ExtensionItem{std::nullopt, std::vector{text, file}}});

  const std::string replaced = "\xEF\xBF\xBD";
  std::string form, sent;
  ui::besideLoop([&] {
    ui::PageDriver browser(sheet.page().url(), {390, 844});
    waitForForm(browser);
    form = browser.text();
    // The editor shows the text: its value, which the page's text leaves out.
    browser.waitFor("document.querySelector('textarea').value === 'bad \\uFFFD byte'", 5);
    browser.pick("Send to", "K7Q2ZD");
    browser.click("Send to Tamrel");
    browser.waitForText("Sent to Tamrel");
    sent = browser.text();
  });
  EXPECT_NE(form.find("caf" + replaced + ".txt"), std::string::npos) << form;
  EXPECT_NE(sent.find("Open conversation K7Q2ZD"), std::string::npos) << sent;
  const std::vector<ShareMessage> messages = share.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text, "bad " + replaced + " byte");
  ASSERT_EQ(messages[0].files.size(), 1u);
  std::vector<std::string> uploads;
  for (const ShareRequest& request : share.requests())
    if (!request.filename.empty())
      uploads.push_back(request.filename + " " + std::to_string(request.bytes));
  EXPECT_EQ(uploads, std::vector<std::string>{"caf" + replaced + ".txt 13"});
}

}  // namespace
}  // namespace tamrel::testing
