// The share model over the whole road (request engine, network switch, encrypted transport,
// service double over TLS) against the double's conversation runtime: what a send and its retry
// leave in the runtime's request log and in its stores.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/extensions/share/share_road_fixture.hpp"

namespace tamrel::testing {
namespace {

using Lines = std::vector<std::string>;

TEST_F(ShareRoad, LoadingOffersTheConversationsAsListed) {
  auto m = model("", {});
  EXPECT_FALSE(m->loading());
  EXPECT_TRUE(m->ready());
  EXPECT_EQ(m->error(), std::nullopt);
  ASSERT_EQ(m->conversations().size(), 2u);  // the archived one too: the page filters
  EXPECT_EQ(m->conversations()[0].id, "K7Q2ZD");
  EXPECT_EQ(m->conversations()[1].id, "ARCH01");
  // The list comes from the private catalogue: the runtime sees only the session load.
  EXPECT_EQ(log(*m, 0), (Lines{"GET session"}));

  // A second load reads no items again and reloads the session and the list, whose standard
  // half now fails.
  const std::size_t before = share.requests().size();
  standardListStatus = 503;
  run(m->load({}));
  EXPECT_EQ(log(*m, before), (Lines{"GET session"}));
  EXPECT_EQ(m->error(), "The service is temporarily unavailable. Please try again shortly.");
  EXPECT_TRUE(m->ready());
  EXPECT_FALSE(m->loading());
}

// Each case runs attempts until the share is delivered (at most three) and checks every request
// the runtime saw, then that it holds exactly one conversation creation, one upload per file and
// one message.
TEST_F(ShareRoad, RetriesContinueWhereTheAttemptStoppedAndDuplicateNothing) {
  struct Case {
    std::string name;
    std::vector<std::string> files;
    std::string selected;
    std::function<void(ShareKnobs&)> fault;
    std::vector<Lines> attempts;
    std::string error;  // shown after the first attempt
    std::string target;
  };
  const std::vector<Case> cases = {
      {"the second of three uploads fails",
       {"a.png", "b.png", "c.png"},
       "new",
       [](ShareKnobs& k) { k.failUploads = {2}; },
       {{"GET session", "POST contexts create", "POST contexts/NC0001/uploads a.png",
         "POST contexts/NC0001/uploads b.png 503"},
        {"GET session", "POST contexts/NC0001/uploads b.png", "POST contexts/NC0001/uploads c.png",
         "POST contexts/NC0001/messages message"}},
       "Upload failed",
       "NC0001"},
      {"the creation's answer is lost",
       {"a.png"},
       "new",
       [](ShareKnobs& k) { k.loseCreation = true; },
       {{"GET session", "POST contexts create 502 lost"},
        {"GET session", "POST contexts create", "POST contexts/NC0001/uploads a.png",
         "POST contexts/NC0001/messages message"}},
       "The connection was lost.",
       "NC0001"},
      {"the message's answer is lost, to a chosen conversation without attachments",
       {},
       "K7Q2ZD",
       [](ShareKnobs& k) { k.loseMessage = true; },
       {{"GET session", "POST contexts/K7Q2ZD/messages message 502 lost"},
        {"GET session", "POST contexts/K7Q2ZD/messages message"}},
       "The connection was lost.",
       "K7Q2ZD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    share = ShareRuntime();
    share.addConversation({"K7Q2ZD", "Spring retreat", false, std::nullopt, 1});
    service->setRuntime(share.runtime());
    routeConversations();
    auto m = model("see these", c.files);
    m->setSelected(c.selected);
    c.fault(share.knobs());
    std::size_t from = share.requests().size();
    for (std::size_t attempt = 0; attempt < c.attempts.size(); ++attempt) {
      SCOPED_TRACE("attempt " + std::to_string(attempt + 1));
      run(m->send());
      EXPECT_EQ(log(*m, from), c.attempts[attempt]);
      from = share.requests().size();
      EXPECT_FALSE(m->sending());
      EXPECT_TRUE(m->started());
      if (attempt == 0) {
        EXPECT_EQ(m->error(), c.error);
        EXPECT_EQ(m->sent(), std::nullopt);
        // The page locks the text once started; an edit that slips through changes nothing.
        m->setText("edited after the failure");
      }
    }
    EXPECT_EQ(m->error(), std::nullopt);
    EXPECT_EQ(m->sent(), c.target);
    EXPECT_EQ(share.conversations().size(), c.selected == "new" ? 2u : 1u);
    const std::vector<ShareUpload> uploads = share.uploads();
    ASSERT_EQ(uploads.size(), c.files.size());
    for (std::size_t i = 0; i < c.files.size(); ++i) {
      EXPECT_EQ(uploads[i].name, c.files[i]);
      EXPECT_EQ(uploads[i].bytes, c.files[i] + " bytes");
    }
    const std::vector<ShareMessage> messages = share.messages();
    ASSERT_EQ(messages.size(), 1u);
    const ShareMessage& message = messages[0];
    EXPECT_EQ(message.context, c.target);
    EXPECT_EQ(message.text, "see these");
    EXPECT_EQ(message.files, m->uploaded());
    EXPECT_EQ(message.files.size(), c.files.size());
  }
}

TEST_F(ShareRoad, AnInvalidConversationFromTheServiceNeverBecomesAPath) {
  share.knobs().createdID = "../session";
  auto m = model("hi", {"a.png"});
  run(m->send());
  EXPECT_EQ(m->error(), "The workspace answered with an invalid conversation.");
  EXPECT_EQ(m->target(), std::nullopt);
  EXPECT_EQ(log(*m, 1), (Lines{"GET session", "POST contexts create"}));

  // The retry repeats the creation under the same identifier and goes on once the answer is
  // sound.
  share.knobs().createdID.reset();
  run(m->send());
  EXPECT_EQ(log(*m, 3),
            (Lines{"GET session", "POST contexts create", "POST contexts/NC0001/uploads a.png",
                   "POST contexts/NC0001/messages message"}));
  EXPECT_EQ(m->sent(), "NC0001");
}

}  // namespace
}  // namespace tamrel::testing
