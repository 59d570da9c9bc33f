/*
 * Builds and runs one output strip: it lays out the widgets, draws the strip's body and dividers,
 * and converts between gain in dB and fader travel through a 256-step table. User input arrives in
 * JUCE callbacks and leaves as OutputTabListener calls. The setters bring values in and change
 * toggles and labels without notifying, so an incoming state is not reported as a user action. An
 * optional visibility manager says whether the strip is first or last, which decides the round
 * corners. setHidden() rechecks that, so it has to run again when a neighbour appears or
 * disappears.
 */
#include "client/ui/device/OutputTab.h"

#include "client/ui/foundation/EmbeddedResources.h"
#include "client/ui/foundation/UiConstants.h"
#include "client/ui/foundation/WindowFocus.h"
#include "client/ui/widgets/NicknameField.h"

#include <algorithm>
#include <cmath>

namespace {

const juce::Colour kBackground{0xff1c1c1c};
const juce::Colour kGrey{0xff979797};
const juce::Colour kOutline{0xff676767};
const juce::Colour kLight{0xffd8d8d8};
const juce::Colour kUnselectedBody{0xff333333};
const juce::Colour kHardwareThumb{0xff03fd81};

juce::Colour whiteWithAlpha(int alpha)
{
    return juce::Colours::white.withAlpha(static_cast<juce::uint8>(alpha));
}

// A face of a bottom button, drawn at twice the button's size.
juce::Image buttonFace(int width, int height, const juce::String& text, bool down, bool marginLeft, bool marginRight,
                       bool roundBottomLeft, bool roundBottomRight)
{
    // The image starts out transparent, so an unlit face is only its text and the tab's body shows
    // through.
    juce::Image image(juce::Image::ARGB, width, height, true);
    juce::Graphics g(image);
    if (down)
    {
        // Two image pixels are one at button size. The tab paints beneath its children, so the gap
        // lets a divider on that edge stay visible next to a lit face.
        const float left = marginLeft ? 2.0f : 0.0f;
        const float right = marginRight ? 2.0f : 0.0f;
        juce::Path shape;
        shape.addRoundedRectangle(left, 0.0f, float(width) - left - right, float(height) - 2.0f, 2.0f, 2.0f, false,
                                  false, roundBottomLeft, roundBottomRight);
        g.setColour(kLight);
        g.fillPath(shape);
    }
    g.setColour(down ? juce::Colours::black : kLight);
    g.setFont(juce::Font(20.0f));
    g.drawText(text, 0, 0, width, height, juce::Justification::centred, false);
    return image;
}

// ImageButton shows its down image while pressed and also while toggled on, so the lit face
// doubles as the "on" state. Hovering reuses the unlit face with a 20% white tint (0x33 of 0xff).
void setFaces(juce::ImageButton& button, int width, int height, const juce::String& text, bool marginLeft,
              bool marginRight, bool roundBottomLeft, bool roundBottomRight)
{
    const auto normal = buttonFace(width, height, text, false, marginLeft, marginRight, false, false);
    const auto down = buttonFace(width, height, text, true, marginLeft, marginRight, roundBottomLeft, roundBottomRight);
    const auto none = juce::Colours::transparentBlack;
    button.setImages(false, true, true, normal, 1.0f, none, normal, 1.0f, whiteWithAlpha(0x33), down, 1.0f, none);
}

} // namespace

