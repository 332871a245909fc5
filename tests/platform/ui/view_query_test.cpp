/*
 * Tests the query tree over a built view: Page::build makes a view whose buttons, picker and
 * editor read and write Page's fields through lambdas, and Tree walks it to find texts, symbols,
 * links and labels with the environment each inherits. tap, type and pick run actions or write
 * through bindings, and they throw an Error with a code when the target is missing or disabled.
 * Further tests check how modifiers fold into one environment node, pre-order node numbering,
 * texts joined with +, and Color::rgb's channel arithmetic.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "platform/errors/error.hpp"
#include "platform/ui/query.hpp"
#include "platform/ui/view.hpp"

namespace tamrel::ui {
namespace {

// A small page with every kind of thing a test looks for.
struct Page {
  // The bindings and actions write these fields, so each test reads them after a query to see what
  // ran or changed.
  std::string text = "draft";
  std::string target = "new";
  int runs = 0;
  // Read only when build() runs, so a test sets it before building; it disables the "Locked"
  // button, the picker and the editor, but not "Stop" or "Again".
  bool locked = false;

  // The lambdas capture this, so the Page must outlive any Tree made from the view and stay where
  // it is.
  View build() {
    IntentCall stop{"StopLabAutomationIntent", {{"connection", "c1"}}};
    View controls =
        HStack({Button(stop, Label("Stop", "stop.fill")).tint(Color::systemRed()),
                Button(Action{std::nullopt, [this] { ++runs; }}, Text("Again")),
                Button(Action{std::nullopt, [this] { ++runs; }}, Text("Locked")).disabled(locked)});
    View form =
        Form({Section("Conversation", {Picker("Send to",
                                              Binding{[this] { return target; },
                                                      [this](const std::string& v) { target = v; }},
                                              {{"New conversation", "new"}, {"Trip", "K2ZZ01"}})
                                           .disabled(locked)}),
              Section("Message", {TextEditor(Binding{[this] { return text; },
                                                     [this](const std::string& v) { text = v; }})
                                      .disabled(locked)})});
    View secret = Text("Pack the camera")
                      .privacySensitive()
                      .font(Font::system(12))
                      .foreground(Paint::secondary());
    // The caption style is applied outside the whole stack, so any font set deeper in, as on the
    // secret text, overrides it for that subtree.
    return VStack({Symbol("sparkles").accessibilityHidden(),
                   Link("tamrel://workspace?action=new", Text("Write a thought"))
                       .accessibilityLabel("Write a new thought"),
                   secret, controls, form},
                  HAlign::leading, 5)
        .font(Font::styled(TextStyle::caption));
  }
};

TEST(ViewQuery, FindsTextsSymbolsLinksAndLabelsWithWhatTheyInherit) {
  Page page;
  Tree tree(page.build());
  // Texts come in pre-order of the tree: the link's text, then the secret text, then the button
  // labels left to right, then nothing from the form, which has no Text views.
  EXPECT_EQ(tree.texts(), (std::vector<std::string>{"Write a thought", "Pack the camera", "Stop",
                                                    "Again", "Locked"}));
  EXPECT_EQ(tree.symbols(), (std::vector<std::string>{"sparkles", "stop.fill"}));
  EXPECT_EQ(tree.links(), (std::vector<std::string>{"tamrel://workspace?action=new"}));

  auto secret = tree.text("Pack the camera");
  ASSERT_TRUE(secret);
  EXPECT_TRUE(secret->privacySensitive);
  // The inner font wins over the stack's caption style; the foreground comes along.
  EXPECT_EQ(secret->environment.font, Font::system(12));
  EXPECT_EQ(secret->environment.foreground, Paint::secondary());
  auto thought = tree.text("Write a thought");
  ASSERT_TRUE(thought);
  EXPECT_FALSE(thought->privacySensitive);
  EXPECT_EQ(thought->environment.font, Font::styled(TextStyle::caption));
  EXPECT_EQ(thought->accessibilityLabel, "Write a new thought");

  EXPECT_TRUE(tree.symbol("sparkles")->accessibilityHidden);
  EXPECT_TRUE(tree.symbol("stop.fill")->accessibilityHidden) << "a label reads as its text";
  EXPECT_FALSE(tree.text("Stop")->accessibilityHidden);
  EXPECT_TRUE(tree.label("Write a new thought"));
  EXPECT_FALSE(tree.label("Write a thought")) << "a text is not an accessibility label";
}

TEST(ViewQuery, TapRunsTheButtonsIntentOrActionAndRefusesDisabledOnes) {
  Page page;
  page.locked = true;
  Tree tree(page.build());

  // A button is found by the text of its label; "Stop" comes from the Label, which also
  // contributes the "stop.fill" symbol.
  TapResult stop = tree.tap("Stop");
  ASSERT_TRUE(stop.intent);
  EXPECT_EQ(stop.intent->type, "StopLabAutomationIntent");
  EXPECT_EQ(stop.intent->parameters.at("connection"), "c1");

  EXPECT_FALSE(tree.tap("Again").intent);
  EXPECT_EQ(page.runs, 1);

  // A link answers to its accessibility label and to its visible text alike, and both give its
  // URL.
  EXPECT_EQ(tree.tap("Write a new thought").url, "tamrel://workspace?action=new");
  EXPECT_EQ(tree.tap("Write a thought").url, "tamrel://workspace?action=new");

  struct Refused {
    std::function<void()> attempt;
    // In the cases below, 2 goes with a disabled target and 1 with a target that is not found.
    long code;
  };
  for (const Refused& r : std::vector<Refused>{
           {[&] { tree.tap("Locked"); }, 2},
           {[&] { tree.tap("Nothing"); }, 1},
           {[&] { tree.type("x"); }, 2},
           {[&] { tree.type("x", 1); }, 1},
           {[&] { tree.pick("Send to", "Trip"); }, 2},
           {[&] { tree.pick("Nowhere", "Trip"); }, 1},
       }) {
    try {
      r.attempt();
      ADD_FAILURE() << "not refused";
    } catch (const Error& e) {
      EXPECT_EQ(e.domain(), "TamrelUI");
      EXPECT_EQ(e.code(), r.code) << e.what();
    }
  }
  // Every refused call must leave the page's state untouched, which these three checks confirm.
  EXPECT_EQ(page.runs, 1) << "a disabled button runs nothing";
  EXPECT_EQ(page.text, "draft");
  EXPECT_EQ(page.target, "new");
}

TEST(ViewQuery, TypeAndPickWriteThroughTheirBindings) {
  Page page;
  Tree tree(page.build());
  tree.type("Hello there");
  EXPECT_EQ(page.text, "Hello there");
  tree.pick("Send to", "Trip");
  EXPECT_EQ(page.target, "K2ZZ01");
  // "K2ZZ01" is an option's value, not its label, so it matches nothing.
  EXPECT_THROW(tree.pick("Send to", "K2ZZ01"), Error) << "options are picked by their label";
}

TEST(ViewQuery, InnerEnvironmentSettingsWinAndNodesAreNumberedInPreOrder) {
  // Each later modifier wraps the earlier one, so font(20) and lineLimit(1) are outer, and the
  // inner 10 and 2 are the values kept.
  View v = Text("a").font(Font::system(10)).font(Font::system(20)).lineLimit(2).lineLimit(1);
  // Both settings land in one environment node that keeps the inner values.
  ASSERT_EQ(v.kind, Kind::environment);
  EXPECT_EQ(v.environment.font, Font::system(10));
  EXPECT_EQ(v.environment.lineLimit, 2);

  View nav = NavigationStack("Title", VStack({Text("body")}), {Button(Action{}, Text("Cancel"))});
  Tree tree(nav);
  // navigation 0, vstack 1, text 2, then the toolbar: button 3, its text 4.
  EXPECT_EQ(tree.text("body")->index, 2u);
  EXPECT_EQ(tree.text("Cancel")->index, 4u);
  EXPECT_EQ(tree.nodes().size(), 5u);
}

// Texts joined into one keep their pieces in order, however they were joined; the query reads
// the pieces, and only texts join.
TEST(ViewQuery, JoinedTextsAreOneTextOfTheirPieces) {
  // a already has two pieces; joining the two-piece right-hand side flattens everything into one
  // text of four children rather than nesting it.
  View a = Text("Last ") + Text(DateText{5, DateStyle::relative});
  View sentence = a + (Text(" ago") + Text("."));
  ASSERT_EQ(sentence.kind, Kind::text);
  ASSERT_EQ(sentence.children.size(), 4u);
  Tree tree(VStack({sentence.font(Font::system(9)), Text("after")}));
  EXPECT_EQ(tree.texts(), (std::vector<std::string>{"Last ", " ago", ".", "after"}));
  // The relative date piece is not listed among texts() and is counted only by dates().
  EXPECT_EQ(tree.dates().size(), 1u);
  EXPECT_EQ(tree.text(" ago")->environment.font, Font::system(9));
  // vstack 0, environment 1, the sentence 2 and its pieces 3 to 6, then "after" 7.
  EXPECT_EQ(tree.text("after")->index, 7u);
  EXPECT_THROW(Text("a") + Symbol("bell"), std::invalid_argument);
  // Once a font is applied, the result is an environment view rather than a text, so it can no
  // longer join.
  EXPECT_THROW(Text("a").font(Font::system(9)) + Text("b"), std::invalid_argument);
}

TEST(ViewColor, RGBValuesAreChannelsOver255AndHighBitsAreIgnored) {
  // 0xFF6262 splits into 0xFF = 255 for red, giving 1.0, and 0x62 = 98 for both green and blue,
  // giving 98/255.
  Color c = Color::rgb(0xFF6262);
  EXPECT_EQ(c.red, 1.0);
  EXPECT_EQ(c.green, 98 / 255.0);
  EXPECT_EQ(c.blue, 98 / 255.0);
  EXPECT_EQ(c.opacity, 1.0);
  // The 0xAB in bits 24 to 31 is dropped, so this gives the same colour as above.
  EXPECT_EQ(Color::rgb(0xAB'FF6262), c);
}

}  // namespace
}  // namespace tamrel::ui
