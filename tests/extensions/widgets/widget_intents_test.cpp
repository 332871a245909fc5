// The widgets' intents as the system sees them (titles, parameters, defaults, choices), the
// palette enum, and the checklist query over a scripted load.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "extensions/widgets/widget_intents.hpp"
#include "platform/async/task.hpp"

namespace tamrel {
namespace {

namespace asio = boost::asio;

// allCases must list the palettes in the table's order. Each raw value maps to its display title
// and back through fromRawValue.
TEST(WidgetPaletteTest, CasesFollowThePaletteTableInOrder) {
  const std::pair<const char*, const char*> table[] = {
      {"tamrel", "Crimson"},     {"red", "Scarlet"},     {"midnight", "Midnight"},
      {"dusk", "Dusk"},          {"aurora", "Aurora"},   {"rose", "Rosewater"},
      {"ocean", "After hours"},  {"mono", "Obsidian"},   {"sandstone", "Sandstone"},
      {"sage", "Sage"},          {"mist", "Mist"},       {"ember", "Ember"},
      {"citrus", "Citrus noir"}, {"lagoon", "Lagoon"},   {"nebula", "Nebula"},
      {"espresso", "Espresso"},  {"peach", "Peach tea"}, {"periwinkle", "Periwinkle"},
      {"seaglass", "Sea glass"},
  };
  const auto& cases = WidgetPalette::allCases();
  // Checking the size first keeps table[i] in range inside the loop.
  ASSERT_EQ(cases.size(), std::size(table));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(table[i].first);
    EXPECT_EQ(cases[i].rawValue(), table[i].first);
    EXPECT_EQ(cases[i].displayRepresentation().title, table[i].second);
    EXPECT_EQ(WidgetPalette::fromRawValue(table[i].first), cases[i]);
  }
  EXPECT_EQ(WidgetPalette::typeDisplayName, "Colour theme");
  // Only raw values are accepted. A display title, a capitalised or padded raw value, or an
  // unknown name each give nullopt.
  for (const char* other : {"Tamrel", "Crimson", "", " sage", "sage ", "light", "sea glass"})
    EXPECT_EQ(WidgetPalette::fromRawValue(other), std::nullopt) << other;
}

// The fields of a fresh configuration must agree with the defaults its description advertises to
// the system.
TEST(PlanConfigurationTest, ANewConfigurationHoldsTheDefaultsItsDescriptionNames) {
  PlanConfiguration fresh;
  EXPECT_EQ(fresh.palette.rawValue(), "tamrel");
  EXPECT_EQ(fresh.palette.displayName(), "Crimson");
  EXPECT_TRUE(fresh.showDetails);
  EXPECT_FALSE(fresh.checklist);

  const intents::IntentDescription& d = PlanConfiguration::description();
  EXPECT_EQ(d.title, "Make it yours");
  ASSERT_EQ(d.parameters.size(), 3u);
  EXPECT_EQ(d.parameters[0].name, "palette");
  EXPECT_EQ(d.parameters[0].title, "Colour theme");
  // The palette default travels as a JSON string holding the raw value, not the display title.
  EXPECT_EQ(d.parameters[0].defaultValue, boost::json::value("tamrel"));
  EXPECT_TRUE(d.parameters[0].hasOptions);
  EXPECT_EQ(d.parameters[1].name, "showDetails");
  EXPECT_EQ(d.parameters[1].title, "Show personal details");
  EXPECT_EQ(d.parameters[1].defaultValue, boost::json::value(true));
  EXPECT_EQ(d.parameters[2].name, "checklist");
  EXPECT_EQ(d.parameters[2].title, "Checklist (Checklist widget only)");
  EXPECT_TRUE(d.parameters[2].isOptional);
  // The checklist is optional and has no default, matching the empty field checked above.
  EXPECT_FALSE(d.parameters[2].defaultValue);
  EXPECT_TRUE(d.parameters[2].hasOptions);
  // Performing the configuration does nothing and returns an empty result.
  EXPECT_EQ(runUntilComplete(fresh.perform()), intents::IntentResult{});
}

// The intent is hidden from discovery. It has five parameters in this order, none with a default
// or a range; line and revision use a stepper.
TEST(CompleteTamrelTaskTest, IsHiddenAndTravelsAsAButtonsCall) {
  const intents::IntentDescription& d = CompleteTamrelTask::description();
  EXPECT_EQ(d.title, "Complete checklist item");
  EXPECT_FALSE(d.isDiscoverable);
  const std::pair<const char*, const char*> parameters[] = {{"account", "Account"},
                                                            {"note", "Note"},
                                                            {"line", "Line"},
                                                            {"revision", "Revision"},
                                                            {"text", "Text"}};
  ASSERT_EQ(d.parameters.size(), std::size(parameters));
  for (std::size_t i = 0; i < d.parameters.size(); ++i) {
    EXPECT_EQ(d.parameters[i].name, parameters[i].first);
    EXPECT_EQ(d.parameters[i].title, parameters[i].second);
    EXPECT_FALSE(d.parameters[i].defaultValue);
    EXPECT_FALSE(d.parameters[i].range);
  }
  EXPECT_EQ(d.parameter("line")->controlStyle, intents::ControlStyle::stepper);
  EXPECT_EQ(d.parameter("revision")->controlStyle, intents::ControlStyle::stepper);

  // The values 12 and 40 are read back below as line and revision after the call round-trips.
  const CompleteTamrelTask task(WidgetTask{"n1", "Groceries", 12, "Lemons", 40}, "acct-1");
  EXPECT_EQ(task.account, "acct-1");
  ui::IntentCall call = task.call();
  EXPECT_EQ(call.type, "CompleteTamrelTask");
  std::optional<CompleteTamrelTask> back = CompleteTamrelTask::fromCall(call);
  ASSERT_TRUE(back);
  // Rebuilding from the call must give an identical call, so no parameter is lost or reshaped on
  // the way.
  EXPECT_EQ(back->call(), call);
  EXPECT_EQ(back->line, 12);
  EXPECT_EQ(back->revision, 40);

  // Every parameter is required: removing any single one makes fromCall fail.
  for (const char* key : {"account", "note", "line", "revision", "text"}) {
    ui::IntentCall missing = call;
    missing.parameters.erase(key);
    EXPECT_FALSE(CompleteTamrelTask::fromCall(missing)) << key;
  }
  // A line sent as a string rather than a number is rejected, as is a call of another intent type.
  ui::IntentCall wrongType = call;
  wrongType.parameters["line"] = "12";
  EXPECT_FALSE(CompleteTamrelTask::fromCall(wrongType));
  ui::IntentCall otherIntent = call;
  otherIntent.type = "StopLabAutomationIntent";
  EXPECT_FALSE(CompleteTamrelTask::fromCall(otherIntent));
}

WidgetChecklist list(std::string id, std::string title) {
  return {std::move(id), std::move(title), 3, 1, {}};
}

// loads is passed by pointer, so the count survives the lambda copy held by the query. Each load
// increments it once.
ChecklistQuery answering(WidgetSnapshotResult result, int* loads) {
  ChecklistQuery query;
  query.load = [result, loads]() -> asio::awaitable<WidgetSnapshotResult> {
    ++*loads;
    co_return result;
  };
  return query;
}

// Suggested ids join the loaded account and the list id with a colon, and an empty title becomes
// "Untitled checklist". A saved copy is suggested under its own account. A snapshot without lists,
// or no snapshot at all, gives nothing, but the load still runs once.
TEST(ChecklistQueryTest, SuggestsTheListsOfTheLoadedSnapshotUnderItsAccount) {
  WidgetSnapshot snapshot;
  snapshot.lists = std::vector<WidgetChecklist>{list("l1", "Groceries"), list("l2", "")};
  struct Row {
    const char* name;
    WidgetSnapshotResult result;
    std::vector<ChecklistEntity> expected;
  };
  // Default-constructed, so its lists field is left unset.
  WidgetSnapshot noLists;
  const Row rows[] = {
      {"fresh",
       {snapshot, "acct-1", 0, "", false},
       {{"acct-1:l1", "Groceries"}, {"acct-1:l2", "Untitled checklist"}}},
      {"saved copy",
       {snapshot, "acct-7", 0, "", true},
       {{"acct-7:l1", "Groceries"}, {"acct-7:l2", "Untitled checklist"}}},
      {"lists absent", {noLists, "acct-1", 0, "", false}, {}},
      {"no snapshot", {std::nullopt, "", 0, "Open Tamrel to connect", false}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int loads = 0;
    std::vector<ChecklistEntity> entities =
        runUntilComplete(answering(row.result, &loads).suggestedEntities());
    EXPECT_EQ(entities, row.expected);
    EXPECT_EQ(loads, 1);
  }
  const ChecklistEntity untitled{"acct-1:l2", "Untitled checklist"};
  // The display shows only the title; the other two fields are empty.
  const intents::DisplayRepresentation shown{"Untitled checklist", std::nullopt, std::nullopt};
  EXPECT_EQ(untitled.displayRepresentation(), shown);
}

// Results follow the suggestion order, not the order asked. Duplicates collapse, and an id matches
// only with the loaded account's prefix. Bare or unknown ids are skipped, and asking for none
// gives none.
TEST(ChecklistQueryTest, EntitiesByIdentifierKeepSuggestionOrderAndTheAccountsOwn) {
  WidgetSnapshot snapshot;
  snapshot.lists =
      std::vector<WidgetChecklist>{list("l1", "One"), list("l2", "Two"), list("l3", "Three")};
  const WidgetSnapshotResult result{snapshot, "acct-1", 0, "", false};
  struct Row {
    const char* name;
    std::vector<std::string> identifiers;
    std::vector<std::string> found;
  };
  const Row rows[] = {
      {"in suggestion order", {"acct-1:l3", "acct-1:l1"}, {"acct-1:l1", "acct-1:l3"}},
      {"twice gives once", {"acct-1:l2", "acct-1:l2"}, {"acct-1:l2"}},
      {"another account's list", {"acct-2:l1"}, {}},
      {"bare list id", {"l1"}, {}},
      {"unknown mixed in", {"acct-1:l9", "acct-1:l2"}, {"acct-1:l2"}},
      {"none asked", {}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int loads = 0;
    std::vector<ChecklistEntity> entities =
        runUntilComplete(answering(result, &loads).entities(row.identifiers));
    std::vector<std::string> ids;
    for (const auto& e : entities) ids.push_back(e.id);
    EXPECT_EQ(ids, row.found);
  }
}

}  // namespace
}  // namespace tamrel
