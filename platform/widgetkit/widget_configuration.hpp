#pragma once
// Widgets as an extension declares them to the host: an intent-configured widget (kind string,
// configuration intent, timeline provider, content view, display name, description, supported
// families), the Live Activity widgets (the presentations of their activities), and the bundle
// that lists them in order.
//
// The host drives widgets through `AnyWidget`, which hides the provider's entry and intent types:
// it asks for gallery (preview) entries and timelines and draws an entry for a family.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/activitykit/live_activity.hpp"
#include "platform/ui/metrics.hpp"
#include "platform/ui/view.hpp"
#include "platform/widgetkit/widgetkit.hpp"

namespace tamrel::widgetkit {

using Family = ui::metrics::Family;

// What a widget's content view gives the host for one entry and family.
struct WidgetPresentation {
  ui::View content;
  // Drawn behind the content, filling the whole widget (outside its content margins).
  std::optional<ui::View> containerBackground;
  ui::Alignment containerBackgroundAlignment{};
  // Opened when the widget is tapped outside its buttons and links.
  std::optional<std::string> widgetURL;
};

struct WidgetInfo {
  std::string kind;  // identifies the widget to the host
  std::string displayName;
  std::string description;
  std::vector<Family> supportedFamilies;
};

// One drawn entry: when it is due, and its presentation per family.
struct AnyEntry {
  double date = 0;
  std::function<WidgetPresentation(Family)> present;
};

struct AnyTimeline {
  std::vector<AnyEntry> entries;
  TimelineReloadPolicy policy;
};

// A widget as the host sees it, whatever its entry and configuration types. The configuration
// is the intent's default one unless the host sets one through `configure` (the widget keeps its
// own copy per placed instance: see `instance`).
class AnyWidget {
 public:
  virtual ~AnyWidget() = default;
  virtual const WidgetInfo& info() const = 0;
  virtual AnyEntry placeholder(Family family) const = 0;
  virtual boost::asio::awaitable<AnyEntry> snapshot(TimelineProviderContext context) const = 0;
  virtual boost::asio::awaitable<AnyTimeline> timeline(TimelineProviderContext context) const = 0;
};

// An intent-configured widget: Provider is a timeline provider (widgetkit.hpp) and Content makes
// the presentation of one entry for one family.
template <class Provider>
class IntentConfiguration final : public AnyWidget {
 public:
  using Entry = typename Provider::Entry;
  using Intent = typename Provider::Intent;
  using Content = std::function<WidgetPresentation(const Entry&, Family)>;

  IntentConfiguration(WidgetInfo info, Provider provider, Content content,
                      Intent configuration = {})
      : info_(std::move(info)),
        provider_(std::move(provider)),
        content_(std::move(content)),
        configuration_(std::move(configuration)) {}

  const WidgetInfo& info() const override { return info_; }
  const Provider& provider() const { return provider_; }
  const Intent& configuration() const { return configuration_; }

  // The same widget with another configuration (the user's edit of one placed widget).
  std::shared_ptr<IntentConfiguration> configured(Intent configuration) const {
    return std::make_shared<IntentConfiguration>(info_, provider_, content_,
                                                 std::move(configuration));
  }

  AnyEntry placeholder(Family family) const override {
    return erase(provider_.placeholder(TimelineProviderContext{family, false}));
  }

  boost::asio::awaitable<AnyEntry> snapshot(TimelineProviderContext context) const override {
    Entry entry = co_await provider_.snapshot(configuration_, context);
    co_return erase(std::move(entry));
  }

  boost::asio::awaitable<AnyTimeline> timeline(TimelineProviderContext context) const override {
    Timeline<Entry> timeline = co_await provider_.timeline(configuration_, context);
    AnyTimeline out;
    out.policy = timeline.policy;
    for (Entry& entry : timeline.entries) out.entries.push_back(erase(std::move(entry)));
    co_return out;
  }

 private:
  AnyEntry erase(Entry entry) const {
    double date = entry.date;
    return {date, [content = content_, entry = std::move(entry)](Family family) {
              return content(entry, family);
            }};
  }

  WidgetInfo info_;
  Provider provider_;
  Content content_;
  Intent configuration_;
};

// A Live Activity widget of the bundle: draws the activities of one attributes type, each
// context (attributes, latest state, stale flag) as the Lock Screen presentation and the
// island's regions. The host app starts, updates and ends the activities; the system draws each
// through the configuration of its attributes type.
class ActivityConfiguration {
 public:
  template <class Attributes>
  using Presentation = std::function<activitykit::ActivityPresentation(
      const activitykit::ActivityViewContext<Attributes>&)>;

  template <class Attributes>
  static ActivityConfiguration of(std::string name, Presentation<Attributes> present) {
    ActivityConfiguration c;
    c.name = std::move(name);
    c.attributes_ = typeid(Attributes);
    c.present_ = [present = std::move(present)](const void* context) {
      return present(*static_cast<const activitykit::ActivityViewContext<Attributes>*>(context));
    };
    return c;
  }

  std::string name;

  template <class Attributes>
  bool draws() const {
    return attributes_ == typeid(Attributes);
  }
  // The presentation of one context; throws std::invalid_argument for another attributes type.
  template <class Attributes>
  activitykit::ActivityPresentation presentation(
      const activitykit::ActivityViewContext<Attributes>& context) const {
    if (!draws<Attributes>())
      throw std::invalid_argument("The Live Activity " + name + " draws other activities.");
    return present_(&context);
  }

 private:
  std::type_index attributes_ = typeid(void);
  std::function<activitykit::ActivityPresentation(const void*)> present_;
};

// One widget of a bundle, in order: a home-screen/Lock Screen widget or a Live Activity.
struct BundleWidget {
  std::string name;                         // the widget's type name
  std::shared_ptr<const AnyWidget> widget;  // none for a Live Activity
  std::optional<ActivityConfiguration> activity;
};

// An intent the extension performs when one of its widgets' buttons is tapped: the host hands it
// the button's call.
struct IntentHandler {
  std::string type;
  std::function<boost::asio::awaitable<void>(const ui::IntentCall&)> perform;
};

struct WidgetBundle {
  std::vector<BundleWidget> widgets;
  std::vector<IntentHandler> intents;

  // The Live Activity widget that draws activities of `Attributes`; none when no widget does.
  template <class Attributes>
  const ActivityConfiguration* activity() const {
    for (const BundleWidget& w : widgets)
      if (w.activity && w.activity->draws<Attributes>()) return &*w.activity;
    return nullptr;
  }
};

}  // namespace tamrel::widgetkit
