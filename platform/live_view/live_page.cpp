/*
 * Serves one view tree as a live page to browsers on the loopback address, under a random path,
 * and applies what its controls do. Each draw rebuilds the tree from `body`, raises the version
 * and produces two things: the full page, with style and script added, and an update event
 * carrying the item markup and the list of controls. GET of the base answers the page; GET of
 * "events" becomes a server-sent event stream fed by a queue and one pump coroutine per
 * subscriber; POST of "action" checks a control's action against the tree drawn last. update()
 * redraws and pushes the event to every stream. end() swaps the body for a message and marks the
 * stream ended.
 */
#include "platform/live_view/live_page.hpp"

#include <algorithm>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "platform/async/event_loop.hpp"
#include "platform/crypto/hash.hpp"
#include "platform/encoding/hex.hpp"
#include "platform/json/json.hpp"

namespace tamrel::ui {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::use_awaitable;
using asio::ip::tcp;

// What the page adds to the writer's page: a dark backdrop, a page that fits the window and
// scrolls under its navigation bar, native controls laid over the drawn ones, a ring around the
// focused control, and the script that keeps the page current and sends what the controls do.
constexpr const char* liveStyle = R"CSS(
html,body{background:#000;min-height:100%}
html{scroll-padding-top:56px}
body{justify-content:center;padding:0;width:100%}
body>.item{max-width:100%;min-height:100vh;overflow:visible}
.nav,.navbody,.form{min-height:auto}
.navbody{overflow:visible}
.nav .bar{position:sticky;top:0;z-index:2;background:var(--grouped);height:auto;min-height:44px;
  padding:4px 16px;display:grid;grid-template-columns:1fr auto 1fr;column-gap:8px}
.nav .title{position:static;text-align:center}
.nav .bar>*{min-width:auto}
.nav .tb .t{overflow-wrap:normal}
.pick{flex-wrap:wrap;row-gap:4px}
.pick .pv{margin-left:auto}
.live-select{position:absolute;inset:0;width:100%;height:100%;opacity:0;cursor:pointer}
.live-editor{display:block;width:100%;min-height:inherit;flex:1 1 auto;background:transparent;color:inherit;
  font:inherit;line-height:inherit;border:0;outline:0;resize:none;padding:0;margin:0}
.ed{display:flex;flex:1 1 auto}
[data-live-button]{cursor:pointer}
[data-live-button][aria-disabled="true"]{cursor:default}
[data-live-button]:focus-visible{outline:2px solid var(--tint);outline-offset:2px}
.row:has([data-live-button]:focus-visible,.live-select:focus-visible,.live-editor:focus-visible){
  outline:2px solid var(--tint);outline-offset:-2px;border-radius:10px}
.row [data-live-button]:focus-visible{outline:0}
)CSS";

// The script takes its base from the page's own path, so requests to "action" and "events" keep
// the key. Each event replaces the whole item element and rebuilds the controls from the event's
// list. The `n` of each control is the number that act looks up in the tree drawn last.
constexpr const char* liveScript = R"JS(
(function(){
  const base = location.pathname;
  let queue = Promise.resolve();
  // Actions go out one at a time, in the order they were made.
  function act(body){
    queue = queue.then(() => fetch(base + 'action', {method: 'POST',
        headers: {'Content-Type': 'application/json'}, body: JSON.stringify(body)})).catch(() => {});
    return queue;
  }
  // For drivers: the answers of every action made so far, and the last update shown.
  window.tamrelActions = () => queue;
  function node(n){ return document.querySelector('.item [data-n="' + n + '"]'); }
  const nameOf = c => c.kind === 'button' ? c.label : c.kind === 'picker' ? c.title : c.name;
  // Makes the drawn control `c` work; answers the element that takes focus for it.
  function enhance(c, kept){
    const e = node(c.n);
    if (!e) return null;
    if (c.kind === 'button') {
      const press = () => { if (!c.disabled) act({n: c.n, kind: 'button', label: c.label}); };
      e.dataset.liveButton = '1';
      e.tabIndex = c.disabled ? -1 : 0;
      e.setAttribute('aria-disabled', c.disabled ? 'true' : 'false');
      e.addEventListener('click', ev => { ev.stopPropagation(); press(); });
      // Enter presses a button at once; Space when it is released, and never scrolls the page.
      e.addEventListener('keydown', ev => {
        if (ev.key === 'Enter' && !ev.repeat) { ev.preventDefault(); press(); }
        else if (ev.key === ' ') ev.preventDefault();
      });
      e.addEventListener('keyup', ev => { if (ev.key === ' ') { ev.preventDefault(); press(); } });
      return e;
    }
    if (c.kind === 'picker') {
      const s = document.createElement('select');
      s.className = 'live-select';
      s.setAttribute('aria-label', c.title);
      for (const o of c.options) {
        const option = document.createElement('option');
        option.value = o.value; option.textContent = o.label; s.appendChild(option);
      }
      s.value = c.value; s.disabled = c.disabled;
      s.addEventListener('change', () => act({n: c.n, kind: 'picker', value: s.value}));
      e.style.position = 'relative';
      e.appendChild(s);
      return s;
    }
    if (c.kind === 'editor') {
      // The editor being typed into stays as it is, caret and all: the page's copy of its text
      // may be older than what was typed since.
      let t = kept && kept.n === c.n && !c.disabled ? kept.element : null;
      if (!t) {
        t = document.createElement('textarea');
        t.className = 'live-editor';
        t.value = c.value;
        t.addEventListener('input', () => act({n: c.n, kind: 'editor', value: t.value}));
      }
      if (c.name) t.setAttribute('aria-label', c.name);
      t.disabled = c.disabled;
      e.textContent = '';
      e.appendChild(t);
      return t;
    }
    return null;
  }
  // The controls on the page: {c, element}, in the tree's order, which goes round the page in the
  // same order as the page's (a navigation bar's buttons come last in the tree, first on the page).
  let shown = [];
  const keyOf = c => c.kind + ' ' + nameOf(c);
  // A disabled button keeps focus that a script gives it (it is only marked aria-disabled); a
  // disabled picker or editor cannot hold focus.
  const holdsFocus = s => !s.c.disabled || s.c.kind === 'button';
  // The focused control, as kind, name and place among the controls of its kind, with the
  // controls of the page and its place among them.
  function focusedControl(){
    const i = shown.findIndex(s => s.element === document.activeElement);
    if (i < 0) return null;
    const c = shown[i].c;
    return {kind: c.kind, name: nameOf(c),
            place: shown.filter(s => s.c.kind === c.kind).indexOf(shown[i]),
            page: shown.map(s => keyOf(s.c)), at: i};
  }
  // Where focus goes after an update: to the control that had it while it can act (the one of
  // the same kind and name, else a new one in the same place among its kind: a button whose
  // label changed). A control that is gone or disabled hands focus to the next control that can
  // act, going round the page from where it stood. When none can act, focus stays on the control
  // if it can hold it (a busy button), else goes to the next control that can.
  function successor(f){
    const ofKind = shown.filter(s => s.c.kind === f.kind);
    const renamed = ofKind[f.place];
    const same = ofKind.find(s => nameOf(s.c) === f.name) ||
        (renamed && !f.page.includes(keyOf(renamed.c)) ? renamed : null);
    const before = f.page.slice(0, f.at);
    let from = 0;
    if (same) from = shown.indexOf(same);
    else shown.forEach((s, i) => { if (before.includes(keyOf(s.c))) from = i + 1; });
    const round = [...shown.slice(from), ...shown.slice(0, from)];
    return round.find(s => !s.c.disabled) || round.find(holdsFocus);
  }
  // A focused control that an update left with no successor (a page without controls for a
  // while): the next update that brings controls back places focus as if it had just gone.
  let orphan = null;
  function apply(update){
    const active = document.activeElement;
    const kept = active && active.classList.contains('live-editor') ?
        {n: Number(active.parentElement.dataset.n), element: active} : null;
    const focused = focusedControl() ||
        (orphan && (!active || active === document.body) ? orphan : null);
    orphan = null;
    const holder = document.createElement('div');
    holder.innerHTML = update.item;
    document.querySelector('.item').replaceWith(holder.firstElementChild);
    shown = [];
    for (const c of update.controls) {
      const element = enhance(c, kept);
      if (element) shown.push({c, element});
    }
    if (focused) {
      const next = successor(focused);
      if (next) next.element.focus({preventScroll: true});
      else orphan = focused;
    }
    document.body.dataset.version = String(update.version);
    window.tamrelLastUpdate = update;
    if (update.ended) {
      source.close();
      document.querySelector('.item').setAttribute('role', 'status');
    }
  }
  // The page is a sheet: Tab and Shift+Tab go round the controls that can act and never leave
  // it, and from anything else (the page itself, a busy button) go to the next of them in the
  // page's order. When none can act, focus stays where it is.
  document.addEventListener('keydown', ev => {
    if (ev.key !== 'Tab' || ev.altKey || ev.ctrlKey || ev.metaKey) return;
    const order = [...document.querySelectorAll('.item [tabindex], .item select, .item textarea,' +
                                                ' .item a[href]')]
        .filter(e => e.tabIndex >= 0 && !e.disabled);
    const active = document.activeElement;
    const i = order.indexOf(active);
    let target;
    if (i >= 0) {
      if (ev.shiftKey ? i > 0 : i < order.length - 1) return;  // the browser's own step
      target = ev.shiftKey ? order[order.length - 1] : order[0];
    } else {
      const follows = e => active.compareDocumentPosition(e) & Node.DOCUMENT_POSITION_FOLLOWING;
      target = ev.shiftKey ? order.filter(e => !follows(e)).pop() || order[order.length - 1]
                           : order.find(follows) || order[0];
    }
    ev.preventDefault();
    if (target) target.focus();
  });
  const source = new EventSource(base + 'events');
  source.onmessage = m => apply(JSON.parse(m.data));
})();
)JS";

