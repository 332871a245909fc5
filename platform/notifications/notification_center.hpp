#pragma once
// The process's in-process notification centre: named notices with a user-info object, handed
// synchronously, in the order observers were added, to every observer of that name.
//
//   auto token = NotificationCenter::defaultCenter().addObserver(
//       "tamrel.privateCatalogueStatus", [](const Notification& n) { ... });
//   NotificationCenter::defaultCenter().post("tamrel.privateCatalogueStatus", info);
//   NotificationCenter::defaultCenter().removeObserver(token);
//
// Used on the event loop's thread. An observer may add or remove observers while it is called;
// such changes take effect from the next post.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

namespace tamrel {

struct Notification {
  std::string name;
  boost::json::object userInfo;
};

class NotificationCenter {
 public:
  using Observer = std::function<void(const Notification&)>;
  using Token = std::uint64_t;

  static NotificationCenter& defaultCenter();

  Token addObserver(std::string name, Observer observer);
  void removeObserver(Token token);
  void post(std::string_view name, boost::json::object userInfo = {});

 private:
  struct Entry {
    std::string name;
    Observer observer;
  };
  Token next_ = 1;
  std::map<Token, Entry> observers_;
};

}  // namespace tamrel
