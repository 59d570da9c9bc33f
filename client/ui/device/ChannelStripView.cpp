/*
 * Builds, lays out and paints one mixer channel strip, and turns the JUCE widget callbacks into
 * ChannelStripListener calls. Values from the model come in through the setters, which change
 * labels and buttons without notification so that they are not reported back as user actions.
 * Peaks take another path: the meters call meterPeakChanged, which fills the readouts. m_stereo
 * picks the column layout in resized and the matching drawing in paint and drawScale; both of
 * these measure the children's bounds, so layout has to come before painting.
 */
#include "client/ui/device/ChannelStripView.h"

#include "client/ui/foundation/UiConstants.h"

#include <cmath>
#include <sstream>

namespace {

const juce::Colour kBackground{0xff1c1c1c};
const juce::Colour kBody{0xff000000};
const juce::Colour kHeader{0xff333333};
const juce::Colour kGrey{0xff979797};
const juce::Colour kOutline{0xff676767};
const juce::Colour kLight{0xffd8d8d8};
// Overlays for the button pictures: alpha 0x80 is about 50% white (128 of 255), 0xcc is 80% (204
// of 255).
const juce::Colour kHover{juce::Colours::white.withAlpha(static_cast<juce::uint8>(0x80))};
const juce::Colour kPressed{juce::Colours::white.withAlpha(static_cast<juce::uint8>(0xcc))};

constexpr float kMinGain = -96.0f;
constexpr float kMaxGain = 6.0f;
constexpr float kMidGain = -12.0f;
// Given to both meters as their clip size and used again by drawScale to place the 0 mark, so the
// scale follows a change made here.
constexpr int kClipSize = 11;

juce::Font lightFont(float height)
{
    return juce::Font(height).withTypefaceStyle(UiConstants::kTypefaceStyleLight);
}

// A Mute or Solo picture (twice the button's 26 x 15): the outline when off,
// the filled shape when on, with the letter.
juce::Image pillPicture(bool mute, bool on)
{
    const int width = 52, height = 30;
    // Mute keeps an alpha channel, so the area outside its shape stays transparent; Solo's picture
    // is opaque and gets a black ground first.
    juce::Image image(mute ? juce::Image::ARGB : juce::Image::RGB, width, height, true);
    juce::Graphics g(image);
    if (!mute)
        g.fillAll(juce::Colours::black);
    // The four flags stand for top left, top right, bottom left and bottom right: Mute is rounded
    // on its left side, Solo on its right. The 2-pixel outline is centred on its path, so the path
    // is inset by 1 on the outer sides; on the inner side it runs along the image border and half
    // the stroke is cut off.
    juce::Path shape;
    if (on)
        shape.addRoundedRectangle(0.0f, 0.0f, float(width), float(height), 2.0f, 2.0f, mute, !mute, mute, !mute);
    else if (mute)
        shape.addRoundedRectangle(1.0f, 1.0f, 51.0f, 28.0f, 2.0f, 2.0f, true, false, true, false);
    else
        shape.addRoundedRectangle(0.0f, 1.0f, 51.0f, 28.0f, 2.0f, 2.0f, false, true, false, true);
    if (on)
    {
        g.setColour(kGrey);
        g.fillPath(shape);
    }
    else
    {
        g.setColour(kGrey);
        g.strokePath(shape, juce::PathStrokeType(2.0f));
    }
    g.setColour(on ? juce::Colours::black : kLight);
    g.setFont(juce::Font(20.0f));
    // The text box starts 4 rows down and is 26 high, which moves the letter's centre from row 15
    // to row 17.
    g.drawText(mute ? UiConstants::kTextMuteShort : UiConstants::kTextSolo,
               juce::Rectangle<int>(0, 4, width, height - 4), juce::Justification::centred, false);
    return image;
}

juce::Image crossPicture()
{
    juce::Image image(juce::Image::ARGB, 50, 50, true);
    juce::Graphics g(image);
    g.setColour(kLight);
    // The cross spans 17 to 33 in a picture of 50, so it is centred on 25 with a wide transparent
    // margin around it.
    g.drawLine(17.0f, 17.0f, 33.0f, 33.0f, 1.0f);
    g.drawLine(17.0f, 33.0f, 33.0f, 17.0f, 1.0f);
    return image;
}

void setUpPeakReadout(juce::Label& label)
{
    label.setFont(juce::Font(9.0f));
    label.setJustificationType(juce::Justification::centred);
}

} // namespace