// The header of the innermost section that holds the node, if it has one.
std::optional<std::string> sectionHeader(const Found& f) {
  // Walks from the innermost ancestor outward. The first section found decides: an empty header
  // answers none rather than looking further out.
  for (auto it = f.path.rbegin(); it != f.path.rend(); ++it)
    if ((*it)->kind == Kind::section) {
      if ((*it)->string.empty()) return std::nullopt;
      return (*it)->string;
    }
  return std::nullopt;
}

// Joins the text of non-date text views depth-first, with one space between non-empty parts; a
// button holding "Save" and "draft" gives "Save draft". Both draw and act use it as the button's
// label, so a press aimed at a relabelled button no longer matches.
std::string textsWithin(const View& view) {
  std::string out;
  if (view.kind == Kind::text && !view.date) out += view.string;
  for (const View& child : view.children) {
    std::string inner = textsWithin(child);
    if (!inner.empty() && !out.empty()) out += " ";
    out += inner;
  }
  return out;
}

}  // namespace

// Shared ownership lets every coroutine keep the Impl alive through shared_from_this, even after
// the LivePage is gone.
struct LivePage::Impl : std::enable_shared_from_this<LivePage::Impl> {
  // One event stream. `queue` holds texts not yet written. `writing` is true while a pump runs for
  // it, which keeps writes from interleaving. `closed` is set after a failed write or by stop.
  struct Subscriber {
    tcp::socket socket;
    std::deque<std::string> queue;
    bool writing = false;
    bool closed = false;
    explicit Subscriber(tcp::socket s) : socket(std::move(s)) {}
  };

