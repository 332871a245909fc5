#include "platform/bundle/bundle_info.hpp"

#include <memory>
#include <mutex>

namespace tamrel {

namespace {

// Readers take a reference to the dictionary under the lock and read it outside, so a test that
// sets a new one never changes a dictionary that a reader holds.
struct MainInfo {
  std::mutex mutex;
  std::shared_ptr<const boost::json::object> info = std::make_shared<const boost::json::object>();
};

MainInfo& mainInfo() {
  static MainInfo state;
  return state;
}

}  // namespace

void BundleInfo::setMain(boost::json::object info) {
  auto next = std::make_shared<const boost::json::object>(std::move(info));
  MainInfo& state = mainInfo();
  std::lock_guard lock(state.mutex);
  state.info = std::move(next);
}

std::optional<boost::json::value> BundleInfo::mainValue(std::string_view key) {
  std::shared_ptr<const boost::json::object> info;
  {
    MainInfo& state = mainInfo();
    std::lock_guard lock(state.mutex);
    info = state.info;
  }
  if (const boost::json::value* value = info->if_contains(key)) return *value;
  return std::nullopt;
}

}  // namespace tamrel
