// Plays the host app's side of the two Live Activities: starts an activity from JSON, updates it,
// marks it stale, taps its buttons (the intents reach this host app, which prints them), ends it,
// and writes PNGs of the Lock Screen view and every island region.
//
//   tamrel-activity-host SCRIPT.json OUTPUT-DIR
//   tamrel-activity-host --demo OUTPUT-DIR
//
// A script is {"kind": "task" | "automation", "attributes": {...}, "state": {...}, "now": seconds,
// "steps": [{"update": {...}}, {"stale": true}, {"tap": "Stop"}, {"draw": "name", "scheme":
// "light" | "dark"}, {"end": true}]}. Each "draw" writes OUTPUT-DIR/name-REGION.png.

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <variant>

#include "extensions/widgets/lab_automation_activity.hpp"
#include "extensions/widgets/task_live_activity.hpp"
#include "platform/json/json.hpp"
#include "platform/ui/chromium_renderer.hpp"
#include "platform/ui/png.hpp"
#include "platform/ui/query.hpp"

namespace {

using namespace tamrel;
using activitykit::Activity;

using AnyActivity =
    std::variant<Activity<TamrelTaskAttributes>, Activity<PhoneAutomationActivityAttributes>>;

activitykit::ActivityPresentation present(const AnyActivity& activity) {
  if (auto* task = std::get_if<Activity<TamrelTaskAttributes>>(&activity))
    return TamrelTaskLiveActivity::presentation(task->context());
  return LabPhoneAutomationWidget::presentation(
      std::get<Activity<PhoneAutomationActivityAttributes>>(activity).context());
}

struct Host {
  ui::ChromiumRenderer renderer;
  activitykit::HostApp app;
  std::filesystem::path out;
  ui::WriteOptions options;

  void draw(const AnyActivity& activity, const std::string& name, ui::ColorScheme scheme) {
    activitykit::ActivityPresentation p = present(activity);
    std::vector<ui::PageItem> items = activitykit::pageItems(p, scheme);
    std::vector<ui::Drawing> drawings = renderer.render(items, options);
    for (std::size_t i = 0; i < drawings.size(); ++i) {
      std::filesystem::path file =
          out / (name + "-" + activitykit::regionName(activitykit::allRegions[i]) + ".png");
      ui::writeFile(file.string(),
                    ui::encodePNG(ui::decodePNG(drawings[i].png), ui::PNGCompression::small));
    }
    std::printf("drew %s (%zu pictures)\n", name.c_str(), drawings.size());
  }

  void tap(const AnyActivity& activity, const std::string& what) {
    activitykit::ActivityPresentation p = present(activity);
    ui::TapResult result = ui::Tree(p.lockScreen.content).tap(what);
    if (result.intent) {
      app.perform(*result.intent);
      std::printf("host app performs %s %s\n", result.intent->type.c_str(),
                  json::write(result.intent->parameters).c_str());
    }
  }

  void run(const boost::json::object& script) {
    std::string kind(script.at("kind").as_string());
    if (const boost::json::value* now = script.if_contains("now"))
      options.now = json::asNumber(*now);
    auto make = [&]() -> AnyActivity {
      if (kind == "task")
        return Activity<TamrelTaskAttributes>(
            coding::decodeValue<TamrelTaskAttributes>(script.at("attributes")),
            coding::decodeValue<TamrelTaskAttributes::ContentState>(script.at("state")));
      if (kind == "automation")
        return Activity<PhoneAutomationActivityAttributes>(
            coding::decodeValue<PhoneAutomationActivityAttributes>(script.at("attributes")),
            coding::decodeValue<PhoneAutomationActivityAttributes::ContentState>(
                script.at("state")));
      throw std::runtime_error("kind must be \"task\" or \"automation\"");
    };
    AnyActivity activity = make();
    std::printf("started %s %s activity\n", kind == "automation" ? "an" : "a", kind.c_str());
    const boost::json::value* steps = script.if_contains("steps");
    if (!steps) return;
    for (const boost::json::value& step : steps->as_array()) {
      const boost::json::object& s = step.as_object();
      if (const boost::json::value* state = s.if_contains("update")) {
        std::visit(
            [&](auto& a) {
              a.update(coding::decodeValue<typename std::decay_t<decltype(a)>::State>(*state));
            },
            activity);
        std::printf("updated\n");
      } else if (s.contains("stale")) {
        std::visit([](auto& a) { a.markStale(); }, activity);
        std::printf("marked stale\n");
      } else if (const boost::json::value* what = s.if_contains("tap")) {
        tap(activity, std::string(what->as_string()));
      } else if (const boost::json::value* name = s.if_contains("draw")) {
        const boost::json::value* scheme = s.if_contains("scheme");
        bool light = scheme && json::asString(*scheme) == "light";
        draw(activity, std::string(name->as_string()),
             light ? ui::ColorScheme::light : ui::ColorScheme::dark);
      } else if (s.contains("end")) {
        std::visit([](auto& a) { a.end(); }, activity);
        std::printf("ended\n");
        return;
      }
    }
  }
};

// The pictures the README shows: both activities in light and dark, fresh and stale.
constexpr const char* demoScripts[] = {
    R"({"kind":"task","now":1700000600,
        "attributes":{"context":"K7Q2ZD","run":"r1","conversationTitle":"Plan the   spring\nretreat","projectTitle":"Team offsite"},
        "state":{"status":"running","completed":3,"total":7,"updated":1700000000},
        "steps":[{"draw":"task-fresh-dark"},{"draw":"task-fresh-light","scheme":"light"},
                 {"stale":true},{"draw":"task-stale-dark"},{"draw":"task-stale-light","scheme":"light"}]})",
    R"({"kind":"automation","now":1700000600,
        "attributes":{"connection":"lab-3f2a","started":721692800},
        "state":{"phase":"running","completed":3,"total":8,"verified":1700000480,"deadline":1700003600},
        "steps":[{"draw":"automation-fresh-dark"},{"draw":"automation-fresh-light","scheme":"light"},
                 {"tap":"Refresh"},{"tap":"Stop"},
                 {"stale":true},{"draw":"automation-stale-dark"},{"draw":"automation-stale-light","scheme":"light"}]})",
};

}  // namespace

int main(int argc, char** argv) {
  // Lines reach a pipe (the demo, a log) as they are written, not when the buffer fills.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc != 3) {
    std::fprintf(stderr,
                 "usage: tamrel-activity-host SCRIPT.json OUTPUT-DIR | --demo OUTPUT-DIR\n");
    return 2;
  }
  try {
    Host host;
    host.out = argv[2];
    std::filesystem::create_directories(host.out);
    if (std::string(argv[1]) == "--demo") {
      for (const char* script : demoScripts) host.run(json::parse(script).as_object());
    } else {
      std::ifstream in(argv[1]);
      if (!in) throw std::runtime_error(std::string("cannot read ") + argv[1]);
      std::ostringstream text;
      text << in.rdbuf();
      boost::json::value script = json::parse(text.str());
      if (!script.is_object()) throw std::runtime_error("the script is not a JSON object");
      host.run(script.as_object());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tamrel-activity-host: %s\n", e.what());
    return 1;
  }
  return 0;
}