// The values never decrease, which the downward scan in positionForGain() relies on. Steps are
// fine near the top and coarse at the bottom: positions 39 to 44 all mean 6 dB, while 254 and 255
// mean 126 and 127. Some whole values, such as 94, do not occur.
const std::array<int, 256> OutputTab::kFaderTable = {
    0,   0,   0,   0,   0,   1,   1,   1,   1,   1,   1,   1,   1,   2,   2,   2,   2,   2,   2,   2,   3,   3,
    3,   3,   3,   3,   3,   4,   4,   4,   4,   4,   4,   5,   5,   5,   5,   5,   5,   6,   6,   6,   6,   6,
    6,   7,   7,   7,   7,   7,   8,   8,   8,   8,   8,   9,   9,   9,   9,   9,   10,  10,  10,  10,  10,  11,
    11,  11,  11,  11,  12,  12,  12,  12,  13,  13,  13,  13,  14,  14,  14,  14,  15,  15,  15,  15,  16,  16,
    16,  16,  17,  17,  17,  18,  18,  18,  18,  19,  19,  19,  20,  20,  20,  21,  21,  21,  22,  22,  22,  23,
    23,  23,  24,  24,  24,  25,  25,  25,  26,  26,  26,  27,  27,  27,  28,  28,  29,  29,  29,  30,  30,  31,
    31,  31,  32,  32,  33,  33,  34,  34,  34,  35,  35,  36,  36,  37,  37,  38,  38,  39,  39,  40,  40,  41,
    41,  42,  42,  43,  43,  44,  44,  45,  45,  46,  46,  47,  48,  48,  49,  49,  50,  50,  51,  52,  52,  53,
    54,  54,  55,  55,  56,  57,  57,  58,  59,  59,  60,  61,  61,  62,  63,  64,  64,  65,  66,  67,  67,  68,
    69,  70,  70,  71,  72,  73,  74,  74,  75,  76,  77,  78,  79,  79,  80,  81,  82,  83,  84,  85,  86,  87,
    88,  89,  90,  91,  92,  92,  93,  95,  96,  97,  98,  99,  100, 101, 102, 103, 104, 105, 106, 107, 109, 110,
    111, 112, 113, 114, 116, 117, 118, 119, 121, 122, 123, 124, 126, 127};

// Rounds to whole dB and takes the topmost position holding that value: -6 dB gives 39, the first
// of six entries with 6.
int OutputTab::positionForGain(float db)
{
    const int attenuation = static_cast<int>(std::nearbyint(-db)); // halves to the even neighbour
    // The table ends at 127, so 128 has no entry of its own and shows as the bottom position.
    if (attenuation == 128)
        return 255;
    const auto exact = std::find(kFaderTable.begin(), kFaderTable.end(), attenuation);
    if (exact != kFaderTable.end())
        return static_cast<int>(exact - kFaderTable.begin());
    // A value the table skips goes to the last position with less attenuation: for 94 the scan
    // stops at 226, which holds 93.
    for (int p = 255; p >= 0; --p)
        if (kFaderTable[static_cast<std::size_t>(p)] < attenuation)
            return p;
    return 255;
}

// Clamps the position, so the table is not read out of bounds. It is not an exact inverse of
// positionForGain(): position 42 gives -6 dB, and -6 dB leads back to 39.
float OutputTab::gainForPosition(int position)
{
    return -static_cast<float>(kFaderTable[static_cast<std::size_t>(std::clamp(position, 0, 255))]);
}

OutputTab::OutputTabSelectorComponent::OutputTabSelectorComponent(OutputTab& tab) : m_tab(tab)
{
    setImagePlacement(juce::RectanglePlacement::centred | juce::RectanglePlacement::onlyReduceInSize);
    setExplicitFocusOrder(1);
    setAccessible(false);
    // A fully transparent component still receives the mouse, so the button takes the clicks and
    // holds the toggle state while only the image is seen.
    m_button.setAlpha(0.0f);
    m_button.onClick = [this] { m_tab.selectorClicked(); };
    addAndMakeVisible(m_button);
}

void OutputTab::OutputTabSelectorComponent::resized()
{
    m_button.setBounds(getLocalBounds());
}