ChannelStripView::ChannelStripView()
    : m_panFader(juce::Slider::LinearHorizontal, true)
    , m_gainFader(juce::Slider::LinearVertical, false)
    , m_muteButton(std::make_shared<juce::ImageButton>())
    , m_soloButton(std::make_shared<juce::ImageButton>())
    , m_removeButton(std::make_shared<juce::ImageButton>())
    , m_leftMeter(-42.0f, 0.0f, -12.0f, true)
    , m_rightMeter(-42.0f, 0.0f, -12.0f, true)
{
    // An opaque component promises to cover its whole area; the fillAll at the start of paint
    // keeps that promise and has to stay.
    setOpaque(true);
    setFocusContainerType(juce::Component::FocusContainerType::focusContainer);

    m_nameLabel.setFont(lightFont(11.0f));
    m_nameLabel.setJustificationType(juce::Justification::centred);
    // Accessibility clients skip this label; setChannelName gives them the same text as the
    // strip's title.
    m_nameLabel.setAccessible(false);

    setUpPeakReadout(m_leftPeakReadout);
    setUpPeakReadout(m_rightPeakReadout);
    setUpPeakReadout(m_gainReadout);
    m_gainReadout.setColour(juce::Label::textColourId, juce::Colour(0xff000000));
    m_gainReadout.setAccessible(false);

    m_nicknameField.setFont(juce::Font(11.0f));
    m_nicknameField.setJustificationType(juce::Justification::centred);
    // One click opens the editor, and losing the focus keeps the typed text instead of discarding
    // it.
    m_nicknameField.setEditable(true, false, false);
    // The remove button lies over the field's right end.
    m_nicknameField.keepTextClearOfRight(UiConstants::ChannelStrip::kNicknameRow.right() -
                                         UiConstants::ChannelStrip::kRemoveButton.x);
    m_nicknameField.addListener(this);

    m_panFader.setRange(-100.0, 100.0, 1.0);
    m_panFader.setDoubleClickReturnValue(true, 0.0);
    // A press on the track does not make the value jump to the mouse; a drag moves it from where
    // it was.
    m_panFader.setSliderSnapsToMousePosition(false);
    m_panFader.setTextBoxStyle(juce::Slider::NoTextBox, true, 0, 0);
    m_panFader.setName(UiConstants::kChannelPanName);
    m_panFader.setTitle("Pan");
    m_panFader.setValue(0.0, juce::dontSendNotification);
    m_panFader.addListener(this);

    m_gainFader.setRange(kMinGain, kMaxGain, 0.5);
    // Needs the range set above, because the skew is computed from it. Half the travel covers the
    // 84 dB from -96 to -12 and the other half the 18 dB from -12 to 6, which puts 0 dB about 80%
    // of the way up.
    m_gainFader.setSkewFactorFromMidPoint(kMidGain);
    m_gainFader.setDoubleClickReturnValue(true, 0.0);
    m_gainFader.setSliderSnapsToMousePosition(false);
    m_gainFader.setTextBoxStyle(juce::Slider::NoTextBox, true, 0, 0);
    m_gainFader.setName(UiConstants::kChannelGainName);
    m_gainFader.setTitle("Gain");
    // The fader rests at the bottom, with an empty gain readout, until setGain brings the model's
    // value.
    m_gainFader.setValue(kMinGain, juce::dontSendNotification);
    m_gainFader.addListener(this);

    const auto muteOff = pillPicture(true, false), muteOn = pillPicture(true, true);
    const auto soloOff = pillPicture(false, false), soloOn = pillPicture(false, true);
    const auto none = juce::Colours::transparentBlack;
    // An ImageButton shows its third picture while pressed and also while toggled on, so the
    // filled pill serves as the "on" state. The pictures are rescaled to the button's bounds.
    m_muteButton->setImages(false, true, true, muteOff, 1.0f, none, muteOff, 1.0f, kHover, muteOn, 1.0f, none);
    m_soloButton->setImages(false, true, true, soloOff, 1.0f, none, soloOff, 1.0f, kHover, soloOn, 1.0f, none);
    const auto cross = crossPicture();
    m_removeButton->setImages(false, true, true, cross, 1.0f, none, cross, 1.0f, kHover, cross, 1.0f, kPressed);
    m_muteButton->setClickingTogglesState(true);
    m_soloButton->setClickingTogglesState(true);
    m_muteButton->setTitle("Mute");
    m_soloButton->setTitle("Solo");
    m_removeButton->setTitle("Remove");
    for (auto* button : {m_muteButton.get(), m_soloButton.get(), m_removeButton.get()})
        button->addListener(this);

    for (auto* meter : {&m_leftMeter, &m_rightMeter})
    {
        meter->setClipSize(kClipSize);
        meter->addListener(this);
    }
    m_rightMeter.setVisible(false);

    // The right peak readout is left out here: setStereo appends it after these two, so the gain
    // readout is last in mono and in the middle in stereo, where paint draws the grey cell for it.
    m_readoutRow.addAndMakeVisible(m_leftPeakReadout);
    m_readoutRow.addAndMakeVisible(m_gainReadout);

    addAndMakeVisible(m_nicknameField);
    addAndMakeVisible(m_panFader);
    addAndMakeVisible(m_gainFader);
    addAndMakeVisible(m_leftMeter);
    // addChildComponent does not make the child visible, so the right meter stays hidden until
    // setStereo(true).
    addChildComponent(m_rightMeter);
    addAndMakeVisible(*m_muteButton);
    addAndMakeVisible(*m_soloButton);
    // Later children lie in front: added after the nickname field, the remove button gets the
    // clicks where the two overlap.
    addAndMakeVisible(*m_removeButton);
    addAndMakeVisible(m_nameLabel);
    addAndMakeVisible(m_readoutRow);

    // The size change runs resized, so the children have to be in place by now. m_stereo is still
    // false, which gives the mono layout.
    setSize(kWidth, 298);
    updateTooltips();
}

