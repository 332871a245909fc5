// The share page as a function of the model's state, reached through the view controller over the
// whole road to the double: each state of the page is reached as a user would reach it and
// summed up as the lines a person would read off the page.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "extensions/share/share_view_controller.hpp"
#include "platform/async/event_loop.hpp"
#include "platform/ui/query.hpp"
#include "tests/extensions/share/share_road_fixture.hpp"

namespace tamrel::testing {
namespace {

using ui::Found;
using ui::Kind;
using ui::Tree;
using Lines = std::vector<std::string>;

// True when some view on f's path has the given kind and, unless header is the "*" wildcard, a
// string equal to header; an empty header therefore matches only unlabelled views, which is how
// summary finds unlabelled sections.
bool within(const Found& f, Kind kind, const std::string& header = "*") {
  return std::any_of(f.path.begin(), f.path.end(), [&](const ui::View* v) {
    return v->kind == kind && (header == "*" || v->string == header);
  });
}

std::string state(bool disabled) {
  return disabled ? "disabled" : "enabled";
}

// What the page shows, one line per part, in the page's order.
Lines summary(const Tree& tree) {
  // Lines come grouped by part (progress, success, pickers, editors, section texts, buttons,
  // cancel), not in tree order, so the expected lists follow this grouping.
  Lines lines;
  for (const Found& f : tree.ofKind(Kind::progress))
    if (!f.view->string.empty()) lines.push_back("progress " + f.view->string);
  // On the success page every text in the tree becomes a success line, button titles such as Done
  // included.
  if (tree.hasText("Sent to Tamrel")) {
    for (const std::string& t : tree.texts()) lines.push_back("success " + t);
  }
  for (const Found& f : tree.ofKind(Kind::picker)) {
    std::string line = "picker " + f.view->string + ":";
    for (const ui::PickerOption& o : f.view->options) line += " " + o.label;
    // The bound value ends the line: "= new" for a new conversation, or a code such as K7Q2ZD once
    // one is chosen.
    line += " = " + f.view->binding->get();
    if (f.disabled) line += " (locked)";
    lines.push_back(line);
  }
  for (const Found& f : tree.ofKind(Kind::textEditor))
    lines.push_back("editor \"" + f.view->binding->get() + "\"" + (f.disabled ? " (locked)" : ""));
  for (const Found& f : tree.ofKind(Kind::text)) {
    if (within(f, Kind::section, "Attachments")) lines.push_back("attachment " + f.view->string);
    // A text under an unlabelled section that is not a button title is the hint when it equals
    // kHint, and an error otherwise.
    if (within(f, Kind::section, "") && !within(f, Kind::button))
      lines.push_back(f.view->string == ShareRoad::kHint ? std::string("hint") : "error " + f.view->string);
  }
  for (const std::string label : {"Send to Tamrel", "Retry send"}) {
    std::optional<Found> f = tree.text(label);
    if (!f) continue;
    bool spinner = false;
    // The flag is set when any progress view sits inside any button, not only the one with this
    // label.
    for (const Found& p : tree.ofKind(Kind::progress)) spinner = spinner || within(p, Kind::button);
    lines.push_back("button " + std::string(label) + " " + state(f->disabled) +
                    (spinner ? " with progress" : ""));
  }
  std::optional<Found> cancel = tree.text("Cancel");
  lines.push_back(cancel ? "cancel " + state(cancel->disabled) : "no cancel");
  return lines;
}

// Drives the real view controller over ShareRoad's road; each present replaces controller and
// hosting, but replaces context only when inputs are given.
class SharePageCase : public ShareRoad {
 public:
  // Presents the controller as the system would: a context with `inputs` (none: no context),
  // then its view loaded.
  void present(std::optional<std::vector<InputItem>> inputs) {
    controller = std::make_shared<ShareViewController>();
    if (inputs) {
      context = std::make_shared<ExtensionContext>(std::move(*inputs));
      controller->setExtensionContext(context);
    }
    controller->loadViewIfNeeded();
    ASSERT_EQ(controller->childViewControllers().size(), 1u);
    // Non-owning pointer into the controller's children, usable while that controller is alive.
    hosting = dynamic_cast<HostingController*>(controller->childViewControllers()[0].get());
    ASSERT_NE(hosting, nullptr);
  }