// The visibility manager is not owned and may be null. If present, it is asked about this tab
// through rebuildButtonFaces() before the constructor ends, so it must accept a pointer to a tab
// still being built.
OutputTab::OutputTab(OutputTabVisibilityManager* visibility)
    : m_visibility(visibility)
    , m_sourceButton(std::make_shared<juce::ImageButton>())
    , m_fader(juce::Slider::LinearVertical, false)
    , m_leftMeter(-42.0f, 0.0f, -12.0f, true)
    , m_rightMeter(-42.0f, 0.0f, -12.0f, true)
    , m_selector(*this)
{
    setOpaque(true);
    setFocusContainerType(juce::Component::FocusContainerType::focusContainer);

    m_nameLabel.setFont(juce::Font(12.0f));
    m_nameLabel.setJustificationType(juce::Justification::centred);
    m_nameLabel.setEditable(false, false, false);
    // Lets clicks fall through to the tab, so that clicking the name counts in mouseUp() as
    // clicking the tab.
    m_nameLabel.setInterceptsMouseClicks(false, false);

    m_nicknameLabel.setFont(juce::Font(10.0f));
    m_nicknameLabel.setJustificationType(juce::Justification::centred);
    // One click opens the editor; losing the focus keeps the typed text instead of discarding it.
    m_nicknameLabel.setEditable(true, false, false);
    m_nicknameLabel.addListener(this);

    m_sourceLabel.setFont(juce::Font(10.0f));
    m_sourceLabel.setJustificationType(juce::Justification::centred);
    m_sourceLabel.setColour(juce::Label::textColourId, juce::Colour(0xff000000));
    m_sourceLabel.setEditable(false, false, false);
    m_sourceLabel.setInterceptsMouseClicks(false, false);

    m_gainReadout.setFont(juce::Font(9.0f));
    m_gainReadout.setJustificationType(juce::Justification::left);
    m_gainReadout.setEditable(false, false, false);
    m_gainReadout.setMinimumHorizontalScale(1.0f);
    m_gainReadout.setInterceptsMouseClicks(false, false);

    addAndMakeVisible(m_nameLabel);
    addAndMakeVisible(m_selector);
    addAndMakeVisible(m_nicknameLabel);

    juce::Image sourceFace(juce::Image::ARGB, 302, 30, true);
    juce::Graphics(sourceFace).fillAll(kGrey);
    // The face is a flat colour, so it may be stretched to the button without keeping its
    // proportions.
    m_sourceButton->setImages(false, true, false, sourceFace, 1.0f, juce::Colours::transparentBlack, sourceFace, 1.0f,
                              whiteWithAlpha(0x80), sourceFace, 1.0f, whiteWithAlpha(0x80));
    addAndMakeVisible(*m_sourceButton);
    m_sourceButton->addListener(this);
    // Shares its bounds with the source button: added later, it draws on top, and as it ignores
    // clicks they still reach the button.
    addAndMakeVisible(m_sourceLabel);

    // The slider holds the negated table position, because a vertical slider has its maximum at
    // the top: 0 is position 0 (0 dB) and -255 is position 255 (-127 dB).
    m_fader.setRange(-255.0, 0.0, 1.0);
    m_fader.setTextBoxStyle(juce::Slider::NoTextBox, true, 0, 0);
    m_fader.setName(UiConstants::kOutputGainName);
    m_fader.setTitle("Gain");
    // A click on the track must not make the gain jump; a drag moves the thumb from where it
    // stands.
    m_fader.setSliderSnapsToMousePosition(false);
    m_fader.setValue(-255.0, juce::dontSendNotification);
    m_fader.addListener(this);
    addAndMakeVisible(m_fader);

    for (auto* meter : {&m_leftMeter, &m_rightMeter})
        meter->setClipSize(7);
    addAndMakeVisible(m_leftMeter);
    // Added without being shown, to agree with m_stereo starting as false; setStereo() reveals it.
    addChildComponent(m_rightMeter);

    rebuildButtonFaces();
    addAndMakeVisible(m_gainReadout);
    // Comes last because the size change runs resized(), which places the widgets set up above.
    // The non-zero height also makes the tab start as not hidden, and the width is left to the
    // owner.
    setSize(0, kHeight);
}

OutputTab::~OutputTab()
{
    stopTimer();
    // The animator belongs to the desktop and may still be fading the read-out, so the fade has to
    // end before the label is destroyed.
    juce::Desktop::getInstance().getAnimator().cancelAnimation(&m_gainReadout, false);
    m_nicknameLabel.removeListener(this);
    m_fader.removeListener(this);
    // The buttons are shared pointers: one kept by another holder would outlive the tab and call a
    // dead listener.
    for (auto* button : {m_sourceButton.get(), m_muteButton.get(), m_linkButton.get(), m_dimButton.get()})
        if (button)
            button->removeListener(this);
}

