/*
 * Pins how the task and phone-automation Live Activities turn their context into words, symbols,
 * progress and buttons, and how their attributes and content states decode from JSON. Each test
 * builds a context through taskContext or labContext and renders it with TamrelTaskLiveActivity or
 * LabPhoneAutomationWidget. It then inspects the resulting view trees with ui::Tree, so the
 * expectations follow the texts, symbols and labels the views carry rather than their layout. The
 * stale flag is the main switch in both activities. Decoding failures are expected as
 * coding::DecodingError in the "TamrelCoding" domain.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/model/coding.hpp"
#include "extensions/widgets/lab_automation_activity.hpp"
#include "extensions/widgets/task_live_activity.hpp"
#include "platform/async/task.hpp"
#include "platform/ui/html_writer.hpp"
#include "platform/ui/query.hpp"

namespace tamrel {
namespace {

using ui::Tree;

// Fixes context K7Q2ZD, run r1 and the title "Plan the retreat" so expected labels can name them.
// updated defaults to a nonzero time because 0 counts as having no time of its own.
TaskActivityContext taskContext(std::string status, std::int64_t completed, std::int64_t total,
                                bool stale, double updated = 1'700'000'000) {
  TaskActivityContext c;
  c.attributes.context = "K7Q2ZD";
  c.attributes.run = "r1";
  c.attributes.conversationTitle = "Plan the retreat";
  c.state.status = std::move(status);
  c.state.completed = completed;
  c.state.total = total;
  c.state.updated = updated;
  c.isStale = stale;
  return c;
}

// Takes a pointer to member so one helper can read the texts of any island region.
std::vector<std::string> allTexts(const activitykit::ActivityPresentation& p,
                                  ui::View activitykit::DynamicIslandPresentation::*region) {
  return Tree(p.island.*region).texts();
}

TEST(TaskLiveActivity, StatusWordsAgainstTheStaleFlag) {
  struct Case {
    std::string status;
    bool stale;
    std::string text;
  };
  // Statuses match exactly, so a capitalised, padded or empty status shown fresh reads "Checking
  // status". Outcome words (complete, failed, cancelled, continued) survive the stale flag.
  // Paused, queued, running and unknown statuses become "Status unavailable" when stale.
  std::vector<Case> cases{
      {"complete", false, "Complete"},
      {"completed", true, "Complete"},
      {"done", true, "Complete"},
      {"failed", true, "Needs attention"},
      {"incomplete", false, "Needs attention"},
      {"interrupted", true, "Needs attention"},
      {"cancelled", true, "Stopped"},
      {"canceled", false, "Stopped"},
      {"paused", false, "Paused"},
      {"paused", true, "Status unavailable"},
      {"pause_requested", false, "Pausing safely"},
      {"waiting_desktop", false, "Waiting for computer"},
      {"continued", true, "Continued in conversation"},
      {"queued", false, "Queued"},
      {"queued", true, "Status unavailable"},
      {"running", false, "Working"},
      {"resuming", false, "Working"},
      {"running", true, "Status unavailable"},
      {"Running", false, "Checking status"},
      {"", false, "Checking status"},
      {" done", false, "Checking status"},
      {"whatever", true, "Status unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status + (c.stale ? " stale" : " fresh"));
    TaskActivityContext context = taskContext(c.status, 2, 5, c.stale);
    TaskActivityPresentation p(context);
    EXPECT_EQ(p.statusText, c.text);
    // The presentation counts as stale only when its word is "Status unavailable", not whenever
    // the context is stale, so a stale "done" still shows its bar.
    EXPECT_EQ(p.stale, c.text == "Status unavailable");
    auto shown = TamrelTaskLiveActivity::presentation(context);
    Tree lock(shown.lockScreen.content);
    EXPECT_TRUE(lock.hasText(c.text));
    EXPECT_EQ(lock.ofKind(ui::Kind::progress).size(), p.stale ? 0u : 1u)
        << "a stale activity shows no bar";
    // With the 2 of 5 from taskContext, a stale activity loses its bar and prefixes the count with
    // "Last confirmed: ".
    EXPECT_TRUE(lock.hasText(p.stale ? "Last confirmed: 2 of 5 plan steps" : "2 of 5 plan steps"));
    EXPECT_EQ(lock.hasText("Last update"), p.stale);
    Tree trailing(shown.island.compactTrailing);
    if (p.stale) {
      // Stale, the compact trailing region is a clock labelled "Status unavailable". Fresh, it
      // shows the bare count "2/5".
      EXPECT_TRUE(trailing.symbol("clock"));
      EXPECT_TRUE(trailing.label("Status unavailable"));
    } else {
      EXPECT_EQ(trailing.texts(), std::vector<std::string>{"2/5"});
    }
    EXPECT_EQ(allTexts(shown, &activitykit::DynamicIslandPresentation::expandedTrailing),
              std::vector<std::string>{c.text});
    // The minimal region's label joins the app name, the title and the status word with ", ".
    EXPECT_TRUE(Tree(shown.island.minimal).label("Tamrel, Plan the retreat, " + c.text));
  }
}

TEST(TaskLiveActivity, ProgressClampsAndTheEmptyPlanCases) {
  // completed 7 over total 5 clamps to 5, so the caption reads "5 of 5" and the bar's value is
  // 1.0.
  TaskActivityPresentation over(taskContext("running", 7, 5, false));
  EXPECT_EQ(over.completed, 5);
  EXPECT_EQ(progressCaption(over), "5 of 5 plan steps");
  Tree overTree(TamrelTaskLiveActivity::lockScreen(taskContext("running", 7, 5, false)));
  ASSERT_EQ(overTree.ofKind(ui::Kind::progress).size(), 1u);
  EXPECT_EQ(overTree.ofKind(ui::Kind::progress)[0].view->value, 1.0);

  // Negative counts each clamp to 0.
  TaskActivityPresentation negative(taskContext("running", -2, -3, false));
  EXPECT_EQ(negative.total, 0);
  EXPECT_EQ(negative.completed, 0);
  // A total of -3 clamps to 0, which counts as having no plan: no bar, no "plan steps" text, and
  // an ellipsis labelled "Working" in the compact trailing region.
  auto fresh = TamrelTaskLiveActivity::presentation(taskContext("running", 1, -3, false));
  Tree freshLock(fresh.lockScreen.content);
  EXPECT_TRUE(freshLock.ofKind(ui::Kind::progress).empty());
  for (const std::string& t : freshLock.texts())
    EXPECT_EQ(t.find("plan steps"), std::string::npos) << t;
  EXPECT_TRUE(Tree(fresh.island.compactTrailing).symbol("ellipsis"));
  EXPECT_TRUE(Tree(fresh.island.compactTrailing).label("Working"));

  // Stale with an empty plan, both the lock screen and the expanded bottom ask the user to open
  // the conversation, and the compact trailing region shows a clock.
  auto stale = TamrelTaskLiveActivity::presentation(taskContext("running", 0, 0, true));
  EXPECT_TRUE(
      Tree(stale.lockScreen.content).hasText("Open this conversation to check its latest status."));
  EXPECT_TRUE(Tree(stale.island.expandedBottom)
                  .hasText("Open this conversation to check its latest status."));
  EXPECT_TRUE(Tree(stale.island.compactTrailing).symbol("clock"));

  // Stale with no time of its own shows no "Last update" row; a finished task never does.
  EXPECT_FALSE(Tree(TamrelTaskLiveActivity::lockScreen(taskContext("running", 1, 2, true, 0)))
                   .hasText("Last update"));
  EXPECT_FALSE(Tree(TamrelTaskLiveActivity::lockScreen(taskContext("done", 1, 2, true)))
                   .hasText("Last update"));
}

TEST(TaskLiveActivity, TitlesProjectsAndMonograms) {
  std::string emoji = "\U0001F469\u200D\U0001F469\u200D\U0001F467";  // one user-perceived character
  std::string flag = "\U0001F1EF\U0001F1F5";
  struct Case {
    std::optional<std::string> in;
    std::optional<std::string> out;
  };
  // Any kind of whitespace, including non-breaking space, em space and line separator, collapses
  // to one space and is trimmed, and a title left empty becomes absent. The length is cut to 100
  // user-perceived characters, not bytes. 120 family emoji keep 100 of them, and 99 a's followed
  // by e, a combining acute and z keep the accented e and drop the z.
  for (const Case& c : std::vector<Case>{
           {std::nullopt, std::nullopt},
           {"", std::nullopt},
           {" \n\t\u00A0\u2003", std::nullopt},
           {"  Plan   the\nspring \u2028 retreat  ", "Plan the spring retreat"},
           {std::string(250, 'x'), std::string(100, 'x')},
           {[&] {
              std::string s;
              for (int i = 0; i < 120; ++i) s += emoji;
              return s;
            }(),
            [&] {
              std::string s;
              for (int i = 0; i < 100; ++i) s += emoji;
              return s;
            }()},
           {std::string(99, 'a') + "e\u0301z", std::string(99, 'a') + "e\u0301"},
       }) {
    EXPECT_EQ(normalizedTitle(c.in), c.out) << c.in.value_or("(absent)").substr(0, 20);
  }

  // A blank title in the state hides the attribute's title.
  TaskActivityContext blank = taskContext("running", 0, 0, false);
  // A blank state title hides the attribute's title instead of falling back to it, so the title
  // becomes "Conversation " followed by the context.
  blank.state.conversationTitle = "   ";
  TaskActivityPresentation fallback(blank);
  EXPECT_EQ(fallback.title, "Conversation K7Q2ZD");
  // The monogram takes the first letters of the first two words: "Conversation K7Q2ZD" gives "CK".
  EXPECT_EQ(monogram(fallback), "CK");

  TaskActivityContext projects = taskContext("running", 0, 0, false);
  projects.attributes.projectTitle = "Plan the retreat";
  // A project title equal to the conversation title is hidden. One that differs only in case is
  // kept, and a blank one is hidden.
  EXPECT_FALSE(TaskActivityPresentation(projects).project) << "equal to the title";
  projects.state.projectTitle = "plan the retreat";
  EXPECT_EQ(TaskActivityPresentation(projects).project, "plan the retreat") << "differs in case";
  projects.state.projectTitle = " ";
  EXPECT_FALSE(TaskActivityPresentation(projects).project);

  struct Mono {
    std::string title, expected;
  };
  // One word gives one letter. Each grapheme counts as a whole, so a family emoji or a flag stays
  // intact, and a second flag in the same word is dropped. Letters are uppercased by full case
  // mapping, so ß becomes "SS" and é becomes "É".
  for (const Mono& m : std::vector<Mono>{{"retreat", "R"},
                                         {"plan the retreat", "PT"},
                                         {emoji + " party", emoji + "P"},
                                         {flag + flag + " \u00DFtrand", flag + "SS"},
                                         {"\u00E9t\u00E9 ici", "\u00C9I"}}) {
    TaskActivityContext c = taskContext("running", 0, 0, false);
    c.attributes.conversationTitle = m.title;
    EXPECT_EQ(monogram(TaskActivityPresentation(c)), m.expected) << m.title;
  }
}

TEST(TaskLiveActivity, DeepLinkAndAccessibilityLabels) {
  TaskActivityContext c = taskContext("queued", 0, 0, false);
  c.attributes.projectTitle = "Team offsite";
  auto shown = TamrelTaskLiveActivity::presentation(c);
  EXPECT_EQ(shown.lockScreen.widgetURL, "tamrel://workspace?context=K7Q2ZD");
  EXPECT_EQ(shown.island.widgetURL, "tamrel://workspace?context=K7Q2ZD");
  // The compact leading label lists the project before the title and leaves out the status; the
  // minimal label adds the status.
  EXPECT_TRUE(Tree(shown.island.compactLeading).label("Tamrel, Team offsite, Plan the retreat"));
  EXPECT_TRUE(Tree(shown.island.minimal).label("Tamrel, Team offsite, Plan the retreat, Queued"));
  EXPECT_EQ(shown.lockScreen.backgroundTint, ui::Color::black().withOpacity(0.86));
  c.attributes.context = "has space";
  // A context containing a space yields no deep link, and the presentation then carries no widget
  // URL.
  EXPECT_FALSE(taskDeepLink(c.attributes));
  EXPECT_FALSE(TamrelTaskLiveActivity::presentation(c).lockScreen.widgetURL);
}

// Decoding: required keys missing, null or of the wrong type fail; optional ones may be absent
// or null; encoding leaves none out.
TEST(LiveActivityCoding, MissingNullAndWrongTypes) {
  using TaskState = TamrelTaskAttributes::ContentState;
  using LabState = PhoneAutomationActivityAttributes::ContentState;
  struct Case {
    std::function<void()> decode;
    bool ok;
    const char* what;
  };
  // Unknown keys such as "x" are ignored. Counts must be JSON integers, so 1.5 and "1" fail. A
  // date as large as 1e308 still decodes. In the lab state, verified and deadline are required and
  // may not be null.
  std::vector<Case> cases{
      {[] { coding::decode<TamrelTaskAttributes>(R"({"context":"K","run":"r"})"); }, true,
       "minimal attributes"},
      {[] {
         coding::decode<TamrelTaskAttributes>(
             R"({"context":"K","run":"r","owner":null,"projectTitle":null})");
       },
       true, "null optionals"},
      {[] { coding::decode<TamrelTaskAttributes>(R"({"run":"r"})"); }, false, "no context"},
      {[] { coding::decode<TamrelTaskAttributes>(R"({"context":null,"run":"r"})"); }, false,
       "null context"},
      {[] { coding::decode<TamrelTaskAttributes>(R"({"context":"K","run":5})"); }, false,
       "numeric run"},
      {[] { coding::decode<TamrelTaskAttributes>(R"({"context":"K","run":"r","owner":1})"); },
       false, "numeric owner"},
      {[] {
         coding::decode<TaskState>(
             R"({"status":"s","completed":1,"total":2,"updated":3.5,"x":[]})");
       },
       true, "state"},
      {[] { coding::decode<TaskState>(R"({"status":"s","completed":1,"total":2})"); }, false,
       "no updated"},
      {[] { coding::decode<TaskState>(R"({"status":"s","completed":1.5,"total":2,"updated":0})"); },
       false, "fractional count"},
      {[] { coding::decode<TaskState>(R"({"status":"s","completed":"1","total":2,"updated":0})"); },
       false, "text count"},
      {[] {
         coding::decode<TaskState>(R"({"status":"s","completed":1,"total":2,"updated":1e308})");
       },
       true, "huge date"},
      {[] { coding::decode<TaskState>(R"({"status":true,"completed":1,"total":2,"updated":0})"); },
       false, "bool status"},
      {[] {
         coding::decode<PhoneAutomationActivityAttributes>(
             R"({"connection":"c","started":721692800.5})");
       },
       true, "lab attributes"},
      {[] { coding::decode<PhoneAutomationActivityAttributes>(R"({"connection":"c"})"); }, false,
       "no started"},
      {[] {
         coding::decode<PhoneAutomationActivityAttributes>(
             R"({"connection":"c","started":"2024-01-01"})");
       },
       false, "text date"},
      {[] {
         coding::decode<LabState>(
             R"({"phase":"ready","completed":0,"total":0,"verified":0,"deadline":0})");
       },
       true, "lab state"},
      {[] {
         coding::decode<LabState>(R"({"phase":"ready","completed":0,"total":0,"verified":0})");
       },
       false, "no deadline"},
      {[] {
         coding::decode<LabState>(
             R"({"phase":"ready","completed":0,"total":0,"verified":null,"deadline":0})");
       },
       false, "null verified"},
  };
  // A failing case must throw DecodingError in particular: any other exception escapes the try
  // block, and gtest fails the test.
  for (const Case& c : cases) {
    if (c.ok) {
      EXPECT_NO_THROW(c.decode()) << c.what;
    } else {
      try {
        c.decode();
        ADD_FAILURE() << c.what << " decoded";
      } catch (const coding::DecodingError& e) {
        EXPECT_EQ(e.domain(), "TamrelCoding") << c.what;
      }
    }
  }
  TaskState s = coding::decode<TaskState>(
      R"({"status":"s","completed":1,"total":2,"updated":3.5,"conversationTitle":null})");
  // The null title decodes as absent, and the encoded text carries no key for the absent titles.
  EXPECT_EQ(coding::encode(s), R"({"status":"s","completed":1,"total":2,"updated":3.5})");
  TaskState other = s;
  other.projectTitle = "p";
  // Both equality and the hash take projectTitle into account.
  EXPECT_FALSE(s == other);
  EXPECT_NE(coding::hashValue(s), coding::hashValue(other));
}

// The last field, deadline, is 0. verified defaults to a nonzero time because 0 counts as nothing
// verified.
PhoneAutomationActivityAttributes::ContentState labState(std::string phase, std::int64_t completed,
                                                         std::int64_t total,
                                                         double verified = 1'700'000'000) {
  return {std::move(phase), completed, total, verified, 0};
}

LabActivityContext labContext(PhoneAutomationActivityAttributes::ContentState s, bool stale) {
  // Every lab context uses connection "lab-3f2a", which the intents must carry, and a fixed start
  // time.
  return {{"lab-3f2a", 721692800}, std::move(s), stale};
}

TEST(PhoneAutomationActivity, PhasesAgainstTheStaleFlag) {
  struct Case {
    std::string phase;
    bool stale;
    std::int64_t completed, total;
    std::string header, compactLeading, minimal, compactTrailing;  // symbol names, or "ring"
    std::string details;  // the first text of the details line
    bool buttons;
  };
  // Stopped and disconnected read the same whether stale or not, and they drop the Stop and
  // Refresh buttons. A stale "running" reads "Check status". The unknown phase and the capitalised
  // "Ready" both read "Check connection", yet "Ready" keeps its ready details and the iphone
  // symbol.
  std::vector<Case> cases{
      {"stopped", true, 2, 4, "Stopped", "stop.circle", "stop.fill", "stop.fill",
       "2 of 4 verified steps", false},
      {"stopped", true, 0, 0, "Stopped", "stop.circle", "stop.fill", "stop.fill",
       "Automation connection ended", false},
      {"disconnected", false, 0, 0, "Disconnected", "stop.circle", "stop.fill", "stop.fill",
       "Automation connection ended", false},
      {"running", false, 3, 8, "Automating", "iphone.radiowaves.left.and.right", "iphone", "ring",
       "3 of 8 verified steps", true},
      {"running", true, 3, 8, "Check status", "iphone.radiowaves.left.and.right",
       "questionmark.circle", "questionmark.circle", "Last verified ", true},
      {"starting", false, 0, 0, "Connecting", "iphone.radiowaves.left.and.right", "iphone",
       "ellipsis", "Verifying the server connection", true},
      {"ready", false, 0, 0, "Ready", "iphone.radiowaves.left.and.right", "iphone", "ellipsis",
       "Ready for a verified task", true},
      {"stopping", false, 12, 10, "Stopping", "iphone.radiowaves.left.and.right", "iphone", "ring",
       "12 of 10 verified steps", true},
      {"unknown", false, 1, 2, "Check connection", "iphone.radiowaves.left.and.right",
       "questionmark.circle", "questionmark.circle", "Last verified ", true},
      {"Ready", false, 0, 0, "Check connection", "iphone.radiowaves.left.and.right", "iphone",
       "ellipsis", "Ready for a verified task", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phase + (c.stale ? " stale" : " fresh"));
    LabActivityContext context = labContext(labState(c.phase, c.completed, c.total), c.stale);
    auto shown = LabPhoneAutomationWidget::presentation(context);
    Tree lock(shown.lockScreen.content);
    EXPECT_TRUE(lock.hasText(c.header));
    EXPECT_EQ(Tree(shown.island.expandedTrailing).texts(), std::vector<std::string>{c.header});
    EXPECT_EQ(Tree(shown.island.compactLeading).symbols(),
              std::vector<std::string>{c.compactLeading});
    EXPECT_EQ(Tree(shown.island.minimal).symbols(), std::vector<std::string>{c.minimal});
    Tree trailing(shown.island.compactTrailing);
    // "ring" means the compact trailing region is a progress ring labelled with the counts rather
    // than a symbol.
    if (c.compactTrailing == "ring")
      EXPECT_TRUE(trailing.label(std::to_string(c.completed) + " of " + std::to_string(c.total) +
                                 " verified steps"));
    else
      EXPECT_EQ(trailing.symbols(), std::vector<std::string>{c.compactTrailing});
    std::vector<std::string> details =
        Tree(LabAutomationActivityDetails{context.state, c.stale}.body()).texts();
    ASSERT_FALSE(details.empty());
    EXPECT_EQ(details[0], c.details);
    EXPECT_EQ(lock.hasText("Stop"), c.buttons);
    EXPECT_EQ(Tree(shown.island.expandedBottom).hasText("Refresh"), c.buttons);
    // The automation's lock screen carries no deep link in any phase.
    EXPECT_FALSE(shown.lockScreen.widgetURL);
  }
  // The ring and the bar are clamped; the texts keep the numbers as received.
  auto over =
      LabPhoneAutomationWidget::presentation(labContext(labState("running", 12, 10), false));
  Tree overTrailing(over.island.compactTrailing);
  auto rings = overTrailing.ofKind(ui::Kind::shape);
  ASSERT_EQ(rings.size(), 2u);
  // At 12 of 10, the second of the two shapes, which carries the trim, stops at 1.0, while the
  // texts still say "12 of 10".
  EXPECT_EQ(rings[1].view->shape.trimTo, 1.0);
  // progress is completed over total, so 3/8 gives 0.375. A negative completed count clamps to
  // 0.0, and a total of 0 gives no progress at all.
  EXPECT_EQ(labState("running", 3, 8).progress(), 0.375);
  EXPECT_EQ(labState("running", -3, 8).progress(), 0.0);
  EXPECT_FALSE(labState("running", 3, 0).progress());
}

// A stale activity explains itself in one sentence: one text of three pieces, the time between.
TEST(PhoneAutomationActivity, LastVerifiedIsOneSentence) {
  // verified is 1'700'000'480, which must reappear unchanged as the relative date in the middle
  // piece.
  Tree tree(LabAutomationActivityDetails{labState("running", 1, 2, 1'700'000'480), true}.body());
  std::vector<ui::Found> texts = tree.ofKind(ui::Kind::text);
  ASSERT_FALSE(texts.empty());
  const ui::View& sentence = *texts[0].view;
  ASSERT_EQ(sentence.children.size(), 3u);
  EXPECT_EQ(sentence.children[0].string, "Last verified ");
  ASSERT_TRUE(sentence.children[1].date);
  EXPECT_EQ(sentence.children[1].date->seconds, 1'700'000'480);
  EXPECT_EQ(sentence.children[1].date->style, ui::DateStyle::relative);
  EXPECT_EQ(sentence.children[2].string, " ago. Refresh to check.");
  // Four text nodes in all: the sentence and its three pieces.
  EXPECT_EQ(texts.size(), 4u) << "the sentence and its pieces, nothing beside them";
  EXPECT_EQ(texts[0].environment.font, ui::Font::styled(ui::TextStyle::caption));
  EXPECT_EQ(texts[0].environment.foreground, ui::Paint::secondary());
}

TEST(PhoneAutomationActivity, NothingVerifiedShowsNoLastVerifiedTime) {
  for (bool stale : {true, false}) {
    // verified 0 means nothing was verified, so both a stale "running" and a fresh unknown phase
    // drop the "Last verified" sentence.
    std::string phase = stale ? "running" : "unknown";
    std::vector<std::string> texts =
        Tree(LabAutomationActivityDetails{labState(phase, 1, 2, 0), stale}.body()).texts();
    EXPECT_EQ(texts, std::vector<std::string>{"Refresh to check."});
  }
}

TEST(PhoneAutomationActivity, StopAndRefreshReachTheHostAppWithTheConnection) {
  activitykit::HostApp host;
  auto shown = LabPhoneAutomationWidget::presentation(labContext(labState("running", 1, 2), false));
  for (const ui::View* view : {&shown.lockScreen.content, &shown.island.expandedBottom}) {
    Tree tree(*view);
    for (const char* button : {"Stop", "Refresh"}) {
      ui::TapResult tap = tree.tap(button);
      ASSERT_TRUE(tap.intent) << button;
      // Two views with two buttons each give four intents, performed in the order Stop, Refresh,
      // Stop, Refresh, which is why the check below uses i % 2.
      host.perform(*tap.intent);
    }
  }
  ASSERT_EQ(host.performed().size(), 4u);
  const char* expected[] = {"StopLabAutomationIntent", "RefreshLabAutomationIntent"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(host.performed()[i].intent.type, expected[i % 2]);
    EXPECT_EQ(host.performed()[i].intent.parameters,
              (boost::json::object{{"connection", "lab-3f2a"}}));
  }
  EXPECT_EQ(StopLabAutomationIntent::title, "Stop Tamrel automation");
  EXPECT_EQ(RefreshLabAutomationIntent::title, "Refresh Tamrel automation");
  EXPECT_FALSE(StopLabAutomationIntent::isDiscoverable ||
               RefreshLabAutomationIntent::isDiscoverable);
  // A default-constructed intent has no connection, so call() passes no parameters.
  EXPECT_TRUE(StopLabAutomationIntent{}.call().parameters.empty())
      << "the parameterless intent leaves it unset";
}

// Each button's intent declares its one parameter, titled "Connection", and does nothing in the
// extension: perform answers the empty result.
template <class Intent>
void expectLabIntent(std::string_view type, std::string_view title) {
  SCOPED_TRACE(std::string(type));
  const intents::IntentDescription& d = Intent::description();
  EXPECT_EQ(d.type, type);
  EXPECT_EQ(d.title, title);
  EXPECT_FALSE(d.isDiscoverable);
  ASSERT_EQ(d.parameters.size(), 1u);
  const intents::ParameterDescription& p = d.parameters[0];
  EXPECT_EQ(p.name, "connection");
  EXPECT_EQ(p.title, "Connection");
  EXPECT_EQ(p.valueType, "String");
  EXPECT_FALSE(p.isOptional || p.defaultValue || p.hasOptions);
  EXPECT_EQ(Intent("lab-9").connection, "lab-9");
  EXPECT_FALSE(Intent().connection);
  EXPECT_EQ(Intent("lab-9").call().type, type);
  // runUntilComplete drives the task that perform returns; it must finish with an empty
  // IntentResult.
  EXPECT_EQ(runUntilComplete(Intent("lab-9").perform()), intents::IntentResult{});
}

TEST(PhoneAutomationActivity, StopAndRefreshIntentsCarryTheConnectionAndDoNothingHere) {
  expectLabIntent<StopLabAutomationIntent>("StopLabAutomationIntent", "Stop Tamrel automation");
  expectLabIntent<RefreshLabAutomationIntent>("RefreshLabAutomationIntent",
                                              "Refresh Tamrel automation");
}

// Dates as large as JSON allows, or not finite, are drawn without overflow.
TEST(LiveActivities, ExtremeDatesAreClampedWhenDrawn) {
  // The values cover both infinities and NaN. Only positive values have their text checked,
  // because NaN > 0 is false. The other values need only render without failing.
  for (double t : {1e308, -1e308, std::numeric_limits<double>::infinity(), std::nan("")}) {
    std::vector<ui::PageItem> items;
    items.push_back(
        {TamrelTaskLiveActivity::lockScreen(taskContext("running", 1, 2, true, t)), {364, 0}});
    items.push_back(
        {LabAutomationActivityDetails{labState("running", 1, 2, t), true}.body(), {364, 0}});
    ui::WriteOptions options;
    options.now = 1'700'000'000;
    // Both views are drawn 364 points wide against the same fixed now.
    std::string html = ui::writePage(items, options);
    // Far in the future: a span of days, clamped to the year 9999.
    if (t > 0) {
      EXPECT_NE(html.find(" days</div>"), std::string::npos) << t;
    }
  }
}

}  // namespace
}  // namespace tamrel
