/*
 * Builds the settings panel from the Rows flags, lays it out from top to bottom and passes the
 * user's edits to its listeners as UTF-8 text or a bool. The flags are fixed at construction,
 * where they decide which components become visible and how tall the panel is; resized then places
 * the same rows. Values come in through the setters, of which only those for the meter-source and
 * S/PDIF boxes trigger change callbacks. Row heights appear both in the constructor's sum and in
 * resized, so the two must change together.
 */
#include "client/ui/panels/DeviceSettingsView.h"

#include "client/ui/foundation/UiConstants.h"
#include "client/ui/foundation/WindowFocus.h"
#include "client/ui/widgets/NicknameField.h"

#include <algorithm>

namespace {

const char* const kSampleRateTip = "Set the sample rate of your device";
const char* const kClockSourceTip = "Choose where your device will derive its audio clock source";
const char* const kSpdifTip = "Choose the source for the S/PDIF input.";
// Starts with a space because it is appended directly to kSpdifTip.
const char* const kAdatMirrorTip = " In optical mode, your ADAT output mirrors the S/PDIF output.";
const char* const kMeterSourceTip = "Choose the audio source for the meters on the front panel";
const char* const kRetain48VTip = "Choose whether 48V remains on after your device is restarted.";
// These two texts are both the button's options and the values compared later, so setOptions,
// setSelected and radioButtonChanged must all use the same constants.
const char* const kEnable = UiConstants::kTextEnable;
const char* const kDisable = UiConstants::kTextDisable;
constexpr int kNicknameLength = 31;

void setUpLabel(juce::Label& label, float height)
{
    label.setFont(juce::Font(height));
    label.setBorderSize(juce::BorderSize<int>(0));
}

// Decodes explicitly, since juce::String's plain char pointer constructor is meant for ASCII and
// would garble accented names.
juce::String fromUtf8(const std::string& text)
{
    return juce::String::fromUTF8(text.c_str());
}

// Fills a box with the non-empty texts, numbered from 1 in list order.
void fillComboBox(juce::ComboBox& box, const std::vector<std::string>& texts, juce::NotificationType notification)
{
    box.clear(notification);
    for (const auto& text : texts)
    {
        // JUCE keeps item id 0 for "nothing selected", so ids start at 1. Counting the items
        // already added leaves no gap for a skipped blank: "A", "", "B" get ids 1 for A and 2 for
        // B.
        if (!text.empty())
            box.addItem(fromUtf8(text), box.getNumItems() + 1);
    }
}

} // namespace

// Leaves out the last two Rows members, so clocking and firmware keep their default of true.
DeviceSettingsView::DeviceSettingsView(bool hasMeterSource, bool hasSpdifMode, bool hasPhantomPersistence)
    : DeviceSettingsView(Rows{hasMeterSource, hasSpdifMode, hasPhantomPersistence})
{
}

