/*
 * Loads a picture once at construction and paints it centred at its own size, without scaling.
 */
#include "client/ui/InsufficientPower.h"

#include "client/ui/EmbeddedResources.h"

InsufficientPower::InsufficientPower()
{
    // A missing or undecodable picture leaves the screen empty.
    m_picture = EmbeddedResources::image(PictureName);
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
    // A 640 wide component and a 400 wide picture give x = 120; a wider picture starts at 0 and
    // loses its right side.
    const int x = getWidth() > m_pictureWidth ? (getWidth() - m_pictureWidth) / 2 : 0;
    const int y = getHeight() > m_pictureHeight ? (getHeight() - m_pictureHeight) / 2 : 0;
    g.drawImageAt(m_picture, x, y);
}
