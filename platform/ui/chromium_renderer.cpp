#include "platform/ui/chromium_renderer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "platform/encoding/base64.hpp"
#include "platform/errors/error.hpp"
#include "platform/json/json.hpp"
#include "platform/ui/png.hpp"
#include "platform/ui/query.hpp"

extern char** environ;

namespace tamrel::ui {

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(std::string message) {
  throw Error(std::string(uiErrorDomain), 4, std::move(message));
}

// A descriptor at 10 or above, so that placing the child's ends at 3 and 4 never collides with
// another of our descriptors.
int highDescriptor(int fd) {
  if (fd >= 10) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 10);
  close(fd);
  if (moved < 0) fail(std::string("Cannot set up the browser's pipes: ") + std::strerror(errno));
  return moved;
}

}  // namespace

std::optional<Box> Drawing::box(std::size_t node) const {
  auto it = boxes.find(node);
  if (it == boxes.end()) return std::nullopt;
  return it->second;
}

// The part of `whole` under an item, in device pixels.
Image crop(const Image& whole, double x, double y, Size size, double deviceScale) {
  Image out;
  int left = static_cast<int>(std::lround(x * deviceScale));
  int top = static_cast<int>(std::lround(y * deviceScale));
  out.width = std::clamp(static_cast<int>(std::lround(size.width * deviceScale)), 0,
                         std::max(0, whole.width - left));
  out.height = std::clamp(static_cast<int>(std::lround(size.height * deviceScale)), 0,
                          std::max(0, whole.height - top));
  out.rgba.resize(static_cast<std::size_t>(out.width) * out.height * 4);
  for (int row = 0; row < out.height; ++row)
    std::copy_n(&whole.rgba[(static_cast<std::size_t>(top + row) * whole.width + left) * 4],
                out.width * 4, &out.rgba[static_cast<std::size_t>(row) * out.width * 4]);
  return out;
}

struct ChromiumRenderer::Impl {
  Options options;
  pid_t pid = -1;
  int toBrowser = -1;
  int fromBrowser = -1;
  std::string profile;
  std::string received;
  long nextId = 0;
  std::string session;

  explicit Impl(Options o) : options(std::move(o)) {}

  ~Impl() { stop(); }

  std::string browserLog() const {
    std::ifstream in(profile + "/browser.log");
    std::ostringstream text;
    text << in.rdbuf();
    std::string log = text.str();
    if (log.size() > 2000) log = "..." + log.substr(log.size() - 2000);
    return log;
  }

  void start() {
    if (access(options.browser.c_str(), X_OK) != 0)
      fail("The browser " + options.browser +
           " is not installed; scripts/install-deps.sh installs the chromium package.");
    // Writing to the pipe of a browser that has just exited must fail with EPIPE, not end the
    // process.
    struct sigaction current {};
    sigaction(SIGPIPE, nullptr, &current);
    if (current.sa_handler == SIG_DFL) signal(SIGPIPE, SIG_IGN);

    char dir[] = "/tmp/tamrel-browser-XXXXXX";
    if (!mkdtemp(dir))
      fail(std::string("Cannot make the browser's profile folder: ") + std::strerror(errno));
    profile = dir;

    int in[2], out[2];  // in: we write, the browser reads; out: the browser writes, we read
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
      fail(std::string("Cannot make the browser's pipes: ") + std::strerror(errno));
    for (int* fd : {&in[0], &in[1], &out[0], &out[1]}) *fd = highDescriptor(*fd);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::string log = profile + "/browser.log";
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, in[0], 3);
    posix_spawn_file_actions_adddup2(&actions, out[1], 4);