ChannelStripView::~ChannelStripView()
{
    // Members are destroyed only after this body, so the listeners come off while the strip is
    // still whole and no late callback reaches it half destroyed.
    m_leftMeter.removeListener(this);
    m_rightMeter.removeListener(this);
    m_nicknameField.removeListener(this);
    m_panFader.removeListener(this);
    m_gainFader.removeListener(this);
    for (auto* button : {m_muteButton.get(), m_soloButton.get(), m_removeButton.get()})
        button->removeListener(this);
}

juce::String ChannelStripView::gainText(float db)
{
    // For example, -6.0f gives "-6" and -12.5f gives "-12.5"; a fixed number of decimals would
    // show "-6.0".
    std::ostringstream text;
    text << db; // the default stream form: six significant digits, no trailing zeros
    return juce::String(text.str());
}

void ChannelStripView::setChannelName(const std::string& name)
{
    m_nameLabel.setText(juce::String::fromUTF8(name.c_str()), juce::dontSendNotification);
    setTitle(m_nameLabel.getText());
    updateTooltips();
}

void ChannelStripView::setNickname(const std::string& nickname)
{
    m_nicknameField.setText(juce::String::fromUTF8(nickname.c_str()), juce::dontSendNotification);
}

void ChannelStripView::setStereo(bool stereo)
{
    m_stereo = stereo;
    m_rightMeter.setVisible(stereo);
    m_rightPeakReadout.setVisible(stereo);
    // The parent check lets the same value be set repeatedly without adding or removing the
    // readout twice.
    if (stereo && m_rightPeakReadout.getParentComponent() != &m_readoutRow)
        m_readoutRow.addAndMakeVisible(m_rightPeakReadout);
    else if (!stereo && m_rightPeakReadout.getParentComponent() == &m_readoutRow)
        m_readoutRow.removeChildComponent(&m_rightPeakReadout);
    // The strip keeps its own size, so JUCE would not lay it out again by itself. The direct call
    // picks the columns for the new m_stereo and repaints the scale.
    resized();
}

void ChannelStripView::setGain(float db)
{
    m_gainFader.setValueFromModel(db);
    // The text comes from db and not from the fader, so -6.25 reads "-6.25" although the fader's
    // step is 0.5. sliderValueChanged leaves the readout alone, so during a drag it follows the
    // values handed in here.
    m_gainReadout.setText(gainText(db), juce::dontSendNotification);
}

void ChannelStripView::setPan(float pan)
{
    m_panFader.setValueFromModel(pan);
}

void ChannelStripView::setMute(bool on)
{
    m_muteButton->setToggleState(on, juce::dontSendNotification);
    // The tooltip names what the next click will do, so it is rebuilt with each change of state.
    updateTooltips();
}

void ChannelStripView::setSolo(bool on)
{
    m_soloButton->setToggleState(on, juce::dontSendNotification);
    updateTooltips();
}

void ChannelStripView::setMeterLevels(float left, float right)
{
    m_leftMeter.raiseLevel(left);
    m_rightMeter.raiseLevel(right);
}

void ChannelStripView::clearPeaks()
{
    m_leftMeter.resetPeak();
    m_rightMeter.resetPeak();
    // Emptied directly, so the texts go whether or not resetPeak reports a change.
    m_leftPeakReadout.setText({}, juce::dontSendNotification);
    m_rightPeakReadout.setText({}, juce::dontSendNotification);
}

