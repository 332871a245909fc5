#pragma once
// Serves a view tree as a live web page on 127.0.0.1 (an ephemeral port):
//
//   GET  /<key>/         the page: the tree drawn by the HTML writer, and a small script
//   GET  /<key>/events   the page's updates as server-sent events: the drawn tree and its
//                        controls, once at connection and again after every update()
//   POST /<key>/action   {"n", "kind", ...} from the page's controls: a tap of the button
//                        numbered n ("label": what it showed), a pick of a picker's "value", the
//                        text of an editor ("value")
//
// Controls are named by their node number in the tree (platform/ui/query.hpp). An action for a
// node that is no longer of that kind, a button that now shows another label, a disabled control
// or an option the picker does not offer is refused with 409 and changes nothing: the page was
// older than the tree, and the next update brings it up to date.
//
// The key is a random path segment made at start, so only whoever was given url() can reach the
// page; requests whose Host header is not this server's address are refused (a page of another
// site that resolves its own name to 127.0.0.1 cannot talk to it).
//
// Runs on the event loop; update() and every accessor on the loop's thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/ui/html_writer.hpp"
#include "platform/ui/query.hpp"
#include "platform/ui/view.hpp"

namespace tamrel::ui {

class LivePage {
 public:
  struct Options {
    Size size{390, 844};  // a phone's screen, in points
    ColorScheme colorScheme = ColorScheme::dark;
    std::string title = "Tamrel";
  };

  explicit LivePage(std::function<View()> body);
  LivePage(std::function<View()> body, Options options);
  ~LivePage();
  LivePage(const LivePage&) = delete;
  LivePage& operator=(const LivePage&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>/<key>/"
  std::string url() const;

  // Draws the tree again and pushes it to every open page.
  void update();
  // The tree as last drawn, and how many times it was drawn.
  const Tree& tree() const;
  std::uint64_t version() const;
  // Pages connected to the update stream now.
  std::size_t openPages() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tamrel::ui
