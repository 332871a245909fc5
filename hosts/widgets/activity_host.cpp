// Plays the host app's side of the two Live Activities: starts an activity from JSON, updates it,
// marks it stale, taps its buttons (the intents reach this host app, which prints them), ends it,
// and writes PNGs of the Lock Screen view and every island region.
//
//   tamrel-activity-host SCRIPT.json OUTPUT-DIR
//   tamrel-activity-host --demo OUTPUT-DIR
//
// A script is {"kind": "task" | "automation", "attributes": {...}, "state": {...}, "now": seconds,
// "steps": [{"update": {...}}, {"stale": true}, {"tap": "Stop"}, {"draw": "name", "scheme":
// "light" | "dark"}, {"end": true}]}. Each "draw" writes OUTPUT-DIR/name-REGION.png. Activities
// are drawn as the system draws them, through the widget bundle's Live Activity configurations;
// the draws of a run are all made at its end, on one page.

#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "extensions/widgets/lab_automation_activity.hpp"
#include "extensions/widgets/task_live_activity.hpp"
#include "extensions/widgets/widget_bundle.hpp"
#include "platform/command_line/command_line.hpp"
#include "platform/json/json.hpp"
#include "platform/ui/chromium_renderer.hpp"
#include "platform/ui/png.hpp"
#include "platform/ui/query.hpp"

namespace {

using namespace tamrel;
using activitykit::Activity;

using AnyActivity =
    std::variant<Activity<TamrelTaskAttributes>, Activity<PhoneAutomationActivityAttributes>>;

// The presentation of an activity's context, drawn through the widget bundle's Live Activity
// configuration for its attributes, as the system draws it.
activitykit::ActivityPresentation present(const AnyActivity& activity) {
  static const widgetkit::WidgetBundle bundle = TamrelWidgets::body();
  return std::visit(
      [](const auto& a) {
        using Attributes = std::decay_t<decltype(a.context().attributes)>;
        const widgetkit::ActivityConfiguration* widget = bundle.activity<Attributes>();
        if (!widget) throw std::runtime_error("the widget bundle draws no such Live Activity");
        return widget->presentation(a.context());
      },
      activity);
}

// A script, read and checked whole before anything runs: a failure names the field.
struct Step {
  std::optional<boost::json::value> update;  // checked against the activity's state
  bool stale = false;
  std::optional<std::string> tap;
  std::optional<std::string> draw;
  bool light = false;
  bool end = false;
};

struct ActivityScript {
  std::string kind;
  std::optional<double> now;
  AnyActivity activity;
  std::vector<Step> steps;
};

[[noreturn]] void scriptError(const std::string& field, const std::string& problem) {
  throw std::runtime_error("the script's \"" + field + "\" " + problem);
}

const boost::json::value& required(const boost::json::object& object, const std::string& key,
                                   const std::string& field) {
  const boost::json::value* value = object.if_contains(key);
  if (!value) scriptError(field, "is missing");
  return *value;
}

std::string textOf(const boost::json::value& value, const std::string& field) {
  std::optional<std::string_view> text = json::asString(value);
  if (!text) scriptError(field, "must be a string");
  return std::string(*text);
}

// Decodes a record of the script, naming the field where it failed.
template <class T>
T decodeField(const boost::json::value& value, const std::string& field) {
  try {
    return coding::decodeValue<T>(value);
  } catch (const coding::DecodingError& e) {
    const std::string at = coding::describePath(e.codingPath());
    throw std::runtime_error("the script's \"" + field + (e.codingPath().empty() ? "" : "." + at) +
                             "\": " + e.debugDescription());
  }
}

template <class Attributes>
ActivityScript readActivity(const boost::json::object& script) {
  ActivityScript read{
      "",
      std::nullopt,
      Activity<Attributes>(
          decodeField<Attributes>(required(script, "attributes", "attributes"), "attributes"),
          decodeField<typename Attributes::ContentState>(required(script, "state", "state"),
                                                         "state")),
      {}};
  // Each update is checked now, so that a bad one stops the script before anything is drawn.
  if (const boost::json::value* steps = script.if_contains("steps")) {
    const boost::json::array* list = json::asArray(*steps);
    if (!list) scriptError("steps", "must be an array");
    for (std::size_t i = 0; i < list->size(); ++i) {
      const std::string field = "steps[" + std::to_string(i) + "]";
      const boost::json::object* s = json::asObject((*list)[i]);
      if (!s) scriptError(field, "must be an object");
      Step step;
      if (const boost::json::value* state = s->if_contains("update")) {
        decodeField<typename Attributes::ContentState>(*state, field + ".update");
        step.update = *state;
      } else if (s->contains("stale")) {
        step.stale = true;
      } else if (const boost::json::value* what = s->if_contains("tap")) {
        step.tap = textOf(*what, field + ".tap");
      } else if (const boost::json::value* name = s->if_contains("draw")) {
        step.draw = textOf(*name, field + ".draw");
        if (step.draw->empty() || step.draw->find('/') != std::string::npos)
          scriptError(field + ".draw", "must be a file name without \"/\"");
        if (const boost::json::value* scheme = s->if_contains("scheme")) {
          const std::string given = textOf(*scheme, field + ".scheme");
          if (given != "light" && given != "dark")
            scriptError(field + ".scheme", "must be \"light\" or \"dark\"");
          step.light = given == "light";
        }
      } else if (s->contains("end")) {
        step.end = true;
      } else {
        scriptError(field, "is not a step (update, stale, tap, draw or end)");
      }
      read.steps.push_back(std::move(step));
    }
  }
  return read;
}

ActivityScript readScript(const boost::json::object& script) {
  const std::string kind = textOf(required(script, "kind", "kind"), "kind");
  std::optional<double> now;
  if (const boost::json::value* given = script.if_contains("now")) {
    now = json::asNumber(*given);
    if (!now) scriptError("now", "must be a number");
  }
  auto named = [&](ActivityScript read) {
    read.kind = kind;
    read.now = now;
    return read;
  };
  if (kind == "task") return named(readActivity<TamrelTaskAttributes>(script));
  if (kind == "automation") return named(readActivity<PhoneAutomationActivityAttributes>(script));
  scriptError("kind", "must be \"task\" or \"automation\"");
}

struct Host {
  ui::ChromiumRenderer renderer;
  activitykit::HostApp app;
  std::filesystem::path out;
  ui::WriteOptions options;