    std::vector<std::string> args = {
        options.browser,
        "--headless",
        "--remote-debugging-pipe",
        "--user-data-dir=" + profile,
        "--no-first-run",
        "--no-default-browser-check",
        "--disable-gpu",
        "--disable-extensions",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--disable-default-apps",
        "--mute-audio",
        "--hide-scrollbars",
        // Colours are drawn as sRGB, exactly as given.
        "--force-color-profile=srgb",
        "--font-render-hinting=none",
        // The pages are self-contained: no name resolves, so nothing is fetched from anywhere;
        // only a live page of our own on the loopback address can be opened.
        "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
        "about:blank",
    };
    // The browser's own sandbox refuses to run as root (CI runs as root); the pages it draws
    // are our own and reach no network.
    if (geteuid() == 0) args.insert(args.begin() + 1, "--no-sandbox");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int rc = posix_spawn(&pid, options.browser.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    toBrowser = in[1];
    fromBrowser = out[0];
    if (rc != 0) {
      pid = -1;
      fail("The browser " + options.browser + " could not be started: " + std::strerror(rc));
    }

    boost::json::object created = call("Target.createTarget", {{"url", "about:blank"}}, false);
    std::string target(created.at("targetId").as_string());
    boost::json::object attached =
        call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}}, false);
    session = std::string(attached.at("sessionId").as_string());
    call("Emulation.setDeviceMetricsOverride", {{"width", 1200},
                                                {"height", 800},
                                                {"deviceScaleFactor", options.scale},
                                                {"mobile", false}});
    call("Emulation.setDefaultBackgroundColorOverride",
         {{"color", boost::json::object{{"r", 0}, {"g", 0}, {"b", 0}, {"a", 0}}}});
  }

  void stop() {
    if (pid > 0) {
      // Written by hand: a renderer held in a static may close after the JSON writer's
      // thread-local buffers are gone.
      if (toBrowser >= 0) {
        std::string close =
            "{\"id\":" + std::to_string(++nextId) + ",\"method\":\"Browser.close\"}";
        close.push_back('\0');
        [[maybe_unused]] ssize_t ignored = write(toBrowser, close.data(), close.size());
      }
      auto deadline = Clock::now() + std::chrono::seconds(5);
      int status = 0;
      while (waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
          kill(pid, SIGKILL);
          waitpid(pid, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      pid = -1;
    }
    if (toBrowser >= 0) close(toBrowser);
    if (fromBrowser >= 0) close(fromBrowser);
    toBrowser = fromBrowser = -1;
    if (!profile.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(profile, ignored);
      profile.clear();
    }
  }

  long send(const std::string& method, boost::json::object params, bool inSession) {
    long id = ++nextId;
    boost::json::object message{{"id", id}, {"method", method}, {"params", std::move(params)}};
    if (inSession) message["sessionId"] = session;
    std::string text = json::write(message);
    text.push_back('\0');
    auto deadline = Clock::now() + options.timeout;
    std::size_t done = 0;
    while (done < text.size()) {
      ssize_t n = write(toBrowser, text.data() + done, text.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        wait(POLLOUT, toBrowser, deadline, method);
        continue;
      }
      fail("The browser stopped reading (" + method + "): " + std::strerror(errno) + "\n" +
           browserLog());
    }
    return id;
  }

  void wait(short events, int fd, Clock::time_point deadline, const std::string& method) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) fail("The browser did not answer " + method + " in time.\n" + browserLog());
    pollfd p{fd, events, 0};
    int rc = poll(&p, 1, static_cast<int>(left));
    if (rc < 0 && errno != EINTR)
      fail(std::string("Waiting for the browser failed: ") + std::strerror(errno));
    if (rc == 0) fail("The browser did not answer " + method + " in time.\n" + browserLog());
  }

  // Sends one command and waits for its answer, skipping the events that arrive meanwhile.
  boost::json::object call(const std::string& method, boost::json::object params,
                           bool inSession = true) {
    long id = send(method, std::move(params), inSession);
    auto deadline = Clock::now() + options.timeout;
    for (;;) {
      std::size_t end;
      while ((end = received.find('\0')) != std::string::npos) {
        std::string message = received.substr(0, end);
        received.erase(0, end + 1);
        boost::json::value value = json::parse(message);
        const boost::json::object* object = json::asObject(value);
        if (!object) continue;
        const boost::json::value* answerId = object->if_contains("id");
        if (!answerId || json::asInt64(*answerId) != id) continue;
        if (const boost::json::value* error = object->if_contains("error")) {
          std::string text = json::write(*error);
          fail("The browser refused " + method + ": " + text);
        }
        const boost::json::value* result = object->if_contains("result");
        if (!result || !result->is_object()) return {};
        return result->as_object();
      }
      wait(POLLIN, fromBrowser, deadline, method);
      char buffer[1 << 16];
      ssize_t n = read(fromBrowser, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) fail("The browser exited while answering " + method + ".\n" + browserLog());
      received.append(buffer, static_cast<std::size_t>(n));
    }
  }

  std::vector<Drawing> draw(const std::string& html) {
    boost::json::object tree = call("Page.getFrameTree", {});
    std::string frame(tree.at("frameTree").at("frame").at("id").as_string());
    call("Page.setDocumentContent", {{"frameId", frame}, {"html", html}});
    boost::json::object evaluated =
        call("Runtime.evaluate", {{"expression", "document.fonts.ready.then(() => tamrelBoxes())"},
                                  {"awaitPromise", true},
                                  {"returnByValue", true}});
    if (evaluated.contains("exceptionDetails"))
      fail("The page's script failed: " + json::write(evaluated.at("exceptionDetails")));
    const boost::json::array& items = evaluated.at("result").at("value").as_array();
    // The viewport takes the whole page, so each item is cut from what is already drawn.
    double right = 1, bottom = 1;
    for (const boost::json::value& entry : items) {
      const boost::json::object& item = entry.as_object();
      right = std::max(right, json::asNumber(item.at("x")).value_or(0) +
                                  json::asNumber(item.at("width")).value_or(0));
      bottom = std::max(bottom, json::asNumber(item.at("y")).value_or(0) +
                                    json::asNumber(item.at("height")).value_or(0));
    }
    call("Emulation.setDeviceMetricsOverride", {{"width", std::ceil(right)},
                                                {"height", std::ceil(bottom)},
                                                {"deviceScaleFactor", options.scale},
                                                {"mobile", false}});
    // One picture of the whole page, cut into the items.
    boost::json::object shot =
        call("Page.captureScreenshot", {{"format", "png"}, {"fromSurface", true}});
    std::optional<std::vector<std::uint8_t>> png = base64Decode(shot.at("data").as_string());
    if (!png) fail("The browser's screenshot is not Base64.");
    std::vector<Drawing> drawings;
    auto num = [](const boost::json::value& v) { return json::asNumber(v).value_or(0); };
    // An item's size and boxes; its picture is added by the caller.
    auto described = [&](const boost::json::object& item) {
      Drawing drawing;
      drawing.size = {num(item.at("width")), num(item.at("height"))};
      for (const auto& [key, value] : item.at("boxes").as_object()) {
        const boost::json::array& b = value.as_array();
        drawing.boxes[std::stoul(std::string(key))] = {num(b[0]), num(b[1]), num(b[2]), num(b[3])};
      }
      return drawing;
    };
    // A page of one item of whole points is the picture itself: no need to decode and cut it.
    if (items.size() == 1) {
      const boost::json::object& item = items[0].as_object();
      Drawing drawing = described(item);
      if (num(item.at("x")) == 0 && num(item.at("y")) == 0 &&
          drawing.size.width == std::ceil(right) && drawing.size.height == std::ceil(bottom)) {
        drawing.png = std::move(*png);
        drawings.push_back(std::move(drawing));
        return drawings;
      }
    }
    Image whole = decodePNG(*png);
    drawings.reserve(items.size());
    for (const boost::json::value& entry : items) {
      const boost::json::object& item = entry.as_object();
      Drawing drawing = described(item);
      drawing.png =
          encodePNG(crop(whole, num(item.at("x")), num(item.at("y")), drawing.size, options.scale));
      drawings.push_back(std::move(drawing));
    }
    return drawings;
  }
};

