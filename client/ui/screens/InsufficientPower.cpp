#include "client/ui/screens/InsufficientPower.h"

#include "client/ui/foundation/EmbeddedResources.h"

InsufficientPower::InsufficientPower()
{
    // A missing or undecodable picture leaves the screen empty.
    m_picture = EmbeddedResources::image(kPictureName);
    if (m_picture.isValid())
    {
        m_pictureWidth = m_picture.getWidth();
        m_pictureHeight = m_picture.getHeight();
    }
}

InsufficientPower::~InsufficientPower() = default;

void InsufficientPower::paint(juce::Graphics& g)
{
    if (!m_picture.isValid())
        return;
    // The picture is wider than the window's smallest size: scaled down to
    // fit whole (never enlarged), centred either way.
    if (getWidth() >= m_pictureWidth && getHeight() >= m_pictureHeight)
    {
        g.drawImageAt(m_picture, (getWidth() - m_pictureWidth) / 2, (getHeight() - m_pictureHeight) / 2);
        return;
    }
    g.setImageResamplingQuality(juce::Graphics::highResamplingQuality);
    g.drawImageWithin(m_picture, 0, 0, getWidth(), getHeight(), juce::RectanglePlacement::centred);
}
