// Keyboard focus on a live page driven in headless Chromium while updates change its controls:
// a focused control that goes away or is disabled hands focus to the next control that can act,
// a busy button keeps it when none can, and Tab and Shift+Tab go round the page's controls, each
// its own way, without leaving the page.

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

// A control of a page described as "kind:name" words ("button:Send", "picker:Send_to",
// "editor:Message"; "_" stands for a space); "/off" after a name disables the control.
struct Described {
  std::string kind, name;
  bool off = false;
};

std::vector<Described> describedControls(const std::string& described) {
  std::vector<Described> found;
  std::istringstream words(described);
  for (std::string word; words >> word;) {
    const std::size_t colon = word.find(':');
    Described d{word.substr(0, colon), word.substr(colon + 1)};
    d.off = d.name.ends_with("/off");
    if (d.off) d.name.resize(d.name.size() - 4);
    std::replace(d.name.begin(), d.name.end(), '_', ' ');
    found.push_back(std::move(d));
  }
  return found;
}

// The described controls in one section.
View controls(const std::string& described) {
  std::vector<View> rows;
  for (const Described& d : describedControls(described)) {
    Binding value{[] { return std::string("1"); }, [](const std::string&) {}};
    View control = d.kind == "button" ? Button(Action{std::nullopt, [] {}}, Text(d.name))
                   : d.kind == "picker"
                       ? Picker(d.name, std::move(value), {{"One", "1"}, {"Two", "2"}})
                       : TextEditor(std::move(value)).accessibilityLabel(d.name);
    rows.push_back(control.disabled(d.off));
  }
  if (rows.empty()) return Text("Working\xE2\x80\xA6");
  return Form({Section("", std::move(rows))});
}

// Where a key pressed on the page itself, nothing focused, takes focus: the first described
// control that can act, or the last going backwards; as PageDriver::focused() names it.
std::string reachedFromThePage(const std::string& described, bool backwards) {
  std::vector<Described> can;
  for (Described& d : describedControls(described))
    if (!d.off) can.push_back(std::move(d));
  if (can.empty()) return "nothing";
  const Described& d = backwards ? can.back() : can.front();
  const std::string role = d.kind == "button"   ? "button"
                           : d.kind == "picker" ? "select"
                                                : "textarea";
  return role + " " + d.name + " with a ring";
}

struct Case {
  std::string name;
  std::vector<std::string> pages;  // the page's controls, then after each update
  std::string start;               // Tab, and Shift+Tab, reach this control on the first page
  std::string after;               // the focused control after the last update
  std::string afterTab;            // ... and after one Tab
  std::string afterShiftTab;       // ... or after one Shift+Tab instead
};

// The keys that move focus round the page, each pressed in a run of the case of its own, and
// where each case says focus goes after it.
struct FocusKey {
  std::string key;
  bool backwards;
  std::string Case::*after;
};
const std::vector<FocusKey> focusKeys = {{"Tab", false, &Case::afterTab},
                                         {"Shift+Tab", true, &Case::afterShiftTab}};

