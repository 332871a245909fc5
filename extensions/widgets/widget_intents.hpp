#pragma once
// The widgets' own app intents: the configuration every widget is edited with ("Make it yours":
// palette, personal details, checklist), the checklist entity and its query, and the completion
// of a checklist item behind a widget's tick button.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "extensions/widgets/widget_snapshot.hpp"
#include "platform/intents/intents.hpp"
#include "platform/ui/view.hpp"

namespace tamrel {

// The palette a widget is drawn with: one case per row of the palette table (Theme::palettes()),
// in that order. Its raw value is the palette's id, its display name the palette's name.
class WidgetPalette {
 public:
  enum class Case : std::uint8_t {
    tamrel,
    red,
    midnight,
    dusk,
    aurora,
    rose,
    ocean,
    mono,
    sandstone,
    sage,
    mist,
    ember,
    citrus,
    lagoon,
    nebula,
    espresso,
    peach,
    periwinkle,
    seaglass,
  };
  static constexpr std::size_t caseCount = 19;
  static constexpr std::string_view typeDisplayName = "Colour theme";

  constexpr WidgetPalette() = default;
  constexpr WidgetPalette(Case value) : value_(value) {}  // NOLINT: a case is a palette

  static const std::array<WidgetPalette, caseCount>& allCases();
  // Only an exact match of a raw value makes a palette.
  static std::optional<WidgetPalette> fromRawValue(std::string_view raw);

  Case value() const { return value_; }
  std::string_view rawValue() const;
  std::string_view displayName() const;
  intents::DisplayRepresentation displayRepresentation() const;

  bool operator==(const WidgetPalette&) const = default;

 private:
  Case value_ = Case::tamrel;
};

}  // namespace tamrel

// Palettes hash by their raw value, as they compare.
template <>
struct std::hash<tamrel::WidgetPalette> {
  std::size_t operator()(const tamrel::WidgetPalette& palette) const noexcept {
    return std::hash<std::string_view>{}(palette.rawValue());
  }
};

namespace tamrel {

struct ChecklistQuery;

// A shared checklist as a configuration choice. `id` is the account, ":" and the list's id, so a
// choice stays tied to the account that made it.
struct ChecklistEntity {
  using Query = ChecklistQuery;
  static constexpr std::string_view typeDisplayName = "Checklist";
  static constexpr std::string_view untitled = "Untitled checklist";

  std::string id;
  std::string title;

  intents::DisplayRepresentation displayRepresentation() const { return {title, {}, {}}; }
  bool operator==(const ChecklistEntity&) const = default;
};

// The checklists of a freshly loaded snapshot. Never fails: a failed load gives no checklists.
struct ChecklistQuery {
  // How the snapshot is loaded; empty: WidgetSnapshotLoader::load() with every default.
  std::function<boost::asio::awaitable<WidgetSnapshotResult>()> load;

  boost::asio::awaitable<std::vector<ChecklistEntity>> suggestedEntities() const;
  // The suggested checklists whose id is one of `identifiers`, in suggestion order, each once.
  boost::asio::awaitable<std::vector<ChecklistEntity>> entities(
      std::vector<std::string> identifiers) const;

  // The entities of a loader result, in snapshot order.
  static std::vector<ChecklistEntity> entitiesOf(const WidgetSnapshotResult& result);
};

// The configuration intent of every widget. A new one holds the defaults: palette "tamrel",
// details shown, no checklist.
struct PlanConfiguration {
  static constexpr std::string_view type = "PlanConfiguration";
  static constexpr std::string_view title = "Make it yours";

  WidgetPalette palette = WidgetPalette::Case::tamrel;
  bool showDetails = true;
  std::optional<ChecklistEntity> checklist;

  static const intents::IntentDescription& description();
  // Configuration intents do nothing when performed.
  boost::asio::awaitable<intents::IntentResult> perform() const;

  bool operator==(const PlanConfiguration&) const = default;
};

// Ticks one checklist item from a widget: checks that the widget still belongs to the
// signed-in account, sends the completion and reloads every timeline, whatever happened.
struct CompleteTamrelTask {
  static constexpr std::string_view type = "CompleteTamrelTask";
  static constexpr std::string_view title = "Complete checklist item";

  std::string account;
  std::string note;
  std::int64_t line = 0;
  std::int64_t revision = 0;
  std::string text;

  CompleteTamrelTask() = default;
  // The intent of one task of an entry of `account`.
  CompleteTamrelTask(const WidgetTask& task, std::string account);

  static const intents::IntentDescription& description();

  // As a button carries it, and back (none when a parameter is missing or of the wrong type).
  ui::IntentCall call() const;
  static std::optional<CompleteTamrelTask> fromCall(const ui::IntentCall& call);

  boost::asio::awaitable<intents::IntentResult> perform() const;
  // The same, with the connection record read by `credentials` instead of the transport (a
  // seam for tests that change the record between the two reads).
  using Credentials = std::function<std::optional<EncryptedCredentials>()>;
  boost::asio::awaitable<intents::IntentResult> perform(Credentials credentials) const;
};

}  // namespace tamrel
