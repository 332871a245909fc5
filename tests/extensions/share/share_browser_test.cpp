// The share page served live and driven in headless Chromium as a person would use it: pick a
// conversation, type a message, click Send, see the finished page; the double then holds exactly
// that message in that conversation.

#include <gtest/gtest.h>

#include <string>

#include "extensions/share/share_view_controller.hpp"
#include "platform/live_view/live_page.hpp"
#include "platform/live_view/page_driver.hpp"
#include "tests/extensions/share/share_road_fixture.hpp"

namespace tamrel::testing {
namespace {

TEST_F(ShareRoad, APersonPicksAConversationTypesAndSendsInTheBrowser) {
  auto controller = std::make_shared<ShareViewController>();
  auto context = std::make_shared<ExtensionContext>(
      std::vector<InputItem>{ExtensionItem{"https://example.com/notes", std::nullopt}});
  controller->setExtensionContext(context);
  controller->loadViewIfNeeded();
  auto* hosting = dynamic_cast<HostingController*>(controller->childViewControllers().at(0).get());
  ASSERT_NE(hosting, nullptr);
  ui::LivePage page([hosting] { return hosting->rootView(); });
  hosting->onChange([&page] { page.update(); });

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

}  // namespace
}  // namespace tamrel::testing
