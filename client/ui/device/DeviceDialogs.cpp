#include "client/ui/device/DeviceDialogs.h"

#include "client/ui/foundation/UserSettings.h"
#include "client/ui/foundation/WindowFocus.h"

namespace {

// The window a dialog opens from, which gets the keyboard back when it
// closes: the dialog's own fields had it meanwhile.
juce::Component::SafePointer<juce::Component> openingWindow()
{
    auto* focused = juce::Component::getCurrentlyFocusedComponent();
    if (focused == nullptr)
        focused = juce::TopLevelWindow::getActiveTopLevelWindow();
    return focused ? focused->getTopLevelComponent() : nullptr;
}

// The name field of the file chooser open now (JUCE's own, where the
// platform has no dialog of its own), else null.
juce::TextEditor* openChooserNameField()
{
    auto* box = dynamic_cast<juce::FileChooserDialogBox*>(juce::Component::getCurrentlyModalComponent());
    if (box == nullptr)
        return nullptr;
    // The browser's one text field: its folder box edits in a field only
    // while it is being edited.
    std::function<juce::TextEditor*(juce::Component&)> find = [&find](juce::Component& in) -> juce::TextEditor* {
        if (auto* field = dynamic_cast<juce::TextEditor*>(&in))
            return field;
        for (auto* child : in.getChildren())
            if (auto* field = find(*child))
                return field;
        return nullptr;
    };
    return find(*box);
}

// A chooser opens with the keyboard on its own window, which takes no
// typing (JUCE gives a window that gains the focus to the window itself),
// yet typing a name and Return is what a person expects to save or load.
// The chooser's window passes the focus it gains on to its first field in
// focus order, which is made the name field; and the field takes the
// keyboard now.
void focusChooserNameField()
{
    auto* field = openChooserNameField();
    if (field == nullptr)
        return;
    auto* chooser = juce::Component::getCurrentlyModalComponent();
    chooser->setWantsKeyboardFocus(false);
    // The field would keep Escape, which cancels the chooser.
    field->onEscapeKey = [chooser = juce::Component::SafePointer<juce::Component>(chooser)] {
        if (chooser != nullptr)
            chooser->exitModalState(0);
    };
    for (juce::Component* component = field; component != nullptr && component != chooser;
         component = component->getParentComponent())
        component->setExplicitFocusOrder(1);
    takeKeyboardFocus(*field);
}

std::shared_ptr<DeviceDialogs>& installed()
{
    static std::shared_ptr<DeviceDialogs> dialogs;
    return dialogs;
}

} // namespace

std::shared_ptr<DeviceDialogs> DeviceDialogs::current()
{
    if (auto dialogs = installed())
        return dialogs;
    return std::make_shared<NativeDeviceDialogs>();
}

void DeviceDialogs::install(std::shared_ptr<DeviceDialogs> dialogs)
{
    installed() = std::move(dialogs);
}

juce::File DeviceDialogs::snapshotFolder()
{
    for (const auto& path : UserSettings::recentFiles())
    {
        if (!juce::File::isAbsolutePath(path))
            continue;
        const auto folder = juce::File(path).getParentDirectory();
        if (folder.isDirectory())
            return folder;
    }
    const auto documents = juce::File::getSpecialLocation(juce::File::userDocumentsDirectory);
    if (documents.isDirectory())
        return documents;
    // Never the program's working folder, which a chooser without a folder
    // would show.
    return juce::File::getSpecialLocation(juce::File::userHomeDirectory);
}

void NativeDeviceDialogs::chooseFile(Purpose purpose, Chosen chosen)
{
    const bool save = purpose == Purpose::Save;
    m_chooser = std::make_unique<juce::FileChooser>(save ? "Where shall we save it for you?" : "Choose session file",
                                                    snapshotFolder(), "*.kvx", true);
    const int flags = save ? juce::FileBrowserComponent::saveMode | juce::FileBrowserComponent::warnAboutOverwriting
                           : juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles;
    // Every dialog, however it closes, gives the keyboard back to the window
    // it came from.
    m_chooser->launchAsync(
        flags, [chosen = std::move(chosen), from = openingWindow()](const juce::FileChooser& chooser) {
            returnKeyboardFocusLater(from);
            chosen(chooser.getResults().isEmpty() ? juce::File() : chooser.getResults().getReference(0));
        });
    focusChooserNameField();
}

void NativeDeviceDialogs::showError(const juce::String& title, const juce::String& message)
{
    juce::AlertWindow::showMessageBoxAsync(
        juce::MessageBoxIconType::WarningIcon, title, message, {}, nullptr,
        juce::ModalCallbackFunction::create([from = openingWindow()](int) { returnKeyboardFocusLater(from); }));
}

void NativeDeviceDialogs::confirm(const juce::String& title, const juce::String& message,
                                  std::function<void(bool)> answered)
{
    juce::AlertWindow::showOkCancelBox(
        juce::MessageBoxIconType::WarningIcon, title, message, {}, {}, nullptr,
        juce::ModalCallbackFunction::create([answered = std::move(answered), from = openingWindow()](int result) {
            returnKeyboardFocusLater(from);
            answered(result != 0);
        }));
}
