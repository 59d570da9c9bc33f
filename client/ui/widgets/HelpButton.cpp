/*
 * Draws its own round images afresh at each resize and opens its link when clicked.
 */
#include "client/ui/widgets/HelpButton.h"

#include "client/ui/foundation/OpenLink.h"

namespace {

juce::Image drawCircle(int side, juce::Colour colour)
{
    // Cleared to transparent, so the corners around the circle let the background through.
    juce::Image image(juce::Image::ARGB, side, side, true);
    juce::Graphics g(image);
    g.setColour(colour);
    g.fillEllipse(0.0f, 0.0f, static_cast<float>(side), static_cast<float>(side));
    g.setColour(juce::Colours::black);
    g.setFont(36.0f);
    g.drawText("?", 0, 0, side, side, juce::Justification::centred, false);
    return image;
}

} // namespace

HelpButton::HelpButton(const juce::String& link)
    : juce::ImageButton(juce::String())
    , m_link(link)
    , m_keyMapper(std::make_unique<PressableKeyMapper>(*this))
{
}

HelpButton::~HelpButton()
{
    // The mapper unregisters from this button while the button still exists.
    m_keyMapper.reset();
}

void HelpButton::clicked()
{
    // Only plain http and https addresses are opened; an empty link does nothing.
    if (m_link.isNotEmpty())
        openLink(m_link.toStdString(), "help");
}

void HelpButton::resized()
{
    juce::ImageButton::resized();
    // A 30 x 30 button gets images of 60 x 60; one without area keeps the images it had.
    const int side = 2 * std::min(getWidth(), getHeight());
    if (side < 1)
        return;
    const auto normal = drawCircle(side, juce::Colour(0xff979797));
    const auto over = drawCircle(side, juce::Colour(0xffd8d8d8));
    // The first false stops the button from taking the size of its images, which would call
    // resized() again with twice the size. The pressed look is the normal image under a
    // half-transparent white.
    setImages(false, true, true, normal, 1.0f, juce::Colours::transparentBlack, over, 1.0f,
              juce::Colours::transparentBlack, normal, 1.0f, juce::Colour(0x80ffffff), 0.0f);
}