ChromiumRenderer::ChromiumRenderer() : ChromiumRenderer(Options{}) {}

void ChromiumRenderer::open(const std::string& url, Size viewport) {
  impl_->call("Emulation.setDeviceMetricsOverride", {{"width", std::ceil(viewport.width)},
                                                     {"height", std::ceil(viewport.height)},
                                                     {"deviceScaleFactor", impl_->options.scale},
                                                     {"mobile", false}});
  boost::json::object navigated = impl_->call("Page.navigate", {{"url", url}});
  if (const boost::json::value* error = navigated.if_contains("errorText"))
    fail("The browser could not open the page: " + json::write(*error));
  evaluate(
      "new Promise(r => { if (document.readyState === 'complete') r(true); else "
      "addEventListener('load', () => r(true)); })");
}

boost::json::value ChromiumRenderer::evaluate(const std::string& expression) {
  boost::json::object evaluated =
      impl_->call("Runtime.evaluate",
                  {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}});
  if (evaluated.contains("exceptionDetails"))
    fail("The page's script failed: " + json::write(evaluated.at("exceptionDetails")));
  const boost::json::object& result = evaluated.at("result").as_object();
  const boost::json::value* value = result.if_contains("value");
  return value ? *value : boost::json::value();
}

void ChromiumRenderer::click(double x, double y) {
  for (const char* type : {"mousePressed", "mouseReleased"})
    impl_->call("Input.dispatchMouseEvent", {{"type", type},
                                             {"x", x},
                                             {"y", y},
                                             {"button", "left"},
                                             {"buttons", 1},
                                             {"clickCount", 1}});
}

