/*
 * Checks writePage, which turns PageItems into one HTML string, along with formatDate's fixed
 * forms when no formatter is set and the symbol table. The HTML tests search the string directly.
 * Each view node is written with a data-n attribute that holds the index Tree gives that node,
 * even where drawing order differs from pre-order. The fixed date forms use a plain space before
 * AM or PM, not U+202F.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <regex>
#include <set>
#include <string>

#include "platform/ui/html_writer.hpp"
#include "platform/ui/query.hpp"
#include "platform/ui/symbols.hpp"

namespace tamrel::ui {
namespace {

// Collects every data-n value. Because repeats collapse in the set, a size of n together with a
// largest value of n-1 means the numbers are exactly 0 through n-1.
std::set<std::size_t> numbers(const std::string& html) {
  std::set<std::size_t> out;
  std::regex attribute("data-n=\"([0-9]+)\"");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), attribute);
       it != std::sregex_iterator(); ++it)
    out.insert(std::stoul((*it)[1]));
  return out;
}

TEST(HTMLWriter, EveryNodeIsOneNumberedElementAndTheNumbersMatchTheQuery) {
  View page = NavigationStack(
      "Share",
      Form({Section("Message", {Text("hi").padding(4).background(Rectangle(Color::black())),
                                Text("one ") + Text("sentence")})}),
      {Button(Action{}, Text("Cancel"))});
  Tree tree(page);
  std::vector<PageItem> items{{page, {390, 600}}};
  std::string html = writePage(items);
  std::set<std::size_t> seen = numbers(html);
  EXPECT_EQ(seen.size(), tree.nodes().size());
  EXPECT_EQ(*seen.rbegin(), tree.nodes().size() - 1);
  // The toolbar's text is drawn before the content but keeps its pre-order number.
  std::size_t cancel = tree.text("Cancel")->index;
  // Finding the number right before ">Cancel<" ties the toolbar text's element to its tree index,
  // though it is written before the form.
  EXPECT_NE(html.find("data-n=\"" + std::to_string(cancel) + "\">Cancel<"), std::string::npos);
  // A background is written before the view it decorates but numbered after it.
  std::size_t hi = tree.text("hi")->index;
  EXPECT_NE(html.find("data-n=\"" + std::to_string(hi) + "\">hi<"), std::string::npos);
  // A joined text is one element holding its pieces in turn.
  std::size_t piece = tree.text("one ")->index;
  // The joined text's node comes just before its pieces in pre-order, so the outer div is piece-1
  // and its spans are piece and piece+1, in order.
  EXPECT_NE(html.find("data-n=\"" + std::to_string(piece - 1) + "\"><span data-n=\"" +
                      std::to_string(piece) + "\">one </span><span data-n=\"" +
                      std::to_string(piece + 1) + "\">sentence</span></div>"),
            std::string::npos)
      << html;
}

// The platform puts a narrow no-break space before AM and PM; the rounded font has none, so it
// draws a no-break space there, and every other font keeps the narrow one.
TEST(HTMLWriter, TheRoundedFontDrawsANoBreakSpaceForTheNarrowOne) {
  const std::string time = "2:41\u202FAM";
  // With the rounded design no U+202F may remain anywhere. Both times, the lone one and the one
  // inside the joined text, must appear with U+00A0, which makes two; with the standard design
  // there must be none.
  for (Design design : {Design::rounded, Design::standard}) {
    std::vector<PageItem> items{{VStack({Text(time), Text("at ") + Text(time)})
                                     .font(Font::system(30, Weight::semibold, design)),
                                 {200, 0}}};
    std::string html = writePage(items);
    bool rounded = design == Design::rounded;
    EXPECT_EQ(html.find("\u202F") == std::string::npos, rounded);
    std::size_t wide = 0;
    // Searching again from at+1 finds each occurrence once, since a match cannot start inside the
    // previous one.
    for (std::size_t at = html.find("2:41\u00A0AM"); at != std::string::npos;
         at = html.find("2:41\u00A0AM", at + 1))
      ++wide;
    EXPECT_EQ(wide, rounded ? 2u : 0u);
  }
}

TEST(HTMLWriter, TextsAndLinksAreEscapedAndThePageIsSelfContained) {
  View v = VStack({Text("<script>alert(\"x\")</script> & more"),
                   Link("tamrel://workspace?a=1&b=\"2\"", Text("go"))});
  std::vector<PageItem> items{{v, {200, 100}}};
  std::string html = writePage(items);
  EXPECT_EQ(html.find("<script>alert"), std::string::npos);
  EXPECT_NE(html.find("&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt; &amp; more"),
            std::string::npos);
  // Inside the href, "&" is written as "&amp;" and the quotes as "&quot;", so the link cannot end
  // its attribute early.
  EXPECT_NE(html.find("href=\"tamrel://workspace?a=1&amp;b=&quot;2&quot;\""), std::string::npos);
  // None of these markers may appear, so the page loads nothing by URL, import or src.
  for (const char* outside : {"http:", "https:", "src=", "@import", "url("})
    EXPECT_EQ(html.find(outside), std::string::npos) << outside;
}

TEST(HTMLWriter, DatesFormatAgainstTheGivenMomentAndClampWhatCannotBeShown) {
  WriteOptions options;
  options.now = 1'700'000'000;  // Tue 14 Nov 2023 22:13:20 UTC
  struct Case {
    double seconds;
    DateStyle style;
    long offset;
    std::string expected;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Worked rows: 1'699'963'200 is 36,800 s (10 h 13 min 20 s) before now, which is noon UTC,
  // "12:00 PM"; 12 h earlier is midnight, "12:00 AM". An offset of 7200 moves 22:13 past midnight,
  // so the day becomes "Wed 15".
  for (const Case& c : std::vector<Case>{
           {1'700'000'000, DateStyle::time, 0, "10:13 PM"},
           {1'700'000'000, DateStyle::time, 3600, "11:13 PM"},
           {1'700'000'000, DateStyle::weekdayDay, 0, "Tue 14"},
           {1'700'000'000, DateStyle::weekdayDay, 7200, "Wed 15"},
           {1'699'963'200, DateStyle::time, 0, "12:00 PM"},
           {1'699'920'000, DateStyle::time, 0, "12:00 AM"},
           {1'700'000'000 + 59, DateStyle::relative, 0, "59 sec"},
           {1'700'000'000 + 2400, DateStyle::relative, 0, "40 min"},
           {1'700'000'000 - 3 * 3600 - 5 * 60, DateStyle::relative, 0, "3 hr, 5 min"},
           {1'700'000'000 + 7200, DateStyle::relative, 0, "2 hr"},
           {1'700'000'000 + 86400, DateStyle::relative, 0, "1 day"},
           {1e308, DateStyle::time, 0, "11:59 PM"},
           {-1e308, DateStyle::weekdayDay, 0, "Mon 1"},
           {inf, DateStyle::time, 0, "11:59 PM"},
           {std::nan(""), DateStyle::time, 0, "12:00 AM"},
       }) {
    // The offset is set again on every row, so the check after the loop runs with the last row's
    // offset of 0.
    options.utcOffsetSeconds = c.offset;
    EXPECT_EQ(formatDate({c.seconds, c.style}, options), c.expected) << c.seconds;
  }
  // A huge span is still a number of days, not an overflow.
  std::string far = formatDate({1e308, DateStyle::relative}, options);
  EXPECT_NE(far.find(" days"), std::string::npos) << far;
}

TEST(Symbols, EveryMappedNameHasItsIconAndUnknownNamesDrawThePlaceholder) {
  std::string previous;
  for (const SymbolMapping& m : symbolTable()) {
    // previous starts empty and each name must be strictly greater than the one before, which
    // means no name is empty and none repeats.
    EXPECT_LT(previous, m.name) << "the table is sorted and has no repeats";
    previous = std::string(m.name);
    EXPECT_EQ(iconFor(m.name), m.icon);
    // Each mapped icon must exist as an .svg file under iconDirectory, and its SVG text must start
    // with "<svg" and hold no width="16".
    EXPECT_TRUE(
        std::filesystem::exists(std::string(iconDirectory) + "/" + std::string(m.icon) + ".svg"))
        << m.icon;
    const std::string& svg = symbolSVG(m.name);
    EXPECT_EQ(svg.rfind("<svg", 0), 0u) << m.name;
    EXPECT_EQ(svg.find("width=\"16\""), std::string::npos);
  }
  for (const char* name : {"sparkles", "iphone.radiowaves.left.and.right", "checkmark.circle.fill",
                           "doc", "lock.shield", "square.and.pencil", "arrow.triangle.2.circlepath",
                           "bell.badge", "questionmark.circle"})
    EXPECT_TRUE(iconFor(name)) << name;
  for (const char* name : {"", "Sparkles", "no.such.symbol", "sparkles "}) {
    EXPECT_FALSE(iconFor(name)) << name;
    // Comparing addresses checks that an unknown name gets the one shared placeholder string, not
    // a copy. A change of case or a trailing space already makes a name unknown.
    EXPECT_EQ(&symbolSVG(name), &placeholderSVG());
  }
}

}  // namespace
}  // namespace tamrel::ui