// Creates the three toggles on the first call and later only replaces their faces, so toggle
// state, visibility and listeners survive a rebuild. In the last tab MUTE gets a round bottom left
// corner and STEREO a round bottom right one, to follow the tab's own corners.
void OutputTab::rebuildButtonFaces()
{
    const auto makeToggle = [this](std::shared_ptr<juce::ImageButton>& button, const juce::String& title) {
        if (button)
            return;
        button = std::make_shared<juce::ImageButton>();
        button->setClickingTogglesState(true);
        button->setTitle(title);
        button->addListener(this);
        addAndMakeVisible(*button);
    };
    makeToggle(m_muteButton, "Mute");
    makeToggle(m_linkButton, "Stereo");
    makeToggle(m_dimButton, "Dim");
    const bool last = m_visibility && m_visibility->isLastTab(this);
    setFaces(*m_muteButton, 148, 50, UiConstants::kTextMute, false, true, last, false);
    setFaces(*m_linkButton, 210, 50, UiConstants::kTextStereo, true, true, false, last);
    setFaces(*m_dimButton, 148, 50, UiConstants::kTextDim, true, false, false, false);
    resized();
}

void OutputTab::resized()
{
    using namespace UiConstants::OutputTab;
    using UiConstants::boundsOf;
    m_selector.setBounds(boundsOf(kSelector, kSelectorInset));
    m_nameLabel.setBounds(boundsOf(kNameRow, kNameInset));
    m_nicknameLabel.setBounds(boundsOf(kNicknameRow, kNicknameInset));
    m_sourceButton->setBounds(boundsOf(kSourceRow, kSourceInset));
    m_sourceLabel.setBounds(boundsOf(kSourceRow, kSourceInset));
    m_leftMeter.setBounds(boundsOf(kLeftMeterColumn, kLeftMeterInset));
    m_rightMeter.setBounds(boundsOf(kRightMeterColumn, kRightMeterInset));
    m_fader.setBounds(boundsOf(kFaderColumn, kFaderInset));
    if (m_muteButton)
        m_muteButton->setBounds(boundsOf(kMuteButton));
    if (m_dimButton)
        m_dimButton->setBounds(boundsOf(kDimButton));
    if (m_linkButton)
        m_linkButton->setBounds(boundsOf(kLinkButton));
    m_gainReadout.setBounds(boundsOf(kGainReadout));
}

void OutputTab::paint(juce::Graphics& g)
{
    g.fillAll(kBackground);
    const float width = float(getWidth());
    const float height = float(getHeight());
    const bool first = m_visibility && m_visibility->isFirstTab(this);
    const bool last = m_visibility && m_visibility->isLastTab(this);
    juce::Path body;
    if (m_selected)
    {
        const bool top = first, bottom = !first && last;
        // The half-pixel inset centres the one-pixel outline on whole pixels and keeps it inside
        // the tab.
        body.addRoundedRectangle(0.5f, 0.5f, width - 1.0f, height - 1.0f, 2.0f, 2.0f, top, top, bottom, bottom);
    }
    else
    {
        // From half a pixel above the tab, so neighbouring tabs share one line.
        body.addRoundedRectangle(0.5f, -0.5f, width - 1.0f, height, 2.0f, 2.0f, first, first, last, last);
    }
    g.setColour(m_selected ? juce::Colour(0xff000000) : kUnselectedBody);
    g.fillPath(body);

    g.setColour(kOutline);
    // The dividers run inside the buttons' bounds, and a hidden button gets none, which is why
    // setDimVisible() and setLinkVisible() repaint the tab.
    for (auto* button : {m_muteButton.get(), m_dimButton.get()})
    {
        if (!button || !button->isVisible())
            continue;
        const auto b = button->getBounds().toFloat();
        g.drawLine(b.getX(), b.getY() + 0.5f, b.getRight(), b.getY() + 0.5f, 1.0f);
        g.drawLine(b.getRight() - 0.5f, b.getY(), b.getRight() - 0.5f, b.getBottom(), 1.0f);
    }
    if (m_linkButton && m_linkButton->isVisible())
    {
        const auto b = m_linkButton->getBounds().toFloat();
        g.drawLine(b.getX() + 0.5f, b.getY(), b.getX() + 0.5f, b.getBottom(), 1.0f);
        g.drawLine(b.getX(), b.getY() + 0.5f, b.getRight(), b.getY() + 0.5f, 1.0f);
    }

    // Stroked after the dividers, so the outline covers their ends where they meet the tab's edge.
    g.setColour(m_selected ? kLight : kOutline);
    g.strokePath(body, juce::PathStrokeType(1.0f));

    g.setColour(kOutline);
    g.drawRoundedRectangle(m_nicknameLabel.getBounds().toFloat(), 2.0f, 1.0f);
}

