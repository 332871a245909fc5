// Keyboard focus on a live page driven in headless Chromium while updates change its controls:
// a focused control that goes away or is disabled hands focus to the next control that can act,
// a busy button keeps it when none can, and Tab goes round the page's controls without leaving
// the page.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "platform/async/event_loop.hpp"
#include "platform/live_view/live_page.hpp"
#include "platform/live_view/page_driver.hpp"

namespace tamrel::ui {
namespace {

// A page of controls in one section, described as "kind:name" words ("button:Send",
// "picker:Send to", "editor:Message"); "/off" after a name disables the control.
View controls(const std::string& described) {
  std::vector<View> rows;
  std::istringstream words(described);
  for (std::string word; words >> word;) {
    const std::size_t colon = word.find(':');
    std::string kind = word.substr(0, colon), name = word.substr(colon + 1);
    const bool off = name.ends_with("/off");
    if (off) name.resize(name.size() - 4);
    std::replace(name.begin(), name.end(), '_', ' ');
    Binding value{[] { return std::string("1"); }, [](const std::string&) {}};
    View control = kind == "button"   ? Button(Action{std::nullopt, [] {}}, Text(name))
                   : kind == "picker" ? Picker(name, std::move(value), {{"One", "1"}, {"Two", "2"}})
                                      : TextEditor(std::move(value)).accessibilityLabel(name);
    rows.push_back(control.disabled(off));
  }
  if (rows.empty()) return Text("Working\xE2\x80\xA6");
  return Form({Section("", std::move(rows))});
}

struct Case {
  std::string name;
  std::vector<std::string> pages;  // the page's controls, then after each update
  std::string start;               // Tab reaches this control on the first page
  std::string after;               // the focused control after the last update
  std::string afterTab;            // ... and after one Tab
};

TEST(LivePageFocus, FocusGoesToTheControlThatCanActNextAndTabStaysOnThePage) {
  const std::vector<Case> cases = {
      {"a button that goes away hands focus to the one that takes its place",
       {"button:Cancel picker:Send_to button:Send", "button:Done"},
       "button Send",
       "button Done with a ring",
       "button Done with a ring"},
      {"a disabled button hands focus to the next control that can act",
       {"button:A button:B button:C", "button:A button:B/off button:C"},
       "button B",
       "button C with a ring",
       "button A with a ring"},
      {"the next control that can act is found going round the page",
       {"button:A picker:P button:C", "button:A picker:P button:C/off"},
       "button C",
       "button A with a ring",
       "select P with a ring"},
      {"a control that goes away hands focus to the one after it",
       {"button:A picker:P button:C", "button:A button:C"},
       "select P",
       "button C with a ring",
       "button A with a ring"},
      {"a new control where the focused one stood takes focus",
       {"button:A button:B button:C", "button:A editor:E button:C"},
       "button B",
       "textarea E with a ring",
       "button C with a ring"},
      {"a button keeps focus while its label changes",
       {"button:A button:Send", "button:A button:Retry_send"},
       "button Send",
       "button Retry send with a ring",
       "button A with a ring"},
      {"a disabled editor hands focus to the button after it",
       {"editor:E button:Send", "editor:E/off button:Send"},
       "textarea E",
       "button Send with a ring",
       "button Send with a ring"},
      {"when nothing can act, a busy button keeps focus and Tab leaves it there",
       {"button:Cancel button:Send", "button:Cancel/off button:Send/off"},
       "button Send",
       "button Send with a ring",
       "button Send with a ring"},
      {"when nothing can act, a disabled picker hands focus to a busy button",
       {"picker:P editor:E button:Send", "picker:P/off editor:E/off button:Send/off"},
       "select P",
       "button Send with a ring",
       "button Send with a ring"},
      {"a busy button hands focus on once a control can act",
       {"button:Cancel button:Send", "button:Cancel/off button:Send/off",
        "button:Cancel button:Retry_send"},
       "button Send",
       "button Retry send with a ring",
       "button Cancel with a ring"},
      {"focus comes back when controls return after a page without any",
       {"button:A button:B", "", "button:A button:B"},
       "button B",
       "button B with a ring",
       "button A with a ring"},
  };
  // One page and one browser for every case: each case starts from its first page, with no
  // control focused.
  std::string shown = "button:A";
  LivePage page([&shown] { return controls(shown); });
  struct Seen {
    std::string reached, after, afterTab;
  };
  std::vector<Seen> seen(cases.size());
  besideLoop([&] {
    PageDriver browser(page.url(), {390, 640});
    int version = 1;
    auto show = [&](const std::string& controls) {
      EventLoop::post([&shown, &page, controls] {
        shown = controls;
        page.update();
      });
      browser.waitFor("document.body.dataset.version === '" + std::to_string(++version) + "'");
    };
    for (std::size_t n = 0; n < cases.size(); ++n) {
      const Case& c = cases[n];
      Seen& s = seen[n];
      show(c.pages.front());
      browser.evaluate("document.activeElement.blur()");
      for (int step = 0; step < 8 && s.reached.rfind(c.start + " ", 0) != 0; ++step) {
        browser.press("Tab");
        s.reached = browser.focused();
      }
      for (std::size_t i = 1; i < c.pages.size(); ++i) show(c.pages[i]);
      s.after = browser.focused();
      browser.press("Tab");
      s.afterTab = browser.focused();
    }
  });
  for (std::size_t n = 0; n < cases.size(); ++n) {
    SCOPED_TRACE(cases[n].name);
    EXPECT_EQ(seen[n].reached, cases[n].start + " with a ring");
    EXPECT_EQ(seen[n].after, cases[n].after);
    EXPECT_EQ(seen[n].afterTab, cases[n].afterTab);
  }
}

}  // namespace
}  // namespace tamrel::ui