void ChromiumRenderer::insertText(const std::string& text) {
  impl_->call("Input.insertText", {{"text", text}});
}

void ChromiumRenderer::press(const std::string& key) {
  struct Key {
    const char* name;
    const char* key;
    const char* code;
    int keyCode;
    const char* text;  // the character the key types, if any
    int modifiers;     // 8: Shift
  };
  static constexpr Key keys[] = {
      {"Tab", "Tab", "Tab", 9, "", 0},
      {"Shift+Tab", "Tab", "Tab", 9, "", 8},
      {"Enter", "Enter", "Enter", 13, "\r", 0},
      {"Space", " ", "Space", 32, " ", 0},
      {"ArrowDown", "ArrowDown", "ArrowDown", 40, "", 0},
      {"ArrowUp", "ArrowUp", "ArrowUp", 38, "", 0},
  };
  const Key* found = nullptr;
  for (const Key& k : keys)
    if (key == k.name) found = &k;
  if (!found) fail("No such key to press: " + key);
  boost::json::object down{{"type", *found->text ? "keyDown" : "rawKeyDown"},
                           {"key", found->key},
                           {"code", found->code},
                           {"windowsVirtualKeyCode", found->keyCode},
                           {"modifiers", found->modifiers}};
  if (*found->text) down["text"] = found->text;
  impl_->call("Input.dispatchKeyEvent", down);
  impl_->call("Input.dispatchKeyEvent", {{"type", "keyUp"},
                                         {"key", found->key},
                                         {"code", found->code},
                                         {"windowsVirtualKeyCode", found->keyCode},
                                         {"modifiers", found->modifiers}});
}

void ChromiumRenderer::wheel(double x, double y, double dy) {
  impl_->call("Input.dispatchMouseEvent",
              {{"type", "mouseWheel"}, {"x", x}, {"y", y}, {"deltaX", 0}, {"deltaY", dy}});
}

std::vector<std::uint8_t> ChromiumRenderer::screenshot() {
  boost::json::object shot =
      impl_->call("Page.captureScreenshot", {{"format", "png"}, {"fromSurface", true}});
  std::optional<std::vector<std::uint8_t>> png = base64Decode(shot.at("data").as_string());
  if (!png) fail("The browser's screenshot is not Base64.");
  return *png;
}

ChromiumRenderer::ChromiumRenderer(Options options)
    : impl_(std::make_unique<Impl>(std::move(options))) {
  impl_->start();
}

ChromiumRenderer::~ChromiumRenderer() = default;

std::vector<Drawing> ChromiumRenderer::render(std::span<const PageItem> items,
                                              const WriteOptions& options) {
  return impl_->draw(writePage(items, options));
}

std::vector<Drawing> ChromiumRenderer::renderHTML(const std::string& html) {
  return impl_->draw(html);
}

}  // namespace tamrel::ui
