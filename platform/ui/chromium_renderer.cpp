#include "platform/ui/chromium_renderer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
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

// Runs the reading and cutting of one page's picture on a thread of its own, fed the picture's
// bytes as they arrive, so that pages drawn together are cut in parallel.
class PageThread {
 public:
  PageThread(std::function<void(std::span<const std::uint8_t>)> feed, std::function<void()> finish)
      : feed_(std::move(feed)), finish_(std::move(finish)), thread_([this] { run(); }) {}

  ~PageThread() {
    close();
    if (thread_.joinable()) thread_.join();
  }

  void push(std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    queue_.emplace_back(bytes.begin(), bytes.end());
    ready_.notify_one();
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    ready_.notify_one();
  }

  // Waits for the picture to be cut; rethrows its failure.
  void join() {
    close();
    if (thread_.joinable()) thread_.join();
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  void run() {
    try {
      for (;;) {
        std::vector<std::uint8_t> bytes;
        {
          std::unique_lock lock(mutex_);
          ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
          if (queue_.empty()) break;
          bytes = std::move(queue_.front());
          queue_.pop_front();
        }
        feed_(bytes);
      }
      finish_();
    } catch (...) {
      failure_ = std::current_exception();
      std::lock_guard lock(mutex_);
      queue_.clear();
    }
  }

  std::function<void(std::span<const std::uint8_t>)> feed_;
  std::function<void()> finish_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::vector<std::uint8_t>> queue_;
  bool closed_ = false;
  std::exception_ptr failure_;
  std::thread thread_;  // last: starts once everything it uses is made
};

struct ChromiumRenderer::Impl {
  Options options;
  pid_t pid = -1;
  int toBrowser = -1;
  int fromBrowser = -1;
  std::string profile;
  std::string received;
  long nextId = 0;
  std::vector<std::string> sessions;  // one per tab; the first drives live pages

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
        // Every tab draws at full speed: pages are drawn in tabs side by side.
        "--disable-background-timer-throttling",
        "--disable-renderer-backgrounding",
        "--disable-backgrounding-occluded-windows",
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

    openTab();
  }