// The one place where m_selected changes. A click only sends tabClicked, and the selection follows
// when this is called.
void OutputTab::setSelected(bool selected)
{
    if (selected == m_selected)
        return;
    m_selected = selected;
    m_selector.getButton().setToggleState(selected, juce::dontSendNotification);
    repaint();
}

void OutputTab::selectorClicked()
{
    // A ToggleButton flips itself on a click, so clicking the selector of the selected tab would
    // switch it off; it is put back on and nothing is reported.
    if (m_selected)
        m_selector.getButton().setToggleState(true, juce::dontSendNotification);
    else
        call(&OutputTabListener::tabClicked);
}

void OutputTab::setOutputName(const std::string& name)
{
    if (name == m_outputName)
        return;
    m_outputName = name;
    m_nameLabel.setText(juce::String::fromUTF8(name.c_str()), juce::dontSendNotification);
    // Uses the component's title as it stands now, so setTitle() has to come first. Calling again
    // with the same name returns early and does not pick up a later title.
    m_selector.getButton().setTitle(getTitle() + " mixer view selector");
    updateTooltips();
}

void OutputTab::setSourceName(const std::string& name)
{
    const auto text = juce::String::fromUTF8(name.c_str());
    if (m_sourceLabel.getText() == text)
        return;
    m_sourceLabel.setText(text, juce::dontSendNotification);
    m_sourceButton->setTitle(text + ", current source");
}

void OutputTab::setNickname(const std::string& nickname)
{
    // Label::setText() closes an open editor and drops its content, so an update arriving while
    // the user types is ignored.
    if (!m_nicknameLabel.isBeingEdited())
        m_nicknameLabel.setText(juce::String::fromUTF8(nickname.c_str()), juce::dontSendNotification);
}

void OutputTab::setMute(bool on)
{
    m_muteButton->setToggleState(on, juce::dontSendNotification);
}

void OutputTab::setDim(bool on)
{
    m_dimButton->setToggleState(on, juce::dontSendNotification);
}

void OutputTab::setDimVisible(bool visible)
{
    m_dimButton->setVisible(visible);
    repaint();
}

void OutputTab::setLinkVisible(bool visible)
{
    m_linkButton->setVisible(visible);
    repaint();
}

void OutputTab::setStereo(bool stereo)
{
    if (stereo == m_stereo)
        return;
    m_linkButton->setToggleState(stereo, juce::dontSendNotification);
    m_rightMeter.setVisible(stereo);
    // Peaks held from before the change would otherwise linger in the meters of the new layout.
    m_leftMeter.resetPeak();
    m_rightMeter.resetPeak();
    m_stereo = stereo;
}

// Hiding means a height of 0, with position and width kept; isHidden() reads the height back. The
// visible flag is not touched.
void OutputTab::setHidden(bool hidden)
{
    if (hidden != isHidden())
    {
        setBounds(getX(), getY(), getWidth(), hidden ? 0 : kHeight);
        m_leftMeter.resetPeak();
        m_rightMeter.resetPeak();
    }
    // Checked even if this tab's own state is unchanged, since hiding the tab below can make this
    // one the last. Faces are redrawn only when the answer differs from the stored one.
    const bool last = m_visibility && m_visibility->isLastTab(this);
    if (last != m_lastTab)
    {
        m_lastTab = last;
        rebuildButtonFaces();
    }
}

void OutputTab::setLevels(float left, float right)
{
    m_leftMeter.raiseLevel(left);
    m_rightMeter.raiseLevel(right);
}

