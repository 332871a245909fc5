/*
 * Draws the share sheet from a ShareModel. body picks one of three screens from the model's state.
 * The form binds the picker and the editor to the model's setters and spawns send from its button.
 * hosted wraps the page so that each change the model publishes redraws it. Every binding and
 * action holds the same shared model pointer, so they all read and write the one instance the page
 * owns.
 */
#include "extensions/share/share_page.hpp"

#include <string>
#include <utility>
#include <vector>

#include "platform/async/task.hpp"

namespace tamrel {

namespace {

using namespace ui;

constexpr const char* kTitle = "Share with Tamrel";
constexpr const char* kPreparing = "Preparing your share\xE2\x80\xA6";  // ends in U+2026
constexpr const char* kHint =
    "Check Tailscale and that your PC is awake. Retrying keeps the same message ID to prevent a "
    "duplicate.";

// The conversations the picker offers: a new one first, then those neither archived nor being
// deleted, in the order the service listed them.
std::vector<PickerOption> targets(const ShareModel& model) {
  // Its value "new" matches the model's initial selection, so the picker first shows this entry.
  std::vector<PickerOption> options{{"New conversation", "new"}};
  for (const Conversation& c : model.conversations())
    if (!c.archived && !c.deleting.value_or(false)) options.push_back({c.title, c.id});
  return options;
}

// Shown once sent holds a conversation id; Done calls the page's close, the same action Cancel
// uses.
View success(const SharePage& page, const std::string& id) {
  return VStack(
             {
                 Symbol("checkmark.circle.fill").font(Font::system(50)).foreground(page.amber),
                 Text("Sent to Tamrel").font(Font::styled(TextStyle::title2).bold()),
                 Text("Open conversation " + id + " in Tamrel to see the reply.")
                     .multilineTextAlignment(HAlign::center)
                     .foreground(Paint::secondary()),
                 // Dark on the light amber: white on it would read at about 2:1.
                 Button(Action{std::nullopt, page.close}, Text("Done").foreground(Color::black()))
                     .buttonStyle(ButtonStyle::borderedProminent),
             },
             HAlign::center, 18)
      .padding(32);
}

View form(const SharePage& page) {
  const std::shared_ptr<ShareModel>& model = page.model;
  const ShareModel& m = *model;
  std::vector<View> sections;

  Binding selected{[model] { return model->selected(); },
                   [model](const std::string& value) { model->setSelected(value); }};
  // The picker and the editor lock once an attempt has started, so a retry goes to the same
  // conversation with the same text.
  sections.push_back(Section(
      "Conversation", {Picker("Send to", std::move(selected), targets(m)).disabled(m.started())}));

  Binding text{[model] { return model->text(); },
               [model](const std::string& value) { model->setText(value); }};
  sections.push_back(Section(
      "Message",
      {TextEditor(std::move(text)).frame(FrameSpec{.minHeight = 140}).disabled(m.started())}));

  // The section appears only when files were read, and each row shows only the file's name.
  if (!m.files().empty()) {
    std::vector<View> rows;
    for (const PendingAttachment& file : m.files())
      rows.push_back(Label(file.name, "doc").font(Font::styled(TextStyle::callout)));
    sections.push_back(Section("Attachments", std::move(rows)));
  }

  // The hint follows every error, whichever step failed.
  if (m.error()) {
    sections.push_back(Section(
        "", {Text(*m.error()).foreground(Color::systemRed()),
             Text(kHint).font(Font::styled(TextStyle::caption)).foreground(Paint::secondary())}));
  }

  std::vector<View> label{Spacer()};
  if (m.sending()) label.push_back(ProgressSpinner());
  // started stays true after a failed attempt, so the label becomes "Retry send"; the spinner sits
  // beside it while an attempt runs.
  label.push_back(Text(m.started() ? "Retry send" : "Send to Tamrel")
                      .font(Font::styled(TextStyle::body).bold()));
  label.push_back(Spacer());
  // The button only spawns the coroutine, and the captured pointer keeps the model alive until
  // send finishes. The button is enabled only after the items were read and while no attempt runs.
  Action send{std::nullopt, [model] { spawn([model] { return model->send(); }); }};
  sections.push_back(Section(
      "", {Button(std::move(send), HStack(std::move(label))).disabled(m.sending() || !m.ready())}));
  return Form(std::move(sections));
}

}  // namespace

View SharePage::body() const {
  const ShareModel& m = *model;
  View content;
  // A delivered share is checked first, so it wins over loading and over the form.
  if (m.sent())
    content = success(*this, *m.sent());
  else if (m.loading())
    content = ProgressSpinner(kPreparing);
  else
    content = form(*this);

  std::vector<View> toolbar;
  // After delivery the toolbar is empty; during a send Cancel stays visible but disabled.
  if (!m.sent()) {
    View cancel = Button(Action{std::nullopt, close}, Text("Cancel"));
    cancel.cancelRole = true;
    toolbar.push_back(cancel.disabled(m.sending()));
  }
  return NavigationStack(kTitle, std::move(content), std::move(toolbar))
      .colorScheme(ColorScheme::dark)
      .tint(amber);
}

HostedView SharePage::hosted() const {
  // The page is copied into the closure, so redrawing does not depend on this object still
  // existing.
  SharePage page = *this;
  return HostedView{
      [page] { return page.body(); },
      [model = model](std::function<void()> willChange) {
        // The property name is dropped, so any change redraws the whole page.
        model->observe([willChange = std::move(willChange)](std::string_view) { willChange(); });
      }};
}

}  // namespace tamrel
