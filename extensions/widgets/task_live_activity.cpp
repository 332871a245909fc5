/*
 * Codes the Live Activity's attributes and content state as JSON through two field lists. It turns
 * one context into a TaskActivityPresentation and draws the Lock Screen view and the island
 * regions from that. The presentation picks the title and project, clamps the step counts and
 * chooses a status text. A stale context hides a status that is not final. lockScreen() and
 * presentation() each build their own TaskActivityPresentation from the same context, so both show
 * the same texts. taskDeepLink() gives the tap link for the Lock Screen and for the island.
 */
#include "extensions/widgets/task_live_activity.hpp"

#include <algorithm>

#include <boost/url/parse.hpp>

#include "platform/text/words.hpp"

namespace tamrel {

namespace {

// These are the members the macros below decode, encode, compare and hash for the content state.
constexpr auto stateFields =
    coding::fields(TAMREL_FIELD(TamrelTaskAttributes::ContentState, status),
                   TAMREL_FIELD(TamrelTaskAttributes::ContentState, completed),
                   TAMREL_FIELD(TamrelTaskAttributes::ContentState, total),
                   TAMREL_FIELD(TamrelTaskAttributes::ContentState, updated),
                   TAMREL_FIELD(TamrelTaskAttributes::ContentState, conversationTitle),
                   TAMREL_FIELD(TamrelTaskAttributes::ContentState, projectTitle));

// These are the members the macros below decode and encode for the attributes; equality and
// hashing are generated for the state only.
constexpr auto attributeFields = coding::fields(
    TAMREL_FIELD(TamrelTaskAttributes, context), TAMREL_FIELD(TamrelTaskAttributes, run),
    TAMREL_FIELD(TamrelTaskAttributes, owner),
    TAMREL_FIELD(TamrelTaskAttributes, conversationTitle),
    TAMREL_FIELD(TamrelTaskAttributes, projectTitle));

// A row has up to three words; shorter rows leave the rest empty, and statusLabel skips the empty
// ones.
struct StatusRow {
  std::array<std::string_view, 3> words;
  std::string_view text;
};

// First matching row wins; a word in no row reads "Checking status".
constexpr std::array<StatusRow, 9> statusTable{{
    {{"complete", "completed", "done"}, "Complete"},
    {{"failed", "incomplete", "interrupted"}, "Needs attention"},
    {{"cancelled", "canceled"}, "Stopped"},
    {{"paused"}, "Paused"},
    {{"pause_requested"}, "Pausing safely"},
    {{"waiting_desktop"}, "Waiting for computer"},
    {{"continued"}, "Continued in conversation"},
    {{"queued"}, "Queued"},
    {{"running", "resuming"}, "Working"},
}};

// The match is exact and case-sensitive. For example, "canceled" gives "Stopped", while "Running"
// or an empty status gives "Checking status".
std::string_view statusLabel(std::string_view status) {
  for (const StatusRow& row : statusTable)
    for (std::string_view w : row.words)
      if (!w.empty() && w == status) return row.text;
  return "Checking status";
}

}  // namespace

using TaskState = TamrelTaskAttributes::ContentState;
TAMREL_CODING_DECODE(TaskState, stateFields)
TAMREL_CODING_ENCODE(TaskState, stateFields)
TAMREL_CODING_EQUALITY(TaskState, stateFields)
TAMREL_CODING_HASH(TaskState, stateFields)
TAMREL_CODING_DECODE(TamrelTaskAttributes, attributeFields)
TAMREL_CODING_ENCODE(TamrelTaskAttributes, attributeFields)

std::optional<std::string> normalizedTitle(const std::optional<std::string>& text) {
  // An absent text stays absent.
  if (!text) return std::nullopt;
  std::string joined;
  // Runs of whitespace collapse to one space, and leading and trailing whitespace is dropped. For
  // example, "  Plan   trip\n" becomes "Plan trip".
  for (std::string_view word : text::splitWhitespace(*text)) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  // A text of whitespace only ends up empty here and counts as absent.
  if (joined.empty()) return std::nullopt;
  // The cut counts graphemes, so a character made of several bytes or code points is never split.
  return text::prefixGraphemes(joined, 100);
}

TaskActivityPresentation::TaskActivityPresentation(const TaskActivityContext& context) {
  const TamrelTaskAttributes& a = context.attributes;
  const TaskState& s = context.state;
  // A title in the state wins even when blank.
  const std::optional<std::string>& titleSource =
      s.conversationTitle ? s.conversationTitle : a.conversationTitle;
  // The fallback guarantees a non-empty title, for example "Conversation abc" for context "abc".
  title = normalizedTitle(titleSource).value_or("Conversation " + a.context);
  const std::optional<std::string>& projectSource =
      s.projectTitle ? s.projectTitle : a.projectTitle;
  project = normalizedTitle(projectSource);
  // A project equal to the title is dropped, so the same name is not shown twice.
  if (project == title) project.reset();
  // For example, total -2 becomes 0 and forces completed to 0. Total 5 with completed 7 gives 5 of
  // 5.
  total = std::max<std::int64_t>(s.total, 0);
  completed = std::clamp<std::int64_t>(s.completed, 0, total);
  // The raw status is checked against the final words, not its label.
  bool terminal = std::find(terminalStatuses.begin(), terminalStatuses.end(), s.status) !=
                  terminalStatuses.end();
  // Staleness only hides a status that is not final. A final one keeps its label, and stale stays
  // false.
  if (context.isStale && !terminal) {
    statusText = "Status unavailable";
    stale = true;
    return;
  }
  stale = false;
  statusText = std::string(statusLabel(s.status));
}

std::string progressCaption(const TaskActivityPresentation& p) {
  // For example, "3 of 5 plan steps"; when stale, "Last confirmed: 3 of 5 plan steps".
  std::string caption =
      std::to_string(p.completed) + " of " + std::to_string(p.total) + " plan steps";
  return p.stale ? "Last confirmed: " + caption : caption;
}

std::string monogram(const TaskActivityPresentation& p) {
  std::string letters;
  std::vector<std::string_view> words = text::splitWhitespace(p.title);
  // The first grapheme of at most the first two words is taken. For example, "plan trip ideas"
  // gives "PT". The title is never blank, so there is at least one letter.
  for (std::size_t i = 0; i < words.size() && i < 2; ++i)
    letters += text::prefixGraphemes(words[i], 1);
  return text::upperCased(letters);
}

std::optional<std::string> taskDeepLink(const TamrelTaskAttributes& attributes) {
  // The context is appended as it is, not escaped.
  std::string link = "tamrel://workspace?context=" + attributes.context;
  // When the result does not parse as a URI, no link is set on the Lock Screen or on the island.
  if (!boost::urls::parse_uri(link)) return std::nullopt;
  return link;
}

namespace {

using namespace ui;

// The bar and caption of the plan's progress, or the hint of a stale activity without a plan.
std::vector<View> progressBlock(const TaskActivityPresentation& p) {
  std::vector<View> views;
  auto caption = [](std::string text) {
    return Text(std::move(text))
        .font(Font::styled(TextStyle::caption))
        .foreground(Paint::secondary());
  };
  // A total of at least 1 keeps the division defined. A stale activity drops the bar but keeps the
  // caption, which then starts with "Last confirmed".
  if (p.total >= 1) {
    if (!p.stale)
      views.push_back(ProgressView(double(p.completed) / double(p.total)).tint(Color::orange()));
    views.push_back(caption(progressCaption(p)));
  } else if (p.stale) {
    views.push_back(caption("Open this conversation to check its latest status."));
  }
  return views;
}

View column(std::vector<View> views) {
  return VStack(std::move(views), HAlign::leading, 5);
}

// The title, at most two lines, and the project line when there is one.
void appendTitle(std::vector<View>& lines, const TaskActivityPresentation& p) {
  lines.push_back(Text(p.title).font(Font::styled(TextStyle::headline)).lineLimit(2));
  if (p.project)
    lines.push_back(Text(*p.project)
                        .font(Font::styled(TextStyle::caption))
                        .foreground(Paint::secondary())
                        .lineLimit(1));
}

}  // namespace

ui::View TamrelTaskLiveActivity::lockScreen(const TaskActivityContext& context) {
  TaskActivityPresentation p(context);
  std::vector<View> lines;
  lines.push_back(
      Text("Tamrel").font(Font::styled(TextStyle::caption)).foreground(Paint::secondary()));
  appendTitle(lines, p);
  lines.push_back(Text(p.statusText).font(Font::styled(TextStyle::subheadline)));
  for (View& v : progressBlock(p)) lines.push_back(std::move(v));
  // An update time of 0 is treated as unknown, so the line is left out.
  if (p.stale && context.state.updated > 0)
    lines.push_back(
        HStack({Text("Last update"), Text(DateText{context.state.updated, DateStyle::relative}),
                Text("ago")},
               VAlign::center, 3)
            .font(Font::styled(TextStyle::caption2))
            .foreground(Paint::secondary()));
  // The symbol is decorative and hidden from accessibility; the column fills the rest of the
  // width, top-left aligned.
  return HStack({Symbol("sparkles")
                     .font(Font::styled(TextStyle::title2))
                     .foreground(Color::orange())
                     .accessibilityHidden(),
                 column(std::move(lines)).maxWidth(Alignment::topLeading())},
                VAlign::top, 12)
      .padding(16);
}

widgetkit::ActivityConfiguration TamrelTaskLiveActivity::body() {
  return widgetkit::ActivityConfiguration::of<TamrelTaskAttributes>(
      "TamrelTaskLiveActivity", &TamrelTaskLiveActivity::presentation);
}

activitykit::ActivityPresentation TamrelTaskLiveActivity::presentation(
    const TaskActivityContext& context) {
  TaskActivityPresentation p(context);
  std::optional<std::string> link = taskDeepLink(context.attributes);
  activitykit::ActivityPresentation out;
  out.lockScreen.content = lockScreen(context);
  out.lockScreen.backgroundTint = Color::black().withOpacity(0.86);
  out.lockScreen.systemActionForeground = Color::white();
  out.lockScreen.widgetURL = link;

  auto& island = out.island;
  island.expandedLeading = Label("Tamrel", "sparkles")
                               .font(Font::styled(TextStyle::caption))
                               .foreground(Color::orange());
  island.expandedTrailing = Text(p.statusText).font(Font::styled(TextStyle::caption)).lineLimit(1);
  std::vector<View> bottom;
  appendTitle(bottom, p);
  for (View& v : progressBlock(p)) bottom.push_back(std::move(v));
  island.expandedBottom = column(std::move(bottom)).maxWidth(Alignment::leading());

  // This text is used in the accessibility labels. For example, with a project, "Trip, Packing".
  std::string named = p.project ? *p.project + ", " + p.title : p.title;
  FrameSpec narrow;
  // The compact leading region is at most 110 points wide, so a long title is cut to one line
  // within it.
  narrow.maxWidth = 110;
  island.compactLeading =
      HStack({Symbol("sparkles").foreground(Color::orange()),
              Text(p.title).font(Font::styled(TextStyle::caption2)).lineLimit(1)},
             VAlign::center, 4)
          .frame(narrow)
          .accessibilityLabel("Tamrel, " + named);
  // In order: a stale activity shows a clock, an activity without plan steps shows an ellipsis
  // labelled with its status, and otherwise the counts show, for example "3/5".
  if (p.stale)
    island.compactTrailing = Symbol("clock").accessibilityLabel("Status unavailable");
  else if (p.total == 0)
    island.compactTrailing = Symbol("ellipsis").accessibilityLabel(p.statusText);
  else
    island.compactTrailing = Text(std::to_string(p.completed) + "/" + std::to_string(p.total))
                                 .font(Font::styled(TextStyle::caption2));
  // The minimal region shows only the monogram, so its accessibility label carries the title,
  // project and status.
  island.minimal = Text(monogram(p))
                       .font(Font::styled(TextStyle::caption2).bold())
                       .foreground(Color::orange())
                       .accessibilityLabel("Tamrel, " + named + ", " + p.statusText);
  island.keylineTint = Color::orange();
  island.widgetURL = link;
  return out;
}

}  // namespace tamrel
