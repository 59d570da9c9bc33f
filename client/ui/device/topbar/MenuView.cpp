/*
 * Builds a bar of controls and carries state both ways between them and its listeners. The setters
 * put outside state on the controls and ask for no notification; user input returns through the
 * radio button, button and mouse callbacks, which pass it on to MenuViewListener. The talk button
 * is tracked by m_talkReported, so that a state set from outside is not sent back as the user's
 * choice. The constructor shows the talk and speaker controls only when the model has them, and
 * resized() closes up the speakers' space when they are hidden.
 */
#include "client/ui/device/topbar/MenuView.h"

#include "client/model/Monitoring.h"
#include "client/model/Outputs.h"
#include "client/ui/foundation/EmbeddedResources.h"

namespace {

const juce::Colour kLight(0xffd8d8d8);
const juce::Colour kBar(0xff2e2e2e);

juce::Image embeddedImage(const char* name)
{
    int size = 0;
    const auto* data = EmbeddedResources::find(name, size);
    // An unknown name gives an invalid image, so the bar is still built, just without a logo.
    return data ? juce::ImageCache::getFromMemory(data, size) : juce::Image();
}

} // namespace

MenuView::MenuView(const std::shared_ptr<Monitoring>& monitoring)
{
    m_logo.setImage(embeddedImage("Kestrovan_Logo_White_png"), juce::RectanglePlacement::xRight |
                                                                   juce::RectanglePlacement::yMid |
                                                                   juce::RectanglePlacement::onlyReduceInSize);
    m_logo.setAccessible(false);
    addAndMakeVisible(m_logo);

    m_pages.setOptions({"Input Settings", "Output Routing"}, {0xfff7941d, 0xff03fd81});
    addAndMakeVisible(m_pages);
    m_pages.addListener(this);

    m_sync.setAccessible(false);
    m_sync.setText("Sync", juce::dontSendNotification);
    m_sync.setJustificationType(juce::Justification::centredLeft);
    m_sync.setFont(
        juce::Font(juce::Font::getDefaultSansSerifFontName(), 16.0f, juce::Font::plain).withTypefaceStyle("Light"));
    m_sync.setTooltip("Device is not locked to a valid clock source");
    addAndMakeVisible(m_sync);

    m_settings.setTitle("Settings");
    addAndMakeVisible(m_settings);
    m_settings.addListener(this);

    if (monitoring && monitoring->getTalkback())
    {
        m_talk.setButtonText("Talk");
        m_talk.getProperties().set("isTalkbackButton", true);
        // Toggling on the press rather than the release lets talkback start at once; mouseUp()
        // then decides by the length of the press whether it stays on.
        m_talk.setTriggeredOnMouseDown(true);
        m_talk.setClickingTogglesState(true);
        addAndMakeVisible(m_talk);
        m_talk.addListener(this);
        // Sends the talk button's mouse events to this component's mouseUp() as well, which needs
        // them to time the press.
        m_talk.addMouseListener(this, false);
    }

    // Only the first group is looked at. Without monitoring, a group or an alt control in that
    // group, the selector stays hidden.
    auto* group = monitoring && !monitoring->getGroups().empty() ? monitoring->getGroups().front().get() : nullptr;
    if (group && group->getAlt())
    {
        m_speakers.setOptions({"Main", "Alt"}, {0xffd8d8d8, 0xffd8d8d8});
        addAndMakeVisible(m_speakers);
        setEnabledLook(m_speakers, false);
        m_speakers.addListener(this);
        setAltSelected(group->getAlt()->getValue());
        // A group without an alt-enable control counts as enabled.
        setEnabledLook(m_speakers, !group->getAltEnable() || group->getAltEnable()->getValue());
    }
}

MenuView::~MenuView()
{
    // The talk listeners were added only if the model has talkback; in JUCE, removing one that was
    // never added does nothing.
    m_talk.removeMouseListener(this);
    m_talk.removeListener(this);
    m_settings.removeListener(this);
    m_speakers.removeListener(this);
    m_pages.removeListener(this);
}

// Page 0 or 1 selects its tab; another number passes an empty name, which matches neither tab.
void MenuView::setSelectedPage(int page)
{
    if (page == 0)
        m_pages.setSelected("Input Settings", juce::dontSendNotification);
    else if (page == 1)
        m_pages.setSelected("Output Routing", juce::dontSendNotification);
    else
        m_pages.setSelected({}, juce::dontSendNotification);
}

void MenuView::setClockLocked(bool locked)
{
    // The lamp starts unlocked, so a first call with false returns here and leaves the
    // constructor's tooltip in place.
    if (locked == m_clockLocked)
        return;
    m_clockLocked = locked;
    repaint();
    m_sync.setTooltip(juce::String("Device ") + (locked ? "is " : "isn't ") + "locked to a valid clock source");
}

void MenuView::setAltSelected(bool alt)
{
    m_speakers.setSelected(alt ? "Alt" : "Main", juce::dontSendNotification);
}

