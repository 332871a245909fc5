#pragma once
// The Live Activity of a running work task: its attributes and content state (the contract with
// the host app, coded as JSON), the presentation that turns one context into what is shown, and
// the Lock Screen view and island regions drawn from it. Nothing here keeps state or reads the
// clock: every drawing is a function of the context.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/model/coding.hpp"
#include "platform/activitykit/live_activity.hpp"
#include "platform/widgetkit/widget_configuration.hpp"

namespace tamrel {

struct TamrelTaskAttributes {
  struct ContentState {
    std::string status;
    std::int64_t completed = 0;
    std::int64_t total = 0;
    double updated = 0;  // seconds since 1970
    std::optional<std::string> conversationTitle;
    std::optional<std::string> projectTitle;

    static ContentState decode(const coding::Decoder& decoder, const boost::json::value& json);
    boost::json::value encode() const;
    bool operator==(const ContentState& other) const;
    void hash(coding::Hasher& hasher) const;
  };

  std::string context;
  std::string run;
  std::optional<std::string> owner;
  std::optional<std::string> conversationTitle;
  std::optional<std::string> projectTitle;

  static TamrelTaskAttributes decode(const coding::Decoder& decoder,
                                     const boost::json::value& json);
  boost::json::value encode() const;
};

using TaskActivityContext = activitykit::ActivityViewContext<TamrelTaskAttributes>;

// Status words that are final: staleness no longer hides them.
inline constexpr std::array<std::string_view, 9> terminalStatuses{
    "complete",    "completed", "done",     "failed",   "incomplete",
    "interrupted", "cancelled", "canceled", "continued"};

struct TaskActivityPresentation {
  std::string title;
  std::optional<std::string> project;
  std::string statusText;
  bool stale = false;
  std::int64_t completed = 0;
  std::int64_t total = 0;

  explicit TaskActivityPresentation(const TaskActivityContext& context);
};

// Words joined by single spaces, cut to 100 user-perceived characters; none when blank.
std::optional<std::string> normalizedTitle(const std::optional<std::string>& text);
std::string progressCaption(const TaskActivityPresentation& p);
std::string monogram(const TaskActivityPresentation& p);
// "tamrel://workspace?context=" and the code, when that is a valid URL.
std::optional<std::string> taskDeepLink(const TamrelTaskAttributes& attributes);

struct TamrelTaskLiveActivity {
  // The Live Activity configuration the widget bundle lists: draws through presentation().
  static widgetkit::ActivityConfiguration body();
  static ui::View lockScreen(const TaskActivityContext& context);
  static activitykit::ActivityPresentation presentation(const TaskActivityContext& context);
};

}  // namespace tamrel
