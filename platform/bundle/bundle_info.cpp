#include "platform/bundle/bundle_info.hpp"

#include <atomic>
#include <memory>
#include <mutex>

namespace tamrel {

namespace {

// Readers take a reference to the dictionary under the lock and read it outside, so a test that
// sets a new one never changes a dictionary that a reader holds.
struct MainInfo {
  std::mutex mutex;
  std::shared_ptr<const boost::json::object> info = std::make_shared<const boost::json::object>();
  std::atomic<std::uint64_t> version{0};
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
  state.version.fetch_add(1, std::memory_order_release);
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

std::uint64_t BundleInfo::mainVersion() {
  return mainInfo().version.load(std::memory_order_acquire);
}

}  // namespace tamrel