  Tree page() const { return Tree(hosting->rootView()); }

  void runWhile(const std::function<bool(const Tree&)>& condition, const std::string& what) {
    // The condition is checked against a newly built page each time; what names the wait in a
    // failure message.
    EventLoop::runWhile([&] { return condition(page()); }, 20, what);
  }
  // True while the preparing label shows, that is, before the form has loaded.
  static bool preparing(const Tree& t) {
    for (const Found& f : t.ofKind(Kind::progress))
      if (f.view->string == "Preparing your share\xE2\x80\xA6") return true;
    return false;
  }
  static bool sending(const Tree& t) {
    std::optional<Found> retry = t.text("Retry send");
    return retry && retry->disabled;
  }
  void loaded() { runWhile(preparing, "the form"); }
  // Whatever is still under way ends (before the next case starts).
  void settle() {
    // Waiting out both loading and sending keeps a pending load or send from running into the next
    // case's fresh runtime.
    runWhile([](const Tree& t) { return preparing(t) || sending(t); }, "the page to settle");
  }

  std::shared_ptr<ShareViewController> controller;
  std::shared_ptr<ExtensionContext> context;
  HostingController* hosting = nullptr;
};

TEST_F(SharePageCase, EachStateOfTheModelShowsItsPage) {
  struct Case {
    std::string name;
    std::function<void(SharePageCase&)> arrange;
    std::optional<std::vector<InputItem>> items;
    std::function<void(SharePageCase&)> drive;
    Lines shows;
  };
  // One item whose provider registers no representation; the expected page keeps an empty editor
  // and shows the unreadable error.
  auto unreadable = [] {
    std::vector<InputItem> list;
    list.push_back(ExtensionItem{"dropped", std::vector{ItemProvider::make()}});
    return list;
  };
  // Builds a drive that picks Spring retreat, taps send and runs the loop until the text until
  // appears.
  auto sendAndWait = [](const std::string& until) {
    return [until](SharePageCase& c) {
      c.loaded();
      c.page().pick("Send to", "Spring retreat");
      c.page().tap("Send to Tamrel");
      c.runWhile([&](const Tree& t) { return !t.hasText(until); }, until);
    };
  };
  // The loading case's drive does nothing, so the page is read while still preparing and only the
  // progress line and Cancel show.
  const std::vector<Case> cases = {
      {"loading",
       nullptr,
       inputs("hello", {}),
       [](SharePageCase&) {},
       {"progress Preparing your share\xE2\x80\xA6", "cancel enabled"}},
      {"items failed to read",
       nullptr,
       unreadable(),
       [](SharePageCase& c) { c.loaded(); },
       {"picker Send to: New conversation = new", "editor \"\"",
        "error The source app did not provide readable text or a supported file.", "hint",
        "button Send to Tamrel disabled", "cancel enabled"}},
      {"ready: archived and deleting conversations are left out",
       [](SharePageCase& c) {
         // DEL001 and the archived ARCH01 are absent from the expected picker; only KEEP01 joins
         // Spring retreat.
         c.share.addConversation({"DEL001", "Being deleted", false, true, 3});
         c.share.addConversation({"KEEP01", "Kept", false, false, 4});
       },
       inputs("hello", {"a.png", "b.pdf"}),
       [](SharePageCase& c) { c.loaded(); },
       {"picker Send to: New conversation Spring retreat Kept = new", "editor \"hello\"",
        "attachment a.png", "attachment b.pdf", "button Send to Tamrel enabled", "cancel enabled"}},
      {"the list failed to load",
       [](SharePageCase& c) { c.standardListStatus = 503; },
       inputs("hello", {}),
       [](SharePageCase& c) { c.loaded(); },
       {"picker Send to: New conversation = new", "editor \"hello\"",
        "error The service is temporarily unavailable. Please try again shortly.", "hint",
        "button Send to Tamrel enabled", "cancel enabled"}},
      {"sending",
       [](SharePageCase& c) { c.share.knobs().sendDelay = std::chrono::milliseconds(2000); },
       inputs("hello", {}),
       [](SharePageCase& c) {
         c.loaded();
         c.page().tap("Send to Tamrel");
         // The two-second send delay keeps the attempt in flight, so the page shows picker and
         // editor locked, Retry send disabled with a spinner, and Cancel disabled.
         c.runWhile([](const Tree& t) { return !t.hasText("Retry send"); }, "the attempt");
       },
       {"picker Send to: New conversation Spring retreat = new (locked)",
        "editor \"hello\" (locked)", "button Retry send disabled with progress",
        "cancel disabled"}},
      {"a send attempt failed",
       [](SharePageCase& c) { c.share.knobs().failUploads = {1}; },
       inputs("hello", {"a.png"}),
       sendAndWait("Upload failed"),
       {"picker Send to: New conversation Spring retreat = K7Q2ZD (locked)",
        "editor \"hello\" (locked)", "attachment a.png", "error Upload failed", "hint",
        "button Retry send enabled", "cancel enabled"}},
      {"sent to a chosen conversation",
       nullptr,
       inputs("hello", {}),
       sendAndWait("Sent to Tamrel"),
       {"success Sent to Tamrel", "success Open conversation K7Q2ZD in Tamrel to see the reply.",
        "success Done", "no cancel"}},
      {"sent to a new conversation",
       nullptr,
       inputs("hello", {}),
       [](SharePageCase& c) {
         c.loaded();
         // No pick is made, so the selection stays new and the created code NC0001 shows on
         // success.
         c.page().tap("Send to Tamrel");
         c.runWhile([](const Tree& t) { return !t.hasText("Sent to Tamrel"); }, "the success");
       },
       {"success Sent to Tamrel", "success Open conversation NC0001 in Tamrel to see the reply.",
        "success Done", "no cancel"}},
      {"no extension context",
       nullptr,
       std::nullopt,
       [](SharePageCase& c) { c.loaded(); },
       {"picker Send to: New conversation Spring retreat = new", "editor \"\"",
        "button Send to Tamrel enabled", "cancel enabled"}},
      {"an input item that is not an extension item",
       nullptr,
       [] {
         // Even with the text item first, the expected page loads with an empty editor and no
         // error.
         std::vector<InputItem> list = inputs("dropped", {});
         list.push_back(ForeignInputItem{"NSString"});
         return list;
       }(),
       [](SharePageCase& c) { c.loaded(); },
       {"picker Send to: New conversation Spring retreat = new", "editor \"\"",
        "button Send to Tamrel enabled", "cancel enabled"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Resetting the runtime and standardListStatus gives each case the same two starting
    // conversations that SetUp made.
    share = ShareRuntime();
    share.addConversation({"K7Q2ZD", "Spring retreat", false, std::nullopt, 1});
    share.addConversation({"ARCH01", "Old plans", true, std::nullopt, 2});
    standardListStatus.reset();
    if (c.arrange) c.arrange(*this);
    // The runtime and routes are set after arrange, so conversations that arrange adds also reach
    // the private catalogue the picker is built from.
    service->setRuntime(share.runtime());
    routeConversations();
    present(c.items);
    c.drive(*this);
    EXPECT_EQ(summary(page()), c.shows);
    // Runs after the comparison, so the next case does not reset the runtime under a running load
    // or attempt.
    settle();
  }
}

TEST_F(SharePageCase, DoneAndCancelCloseTheExtensionOnlyWhileTheControllerLives) {
  present(inputs("hello", {}));
  loaded();
  page().tap("Send to Tamrel");
  runWhile([](const Tree& t) { return !t.hasText("Sent to Tamrel"); }, "the success");
  // Done after success completes the extension and returns no items.
  page().tap("Done");
  EXPECT_EQ(context->outcome(), ExtensionContext::Outcome::completed);
  EXPECT_TRUE(context->returnedItems().empty());

  // A page that outlives its controller closes nothing.
  present(inputs("hello", {}));
  loaded();
  // The tree is kept across the reset; once the test drops its controller pointer, tapping Cancel
  // through it must leave the context open.
  Tree orphan = page();
  controller.reset();
  orphan.tap("Cancel");
  EXPECT_EQ(context->outcome(), ExtensionContext::Outcome::open);
}

}  // namespace
}  // namespace tamrel::testing
