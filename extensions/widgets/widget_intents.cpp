/*
 * Maps each palette case to a row of the palette table, turns a loaded snapshot into checklist
 * choices, and describes and performs the widget intents. The two descriptions are built once as
 * statics. CompleteTamrelTask converts to a button's IntentCall and back. Performing it checks the
 * stored account before and after loading a session, then posts the completion. Timelines are
 * reloaded whether or not that work succeeded, and only then is any failure rethrown.
 */
#include "extensions/widgets/widget_intents.hpp"

#include <algorithm>
#include <exception>
#include <set>
#include <utility>

#include <boost/json/object.hpp>

#include "core/client/api.hpp"
#include "core/client/encrypted_transport.hpp"
#include "core/client/encryption_error.hpp"
#include "core/model/core_records.hpp"
#include "extensions/widgets/app_palette.hpp"
#include "platform/json/json.hpp"
#include "platform/widgetkit/widgetkit.hpp"

namespace tamrel {

namespace asio = boost::asio;

// rawValue and displayName index Theme::palettes() by case, so the case count must equal the
// table's row count. The concept checks confirm at compile time that the types meet the intents
// requirements.
static_assert(WidgetPalette::caseCount == Theme::paletteCount);
static_assert(intents::AppEnum<WidgetPalette>);
static_assert(intents::AppEntity<ChecklistEntity>);
static_assert(intents::EntityQuery<ChecklistQuery, ChecklistEntity>);

// ---- WidgetPalette ----

const std::array<WidgetPalette, WidgetPalette::caseCount>& WidgetPalette::allCases() {
  // Built once, on the first call. It casts each index from 0 to caseCount - 1 to Case, so the
  // enum must stay contiguous from zero in table order.
  static const std::array<WidgetPalette, caseCount> cases = [] {
    std::array<WidgetPalette, caseCount> all;
    for (std::size_t i = 0; i < caseCount; ++i) all[i] = WidgetPalette(static_cast<Case>(i));
    return all;
  }();
  return cases;
}

// Linear search over every case. The comparison is exact, so any difference in letters or spacing
// gives none rather than a nearby palette.
std::optional<WidgetPalette> WidgetPalette::fromRawValue(std::string_view raw) {
  for (const WidgetPalette& palette : allCases())
    if (palette.rawValue() == raw) return palette;
  return std::nullopt;
}

// The cases follow the rows of the palette table, so the row gives the id and the name.
std::string_view WidgetPalette::rawValue() const {
  // The static_assert on caseCount keeps this index inside the table.
  return Theme::palettes()[static_cast<std::size_t>(value_)].id;
}

std::string_view WidgetPalette::displayName() const {
  return Theme::palettes()[static_cast<std::size_t>(value_)].name;
}

// Only the title is filled; the other two representation fields stay empty.
intents::DisplayRepresentation WidgetPalette::displayRepresentation() const {
  return {std::string(displayName()), {}, {}};
}

// ---- ChecklistQuery ----

std::vector<ChecklistEntity> ChecklistQuery::entitiesOf(const WidgetSnapshotResult& result) {
  // No snapshot, or a snapshot without lists, gives an empty vector, so a failed load yields no
  // choices rather than an error.
  std::vector<ChecklistEntity> entities;
  if (!result.snapshot || !result.snapshot->lists) return entities;
  // Each id is the account, ":" and the list id. For example, account "a1" and list "L" give
  // "a1:L". An empty title shows as the untitled text.
  for (const WidgetChecklist& list : *result.snapshot->lists)
    entities.push_back({result.account + ":" + list.id,
                        list.title.empty() ? std::string(ChecklistEntity::untitled) : list.title});
  return entities;
}

asio::awaitable<std::vector<ChecklistEntity>> ChecklistQuery::suggestedEntities() const {
  // The awaitable is created here and awaited on the next line. An empty load hook falls back to
  // the default loader.
  asio::awaitable<WidgetSnapshotResult> loading = load ? load() : WidgetSnapshotLoader::load();
  WidgetSnapshotResult result = co_await std::move(loading);
  co_return entitiesOf(result);
}

asio::awaitable<std::vector<ChecklistEntity>> ChecklistQuery::entities(
    std::vector<std::string> identifiers) const {
  // The set drops duplicate identifiers. Matches come out in suggestion order, not request order:
  // requests "a:2", "a:1", "a:2" against suggestions a:1, a:2, a:3 give a:1 then a:2.
  const std::set<std::string> wanted(identifiers.begin(), identifiers.end());
  std::vector<ChecklistEntity> suggested = co_await suggestedEntities();
  std::vector<ChecklistEntity> found;
  // Moving out is fine because `suggested` is a local copy that is discarded after the loop.
  for (ChecklistEntity& entity : suggested)
    if (wanted.contains(entity.id)) found.push_back(std::move(entity));
  co_return found;
}

// ---- PlanConfiguration ----

const intents::IntentDescription& PlanConfiguration::description() {
  // The default palette comes from a default-constructed WidgetPalette, which is the tamrel case,
  // matching PlanConfiguration's member default.
  static const intents::IntentDescription d{
      .type = std::string(type),
      .title = std::string(title),
      .parameters = {
          {.name = "palette",
           .title = "Colour theme",
           .valueType = "WidgetPalette",
           .defaultValue = boost::json::value(WidgetPalette().rawValue()),
           .hasOptions = true},
          {.name = "showDetails",
           .title = "Show personal details",
           .valueType = "Boolean",
           .defaultValue = boost::json::value(true)},
          {.name = "checklist",
           .title = "Checklist (Checklist widget only)",
           .valueType = "ChecklistEntity",
           .isOptional = true,
           .hasOptions = true},
      }};
  return d;
}

asio::awaitable<intents::IntentResult> PlanConfiguration::perform() const {
  co_return intents::IntentResult{};
}

// ---- CompleteTamrelTask ----

CompleteTamrelTask::CompleteTamrelTask(const WidgetTask& task, std::string account)
    : account(std::move(account)),
      note(task.note),
      line(task.line),
      revision(task.revision),
      text(task.text) {}

const intents::IntentDescription& CompleteTamrelTask::description() {
  using intents::ControlStyle;
  // The parameter names here must match the keys that call() writes and fromCall() reads.
  static const intents::IntentDescription d{
      .type = std::string(type),
      .title = std::string(title),
      .isDiscoverable = false,
      .parameters = {
          {.name = "account", .title = "Account", .valueType = "String"},
          {.name = "note", .title = "Note", .valueType = "String"},
          {.name = "line",
           .title = "Line",
           .valueType = "Integer",
           .controlStyle = ControlStyle::stepper},
          {.name = "revision",
           .title = "Revision",
           .valueType = "Integer",
           .controlStyle = ControlStyle::stepper},
          {.name = "text", .title = "Text", .valueType = "String"},
      }};
  return d;
}

ui::IntentCall CompleteTamrelTask::call() const {
  // Keys mirror description(). fromCall() reads these same five keys back.
  return {std::string(type), boost::json::object{{"account", account},
                                                 {"note", note},
                                                 {"line", line},
                                                 {"revision", revision},
                                                 {"text", text}}};
}

// A call of another intent type is rejected before any parameter is read.
std::optional<CompleteTamrelTask> CompleteTamrelTask::fromCall(const ui::IntentCall& call) {
  if (call.type != type) return std::nullopt;
  auto text = [&](std::string_view key) -> std::optional<std::string> {
    // A missing key gives none, and so does a value that json::asString does not accept as a
    // string.
    const boost::json::value* v = call.parameters.if_contains(key);
    if (v == nullptr) return std::nullopt;
    std::optional<std::string_view> s = json::asString(*v);
    if (!s) return std::nullopt;
    return std::string(*s);
  };
  auto integer = [&](std::string_view key) -> std::optional<std::int64_t> {
    const boost::json::value* v = call.parameters.if_contains(key);
    // json::asInt64 decides which JSON values count as integers; anything else gives none.
    return v == nullptr ? std::nullopt : json::asInt64(*v);
  };
  std::optional<std::string> account = text("account"), note = text("note"), body = text("text");
  std::optional<std::int64_t> line = integer("line"), revision = integer("revision");
  // A single missing or wrongly typed parameter rejects the whole call, so no partly filled task
  // is produced.
  if (!account || !note || !body || !line || !revision) return std::nullopt;
  CompleteTamrelTask task;
  task.account = std::move(*account);
  task.note = std::move(*note);
  task.line = *line;
  task.revision = *revision;
  task.text = std::move(*body);
  return task;
}

namespace {

// Whether `record` is the connection of `account`; an empty account counts as none.
bool belongsTo(const std::optional<EncryptedCredentials>& record, const std::string& account) {
  return record && record->accountID && !record->accountID->empty() &&
         *record->accountID == account;
}

asio::awaitable<void> complete(CompleteTamrelTask task,
                               CompleteTamrelTask::Credentials credentials) {
  // 1 and 2. The widget must still belong to the signed-in account.
  std::optional<EncryptedCredentials> record = credentials();
  // Checked before any network work. A record with no account, or a different one, stops here.
  if (!belongsTo(record, task.account))
    throw encryptionError("Open Tamrel to reconnect your account.");

  // 3.
  API api;
  // This suspension is where the host app can change the stored record, hence the second read
  // below.
  co_await api.loadSession();

  // 4. The host app may have switched accounts while the session loaded.
  record = credentials();
  if (!belongsTo(record, task.account))
    throw encryptionError("Your account changed. Refresh the widget.");

  // 5.
  RequestOptions options;
  options.method = "POST";
  options.json = boost::json::object{
      {"note", task.note}, {"line", task.line}, {"revision", task.revision}, {"text", task.text}};
  // The response carries no body. A throw from the request propagates to perform(), which reloads
  // timelines before rethrowing.
  co_await api.request<Empty>("widgets/complete", std::move(options));
}

}  // namespace

asio::awaitable<intents::IntentResult> CompleteTamrelTask::perform() const {
  // The default credential source is the shared transport's stored record.
  return perform([] { return EncryptedTransport::shared().storedCredentials(); });
}

asio::awaitable<intents::IntentResult> CompleteTamrelTask::perform(Credentials credentials) const {
  std::exception_ptr failure;
  // complete() takes the task by value, so the coroutine keeps its own copy across suspensions
  // instead of referring to *this.
  asio::awaitable<void> work = complete(*this, std::move(credentials));
  try {
    // The failure is captured rather than allowed to escape, so the timeline reload below still
    // runs.
    co_await std::move(work);
  } catch (...) {
    failure = std::current_exception();
  }
  // 6. Every outcome redraws the widgets, so a stale item does not linger.
  widgetkit::WidgetCenter::shared().reloadAllTimelines();
  // The caller sees the original exception, but only after the widgets have been asked to redraw.
  if (failure) std::rethrow_exception(failure);
  co_return intents::IntentResult{};
}

}  // namespace tamrel