void ChannelStripView::setFirstInBank(bool first)
{
    if (first == m_firstInBank)
        return;
    m_firstInBank = first;
    repaint();
}

void ChannelStripView::setCollapsed(bool collapsed)
{
    // A collapsed strip stays a visible component of width 0, keeping its position and height. The
    // children keep their fixed places and are clipped away; expanding brings back kWidth.
    setBounds(getX(), getY(), collapsed ? 0 : kWidth, getHeight());
}

void ChannelStripView::setPanVisible(bool visible)
{
    // The pan row keeps its place in the layout, so nothing moves up when the fader is hidden.
    m_panFader.setVisible(visible);
}

void ChannelStripView::updateTooltips()
{
    const auto name = m_nameLabel.getText();
    m_panFader.setTooltip("Change the pan for " + name + " in this mix");
    m_gainFader.setTooltip("Change the gain for " + name + " in this mix");
    m_muteButton->setTooltip(m_muteButton->getToggleState() ? "Unmute " + name + " in this mix"
                                                            : "Mute " + name + " in this mix");
    m_soloButton->setTooltip(m_soloButton->getToggleState() ? "Remove solo for " + name + " in this mix"
                                                            : "Solo " + name + " in this mix");
    m_nicknameField.setTooltip(m_nicknameField.getText().isNotEmpty() ? "Edit the nickname for " + name
                                                                      : "Add a nickname for " + name);
    m_removeButton->setTooltip("Remove " + name + " from the mixer");
}

void ChannelStripView::resized()
{
    using namespace UiConstants::ChannelStrip;
    using UiConstants::boundsOf;
    m_nicknameField.setBounds(boundsOf(kNicknameRow));
    m_removeButton->setBounds(boundsOf(kRemoveButton));
    m_panFader.setBounds(boundsOf(kPanRow, kPanFaderInset));
    if (m_stereo)
    {
        m_gainFader.setBounds(boundsOf(kStereoGainFader));
        m_leftMeter.setBounds(boundsOf(kStereoLeftMeter));
        m_rightMeter.setBounds(boundsOf(kStereoRightMeter));
        m_readoutRow.setBounds(boundsOf(kStereoReadoutRow, kReadoutRowInset));
    }
    else
    {
        // The right meter keeps its old bounds in mono; setStereo has hidden it.
        m_gainFader.setBounds(boundsOf(kMonoGainFader));
        m_leftMeter.setBounds(boundsOf(kMonoLeftMeter));
        m_readoutRow.setBounds(boundsOf(kMonoReadoutRow, kReadoutRowInset));
    }
    m_muteButton->setBounds(boundsOf(kMuteButton, kMuteButtonInset));
    m_soloButton->setBounds(boundsOf(kSoloButton, kSoloButtonInset));
    m_nameLabel.setBounds(boundsOf(kNameLabel, kNameLabelInset));
    // paint takes the header, readout frame and scale positions from the children just moved, so
    // the strip is redrawn after each layout.
    repaint();
}

void ChannelStripView::paint(juce::Graphics& g)
{
    g.fillAll(kBackground);
    const float width = float(getWidth());
    const float height = float(getHeight());
    const float nicknameBottom = float(m_nicknameField.getBottom());

    juce::Path whole, header;
    if (m_firstInBank)
    {
        // The half-pixel offset puts a 1-pixel stroke exactly on one pixel row or column. The full
        // width pushes the right edge out of the strip: at width 104 it lies at 104.5 and is
        // clipped, leaving that border to the left edge of a strip placed next to it. Only the
        // first strip rounds its left corners.
        whole.addRoundedRectangle(0.5f, 0.5f, width, height - 1.0f, 2.0f, 2.0f, true, false, true, false);
        header.addRoundedRectangle(0.5f, 0.5f, width - 1.0f, nicknameBottom - 1.0f, 2.0f, 2.0f, true, false, false,
                                   false);
    }
    else
    {
        whole.addRectangle(0.5f, 0.5f, width, height - 1.0f);
        header.addRectangle(0.5f, 0.5f, width, nicknameBottom - 1.0f);
    }
    g.setColour(kBody);
    g.fillPath(whole);
    g.setColour(kHeader);
    g.fillPath(header);

    const auto row = m_readoutRow.getBounds().toFloat();
    g.setColour(kGrey);
    g.drawRoundedRectangle(row.translated(0.5f, 0.5f), 2.0f, 1.0f);
    // The grey cell is the ground for the gain readout's black text: the middle third between two
    // peaks in stereo, the right half beside one peak in mono.
    if (m_stereo)
    {
        const float third = row.getWidth() / 3.0f;
        g.fillRect(row.getX() + third, row.getY(), third, row.getHeight());
    }
    else
    {
        juce::Path cell;
        const float half = row.getWidth() / 2.0f;
        cell.addRoundedRectangle(row.getX() + half, row.getY(), half, row.getHeight(), 2.0f, 2.0f, false, true, false,
                                 true);
        g.fillPath(cell);
    }

    drawScale(g);

    g.setColour(kOutline);
    g.strokePath(whole, juce::PathStrokeType(1.0f));
}