DeviceSettingsView::DeviceSettingsView(const Rows& rows) : m_retain48V(58), m_rows(rows)
{
    setUpLabel(m_modelName, 18.0f);
    addAndMakeVisible(m_modelName);
    setUpLabel(m_firmware, 13.0f);
    if (m_rows.firmware)
        addAndMakeVisible(m_firmware);

    // A single click opens the editor, and losing the focus keeps the typed text instead of
    // discarding it.
    m_nickname.setEditable(true, false, false);
    m_nickname.addListener(this);
    setUpLabel(m_nickname, 13.0f);
    addAndMakeVisible(m_nickname);

    if (m_rows.clocking)
        addAndMakeVisible(m_divider1);

    setUpLabel(m_sampleRateCaption, 13.0f);
    m_sampleRateCaption.setText(UiConstants::kTextSampleRate, juce::dontSendNotification);
    m_sampleRateCaption.setJustificationType(juce::Justification::centredLeft);
    m_sampleRateCaption.setTooltip(kSampleRateTip);
    m_sampleRate.addListener(this);
    m_sampleRate.setJustificationType(juce::Justification::centred);
    m_sampleRate.setTooltip(kSampleRateTip);

    setUpLabel(m_clockSourceCaption, 13.0f);
    m_clockSourceCaption.setText(UiConstants::kTextClockSource, juce::dontSendNotification);
    m_clockSourceCaption.setTooltip(kClockSourceTip);
    m_clockSource.addListener(this);
    m_clockSource.setJustificationType(juce::Justification::centred);
    m_clockSource.setTooltip(kClockSourceTip);

    setUpLabel(m_syncStatusCaption, 13.0f);
    m_syncStatusCaption.setText(UiConstants::kTextSyncStatus, juce::dontSendNotification);
    setUpLabel(m_lockState, 13.0f);
    // Gives the label a text to show until the model reports a lock state.
    setLocked(false);
    if (m_rows.clocking)
    {
        for (juce::Component* row :
             std::initializer_list<juce::Component*>{&m_sampleRateCaption, &m_sampleRate, &m_clockSourceCaption,
                                                     &m_clockSource, &m_syncStatusCaption, &m_lockState})
            addAndMakeVisible(row);
    }
    // Added for every device, but resized gives it bounds only together with the S/PDIF row;
    // otherwise it keeps zero size and draws nothing.
    addAndMakeVisible(m_divider2);

    if (m_rows.spdifMode)
    {
        setUpLabel(m_spdifCaption, 13.0f);
        // Starts with the ADAT sentence included; setSpdifTooltip later replaces the tip on both
        // caption and box.
        m_spdifCaption.setTooltip(juce::String(kSpdifTip) + kAdatMirrorTip);
        addAndMakeVisible(m_spdifCaption);
        m_spdifMode.addListener(this);
        m_spdifMode.setTooltip(m_spdifCaption.getTooltip());
        addAndMakeVisible(m_spdifMode);
    }
    if (m_rows.meterSource)
    {
        addAndMakeVisible(m_divider3);
        setUpLabel(m_meterSourceCaption, 13.0f);
        m_meterSourceCaption.setText("Meter Source", juce::dontSendNotification);
        m_meterSourceCaption.setTooltip(kMeterSourceTip);
        addAndMakeVisible(m_meterSourceCaption);
        m_meterSource.addListener(this);
        m_meterSource.setTooltip(kMeterSourceTip);
        addAndMakeVisible(m_meterSource);
    }
    if (m_rows.phantomPersistence)
    {
        addAndMakeVisible(m_divider4);
        setUpLabel(m_retain48VCaption, 13.0f);
        m_retain48VCaption.setText("Retain 48V", juce::dontSendNotification);
        m_retain48VCaption.setTooltip(kRetain48VTip);
        addAndMakeVisible(m_retain48VCaption);
        m_retain48V.setOptions({kEnable, kDisable}, {0xffd8d8d8, 0xffd8d8d8});
        m_retain48V.setSelected(kDisable, juce::dontSendNotification);
        m_retain48V.addListener(this);
        m_retain48V.setTooltip(kRetain48VTip);
        addAndMakeVisible(m_retain48V);
    }

    const int optionalRows = int(m_rows.meterSource) + int(m_rows.spdifMode) + int(m_rows.phantomPersistence);
    // 226 is the 44 of top and bottom margin, 66 for model name, firmware and nickname, and 116
    // for the clocking rows. Each optional row adds a divider of 22, a caption of 22 and a box of
    // 20, which makes 64. A device with everything gets 226 + 3 * 64 = 418.
    int height = 226 + 64 * optionalRows;
    // Takes off the 116 that resized skips without clocking; with no firmware line or optional
    // rows either, 226 - 116 - 22 leaves 88.
    if (!m_rows.clocking)
        height -= 22 + 22 + 20 + 10 + 22 + 20; // first divider, rate and source, gap, sync status
    if (!m_rows.firmware)
        height -= 22;
    // Comes last because it triggers resized, which reads the visibility set above. The width is
    // still 0 at this point, so resized has to cope with that.
    setSize(0, height);
}

