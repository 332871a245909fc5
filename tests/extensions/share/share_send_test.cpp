/*
 * Checks the share model's send bookkeeping without a network. Attempt calls the model's step
 * methods in the order the request engine would, logs each request line and throws on the one its
 * fails picks, and failAttempt turns that throw into the model's error. Successive Attempt objects
 * on one model act as retries, so the tests see which steps a later attempt skips because the
 * model kept its target, uploads and request identifiers. They also cover which conversation ids
 * the model refuses before they become paths, and which input it refuses before anything is sent.
 */
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include "extensions/share/share_model.hpp"
#include "platform/async/task.hpp"

namespace tamrel {
namespace {

// A model whose items were read: `text` and one attachment per name.
void prepare(ShareModel& model, const std::string& text, const std::vector<std::string>& names) {
  std::vector<std::shared_ptr<ItemProvider>> providers;
  for (const std::string& name : names) {
    auto provider = ItemProvider::make();
    ItemProvider::Representation r;
    r.typeIdentifier = "public.png";
    // Each attachment's bytes are "bytes of <name>"; all attachments share one item that has no
    // text, and with no names no item is passed at all.
    r.fileContents = "bytes of " + name;
    provider->registerRepresentation(std::move(r));
    provider->suggestedName = name;
    providers.push_back(provider);
  }
  std::vector<ExtensionItem> items;
  if (!providers.empty()) items.push_back(ExtensionItem{std::nullopt, std::move(providers)});
  runUntilComplete(model.readItems(std::move(items)));
  // If reading did not leave the model ready, the ASSERT returns from prepare before the text is
  // set.
  ASSERT_TRUE(model.ready());
  model.setText(text);
}

// Walks one attempt through its steps the way the request engine would carry them, logging each
// request ("METHOD path body") and failing the one that `fails` picks (by its log line's start
// and its number among the attempt's requests). The created conversation gets `createdID`.
struct Attempt {
  std::vector<std::string> log;
  // The id the creation step hands to adoptTarget; the id test sets values the model must refuse.
  std::string createdID = "NEW001";
  std::function<bool(const std::string& line)> fails = [](const std::string&) { return false; };

  void request(const std::string& line) {
    // The line is logged before the failure check, so a failed request still shows in the
    // attempt's log.
    log.push_back(line);
    if (fails(line))
      throw Error("Tamrel", 500, "The workspace could not complete this request (500).");
  }