void ChannelStripView::drawScale(juce::Graphics& g)
{
    g.setColour(kGrey);
    g.setFont(juce::Font(8.0f));
    const auto meter = m_leftMeter.getBounds().toFloat();
    // Centre of the last pixel row of the clip area. With a meter top of 50 and a height of 200,
    // y0 is 60.5, yInf is 249.5 and y12 is 189 / 2 + 60.5 - 0.5 = 154.5.
    const float y0 = meter.getY() + float(kClipSize) - 0.5f;
    const float yInf = meter.getY() + meter.getHeight() - 0.5f;
    const float y12 = (yInf - y0) / 2.0f + y0 - 0.5f;
    const juce::String infinity = juce::String("-") + juce::String::charToString(juce::juce_wchar(0x221e));
    const std::pair<float, juce::String> marks[] = {{y0, "0"}, {yInf, infinity}, {y12, "-12"}};
    const int width = getWidth();
    for (const auto& [y, text] : marks)
    {
        // 60.5 becomes 60 and 249.5 becomes 250. The 10-pixel text box ends at r, so each label
        // sits just above its line.
        const int r = static_cast<int>(std::nearbyint(y)); // ties to even under the default rounding mode
        g.drawLine(8.0f, y, 20.0f, y, 1.0f);
        g.drawText(text, 8, r - 10, 12, 10, juce::Justification::centredRight, false);
        if (m_stereo)
        {
            // Mirror of the left scale: at width 104 the line runs from 84 to 96, as far from the
            // right edge as 8 to 20 is from the left. The heights are the left meter's, so both
            // meters need the same top and height.
            g.drawLine(float(width - 20), y, float(width - 8), y, 1.0f);
            g.drawText(text, width - 20, r - 10, 12, 10, juce::Justification::centredLeft, false);
        }
    }
}

void ChannelStripView::sliderValueChanged(juce::Slider* slider)
{
    // A change is passed on only while the fader reports that it is holding model values; at other
    // times it is dropped here and does not reach the listener.
    if (slider == &m_gainFader && m_gainFader.isHoldingModelValues())
        call(&ChannelStripListener::gainChanged, static_cast<float>(m_gainFader.getValue()));
    else if (slider == &m_panFader && m_panFader.isHoldingModelValues())
        call(&ChannelStripListener::panChanged, static_cast<float>(m_panFader.getValue()));
}

void ChannelStripView::buttonClicked(juce::Button* button)
{
    // The click has already flipped the toggle, so the state sent is the one the user asks for,
    // not the one before.
    if (button == m_muteButton.get())
        call(&ChannelStripListener::muteClicked, m_muteButton->getToggleState());
    else if (button == m_soloButton.get())
        call(&ChannelStripListener::soloClicked, m_soloButton->getToggleState());
    else if (button == m_removeButton.get())
        call(&ChannelStripListener::removeClicked);
}

void ChannelStripView::labelTextChanged(juce::Label* label)
{
    // Comes from user edits; setNickname writes the field without notification. toStdString gives
    // UTF-8, the encoding setNickname reads.
    if (label == &m_nicknameField)
        call(&ChannelStripListener::nicknameChanged, m_nicknameField.getText().toStdString());
}

void ChannelStripView::editorShown(juce::Label* label, juce::TextEditor& editor)
{
    // A label makes a new editor for each edit, so the length limit has to be set every time one
    // opens.
    if (label == &m_nicknameField)
        NicknameField::limitEditor(editor, kNicknameMaxLength);
}

void ChannelStripView::meterPeakChanged(Meter* meter, float peak)
{
    // A peak at or below -42 leaves the readout blank; above that it shows one decimal, so -12.34
    // reads "-12.3".
    const auto text = peak <= kMinimumPeak ? juce::String() : juce::String(peak, 1);
    if (meter == &m_leftMeter)
        m_leftPeakReadout.setText(text, juce::dontSendNotification);
    else if (meter == &m_rightMeter)
        m_rightPeakReadout.setText(text, juce::dontSendNotification);
}
