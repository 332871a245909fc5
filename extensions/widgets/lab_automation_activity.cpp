/*
 * Implements the Live Activity: JSON coding of the attributes and content state from field lists,
 * phase helpers on ContentState, the two button intents, and the views. presentation builds the
 * Lock Screen and the island from shared pieces: the details view, the controls (left out in
 * terminal phases) and the compact progress. Each view decides in the same order: terminal phase,
 * then needing refresh (stale or "unknown"), then known progress, then plain phase.
 */
#include "extensions/widgets/lab_automation_activity.hpp"

#include <algorithm>

namespace tamrel {

namespace {

using State = PhoneAutomationActivityAttributes::ContentState;

// The coding, equality and hash macros below are given this list, so a new ContentState member
// must be listed here to take part in them.
constexpr auto labStateFields = coding::fields(
    TAMREL_FIELD(State, phase), TAMREL_FIELD(State, completed), TAMREL_FIELD(State, total),
    TAMREL_FIELD(State, verified), TAMREL_FIELD(State, deadline));

// Attributes get only decode and encode, over these two fields.
constexpr auto labAttributeFields =
    coding::fields(TAMREL_FIELD(PhoneAutomationActivityAttributes, connection),
                   TAMREL_FIELD(PhoneAutomationActivityAttributes, started));

struct PhaseRow {
  std::string_view phase, label;
};
// Feeds phaseLabel; a phase missing here, such as "unknown", is labelled "Check connection".
constexpr std::array<PhaseRow, 6> phaseTable{{
    {"starting", "Connecting"},
    {"ready", "Ready"},
    {"running", "Automating"},
    {"stopping", "Stopping"},
    {"stopped", "Stopped"},
    {"disconnected", "Disconnected"},
}};

}  // namespace

TAMREL_CODING_DECODE(State, labStateFields)
TAMREL_CODING_ENCODE(State, labStateFields)
TAMREL_CODING_EQUALITY(State, labStateFields)
TAMREL_CODING_HASH(State, labStateFields)
TAMREL_CODING_DECODE(PhoneAutomationActivityAttributes, labAttributeFields)
TAMREL_CODING_ENCODE(PhoneAutomationActivityAttributes, labAttributeFields)

std::string_view State::phaseLabel() const {
  for (const PhaseRow& row : phaseTable)
    if (row.phase == phase) return row.label;
  return "Check connection";
}

bool State::isTerminal() const {
  // True only for "stopped" and "disconnected", as listed in terminalPhases.
  return std::find(terminalPhases.begin(), terminalPhases.end(), phase) != terminalPhases.end();
}

std::optional<double> State::progress() const {
  // No progress without a positive total. completed is clamped into [0, total]: 3 of 4 gives 0.75,
  // 7 of 5 gives 1.0, and -2 of 5 gives 0.0.
  if (total <= 0) return std::nullopt;
  return double(std::clamp<std::int64_t>(completed, 0, total)) / double(total);
}

namespace {

ui::IntentCall intentCall(std::string_view type, const std::optional<std::string>& connection) {
  ui::IntentCall call{std::string(type), {}};
  // An unset connection leaves the call with no parameters.
  if (connection) call.parameters["connection"] = *connection;
  return call;
}

// Either button's intent: its one parameter, the connection, a string with no default.
intents::IntentDescription labIntent(std::string_view type, std::string_view title) {
  return {.type = std::string(type),
          .title = std::string(title),
          .isDiscoverable = false,
          .parameters = {{.name = "connection", .title = "Connection", .valueType = "String"}}};
}

}  // namespace

const intents::IntentDescription& StopLabAutomationIntent::description() {
  // Built once, on the first call, and shared by all later calls.
  static const intents::IntentDescription d = labIntent(type, title);
  return d;
}
const intents::IntentDescription& RefreshLabAutomationIntent::description() {
  static const intents::IntentDescription d = labIntent(type, title);
  return d;
}

ui::IntentCall StopLabAutomationIntent::call() const {
  return intentCall(type, connection);
}
ui::IntentCall RefreshLabAutomationIntent::call() const {
  return intentCall(type, connection);
}

// Runs on the main actor (the process's loop); stopping is the host app's work.
boost::asio::awaitable<intents::IntentResult> StopLabAutomationIntent::perform() const {
  // Returns an empty result at once.
  co_return intents::IntentResult{};
}
// Runs on the main actor (the process's loop); refreshing is the host app's work.
boost::asio::awaitable<intents::IntentResult> RefreshLabAutomationIntent::perform() const {
  co_return intents::IntentResult{};
}

using namespace ui;

namespace {

bool needsRefresh(const State& state, bool stale) {
  // An "unknown" phase is treated the same as stale content.
  return stale || state.phase == "unknown";
}

std::string verifiedSteps(const State& state) {
  return std::to_string(state.completed) + " of " + std::to_string(state.total) + " verified steps";
}

}  // namespace

View LabAutomationCompactProgress::body() const {
  if (state.isTerminal())
    return Symbol("stop.fill").accessibilityLabel(std::string(state.phaseLabel()));
  if (needsRefresh(state, stale))
    return Symbol("questionmark.circle").accessibilityLabel("Status needs refresh");
  if (std::optional<double> progress = state.progress()) {
    // A faint 25% full ring under a ring trimmed from 0 to progress, rotated -90 so the arc begins
    // at the top.
    return ZStack({CircleStroke(Color::cyan().withOpacity(0.25), 2),
                   CircleStroke(Color::cyan(), 2, LineCap::round, 0, *progress).rotation(-90)})
        .frame(16, 16)
        .accessibilityLabel(verifiedSteps(state));
  }
  return Symbol("ellipsis").accessibilityLabel(std::string(state.phaseLabel()));
}

View LabAutomationActivityDetails::body() const {
  auto caption = [](View v) {
    return v.font(Font::styled(TextStyle::caption)).foreground(Paint::secondary());
  };
  // Terminal phases skip the refresh prompt even when stale.
  if (!state.isTerminal() && needsRefresh(state, stale)) {
    // Nothing verified yet (a zero time) has no "last verified" moment to show.
    if (state.verified <= 0) return caption(Text("Refresh to check."));
    // One sentence, wrapping as one.
    return caption(Text("Last verified ") + Text(DateText{state.verified, DateStyle::relative}) +
                   Text(" ago. Refresh to check."));
  }
  if (std::optional<double> progress = state.progress()) {
    return VStack({ProgressView(*progress).tint(Color::cyan()),
                   Text(verifiedSteps(state)).font(Font::styled(TextStyle::caption))},
                  HAlign::leading, 6);
  }
  // Reached only without progress, that is when total is zero or less.
  std::string line = state.isTerminal()          ? "Automation connection ended"
                     : state.phase == "starting" ? "Verifying the server connection"
                                                 : "Ready for a verified task";
  return caption(Text(line));
}

View LabAutomationActivityControls::body() const {
  return HStack({Button(RefreshLabAutomationIntent(connection).call(),
                        Label("Refresh", "arrow.clockwise")),
                 Spacer(),
                 Button(StopLabAutomationIntent(connection).call(), Label("Stop", "stop.fill"))
                     .tint(Color::systemRed())},
                VAlign::center)
      .buttonStyle(ButtonStyle::bordered)
      .font(Font::styled(TextStyle::caption));
}

std::string LabPhoneAutomationWidget::statusLabel(const LabActivityContext& context) {
  const State& s = context.state;
  // Staleness replaces the phase label, except in terminal phases, whose label stays final.
  if (context.isStale && !s.isTerminal()) return "Check status";
  return std::string(s.phaseLabel());
}

View LabPhoneAutomationWidget::lockScreen(const LabActivityContext& context) {
  const State& s = context.state;
  std::vector<View> rows;
  rows.push_back(HStack({Symbol("iphone.radiowaves.left.and.right").foreground(Color::cyan()),
                         Text("Tamrel").font(Font::styled(TextStyle::headline)), Spacer(),
                         Text(statusLabel(context)).font(Font::styled(TextStyle::subheadline))},
                        VAlign::center));
  rows.push_back(LabAutomationActivityDetails{s, context.isStale}.body());
  // The Refresh and Stop buttons are dropped once the phase is terminal.
  if (!s.isTerminal())
    rows.push_back(LabAutomationActivityControls{context.attributes.connection}.body());
  return VStack(std::move(rows), HAlign::leading, 10).padding(16);
}

widgetkit::ActivityConfiguration LabPhoneAutomationWidget::body() {
  return widgetkit::ActivityConfiguration::of<PhoneAutomationActivityAttributes>(
      "LabPhoneAutomationWidget", &LabPhoneAutomationWidget::presentation);
}

activitykit::ActivityPresentation LabPhoneAutomationWidget::presentation(
    const LabActivityContext& context) {
  const State& s = context.state;
  activitykit::ActivityPresentation out;
  out.lockScreen.content = lockScreen(context);
  // Black at 90% opacity behind the Lock Screen content.
  out.lockScreen.backgroundTint = Color::black().withOpacity(0.90);
  out.lockScreen.systemActionForeground = Color::white();

  auto& island = out.island;
  island.expandedLeading = Symbol("iphone.radiowaves.left.and.right").foreground(Color::cyan());
  island.expandedTrailing = Text(statusLabel(context)).font(Font::styled(TextStyle::caption));
  std::vector<View> bottom{LabAutomationActivityDetails{s, context.isStale}.body()};
  if (!s.isTerminal())
    bottom.push_back(LabAutomationActivityControls{context.attributes.connection}.body());
  island.expandedBottom = VStack(std::move(bottom), HAlign::center, 8);
  island.compactLeading =
      Symbol(s.isTerminal() ? "stop.circle" : "iphone.radiowaves.left.and.right")
          .foreground(Color::cyan());
  island.compactTrailing = LabAutomationCompactProgress{s, context.isStale}.body();
  // Same decision order as the compact progress view, reduced to one symbol.
  std::string minimal = s.isTerminal()                     ? "stop.fill"
                        : needsRefresh(s, context.isStale) ? "questionmark.circle"
                                                           : "iphone";
  island.minimal = Symbol(minimal).foreground(Color::cyan());
  island.keylineTint = Color::cyan();
  return out;
}

}  // namespace tamrel
