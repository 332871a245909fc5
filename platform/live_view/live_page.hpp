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
// The page works by keyboard as well as by pointer: Tab reaches every enabled control in the
// page's order and goes round them, as in a sheet, without leaving the page; Enter and Space
// press a button, the focused control shows a ring, the picker is named by its title and an
// editor by its accessibility label or else its section's header. Focus stays on the same control
// across updates while it can act; a focused control that an update removes or disables hands
// focus to the next control that can act, and when none can, a busy button keeps it. The page is
// as wide as the window up to `width` and at least as tall; taller content scrolls under a
// navigation bar that stays put.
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
    double width = 390;  // a phone's width, in points; a narrower window gets its whole width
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
  // Ends the page: every open page, and every page opened later, shows `message` in place of the
  // tree, and the pages stop listening for updates.
  void end(const std::string& message);
  // Whether every open page has been sent every update so far.
  bool delivered() const;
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