// Some boxes were never given this listener, as their row is missing; JUCE ignores the removal of
// an unknown listener.
DeviceSettingsView::~DeviceSettingsView()
{
    m_nickname.removeListener(this);
    m_sampleRate.removeListener(this);
    m_clockSource.removeListener(this);
    m_meterSource.removeListener(this);
    m_spdifMode.removeListener(this);
    m_retain48V.removeListener(this);
}

void DeviceSettingsView::setModelName(const std::string& text)
{
    m_modelName.setText(fromUtf8(text), juce::dontSendNotification);
}

void DeviceSettingsView::setNickname(const std::string& text)
{
    // Silent, so showing the model's name does not come back through labelTextChanged as a new
    // edit.
    m_nickname.setText(fromUtf8(text), juce::dontSendNotification);
}

void DeviceSettingsView::setFirmwareVersion(const std::string& text)
{
    m_firmware.setText("Firmware: " + fromUtf8(text), juce::dontSendNotification);
}

void DeviceSettingsView::setSampleRates(const std::vector<std::string>& rates)
{
    fillComboBox(m_sampleRate, rates, juce::dontSendNotification);
}

void DeviceSettingsView::setClockSources(const std::vector<std::string>& sources)
{
    fillComboBox(m_clockSource, sources, juce::dontSendNotification);
}

void DeviceSettingsView::setSampleRate(const std::string& text)
{
    // Selects the item with this text; a text that is not in the list is still displayed, with no
    // item selected.
    m_sampleRate.setText(fromUtf8(text), juce::dontSendNotification);
}

void DeviceSettingsView::setClockSource(const std::string& text)
{
    m_clockSource.setText(fromUtf8(text), juce::dontSendNotification);
}

// The meter-source and S/PDIF boxes notify asynchronously; the model's
// setters drop the current value, so an echo produces no request.
void DeviceSettingsView::setMeterSources(const std::vector<std::string>& sources)
{
    // JUCE merges pending asynchronous notifications of a box, and comboBoxChanged reads the text
    // when it runs. Filling the list and then setting the value in one go therefore reports once,
    // with the final text, and not the empty text in between.
    fillComboBox(m_meterSource, sources, juce::sendNotificationAsync);
}

void DeviceSettingsView::setSpdifModes(const std::vector<std::string>& modes)
{
    fillComboBox(m_spdifMode, modes, juce::sendNotificationAsync);
}

void DeviceSettingsView::setMeterSource(const std::string& text)
{
    m_meterSource.setText(fromUtf8(text), juce::sendNotificationAsync);
}

void DeviceSettingsView::setSpdifMode(const std::string& text)
{
    m_spdifMode.setText(fromUtf8(text), juce::sendNotificationAsync);
}

void DeviceSettingsView::setSpdifCaption(const std::string& text)
{
    m_spdifCaption.setText(fromUtf8(text), juce::dontSendNotification);
}

void DeviceSettingsView::setSpdifTooltip(bool hasAdatOutput)
{
    juce::String tip = kSpdifTip;
    if (hasAdatOutput)
        tip += kAdatMirrorTip;
    m_spdifCaption.setTooltip(tip);
    m_spdifMode.setTooltip(tip);
}

void DeviceSettingsView::setLocked(bool locked)
{
    m_lockState.setText(locked ? "Locked" : "Not locked", juce::dontSendNotification);
}

void DeviceSettingsView::setRetain48V(bool enable)
{
    m_retain48V.setSelected(enable ? kEnable : kDisable, juce::dontSendNotification);
}