void MenuView::setTalkbackOn(bool on)
{
    m_talk.setToggleState(on, juce::dontSendNotification);
    // Recorded before updateTalkButton(), because enabling or disabling a button can itself
    // announce a state change, which buttonStateChanged() would otherwise report.
    m_talkReported = on;
    updateTalkButton();
}

void MenuView::setTalkbackAvailable(bool available)
{
    m_talkbackAvailable = available;
    updateTalkButton();
    m_talk.setTooltip(available ? juce::String()
                                : juce::String("Talkback is not available at 176.4kHz and 192kHz sample rates."));
}

void MenuView::updateTalkButton()
{
    // Dimmed while talkback is not available; still pressable while it is on
    // (at a rate change to 176.4 or 192 kHz), so that it can be switched off.
    m_talk.setEnabled(m_talkbackAvailable || m_talk.getToggleState());
    // The opacity follows availability alone: a button that is still on without talkback is
    // enabled but drawn at a quarter strength.
    m_talk.setAlpha(m_talkbackAvailable ? 1.0f : 0.25f);
}

void MenuView::setEnabledLook(juce::Component& component, bool enabled)
{
    component.setEnabled(enabled);
    component.setAlpha(enabled ? 1.0f : 0.25f);
}

// For a bar 1000 by 46 with speakers: the tabs start at x 336, the label at 35, the settings
// button at 95, the speakers at 153, the talk button at 279 and the logo at 862.
void MenuView::resized()
{
    const int w = getWidth();
    const int h = getHeight();
    m_pages.setBounds((w - 328) / 2, (h - 32) / 2, 328, 32);

    const int available = std::max(w - 10, 0);
    const int bandY = std::min(3, h);
    const int bandH = std::max(h - 6, 0);
    // Centres a control in the band and cuts its width at the right margin, never below 0. With h
    // = 46 the band is 40 high from y 3, so a 32-pixel control sits at y 7.
    auto centred = [&](int x, int width, int height) {
        const int hh = std::min(height, bandH);
        return juce::Rectangle<int>(x, bandY + (bandH - hh) / 2, std::max(std::min(width, available - x), 0), hh);
    };
    m_logo.setBounds(std::max(available - 128, 0), bandY, std::min(128, available), bandH);
    m_sync.setBounds(centred(35, 60, bandH));
    m_settings.setBounds(centred(95, 48, 32));
    int x = 95 + 48 + 10;
    const int speakersWidth = m_speakers.isVisible() ? 2 * 58 : 0;
    m_speakers.setBounds(centred(x, speakersWidth, 32));
    // The gap is added even when the speakers are hidden, so the talk button then starts at 163.
    x += speakersWidth + 10;
    m_talk.setBounds(centred(x, 48, 32));
}

void MenuView::paint(juce::Graphics& g)
{
    g.fillAll(kBar);
    g.setColour(juce::Colour(0xff979797));
    // Three nested discs with their common centre at (22, 23) form the lamp: ring, dark gap and
    // coloured core. The position is fixed, left of the label that resized() puts at x 35.
    g.fillEllipse(15.0f, 16.0f, 14.0f, 14.0f);
    g.setColour(juce::Colour(0xff000000));
    g.fillEllipse(17.0f, 18.0f, 10.0f, 10.0f);
    g.setColour(m_clockLocked ? juce::Colour(0xff03fd81) : juce::Colour(0xffd0021b));
    g.fillEllipse(19.0f, 20.0f, 6.0f, 6.0f);
}

// The press has already toggled the button. Turned on and released after 200 ms it stays on; after
// 800 ms it goes off here, and the synchronous notification reaches listeners through
// buttonStateChanged(). A press that turned it off finds nothing to do.
void MenuView::mouseUp(const juce::MouseEvent& event)
{
    // Held longer than half a second, the talk button is momentary.
    if (m_talk.getToggleState() && std::max(event.getLengthOfMousePress(), 0) > 500)
        m_talk.setToggleState(false, juce::sendNotificationSync);
}

// Tabs and speakers share this callback and are told apart by text alone, so the option texts must
// stay distinct and match those given in the constructor.
void MenuView::radioButtonChanged(const juce::String& text)
{
    if (text == "Input Settings")
        call(&MenuViewListener::pageSelected, 0);
    else if (text == "Output Routing")
        call(&MenuViewListener::pageSelected, 1);
    else if (text == "Alt")
        call(&MenuViewListener::altSpeakersSelected, true);
    else if (text == "Main")
        call(&MenuViewListener::altSpeakersSelected, false);
}

// Clicks on the talk button are ignored here, as buttonStateChanged() reports them.
void MenuView::buttonClicked(juce::Button* button)
{
    if (button == &m_settings)
        call(&MenuViewListener::settingsToggled, m_settings.getToggleState());
}

void MenuView::buttonStateChanged(juce::Button* button)
{
    // The button's state changes on press, release and hover too, and one
    // click presses and releases it: only a new toggle state is a change.
    if (button != &m_talk || m_talk.getToggleState() == m_talkReported)
        return;
    // Stored before the listeners run, so that a state change they cause is compared with the new
    // value and the same state is not reported twice.
    m_talkReported = m_talk.getToggleState();
    call(&MenuViewListener::talkbackChanged, m_talkReported);
}