void OutputTab::setGain(float db)
{
    // Negated to match the slider's range: -6 dB is position 39 and slider value -39.
    m_fader.setValueFromModel(-positionForGain(db));
    // The read-out appears only for a gain that differs from the previous one, so repeated echoes
    // do not bring it up. A fader removed by hideFader() suppresses it too.
    if (m_fader.isVisible() && db != m_lastGain)
    {
        auto& animator = juce::Desktop::getInstance().getAnimator();
        // A fade may be under way from the last change. It is stopped without jumping to its end,
        // then alpha and visibility are restored, since the fade leaves the label hidden.
        animator.cancelAnimation(&m_gainReadout, false);
        m_gainReadout.setAlpha(1.0f);
        m_gainReadout.setVisible(true);
        m_gainReadout.setText(juce::String(static_cast<double>(db)) + " dB", juce::dontSendNotification);
        // Starting a running timer restarts its countdown, so during a drag the read-out stays up
        // until 1800 ms after the last change.
        startTimer(kReadoutMilliseconds);
    }
    // Stored even when nothing was shown, so the next call compares against the newest gain.
    m_lastGain = db;
}

void OutputTab::timerCallback()
{
    // Timers repeat; stopping here makes this a single shot per setGain().
    stopTimer();
    auto& animator = juce::Desktop::getInstance().getAnimator();
    animator.cancelAnimation(&m_gainReadout, false);
    // The fade draws through a proxy on the screen; a read-out that is not
    // on the screen (a hidden tab, no display) just goes.
    if (m_gainReadout.isShowing())
        animator.animateComponent(&m_gainReadout, m_gainReadout.getBounds(), 0.0f, 100, true, 0.8, 0.4);
    else
        m_gainReadout.setVisible(false);
}

void OutputTab::setHardwareControlled(bool controlled)
{
    m_fader.setEnabled(!controlled);
    // The fader's tooltip depends on whether it is enabled, so this follows setEnabled().
    updateTooltips();
}

// Only group 0 under hardware control gets the special thumb. Otherwise the look-and-feel's colour
// is copied onto the fader, so a later change of look needs another call.
void OutputTab::setFaderThumb(int groupIndex, bool hardwareControlled)
{
    if (hardwareControlled && groupIndex == 0)
        m_fader.setColour(juce::Slider::thumbColourId, kHardwareThumb);
    else
        m_fader.setColour(juce::Slider::thumbColourId, getLookAndFeel().findColour(juce::Slider::thumbColourId));
}

void OutputTab::setIcon(int iconType, bool sourcedFromMix)
{
    // Type 0 keeps the icon already shown. An unknown type throws before setImage(), which also
    // leaves the old icon in place.
    if (iconType == 0)
        return;
    const auto name = iconResourceName(iconType, sourcedFromMix); // throws "Unknown icon type"
    m_selector.setImage(EmbeddedResources::image(name.c_str()));
}

void OutputTab::setSourceMenu(const std::vector<SourceMenuEntry>& playback,
                              const std::vector<SourceMenuEntry>& hardware, bool mixAvailable, bool talkbackAvailable)
{
    // The menu is rebuilt whole on each call. Entry ids come back as the menu result, so they must
    // differ from 0, which means dismissed, and from kMixItem and kMixTalkbackItem.
    m_sourceMenu.clear();
    const auto subMenu = [](const std::vector<SourceMenuEntry>& entries) {
        juce::PopupMenu menu;
        for (const auto& entry : entries)
            menu.addItem(entry.id, juce::String::fromUTF8(entry.text.c_str()), entry.enabled, false);
        return menu;
    };
    m_sourceMenu.addSubMenu("Playback (DAW)", subMenu(playback));
    if (!hardware.empty())
        m_sourceMenu.addSubMenu("Hardware Input", subMenu(hardware));
    if (mixAvailable)
    {
        m_sourceMenu.addItem(kMixItem, "Custom Mix", true, false);
        if (talkbackAvailable)
            m_sourceMenu.addItem(kMixTalkbackItem, "Custom Mix + Talkback", true, false);
    }
    else
    {
        // Shares kMixItem's id but is disabled, so it cannot be chosen and only explains why no
        // mix is offered.
        m_sourceMenu.addItem(kMixItem, "[Max mixes reached]", false, false);
    }
}

void OutputTab::hideFader()
{
    m_fader.setVisible(false);
}

