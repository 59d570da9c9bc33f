/*
 * Puts a title, a source menu button, a level fader and a horizontal meter into one panel, and
 * turns the user's input into listener calls. Values come in through the setters and go straight
 * to the widgets, which hold the only copy; choices go out through call(). The view listens to its
 * button and fader from construction until destruction.
 */
#include "client/ui/panels/TalkbackSettingsView.h"

#include "client/ui/foundation/UiConstants.h"

#include <algorithm>
#include <cmath>

TalkbackSettingsView::TalkbackSettingsView()
    : m_fader(juce::Slider::LinearHorizontal, false)
    , m_meter(-42.0f, 0.0f, -12.0f, false)
{
    m_title.setText(UiConstants::kTextTalkback, juce::dontSendNotification);
    m_title.setFont(juce::Font(18.0f));
    m_title.setBorderSize(juce::BorderSize<int>(0));
    addAndMakeVisible(m_title);

    m_chooser.addListener(this);
    addAndMakeVisible(m_chooser);

    for (auto* label : {&m_sourceLabel, &m_levelLabel})
    {
        label->setFont(juce::Font(13.0f));
        label->setBorderSize(juce::BorderSize<int>(0));
        addAndMakeVisible(*label);
    }
    m_sourceLabel.setText(UiConstants::kTextSource, juce::dontSendNotification);
    m_levelLabel.setText(UiConstants::kTextLevel, juce::dontSendNotification);

    m_fader.setTextBoxStyle(juce::Slider::NoTextBox, true, 0, 0);
    m_fader.setRange(-25.0, 0.0, 1.0);
    m_fader.setValue(0.0, juce::dontSendNotification);
    m_fader.addListener(this);
    m_fader.setSliderSnapsToMousePosition(false);
    m_fader.setDoubleClickReturnValue(true, 0.0, juce::ModifierKeys::altModifier);
    addAndMakeVisible(m_fader);

    m_meter.setClipSize(11);
    addAndMakeVisible(m_meter);

    // The width is left as it is. Of the 180 pixels of height, resized() leaves the meter 180 -
    // 150 - 22 = 8.
    setSize(getWidth(), 180);
}

TalkbackSettingsView::~TalkbackSettingsView()
{
    m_chooser.removeListener(this);
    m_fader.removeListener(this);
}

void TalkbackSettingsView::setSourceText(const juce::String& text)
{
    m_chooser.setText(text);
}

void TalkbackSettingsView::setSourceMenu(const juce::PopupMenu& menu)
{
    m_chooser.setMenu(menu);
}

void TalkbackSettingsView::setLevelFromModel(float db)
{
    m_fader.setValueFromModel(db);
}

void TalkbackSettingsView::setMeterLevel(float db)
{
    // A reading at or below the level shown is ignored: the bar falls by the meter's own decay,
    // not by lower readings.
    m_meter.raiseLevel(db);
}

void TalkbackSettingsView::resized()
{
    // Margins of 24 on both sides: a panel 300 wide gives 252, and one of 48 or less gives 0,
    // never a negative width.
    const int width = getWidth() <= 48 ? 0 : getWidth() - 48;
    m_title.setBounds(24, 22, width, 22);
    m_sourceLabel.setBounds(24, 44, width, 22);
    m_chooser.setBounds(24, 66, width, 20);
    m_levelLabel.setBounds(24, 96, width, 22);
    // The fader reaches 10 pixels past the other rows on both sides, so without its own case it
    // would still be 20 wide at width 0.
    if (width > 0)
        m_fader.setBounds(14, 118, width + 20, 22);
    else
        m_fader.setBounds(0, 0, 0, 0);
    m_meter.setBounds(24, 150, width, std::max(0, getHeight() - 150 - 22));
}

void TalkbackSettingsView::popupMenuItemChosen(int itemId)
{
    call(&TalkbackSettingsViewListener::talkbackSourceChosen, itemId);
}

void TalkbackSettingsView::sliderValueChanged(juce::Slider* slider)
{
    // The fader notifies only the user's own changes (drag, click, wheel,
    // keys); model values, also those held back during a drag, come silently.
    if (slider != &m_fader)
        return;
    // Rounded to the nearest whole dB, as a plain cast cuts towards zero and would turn -12.9999
    // into -12.
    const int db = static_cast<int>(std::lround(m_fader.getValue()));
    call(&TalkbackSettingsViewListener::talkbackLevelChanged, db);
}