TEST(LivePageFocus, FocusGoesToTheControlThatCanActNextAndTabKeysStayOnThePage) {
  const std::vector<Case> cases = {
      {"a button that goes away hands focus to the one that takes its place",
       {"button:Cancel picker:Send_to button:Send", "button:Done"},
       "button Send",
       "button Done with a ring",
       "button Done with a ring",
       "button Done with a ring"},
      {"a disabled button hands focus to the next control that can act",
       {"button:A button:B button:C", "button:A button:B/off button:C"},
       "button B",
       "button C with a ring",
       "button A with a ring",
       "button A with a ring"},
      {"the next control that can act is found going round the page",
       {"button:A picker:P button:C", "button:A picker:P button:C/off"},
       "button C",
       "button A with a ring",
       "select P with a ring",
       "select P with a ring"},
      {"a control disabled elsewhere leaves focus where it is, and Shift+Tab from the first "
       "control goes round to the last that can act",
       {"button:A picker:P editor:E button:D", "button:A picker:P editor:E button:D/off"},
       "button A",
       "button A with a ring",
       "select P with a ring",
       "textarea E with a ring"},
      {"a control that goes away hands focus to the one after it",
       {"button:A picker:P button:C", "button:A button:C"},
       "select P",
       "button C with a ring",
       "button A with a ring",
       "button A with a ring"},
      {"a new control where the focused one stood takes focus",
       {"button:A button:B button:C", "button:A editor:E button:C"},
       "button B",
       "textarea E with a ring",
       "button C with a ring",
       "button A with a ring"},
      {"a button keeps focus while its label changes",
       {"button:A button:Send", "button:A button:Retry_send"},
       "button Send",
       "button Retry send with a ring",
       "button A with a ring",
       "button A with a ring"},
      {"a disabled editor hands focus to the button after it",
       {"editor:E button:Send", "editor:E/off button:Send"},
       "textarea E",
       "button Send with a ring",
       "button Send with a ring",
       "button Send with a ring"},
      {"when nothing can act, a busy button keeps focus and neither key moves it",
       {"button:Cancel button:Send", "button:Cancel/off button:Send/off"},
       "button Send",
       "button Send with a ring",
       "button Send with a ring",
       "button Send with a ring"},
      {"when nothing can act, a disabled picker hands focus to a busy button",
       {"picker:P editor:E button:Send", "picker:P/off editor:E/off button:Send/off"},
       "select P",
       "button Send with a ring",
       "button Send with a ring",
       "button Send with a ring"},
      {"a busy button hands focus on once a control can act",
       {"button:Cancel button:Send", "button:Cancel/off button:Send/off",
        "button:Cancel button:Retry_send"},
       "button Send",
       "button Retry send with a ring",
       "button Cancel with a ring",
       "button Cancel with a ring"},
      {"focus comes back when controls return after a page without any",
       {"button:A button:B", "", "button:A button:B"},
       "button B",
       "button B with a ring",
       "button A with a ring",
       "button A with a ring"},
  };
  // One page and one browser for every case: each case starts from its first page, with no
  // control focused, once for each key.
  std::string shown = "button:A";
  LivePage page([&shown] { return controls(shown); });
  // What was seen in a case, by key pressed.
  struct Seen {
    std::string first, reached, after, afterKey;
  };
  std::vector<std::vector<Seen>> seen(cases.size(), std::vector<Seen>(focusKeys.size()));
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
    for (std::size_t n = 0; n < cases.size(); ++n)
      for (std::size_t k = 0; k < focusKeys.size(); ++k) {
        const Case& c = cases[n];
        Seen& s = seen[n][k];
        show(c.pages.front());
        browser.evaluate("document.activeElement.blur()");
        for (int step = 0; step < 8 && s.reached.rfind(c.start + " ", 0) != 0; ++step) {
          browser.press(focusKeys[k].key);
          s.reached = browser.focused();
          if (step == 0) s.first = s.reached;
        }
        for (std::size_t i = 1; i < c.pages.size(); ++i) show(c.pages[i]);
        s.after = browser.focused();
        browser.press(focusKeys[k].key);
        s.afterKey = browser.focused();
      }
  });
  for (std::size_t n = 0; n < cases.size(); ++n)
    for (std::size_t k = 0; k < focusKeys.size(); ++k) {
      SCOPED_TRACE(cases[n].name + ", by " + focusKeys[k].key);
      const Seen& s = seen[n][k];
      EXPECT_EQ(s.first, reachedFromThePage(cases[n].pages.front(), focusKeys[k].backwards));
      EXPECT_EQ(s.reached, cases[n].start + " with a ring");
      EXPECT_EQ(s.after, cases[n].after);
      EXPECT_EQ(s.afterKey, cases[n].*focusKeys[k].after);
    }
}

}  // namespace
}  // namespace tamrel::ui