// The texts are a snapshot of the name, nickname, toggle states and fader state. setMute(),
// setDim(), setStereo() and setNickname() do not refresh them, so call this after those.
void OutputTab::updateTooltips()
{
    const auto n = juce::String::fromUTF8(m_outputName.c_str());
    setTooltip("Click to view the mix for " + n);
    m_nicknameLabel.setTooltip(m_nicknameLabel.getText().isNotEmpty() ? "Click to edit nickname for " + n
                                                                      : "Click to add a nickname for " + n);
    m_muteButton->setTooltip(m_muteButton->getToggleState() ? "Unmute " + n : "Mute " + n);
    m_sourceButton->setTooltip("Set the source for " + n);
    m_linkButton->setTooltip(m_linkButton->getToggleState() ? "Unlink these outputs"
                                                            : "Link this output with the next");
    m_dimButton->setTooltip(m_dimButton->getToggleState() ? "Remove dim for " + n : "Dim " + n);
    juce::String fader = "Set the gain for " + n;
    if (!m_fader.isEnabled())
        fader += ". The fader is disabled because this output is exclusively under hardware control.";
    m_fader.setTooltip(fader);
}

void OutputTab::mouseUp(const juce::MouseEvent& event)
{
    // Only a press and release on the tab itself counts, not a drag. Unlike selectorClicked(),
    // this reports the click even if the tab is already selected.
    if (event.eventComponent == this && !event.mouseWasDraggedSinceMouseDown())
        call(&OutputTabListener::tabClicked);
}

void OutputTab::showSourceMenu()
{
    // The menu is asynchronous and the tab may be deleted while it is open; the safe pointer then
    // becomes null and the choice is dropped.
    juce::Component::SafePointer<OutputTab> safe(this);
    m_sourceMenu.showMenuAsync(
        juce::PopupMenu::Options().withTargetComponent(m_sourceButton.get()).withStandardItemHeight(18),
        [safe](int result) {
            returnKeyboardFocusLater(safe);
            if (safe)
                safe->sourceMenuItemChosen(result);
        });
}

void OutputTab::sourceMenuItemChosen(int itemId)
{
    // JUCE returns 0 when the menu is dismissed without a choice.
    if (itemId == 0)
        return;
    if (itemId == kMixItem)
        call(&OutputTabListener::assignMixChosen, false);
    else if (itemId == kMixTalkbackItem)
        call(&OutputTabListener::assignMixChosen, true);
    else
        call(&OutputTabListener::sourceChosen, itemId);
}

void OutputTab::labelTextChanged(juce::Label* label)
{
    if (label == &m_nicknameLabel)
        call(&OutputTabListener::nicknameChanged, m_nicknameLabel.getText().toStdString());
}

void OutputTab::editorShown(juce::Label* label, juce::TextEditor& editor)
{
    // Label creates a new editor for each edit, so the limit has to be applied every time one is
    // shown.
    if (label == &m_nicknameLabel)
        NicknameField::limitEditor(editor, kNicknameMaxLength);
}

void OutputTab::sliderValueChanged(juce::Slider* slider)
{
    // Changes made while the fader is not holding model values are not reported.
    if (slider != &m_fader || !m_fader.isHoldingModelValues())
        return;
    // Undoes the negation: slider value -39 is position 39 and reports -6 dB. Neighbouring
    // positions can report the same gain, as 39 to 44 do, so listeners may receive repeats.
    const int position = -static_cast<int>(std::lround(m_fader.getValue()));
    call(&OutputTabListener::gainChanged, gainForPosition(position));
}

void OutputTab::buttonClicked(juce::Button* button)
{
    // The toggles have already flipped when this runs, so the state passed on is the one the user
    // asks for, not the one before the click.
    if (button == m_muteButton.get())
        call(&OutputTabListener::muteClicked, m_muteButton->getToggleState());
    else if (button == m_linkButton.get())
        call(&OutputTabListener::linkClicked, m_linkButton->getToggleState());
    else if (button == m_dimButton.get())
        call(&OutputTabListener::dimClicked, m_dimButton->getToggleState());
    else if (button == m_sourceButton.get())
        showSourceMenu();
}