  void run(ShareModel& model) {
    // A refused attempt (unread items, empty or too long text) returns before logging anything,
    // not even GET session.
    if (!model.beginAttempt()) return;
    try {
      request("GET session");
      // A target kept from an earlier attempt skips creation, so a retry does not create a second
      // conversation.
      if (!model.target()) {
        if (model.selected() == "new") {
          request("POST contexts " + boost::json::serialize(model.creationBody()));
          // The id test expects a refused id to end the attempt here, before any upload or message
          // path is built.
          model.adoptTarget(createdID);
        } else {
          model.adoptTarget(model.selected());
        }
      }
      // nextUpload yields attachments not yet recorded and null once all are; the media id given
      // to recordUpload is what messageBody later lists.
      while (const PendingAttachment* file = model.nextUpload()) {
        request("POST " + model.uploadPath() + " " + file->name);
        model.recordUpload("media-" + file->name);
      }
      request("POST " + model.messagePath() + " " + boost::json::serialize(model.messageBody()));
      model.delivered();
    } catch (const std::exception& e) {
      // The tests expect this to keep started, the target and recorded uploads, and to leave
      // sending false.
      model.failAttempt(e);
    }
  }
};

std::function<bool(const std::string&)> failingAt(const std::string& start) {
  // Fails only the first line that starts with start, because done flips on that match. For
  // example, failingAt("POST contexts") fails the creation line but not the later "POST
  // contexts/NEW001/..." lines of the same attempt.
  return [start, done = false](const std::string& line) mutable {
    if (done || line.rfind(start, 0) != 0) return false;
    return done = true;
  };
}

TEST(ShareSend, RetriesDuplicateNothing) {
  ShareModel model;
  prepare(model, "see these", {"a.png", "b.png", "c.png"});
  const std::string create = "POST contexts {\"requestId\":\"" + model.createID() + "\"}";
  // The expected message carries the first text, all three media ids in upload order, and the
  // requestID the model keeps across attempts.
  const std::string message =
      "POST contexts/NEW001/messages {\"requestId\":\"" + model.requestID() +
      "\",\"text\":\"see these\",\"files\":[\"media-a.png\",\"media-b.png\",\"media-c.png\"]}";

  Attempt first;
  first.fails = failingAt("POST contexts/NEW001/uploads b.png");
  first.run(model);
  EXPECT_EQ(first.log,
            (std::vector<std::string>{"GET session", create, "POST contexts/NEW001/uploads a.png",
                                      "POST contexts/NEW001/uploads b.png"}));
  EXPECT_EQ(model.error(), "The workspace could not complete this request (500).");
  EXPECT_TRUE(model.started());
  EXPECT_FALSE(model.sending());
  EXPECT_EQ(model.target(), "NEW001");
  // b.png failed, so only a.png's media id is recorded, and NEW001 stays the target for the retry.
  EXPECT_EQ(model.uploaded(), std::vector<std::string>{"media-a.png"});

  // The message's answer is lost on the retry.
  model.setText("edited after the first attempt");
  // The edit made before this attempt does not reach the message, which still carries "see these";
  // the retry skips creation and a.png and resumes at b.png.
  Attempt second;
  second.fails = failingAt("POST contexts/NEW001/messages");
  second.run(model);
  EXPECT_EQ(second.log,
            (std::vector<std::string>{"GET session", "POST contexts/NEW001/uploads b.png",
                                      "POST contexts/NEW001/uploads c.png", message}));
  EXPECT_EQ(model.sent(), std::nullopt);

  Attempt third;
  third.run(model);
  // Only the message is repeated, with the same request id and files.
  EXPECT_EQ(third.log, (std::vector<std::string>{"GET session", message}));
  EXPECT_EQ(model.sent(), "NEW001");
  EXPECT_EQ(model.error(), std::nullopt);
  EXPECT_FALSE(model.sending());
}

TEST(ShareSend, LostCreationIsRepeatedWithTheSameIdentifier) {
  ShareModel model;
  prepare(model, "hi", {});
  const std::string create = "POST contexts {\"requestId\":\"" + model.createID() + "\"}";
  Attempt first;
  first.fails = failingAt("POST contexts");
  first.run(model);
  EXPECT_EQ(first.log, (std::vector<std::string>{"GET session", create}));
  EXPECT_EQ(model.target(), std::nullopt);

  // No target was adopted after the failed creation, so this attempt repeats the identical
  // creation line with the same createID.
  Attempt second;
  second.run(model);
  ASSERT_EQ(second.log.size(), 3u);
  EXPECT_EQ(second.log[1], create);
  EXPECT_EQ(second.log[2], "POST contexts/NEW001/messages {\"requestId\":\"" + model.requestID() +
                               "\",\"text\":\"hi\",\"files\":[]}");
  EXPECT_EQ(model.sent(), "NEW001");
}

TEST(ShareSend, ConversationIdsMustBeConversationCodesBeforeTheyBecomePaths) {
  const std::string refused = "The workspace answered with an invalid conversation.";
  struct Case {
    std::string selected, created;
    std::optional<std::string> error;
  };
  // ABC123 and Z9Z9Z9 pass; abc123 (lowercase), ABC1234 (seven characters), a path, a trailing
  // slash and an empty created id are refused.
  for (const Case& c : std::vector<Case>{{"ABC123", "", std::nullopt},
                                         {"new", "Z9Z9Z9", std::nullopt},
                                         {"new", "../../session", refused},
                                         {"new", "ABC12/", refused},
                                         {"abc123", "", refused},
                                         {"ABC1234", "", refused},
                                         {"new", "", refused}}) {
    SCOPED_TRACE(c.selected + " " + c.created);
    ShareModel model;
    prepare(model, "hi", {"a.png"});
    model.setSelected(c.selected);
    Attempt attempt;
    attempt.createdID = c.created;
    attempt.run(model);
    EXPECT_EQ(model.error(), c.error);
    // For a refused id only GET session and creation lines may appear; the !c.error term lets
    // accepted cases log anything.
    for (const std::string& line : attempt.log)
      EXPECT_TRUE(line == "GET session" || line.rfind("POST contexts ", 0) == 0 || !c.error)
          << line;
    EXPECT_EQ(model.target().has_value(), !c.error);
  }
}

TEST(ShareSend, Validation) {
  const std::string empty = "Add a message or attachment first.";
  const std::string tooLong =
      "Keep the message below 24,000 characters, or share it as a text file.";
  // One sequence of several code points; 24,000 of them pass while 24,001 single x characters
  // fail, so the limit counts neither bytes nor code points.
  const std::string woman = "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB";
  struct Case {
    std::string name, text;
    std::vector<std::string> files;
    std::optional<std::string> error;
  };
  for (const Case& c : std::vector<Case>{
           {"empty", "", {}, empty},
           {"white space and line breaks only", " \n\t\xE2\x80\xA8", {}, empty},
           {"white space with an attachment is sent as it is", " \n", {"a.png"}, std::nullopt},
           {"24,000 characters", std::string(24'000, 'x'), {}, std::nullopt},
           {"24,001 characters", std::string(24'001, 'x'), {}, tooLong},
           {"24,000 emoji of several code points",
            [&] {
              std::string s;
              for (int i = 0; i < 24'000; ++i) s += woman;
              return s;
            }(),
            {},
            std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    ShareModel model;
    prepare(model, c.text, c.files);
    Attempt attempt;
    attempt.run(model);
    EXPECT_EQ(model.error(), c.error);
    EXPECT_EQ(model.started(), !c.error);
    EXPECT_FALSE(model.sending());
    if (!c.error) {
      // The frozen text is the typed text unchanged, whitespace included.
      EXPECT_EQ(model.frozenText(), c.text);
      ASSERT_FALSE(attempt.log.empty());
      // The message line ends the log and contains the text in its JSON-serialized form.
      EXPECT_NE(attempt.log.back().find(boost::json::serialize(boost::json::value(c.text))),
                std::string::npos);
    } else {
      EXPECT_TRUE(attempt.log.empty());
    }
  }

  ShareModel unread;  // the items were never read: nothing starts, no error shows
  EXPECT_FALSE(unread.beginAttempt());
  EXPECT_EQ(unread.error(), std::nullopt);
  EXPECT_FALSE(unread.sending());
}

}  // namespace
}  // namespace tamrel
