#pragma once
// The Live Activity of a phone-automation session over a lab connection: its attributes and
// content state (coded as JSON), the phase vocabulary, the views of its Lock Screen and island,
// and the Refresh and Stop intents, which the host app carries out.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/model/coding.hpp"
#include "platform/activitykit/live_activity.hpp"
#include "platform/intents/intents.hpp"
#include "platform/widgetkit/widget_configuration.hpp"

namespace tamrel {

struct PhoneAutomationActivityAttributes {
  struct ContentState {
    std::string phase;
    std::int64_t completed = 0;
    std::int64_t total = 0;
    double verified = 0;  // seconds since 1970; 0 when nothing was verified yet
    double deadline = 0;  // carried for the host app

    std::string_view phaseLabel() const;
    bool isTerminal() const;
    std::optional<double> progress() const;

    static ContentState decode(const coding::Decoder& decoder, const boost::json::value& json);
    boost::json::value encode() const;
    bool operator==(const ContentState& other) const;
    void hash(coding::Hasher& hasher) const;
  };

  std::string connection;
  double started = 0;  // the platform's date value: seconds since 2001-01-01

  static PhoneAutomationActivityAttributes decode(const coding::Decoder& decoder,
                                                  const boost::json::value& json);
  boost::json::value encode() const;
};

using LabActivityContext = activitykit::ActivityViewContext<PhoneAutomationActivityAttributes>;

inline constexpr std::array<std::string_view, 2> terminalPhases{"stopped", "disconnected"};

// The Live Activity's buttons. Each intent has one parameter, the connection (unset by the
// parameterless initialiser). `perform` in the extension does nothing: the platform performs a
// Live Activity intent in the host app, whose intents of these names carry out the command.
struct StopLabAutomationIntent {
  static constexpr std::string_view type = "StopLabAutomationIntent";
  static constexpr std::string_view title = "Stop Tamrel automation";
  static constexpr bool isDiscoverable = false;
  std::optional<std::string> connection;

  StopLabAutomationIntent() = default;
  explicit StopLabAutomationIntent(std::string connection) : connection(std::move(connection)) {}
  static const intents::IntentDescription& description();
  ui::IntentCall call() const;
  boost::asio::awaitable<intents::IntentResult> perform() const;
};

struct RefreshLabAutomationIntent {
  static constexpr std::string_view type = "RefreshLabAutomationIntent";
  static constexpr std::string_view title = "Refresh Tamrel automation";
  static constexpr bool isDiscoverable = false;
  std::optional<std::string> connection;

  RefreshLabAutomationIntent() = default;
  explicit RefreshLabAutomationIntent(std::string connection) : connection(std::move(connection)) {}
  static const intents::IntentDescription& description();
  ui::IntentCall call() const;
  boost::asio::awaitable<intents::IntentResult> perform() const;
};

struct LabAutomationCompactProgress {
  PhoneAutomationActivityAttributes::ContentState state;
  bool stale = false;
  ui::View body() const;
};

struct LabAutomationActivityDetails {
  PhoneAutomationActivityAttributes::ContentState state;
  bool stale = false;
  ui::View body() const;
};

struct LabAutomationActivityControls {
  std::string connection;
  ui::View body() const;
};

struct LabPhoneAutomationWidget {
  // The Live Activity configuration the widget bundle lists: draws through presentation().
  static widgetkit::ActivityConfiguration body();
  static std::string statusLabel(const LabActivityContext& context);
  static ui::View lockScreen(const LabActivityContext& context);
  static activitykit::ActivityPresentation presentation(const LabActivityContext& context);
};

// Declared for the host app's tracing; it has no members.
namespace LabTrace {}

}  // namespace tamrel