// Cuts each row off the top of what remains, so the order of the calls is the order on screen. The
// margins are 24 at the sides and 22 above and below.
void DeviceSettingsView::resized()
{
    // Clamped at 0 so that a panel narrower than its margins, such as the new one with width 0,
    // gives no negative sizes.
    const int width = getWidth() < 49 ? 0 : getWidth() - 48;
    auto area = juce::Rectangle<int>(24, 22, width, std::max(0, getHeight() - 44));
    const int half = width / 2;

    m_modelName.setBounds(area.removeFromTop(22));
    if (m_rows.firmware)
        m_firmware.setBounds(area.removeFromTop(22));
    m_nickname.setBounds(area.removeFromTop(22));
    if (m_rows.clocking)
    {
        m_divider1.setBounds(area.removeFromTop(22));
        auto captions = area.removeFromTop(22);
        m_sampleRateCaption.setBounds(captions.withWidth(half));
        m_clockSourceCaption.setBounds(captions.withTrimmedLeft(half));
        auto boxes = area.removeFromTop(20);
        // Each box ends 20 short of its half. A panel 448 wide has width 400 and half 200, so both
        // boxes are 180 wide, at x 24 and 224.
        m_sampleRate.setBounds(boxes.withWidth(half < 21 ? 0 : half - 20));
        m_clockSource.setBounds(boxes.withTrimmedLeft(half).withWidth(std::max(0, width - half - 20)));
        area.removeFromTop(10);
        m_syncStatusCaption.setBounds(area.removeFromTop(22));
        m_lockState.setBounds(area.removeFromTop(20));
    }
    // Visibility stands for the row flag here: a component starts invisible, and only the
    // constructor's branch for an existing row shows it.
    if (m_spdifMode.isVisible())
    {
        m_divider2.setBounds(area.removeFromTop(22));
        m_spdifCaption.setBounds(area.removeFromTop(22));
        m_spdifMode.setBounds(area.removeFromTop(20).withWidth(half));
    }
    if (m_meterSource.isVisible())
    {
        m_divider3.setBounds(area.removeFromTop(22));
        m_meterSourceCaption.setBounds(area.removeFromTop(22));
        m_meterSource.setBounds(area.removeFromTop(20).withWidth(half));
    }
    if (m_retain48V.isVisible())
    {
        m_divider4.setBounds(area.removeFromTop(22));
        m_retain48VCaption.setBounds(area.removeFromTop(22));
        m_retain48V.setBounds(area.removeFromTop(20).withWidth(half));
    }
}

// A label creates a new editor for each edit, so the length limit has to be applied every time one
// opens.
void DeviceSettingsView::editorShown(juce::Label* label, juce::TextEditor& editor)
{
    if (label == &m_nickname)
        NicknameField::limitEditor(editor, kNicknameLength);
}

void DeviceSettingsView::labelTextChanged(juce::Label* label)
{
    if (label == &m_nickname)
        call(&DeviceSettingsListener::deviceNicknameChanged, m_nickname.getText().toStdString());
}

// Opens the menu first, since only then is there a modal component to attach the callback to. The
// SafePointer becomes null if the box is deleted while its menu is open, so the callback never
// holds a dangling pointer.
void DeviceSettingsView::ChoiceBox::showPopup()
{
    juce::ComboBox::showPopup();
    // The menu is the modal component now; this runs once it has gone.
    if (auto* menu = juce::Component::getCurrentlyModalComponent(); menu && menu != this)
        juce::ModalComponentManager::getInstance()->attachCallback(
            menu, juce::ModalCallbackFunction::create([self = juce::Component::SafePointer<juce::Component>(this)](
                                                          int) { returnKeyboardFocusLater(self); }));
}

// Tells the boxes apart by address and reports the text, not the item id, because ids depend on
// which blank entries were skipped.
void DeviceSettingsView::comboBoxChanged(juce::ComboBox* box)
{
    const auto text = box->getText().toStdString();
    if (box == &m_sampleRate)
        call(&DeviceSettingsListener::sampleRateChosen, text);
    else if (box == &m_clockSource)
        call(&DeviceSettingsListener::clockSourceChosen, text);
    else if (box == &m_meterSource)
        call(&DeviceSettingsListener::meterSourceChosen, text);
    else if (box == &m_spdifMode)
        call(&DeviceSettingsListener::spdifModeChosen, text);
}

void DeviceSettingsView::radioButtonChanged(const juce::String& selected)
{
    // Compares by content; a selection other than kEnable counts as disable.
    call(&DeviceSettingsListener::retain48VChanged, selected == kEnable);
}