  std::function<View()> body;
  Options options;
  tcp::acceptor acceptor;
  // Sixteen random bytes as hex, so the path segment has 32 characters. A request without it gets
  // 404.
  std::string key;
  std::optional<Tree> tree;
  std::uint64_t version = 0;
  std::string page;   // the writer's page of the current tree
  std::string event;  // the current tree as an update event
  bool ended = false;
  std::vector<std::shared_ptr<Subscriber>> subscribers;
  bool stopped = false;

  Impl(std::function<View()> b, Options o)
      : body(std::move(b)),
        options(std::move(o)),
        acceptor(EventLoop::context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        key(hexEncode(crypto::randomBytes(16))) {}

  std::uint16_t port() const { return acceptor.local_endpoint().port(); }

  // Builds the event from the writer's output before adding the script and title, so the markup
  // sent in updates never includes them.
  void draw() {
    tree.emplace(body());
    ++version;
    PageItem item{tree->root(), {options.width, 0}, options.colorScheme};
    std::vector<PageItem> items{item};
    std::string written = writePage(items);
    // The item's markup lies between the body's start and the writer's script.
    const std::size_t from = written.find("<body>") + 6;
    const std::size_t to = written.rfind("<script>");
    std::string markup = written.substr(from, to - from);

    boost::json::array controls;
    for (const Found& f : tree->nodes()) {
      const View& v = *f.view;
      // Only buttons, pickers and editors are listed; every other kind is skipped by the continue
      // below.
      boost::json::object c{{"n", f.index}, {"disabled", f.disabled}};
      if (v.kind == Kind::button) {
        c["kind"] = "button";
        c["label"] = textsWithin(v);
      } else if (v.kind == Kind::picker) {
        c["kind"] = "picker";
        c["title"] = v.string;
        boost::json::array choices;
        for (const PickerOption& o : v.options)
          choices.push_back(boost::json::object{{"label", o.label}, {"value", o.value}});
        c["options"] = std::move(choices);
        // A control without a bound getter sends an empty value.
        c["value"] = v.binding && v.binding->get ? v.binding->get() : std::string();
      } else if (v.kind == Kind::textEditor) {
        c["kind"] = "editor";
        c["value"] = v.binding && v.binding->get ? v.binding->get() : std::string();
        // An editor is named by its accessibility label, else by its section's header. With
        // neither, the name is left out and the script sets no aria-label.
        std::optional<std::string> name =
            f.accessibilityLabel ? f.accessibilityLabel : sectionHeader(f);
        if (name) c["name"] = *name;
      } else {
        continue;
      }
      controls.push_back(std::move(c));
    }
    event = "data: " +
            json::write(boost::json::object{
                {"version", version},
                {"item", markup},
                {"controls", std::move(controls)},
                {"ended", ended}}) +
            "\n\n";
    std::string head = "<title>";
    head += options.title;  // our own fixed text
    head += "</title><style>";
    head += liveStyle;
    head += "</style>";
    // The title and style go before the head's end; the script goes before the last body end tag.
    written.insert(written.find("</head>"), head);
    written.insert(written.rfind("</body>"), std::string("<script>") + liveScript + "</script>");
    page = std::move(written);
  }

  // A closed subscriber gets nothing more. While a pump is running, the text only joins its queue,
  // so a subscriber has at most one pump.
  void push(const std::shared_ptr<Subscriber>& s, std::string text) {
    if (s->closed) return;
    s->queue.push_back(std::move(text));
    if (s->writing) return;
    s->writing = true;
    asio::co_spawn(acceptor.get_executor(), pump(shared_from_this(), s), asio::detached);
  }

  static asio::awaitable<void> pump(std::shared_ptr<Impl> self, std::shared_ptr<Subscriber> s) {
    // The queue is checked on every turn, so texts pushed while a write awaits go out through the
    // same pump, in the order pushed.
    while (!s->queue.empty() && !s->closed) {
      std::string text = std::move(s->queue.front());
      s->queue.pop_front();
      auto [ec, n] =
          co_await asio::async_write(s->socket, asio::buffer(text), asio::as_tuple(use_awaitable));
      // After a failed write, the texts still queued are never sent, and the loop ends.
      if (ec) {
        s->closed = true;
        boost::system::error_code ignored;
        s->socket.close(ignored);
      }
    }
    s->writing = false;
    // This is where closed subscribers leave the list, so openPages counts a closed one until its
    // pump finishes.
    std::erase_if(self->subscribers, [](const auto& x) { return x->closed; });
  }

  void update() {
    draw();
    // Walks a copy of the list, so removals of closed subscribers cannot disturb the walk.
    for (const auto& s : std::vector(subscribers)) push(s, event);
  }

  void end(const std::string& message) {
    // The message replaces the body for every later draw. With ended true in the event, the script
    // closes its stream and marks the item as a status.
    body = [message] {
      return Text(message).multilineTextAlignment(HAlign::center).padding(32);
    };
    ended = true;
    update();
  }

  // Closed subscribers count as delivered, and with no subscribers the answer is true.
  bool delivered() const {
    return std::all_of(subscribers.begin(), subscribers.end(), [](const auto& s) {
      return s->closed || (s->queue.empty() && !s->writing);
    });
  }

  // Answers an action of the page; returns the status.
  unsigned act(const std::string& body) {
    boost::json::value parsed;
    try {
      parsed = json::parse(body);
    } catch (const std::exception&) {
      return 400;
    }
    const boost::json::object* request = json::asObject(parsed);
    if (!request) return 400;
    std::optional<std::int64_t> n;
    std::optional<std::string_view> kind, value, label;
    if (auto* v = request->if_contains("n")) n = json::asInt64(*v);
    if (auto* v = request->if_contains("kind")) kind = json::asString(*v);
    if (auto* v = request->if_contains("value")) value = json::asString(*v);
    if (auto* v = request->if_contains("label")) label = json::asString(*v);
    // Bounds-checked against the tree drawn last; a number from an older page may land on another
    // node, and the kind and label checks then refuse it.
    if (!n || !kind || *n < 0 || static_cast<std::size_t>(*n) >= tree->nodes().size()) return 400;
    const Found& found = tree->nodes()[static_cast<std::size_t>(*n)];
    const View& v = *found.view;
    if (found.disabled) return 409;
    if (*kind == "button" && v.kind == Kind::button) {
      if (!label || *label != textsWithin(v)) return 409;
      // The button's work may change the tree; it runs on a later turn, after this answer.
      std::shared_ptr<const Action> action = v.action;
      // The copied shared pointer keeps the action alive even if a redraw replaces the tree before
      // it runs.
      EventLoop::post([action] {
        if (action && action->run) action->run();
      });
      return 204;
    }
    if (*kind == "picker" && v.kind == Kind::picker && value) {
      bool offered = false;
      // The value must be one of the picker's offered option values.
      for (const PickerOption& o : v.options) offered = offered || o.value == *value;
      if (!offered || !v.binding || !v.binding->set) return 409;
      v.binding->set(std::string(*value));
      return 204;
    }
    if (*kind == "editor" && v.kind == Kind::textEditor && value) {
      if (!v.binding || !v.binding->set) return 409;
      v.binding->set(std::string(*value));
      return 204;
    }
    return 409;
  }

  // Ends when accepting fails or once stopped; stop closes the acceptor, which fails the pending
  // accept.
  static asio::awaitable<void> accept(std::shared_ptr<Impl> self) {
    for (;;) {
      auto [ec, socket] = co_await self->acceptor.async_accept(asio::as_tuple(use_awaitable));
      if (ec || self->stopped) co_return;
      asio::co_spawn(self->acceptor.get_executor(), serve(self, std::move(socket)), asio::detached);
    }
  }

  static asio::awaitable<void> serve(std::shared_ptr<Impl> self, tcp::socket socket) {
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    // Bodies over 1 << 20 bytes (1 MiB) fail the read, and the connection is dropped without an
    // answer.
    parser.body_limit(1 << 20);
    auto [ec, n] = co_await http::async_read(socket, buffer, parser, asio::as_tuple(use_awaitable));
    if (ec || self->stopped) co_return;
    http::request<http::string_body> request = parser.release();
    const std::string base = "/" + self->key + "/";
    const std::string host = "127.0.0.1:" + std::to_string(self->port());
    const std::string target(request.target());

    http::response<http::string_body> response;
    response.version(11);
    response.keep_alive(false);
    response.set(http::field::cache_control, "no-store");
    if (request[http::field::host] != host) {
      response.result(http::status::misdirected_request);
    } else if (target == base && request.method() == http::verb::get) {
      response.result(http::status::ok);
      response.set(http::field::content_type, "text/html; charset=utf-8");
      response.body() = self->page;
    } else if (target == base + "events" && request.method() == http::verb::get) {
      // The stream's header is written by hand, with no length and the connection kept. The socket
      // moves into the subscriber and serve returns without shutting it down. The header is queued
      // before the current event, so a new page first gets the current state.
      std::string head =
          "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
          "Connection: keep-alive\r\n\r\n";
      auto subscriber = std::make_shared<Subscriber>(std::move(socket));
      self->subscribers.push_back(subscriber);
      self->push(subscriber, std::move(head));
      self->push(subscriber, self->event);
      co_return;
    } else if (target == base + "action" && request.method() == http::verb::post) {
      // The type is compared exactly, so a charset parameter gets 415; the script sends exactly
      // "application/json".
      if (request[http::field::content_type] != "application/json")
        response.result(http::status::unsupported_media_type);
      else
        response.result(static_cast<http::status>(self->act(request.body())));
    } else {
      response.result(http::status::not_found);
    }
    // Keep-alive is off, so each connection serves one request and is then shut down.
    response.prepare_payload();
    co_await http::async_write(socket, response, asio::as_tuple(use_awaitable));
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
  }

  void stop() {
    // Coroutines that wake later see this flag and return. The subscribers are closed and dropped
    // at once, and their pumps stop on `closed`.
    stopped = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    for (const auto& s : subscribers) {
      s->closed = true;
      s->socket.close(ignored);
    }
    subscribers.clear();
  }
};

LivePage::LivePage(std::function<View()> body) : LivePage(std::move(body), Options{}) {}

LivePage::LivePage(std::function<View()> body, Options options)
    : impl_(std::make_shared<Impl>(std::move(body), std::move(options))) {
  // Drawing first means the page and the event exist before any request can arrive; the accept
  // coroutine holds its own share of the Impl.
  impl_->draw();
  asio::co_spawn(impl_->acceptor.get_executor(), Impl::accept(impl_), asio::detached);
}

LivePage::~LivePage() {
  // Stops serving; coroutines still holding the Impl finish on their own.
  impl_->stop();
}

std::uint16_t LivePage::port() const {
  return impl_->port();
}

std::string LivePage::url() const {
  return "http://127.0.0.1:" + std::to_string(port()) + "/" + impl_->key + "/";
}

void LivePage::update() {
  impl_->update();
}

void LivePage::end(const std::string& message) {
  impl_->end(message);
}

bool LivePage::delivered() const {
  return impl_->delivered();
}

const Tree& LivePage::tree() const {
  // Always set, since the constructor draws before returning.
  return *impl_->tree;
}

std::uint64_t LivePage::version() const {
  return impl_->version;
}

std::size_t LivePage::openPages() const {
  return impl_->subscribers.size();
}

}  // namespace tamrel::ui