  // Opens a tab of its own viewport, drawing on a transparent background.
  void openTab() {
    // A window of its own, so that no tab hides another and every one keeps drawing.
    boost::json::object created =
        call("Target.createTarget", {{"url", "about:blank"}, {"newWindow", true}}, false);
    std::string target(created.at("targetId").as_string());
    boost::json::object attached =
        call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}}, false);
    sessions.emplace_back(attached.at("sessionId").as_string());
    std::size_t tab = sessions.size() - 1;
    callOn(tab, "Emulation.setDeviceMetricsOverride",
           {{"width", 1200},
            {"height", 800},
            {"deviceScaleFactor", options.scale},
            {"mobile", false}});
    callOn(tab, "Emulation.setDefaultBackgroundColorOverride",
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

  // Sends a command to a tab's session, or to the browser itself for an empty one.
  long send(const std::string& method, boost::json::object params, std::string_view session) {
    long id = ++nextId;
    boost::json::object message{{"id", id}, {"method", method}, {"params", std::move(params)}};
    if (!session.empty()) message["sessionId"] = session;
    // Written into a string of its own: json::write's per-thread buffer would keep the size of
    // the largest message, a whole page, for as long as the process runs.
    std::string text;
    json::write(message, text);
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

  // Sends commands all at once and waits for all their answers (in the commands' order),
  // skipping the events that arrive meanwhile.
  struct Command {
    std::string method;
    boost::json::object params;
    std::string_view session;
  };
  std::vector<boost::json::object> callAll(std::vector<Command> commands) {
    std::string method = commands.empty() ? std::string() : commands[0].method;
    std::map<long, std::size_t> pending;
    for (std::size_t i = 0; i < commands.size(); ++i)
      pending[send(commands[i].method, std::move(commands[i].params), commands[i].session)] = i;
    std::vector<boost::json::object> answers(commands.size());
    auto deadline = Clock::now() + options.timeout;
    while (!pending.empty()) {
      std::optional<Answer> answer;
      if (!takeMessage(pending, method, answer))
        readMore(deadline, method);
      else if (answer)
        answers[answer->command] = std::move(answer->result);
    }
    return answers;
  }

  // Reads what the browser has written, waiting until something comes.
  void readMore(Clock::time_point deadline, const std::string& method) {
    for (;;) {
      wait(POLLIN, fromBrowser, deadline, method);
      char buffer[1 << 16];
      ssize_t n = read(fromBrowser, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) fail("The browser exited while answering " + method + ".\n" + browserLog());
      received.append(buffer, static_cast<std::size_t>(n));
      return;
    }
  }

  struct Answer {
    std::size_t command = 0;
    boost::json::object result;  // empty when the answer has none
  };
  // Takes the first whole message off what was read (false when none is whole yet). An answer
  // to one of the `pending` commands (by message id) is taken out of them into `answer`; an
  // error answer throws; events and other answers are dropped.
  bool takeMessage(std::map<long, std::size_t>& pending, const std::string& method,
                   std::optional<Answer>& answer) {
    std::size_t end = received.find('\0');
    if (end == std::string::npos) return false;
    std::string message = received.substr(0, end);
    received.erase(0, end + 1);
    boost::json::value value = json::parse(message);
    const boost::json::object* object = json::asObject(value);
    const boost::json::value* answerId = object ? object->if_contains("id") : nullptr;
    auto it = answerId ? pending.find(json::asInt64(*answerId).value_or(-1)) : pending.end();
    if (it == pending.end()) return true;
    answer = Answer{it->second, {}};
    pending.erase(it);
    if (const boost::json::value* error = object->if_contains("error"))
      fail("The browser refused " + method + ": " + json::write(*error));
    if (const boost::json::value* result = object->if_contains("result"))
      if (result->is_object()) answer->result = result->as_object();
    return true;
  }

  // Sends one command (to the first tab, or to the browser) and waits for its answer.
  boost::json::object call(const std::string& method, boost::json::object params,
                           bool inSession = true) {
    std::string_view session = inSession ? std::string_view(sessions.at(0)) : std::string_view();
    std::vector<Command> one;
    one.push_back({method, std::move(params), session});
    return callAll(std::move(one)).at(0);
  }

  boost::json::object callOn(std::size_t tab, const std::string& method,
                             boost::json::object params) {
    std::vector<Command> one;
    one.push_back({method, std::move(params), sessions.at(tab)});
    return callAll(std::move(one)).at(0);
  }

  // Sends commands whose answers are {"result": {"data": "<Base64>"}} all at once (the browser
  // works on them in parallel) and hands the decoded bytes of each answer's text to
  // `take(command, bytes)` as they arrive, then calls `done(command)`: a large answer (a picture)
  // is never held whole. An answer laid out otherwise is read whole and handed over at once.
  void callForData(std::vector<Command> commands,
                   const std::function<void(std::size_t, std::span<const std::uint8_t>)>& take,
                   const std::function<void(std::size_t)>& done) {
    std::string method = commands.empty() ? std::string() : commands[0].method;
    std::map<long, std::size_t> pending;  // by message id: the command's number
    for (std::size_t i = 0; i < commands.size(); ++i)
      pending[send(commands[i].method, std::move(commands[i].params), commands[i].session)] = i;
    auto deadline = Clock::now() + options.timeout;
    constexpr std::size_t none = static_cast<std::size_t>(-1);
    std::size_t streaming = none;  // the answer whose text is being read
    bool trailing = false;         // the rest of that answer, after its text
    auto decode = [&](std::size_t command, std::string_view text) {
      if (text.empty()) return;
      std::optional<std::vector<std::uint8_t>> bytes = base64Decode(text);
      if (!bytes) fail("The browser's answer to " + method + " is not Base64.");
      take(command, *bytes);
    };
    static constexpr std::string_view head = "{\"id\":", body = ",\"result\":{\"data\":\"";
    while (!pending.empty() || streaming != none) {
      bool progressed = true;
      while (progressed && (!pending.empty() || streaming != none)) {
        progressed = false;
        if (streaming != none && !trailing) {
          // Base64 has no quote and no escape: the text runs to the next quote.
          std::size_t quote = received.find('"');
          std::size_t whole = quote != std::string::npos ? quote : received.size() / 4 * 4;
          decode(streaming, std::string_view(received).substr(0, whole));
          received.erase(0, quote != std::string::npos ? quote + 1 : whole);
          if (quote != std::string::npos) trailing = progressed = true;
          continue;
        }
        if (streaming != none) {
          std::size_t end = received.find('\0');
          if (end == std::string::npos) {
            received.clear();
            continue;
          }
          received.erase(0, end + 1);
          std::size_t command = streaming;
          streaming = none;
          trailing = false;
          done(command);
          progressed = true;
          continue;
        }
        // The start of a message: one of our answers in the expected form is streamed.
        std::size_t digits = head.size();
        while (digits < received.size() &&
               std::isdigit(static_cast<unsigned char>(received[digits])))
          ++digits;
        std::string_view shown(received);
        bool mayBeAnswer = shown.substr(0, head.size()) == head.substr(0, shown.size()) &&
                           (shown.size() <= digits || shown.substr(digits, body.size()) ==
                                                          body.substr(0, shown.size() - digits));
        if (mayBeAnswer && shown.size() >= digits + body.size() && digits > head.size()) {
          long id = std::stol(received.substr(head.size(), digits - head.size()));
          auto it = pending.find(id);
          if (it != pending.end()) {
            streaming = it->second;
            pending.erase(it);
            received.erase(0, digits + body.size());
            progressed = true;
            continue;
          }
          mayBeAnswer = false;
        }
        if (mayBeAnswer && received.find('\0') == std::string::npos) continue;  // read more
        // Another message (an event), or an answer in another form: read it whole.
        std::optional<Answer> answer;
        if (!takeMessage(pending, method, answer)) continue;
        progressed = true;
        if (!answer) continue;
        const boost::json::value* data = answer->result.if_contains("data");
        std::optional<std::string_view> text = data ? json::asString(*data) : std::nullopt;
        if (!text) fail("The browser's answer to " + method + " holds no data.");
        decode(answer->command, *text);
        done(answer->command);
      }
      if (pending.empty() && streaming == none) break;
      readMore(deadline, method);
    }
  }

  // Lays out pages, one to a tab, takes one picture of each, and cuts the pictures into the
  // pages' items as their rows arrive, handing each item to `sink` (by its number over all the
  // pages, in order) once its last row is cut. The tabs lay out, draw and encode their pages in
  // parallel, and each page's picture is cut on a thread of its own when there are several.
  // A page's text, and the answer that gave its layout, are let go before its picture comes.
  void draw(std::vector<std::string> pages, const DrawingSink& sink) {
    auto began = Clock::now();
    auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    while (sessions.size() < pages.size()) openTab();
    auto onEveryTab = [&](const std::string& method, auto&& params) {
      std::vector<Command> commands;
      for (std::size_t tab = 0; tab < pages.size(); ++tab)
        commands.push_back({method, params(tab), sessions[tab]});
      return callAll(std::move(commands));
    };
    std::vector<boost::json::object> trees =
        onEveryTab("Page.getFrameTree", [](std::size_t) { return boost::json::object{}; });
    onEveryTab("Page.setDocumentContent", [&](std::size_t tab) {
      boost::json::object params{{"frameId", trees[tab].at("frameTree").at("frame").at("id")},
                                 {"html", pages[tab]}};
      std::string().swap(pages[tab]);
      return params;
    });
    std::vector<boost::json::object> evaluated = onEveryTab("Runtime.evaluate", [](std::size_t) {
      return boost::json::object{{"expression", "document.fonts.ready.then(() => tamrelBoxes())"},
                                 {"awaitPromise", true},
                                 {"returnByValue", true}};
    });
    auto num = [](const boost::json::value& v) { return json::asNumber(v).value_or(0); };

    // Each item's place on its page in device pixels, with its size and boxes.
    struct Cut {
      std::size_t index = 0;
      int left = 0, top = 0, width = 0, height = 0;
      Drawing drawing;
      std::unique_ptr<PNGRowWriter> writer;
    };
    struct Page {
      std::vector<Cut> cuts;
      double right = 1, bottom = 1;  // points
      std::vector<Cut*> waiting;     // by top, highest first (the next to start at the back)
      std::vector<Cut*> open;        // rows being cut
      std::unique_ptr<PNGRowReader> reader;
      std::unique_ptr<PageThread> thread;
    };
    std::vector<Page> drawn(pages.size());
    std::size_t number = 0;
    for (std::size_t tab = 0; tab < pages.size(); ++tab) {
      if (evaluated[tab].contains("exceptionDetails"))
        fail("The page's script failed: " + json::write(evaluated[tab].at("exceptionDetails")));
      const boost::json::array& items = evaluated[tab].at("result").at("value").as_array();
      Page& page = drawn[tab];
      page.cuts.resize(items.size());
      for (std::size_t i = 0; i < items.size(); ++i) {
        const boost::json::object& item = items[i].as_object();
        Cut& cut = page.cuts[i];
        cut.index = number++;
        double x = num(item.at("x")), y = num(item.at("y"));
        cut.drawing.size = {num(item.at("width")), num(item.at("height"))};
        const boost::json::array& b = item.at("b").as_array();
        for (std::size_t k = 0; k + 4 < b.size(); k += 5)
          cut.drawing.boxes[static_cast<std::size_t>(num(b[k]))] = {num(b[k + 1]), num(b[k + 2]),
                                                                    num(b[k + 3]), num(b[k + 4])};
        cut.left = static_cast<int>(std::lround(x * options.scale));
        cut.top = static_cast<int>(std::lround(y * options.scale));
        cut.width = static_cast<int>(std::lround(cut.drawing.size.width * options.scale));
        cut.height = static_cast<int>(std::lround(cut.drawing.size.height * options.scale));
        page.right = std::max(page.right, x + cut.drawing.size.width);
        page.bottom = std::max(page.bottom, y + cut.drawing.size.height);
        page.waiting.push_back(&cut);
      }
      std::sort(page.waiting.begin(), page.waiting.end(), [](const Cut* a, const Cut* b) {
        return a->top != b->top ? a->top > b->top : a->index > b->index;
      });
    }
    evaluated.clear();
    timing = {};
    timing.layoutSeconds = seconds(Clock::now() - began);
    timing.pictures = pages.size();
    // The viewport takes the whole page, so one picture holds every item.
    onEveryTab("Emulation.setDeviceMetricsOverride", [&](std::size_t tab) {
      return boost::json::object{{"width", std::ceil(drawn[tab].right)},
                                 {"height", std::ceil(drawn[tab].bottom)},
                                 {"deviceScaleFactor", options.scale},
                                 {"mobile", false}};
    });

    // Pages are cut on threads of their own; the caller's sink is called one item at a time.
    std::mutex delivering;
    auto deliver = [&](std::size_t index, Drawing drawing) {
      std::lock_guard lock(delivering);
      sink(index, std::move(drawing));
    };
    for (Page& page : drawn) {
      auto header = [&page](int width, int height) {
        for (Cut& cut : page.cuts) {
          // An item reaching past the picture's edge (by rounding) keeps the part inside it.
          cut.left = std::clamp(cut.left, 0, width);
          cut.top = std::clamp(cut.top, 0, height);
          cut.width = std::clamp(cut.width, 0, width - cut.left);
          cut.height = std::clamp(cut.height, 0, height - cut.top);
          if (cut.width == 0 || cut.height == 0)
            fail("Item " + std::to_string(cut.index) + " of the page has nothing to draw.");
        }
      };
      auto row = [&page, &deliver](int y, const std::uint8_t* rgba) {
        while (!page.waiting.empty() && page.waiting.back()->top <= y) {
          Cut* cut = page.waiting.back();
          page.waiting.pop_back();
          cut->writer = std::make_unique<PNGRowWriter>(cut->width, cut->height);
          page.open.push_back(cut);
        }
        for (std::size_t i = 0; i < page.open.size();) {
          Cut* cut = page.open[i];
          cut->writer->row(rgba + static_cast<std::size_t>(cut->left) * 4);
          if (y + 1 < cut->top + cut->height) {
            ++i;
            continue;
          }
          cut->drawing.png = cut->writer->finish();
          cut->writer.reset();
          page.open.erase(page.open.begin() + static_cast<std::ptrdiff_t>(i));
          deliver(cut->index, std::move(cut->drawing));
        }
      };
      page.reader = std::make_unique<PNGRowReader>(header, row);
    }
    auto finish = [](Page& page) {
      page.reader->finish();
      if (!page.waiting.empty() || !page.open.empty())
        fail("The page's picture does not hold every item.");
    };
    if (drawn.size() > 1)
      for (Page& page : drawn)
        page.thread = std::make_unique<PageThread>(
            [&page](std::span<const std::uint8_t> bytes) { page.reader->feed(bytes); },
            [&page, &finish] { finish(page); });

    auto asked = Clock::now();
    auto processorNow = [] {
      timespec t{};
      clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
      return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
    };
    double processorBefore = processorNow();
    std::vector<Command> captures;
    for (std::size_t tab = 0; tab < pages.size(); ++tab)
      // zlib's quickest level: the picture is read back at once, so its size hardly matters.
      captures.push_back({"Page.captureScreenshot",
                          {{"format", "png"}, {"fromSurface", true}, {"optimizeForSpeed", true}},
                          sessions[tab]});
    callForData(
        std::move(captures),
        [&](std::size_t tab, std::span<const std::uint8_t> bytes) {
          if (drawn[tab].thread)
            drawn[tab].thread->push(bytes);
          else
            drawn[tab].reader->feed(bytes);
        },
        [&](std::size_t tab) {
          if (drawn[tab].thread)
            drawn[tab].thread->close();
          else
            finish(drawn[tab]);
        });
    timing.pictureSeconds = seconds(Clock::now() - asked);
    for (Page& page : drawn)
      if (page.thread) page.thread->join();
    timing.cutSeconds = seconds(Clock::now() - asked) - timing.pictureSeconds;
    timing.cutProcessorSeconds = processorNow() - processorBefore;
  }

  PageTiming timing;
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
  std::vector<Drawing> drawings(items.size());
  render(items, options,
         [&](std::size_t index, Drawing drawing) { drawings.at(index) = std::move(drawing); });
  return drawings;
}

void ChromiumRenderer::render(std::span<const PageItem> items, const WriteOptions& options,
                              const DrawingSink& sink) {
  impl_->draw(writePages(items, options), sink);
}

void ChromiumRenderer::render(std::vector<PageItem>&& items, const WriteOptions& options,
                              const DrawingSink& sink) {
  std::vector<std::string> pages = writePages(items, options);
  std::vector<PageItem>().swap(items);
  impl_->draw(std::move(pages), sink);
}

std::vector<std::string> ChromiumRenderer::writePages(std::span<const PageItem> items,
                                                      const WriteOptions& options) const {
  // Items of about equal area (an item as tall as its content counted as a square) to each tab.
  auto area = [](const PageItem& item) {
    double height = item.size.height > 0 ? item.size.height : item.size.width;
    return item.size.width * height;
  };
  double total = 0;
  for (const PageItem& item : items) total += area(item);
  double scale = impl_->options.scale;
  std::size_t tabs = std::clamp<std::size_t>(
      static_cast<std::size_t>(total * scale * scale / impl_->options.tabPixels), 1,
      std::min(impl_->options.maxTabs, std::max<std::size_t>(items.size(), 1)));
  std::vector<std::string> pages;
  std::size_t start = 0;
  double done = 0;
  for (std::size_t tab = 0; tab < tabs && (tab == 0 || start < items.size()); ++tab) {
    std::size_t end = start;
    double share = total * double(tab + 1) / double(tabs);
    while (end < items.size() && (tab + 1 == tabs || done + area(items[end]) / 2 <= share))
      done += area(items[end++]);
    if (end == start && end < items.size()) done += area(items[end++]);
    pages.push_back(writePage(items.subspan(start, end - start), options));
    start = end;
  }
  return pages;
}

const PageTiming& ChromiumRenderer::lastPage() const {
  return impl_->timing;
}

std::vector<Drawing> ChromiumRenderer::renderHTML(const std::string& html) {
  std::vector<Drawing> drawings;
  impl_->draw({html}, [&](std::size_t index, Drawing drawing) {
    if (drawings.size() <= index) drawings.resize(index + 1);
    drawings[index] = std::move(drawing);
  });
  return drawings;
}

}  // namespace tamrel::ui