  // The draws asked for so far: a name and its regions' page items, drawn together by flush().
  std::vector<std::pair<std::string, std::vector<ui::PageItem>>> draws;

  void draw(const AnyActivity& activity, const std::string& name, ui::ColorScheme scheme) {
    draws.emplace_back(name, activitykit::pageItems(present(activity), scheme));
  }

  // Draws every region of every draw on one page and writes each picture as it is cut. Draws are
  // reported in order, each as soon as its pictures and those of the draws before it are written.
  void flush() {
    std::vector<ui::PageItem> items;
    std::vector<std::filesystem::path> files;
    std::vector<std::size_t> drawOf;  // by item
    std::vector<std::size_t> left;    // by draw: pictures not yet written
    for (const auto& [name, regions] : draws) {
      for (std::size_t i = 0; i < regions.size(); ++i) {
        items.push_back(regions[i]);
        files.push_back(
            out / (name + "-" + activitykit::regionName(activitykit::allRegions[i]) + ".png"));
        drawOf.push_back(left.size());
      }
      left.push_back(regions.size());
    }
    if (items.empty()) return;
    std::size_t reported = 0;
    renderer.render(items, options, [&](std::size_t i, ui::Drawing drawing) {
      ui::writeFile(files[i].string(),
                    ui::encodePNG(ui::decodePNG(drawing.png), ui::PNGCompression::small));
      --left[drawOf[i]];
      for (; reported < left.size() && left[reported] == 0; ++reported)
        std::printf("drew %s (%zu pictures)\n", draws[reported].first.c_str(),
                    draws[reported].second.size());
    });
    draws.clear();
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

  void run(ActivityScript checked) {
    // A page shows its dates against one moment: draws against another are made first.
    if (checked.now && checked.now != options.now) flush();
    if (checked.now) options.now = *checked.now;
    AnyActivity activity = std::move(checked.activity);
    std::printf("started %s %s activity\n", checked.kind == "automation" ? "an" : "a",
                checked.kind.c_str());
    for (const Step& step : checked.steps) {
      if (step.update) {
        std::visit(
            [&](auto& a) {
              a.update(
                  coding::decodeValue<typename std::decay_t<decltype(a)>::State>(*step.update));
            },
            activity);
        std::printf("updated\n");
      } else if (step.stale) {
        std::visit([](auto& a) { a.markStale(); }, activity);
        std::printf("marked stale\n");
      } else if (step.tap) {
        tap(activity, *step.tap);
      } else if (step.draw) {
        draw(activity, *step.draw, step.light ? ui::ColorScheme::light : ui::ColorScheme::dark);
      } else if (step.end) {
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
  const char* usage =
      "usage: tamrel-activity-host SCRIPT.json OUTPUT-DIR\n"
      "       tamrel-activity-host --demo OUTPUT-DIR\n"
      "A script is {\"kind\": \"task\" | \"automation\", \"attributes\": {...}, \"state\": {...},\n"
      "\"now\": seconds, \"steps\": [{\"update\": {...}}, {\"stale\": true}, {\"tap\": \"Stop\"},\n"
      "{\"draw\": \"name\", \"scheme\": \"light\" | \"dark\"}, {\"end\": true}]}; each draw "
      "writes\n"
      "OUTPUT-DIR/name-REGION.png.\n";
  return cli::runProgram("tamrel-activity-host", usage, [&] {
    cli::CommandLine line(argc, argv);
    auto operand = [&line](const char* name, const char* needs) {
      std::optional<std::string> given = line.operand(name, needs);
      if (!given && line.done()) throw cli::UsageError(std::string(name) + " is missing");
      if (!given) line.refuseNext();
      return *given;
    };
    std::optional<std::string> file;
    if (!line.option("--demo")) file = operand("SCRIPT.json", "a file name");
    const std::string out = operand("OUTPUT-DIR", "a folder");
    if (!line.done()) line.refuseNext();

    // Every script is read and checked before the browser starts or anything is drawn.
    std::vector<ActivityScript> scripts;
    if (!file) {
      for (const char* script : demoScripts)
        scripts.push_back(readScript(json::parse(script).as_object()));
    } else {
      const std::string text = cli::readUserFile("SCRIPT", *file);
      boost::json::value script;
      try {
        script = json::parse(text);
      } catch (const Error& e) {
        cli::fail("SCRIPT", *file, std::string("is not JSON: ") + e.what());
      }
      if (!script.is_object()) cli::fail("SCRIPT", *file, "is not a JSON object");
      scripts.push_back(readScript(script.as_object()));
    }
    cli::makeFolder("OUTPUT-DIR", out);
    Host host;
    host.out = out;
    for (ActivityScript& script : scripts) host.run(std::move(script));
    host.flush();
    return 0;
  });
}
