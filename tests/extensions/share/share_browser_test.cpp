// The share page served live and driven in headless Chromium as a person would use it: pick a
// conversation, type a message, click Send, see the finished page; the double then holds exactly
// that message in that conversation. Shared texts and names that are not UTF-8 reach the page
// and the double with U+FFFD.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "extensions/share/share_view_controller.hpp"
#include "platform/live_view/live_page.hpp"
#include "platform/live_view/page_driver.hpp"
#include "platform/share/file_url.hpp"
#include "testing/direct_demo/temporary_directory.hpp"
#include "tests/extensions/share/share_road_fixture.hpp"

namespace tamrel::testing {
namespace {

TEST_F(ShareRoad, APersonPicksAConversationTypesAndSendsInTheBrowser) {
  ServedShare served({ExtensionItem{"https://example.com/notes", std::nullopt}});
  ui::LivePage& page = served.page;

  const std::string typed = " \xE2\x80\x94 from the browser";  // an em dash
  std::string shown;
  ui::besideLoop([&] {
    ui::PageDriver browser(page.url(), {390, 844});
    // The form with its controls, after loading.
    browser.waitFor(
        "document.querySelector('select.live-select') &&"
        " document.body.innerText.includes('Send to Tamrel')");
    browser.pick("Send to", "K7Q2ZD");
    browser.typeAtEnd(typed);
    browser.click("Send to Tamrel");
    browser.waitForText("Sent to Tamrel");
    shown = browser.text();
  });
  EXPECT_NE(shown.find("Open conversation K7Q2ZD in Tamrel to see the reply."), std::string::npos)
      << shown;
  EXPECT_EQ(shown.find("Cancel"), std::string::npos) << shown;

  const std::vector<ShareMessage> messages = share.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].context, "K7Q2ZD");
  EXPECT_EQ(messages[0].text, "https://example.com/notes" + typed);
  EXPECT_EQ(share.conversations().size(), 2u);  // nothing created
}

// A text and a file name that are not UTF-8 (a command line's bytes, a Latin-1 file name) show
// with U+FFFD in place of their bad bytes, and the share is sent with them so; the file is read
// by its real name.
TEST_F(ShareRoad, TextAndFileNamesThatAreNotUTF8ShowAndSendWithReplacements) {
  TemporaryDirectory directory;
  const std::filesystem::path latin = directory.path / "caf\xe9.txt";
  std::ofstream(latin) << "Latin-1 named";
  auto text = ItemProvider::make();
  ItemProvider::Representation r;
  r.typeIdentifier = "public.plain-text";
  r.item = std::string("bad \xff byte");
  text->registerRepresentation(std::move(r));
  auto file = ItemProvider::make();
  r = {};
  r.typeIdentifier = "public.file-url";
  r.item = fileURL(latin);
  file->registerRepresentation(std::move(r));

  ServedShare served({ExtensionItem{std::nullopt, std::vector{text, file}}});
  ui::LivePage& page = served.page;

  const std::string replaced = "\xEF\xBF\xBD";
  std::string form, sent;
  ui::besideLoop([&] {
    ui::PageDriver browser(page.url(), {390, 844});
    browser.waitFor(
        "document.querySelector('select.live-select') &&"
        " document.body.innerText.includes('Send to Tamrel')");
    form = browser.text();
    // The editor shows the text: its value, which the page's text leaves out.
    browser.waitFor("document.querySelector('textarea').value === 'bad \\uFFFD byte'", 5);
    browser.pick("Send to", "K7Q2ZD");
    browser.click("Send to Tamrel");
    browser.waitForText("Sent to Tamrel");
    sent = browser.text();
  });
  EXPECT_NE(form.find("caf" + replaced + ".txt"), std::string::npos) << form;
  EXPECT_NE(sent.find("Open conversation K7Q2ZD"), std::string::npos) << sent;
  const std::vector<ShareMessage> messages = share.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text, "bad " + replaced + " byte");
  ASSERT_EQ(messages[0].files.size(), 1u);
  std::vector<std::string> uploads;
  for (const ShareRequest& request : share.requests())
    if (!request.filename.empty())
      uploads.push_back(request.filename + " " + std::to_string(request.bytes));
  EXPECT_EQ(uploads, std::vector<std::string>{"caf" + replaced + ".txt 13"});
}

}  // namespace
}  // namespace tamrel::testing
