// The app-message socket: frames both ways, replies without data, the file's mode, and the peer
// check that runs before any byte of a connection is read.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "platform/async/event_loop.hpp"
#include "platform/errors/error.hpp"
#include "platform/tunnel/app_message_channel.hpp"

namespace tamrel {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

class AppMessageChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    directory_ = std::filesystem::temp_directory_path() /
                 ("tamrel-app-message-" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory_);
    path_ = directory_ / "tunnel.sock";
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  // Runs `client` on a thread while the loop serves, until the client is done.
  template <class F>
  void withClient(F client) {
    std::atomic<bool> done = false;
    std::thread thread([&] {
      client();
      done = true;
      EventLoop::post([] {});
    });
    EventLoop::runWhile([&] { return !done; }, 60, "!done");
    thread.join();
  }

  std::filesystem::path directory_;
  std::filesystem::path path_;
};

TEST_F(AppMessageChannelTest, AnswersEachMessageInTurnWithOrWithoutData) {
  std::vector<Bytes> seen;
  AppMessageServer server(path_, [&](Bytes message, AppMessageServer::Reply reply) {
    seen.push_back(message);
    if (message == bytes("status")) {
      // A reply may come on a later turn.
      EventLoop::post([reply] { reply(bytes("{\"ok\":true}")); });
    } else if (message.empty()) {
      reply(Bytes{});
    } else {
      reply(std::nullopt);
    }
  });
  struct stat info {};
  ASSERT_EQ(::stat(path_.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  Bytes large(5000, '{');
  withClient([&] {
    EXPECT_EQ(sendAppMessage(path_, bytes("status")), bytes("{\"ok\":true}"));
    EXPECT_EQ(sendAppMessage(path_, bytes("other")), std::nullopt);
    EXPECT_EQ(sendAppMessage(path_, Bytes{}), Bytes{}) << "empty data is not the same as no data";
    EXPECT_EQ(sendAppMessage(path_, large), std::nullopt);
  });
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[3], large) << "a message longer than the tunnel parses still arrives whole";
  EXPECT_EQ(server.refusedPeers(), 0u);
}

TEST_F(AppMessageChannelTest, APeerOfAnotherUserIsClosedBeforeItsMessageIsRead) {
  bool handled = false;
  // The server serves only a user that this process is not: its own connection is refused.
  AppMessageServer server(path_, [&](Bytes, AppMessageServer::Reply reply) {
    handled = true;
    reply(std::nullopt);
  }, ::geteuid() + 1);
  withClient([&] {
    try {
      sendAppMessage(path_, bytes("status"), std::chrono::seconds(5));
      ADD_FAILURE() << "a refused peer got a reply";
    } catch (const Error& e) {
      EXPECT_EQ(e.domain(), "NSPOSIXErrorDomain");
    }
  });
  EXPECT_FALSE(handled);
  EXPECT_EQ(server.refusedPeers(), 1u);
}

TEST_F(AppMessageChannelTest, AnotherUserCannotEvenConnectToTheSocketFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  AppMessageServer server(path_, [&](Bytes, AppMessageServer::Reply reply) { reply(bytes("x")); });
  ::chmod(directory_.c_str(), 0755);  // the directory is open; only the socket's mode protects it
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    try {
      sendAppMessage(path_, bytes("status"), std::chrono::seconds(2));
      ::_exit(1);
    } catch (const Error& e) {
      ::_exit(e.code() == EACCES ? 0 : 2);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: connected and answered, 2: another error, 3: setuid";
}

TEST_F(AppMessageChannelTest, NothingListeningIsAClearError) {
  try {
    sendAppMessage(path_, bytes("status"));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), ENOENT);
    EXPECT_NE(std::string(e.what()).find(path_.string()), std::string::npos);
  }
}

}  // namespace
}  // namespace tamrel
