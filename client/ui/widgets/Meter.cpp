#include "client/ui/widgets/Meter.h"

#include "client/ui/widgets/MeterManager.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

Meter::Meter(float minimum, float maximum, float middle, bool vertical)
    : m_minimum(minimum)
    , m_maximum(maximum)
    , m_middle(middle)
    , m_level(minimum)
    , m_paintedLevel(minimum)
    , m_peak(minimum)
    , m_timeStamp(MeterManager::now())
    , m_vertical(vertical)
{
    MeterManager::addMeter(this);
}

Meter::~Meter()
{
    MeterManager::removeMeter(this);
}

void Meter::setLevel(float level)
{
    if (std::isnan(level))
        level = m_minimum; // no signal to show
    if (level == m_level)
        return;
    if (level >= m_maximum)
    {
        m_clipped = true;
        level = m_maximum;
    }
    if (level > m_peak)
    {
        m_peak = level;
        call(&MeterListener::meterPeakChanged, this, m_peak);
    }
    m_level = std::max(m_minimum, level);
    m_timeStamp = MeterManager::now();
}

void Meter::raiseLevel(float level)
{
    if (level > m_level)
        setLevel(level);
}

void Meter::resetPeak()
{
    m_peak = m_minimum;
    m_level = m_minimum;
    m_clipped = false;
    repaint();
    call(&MeterListener::meterPeakChanged, this, m_peak);
}

void Meter::clearClip()
{
    m_clipped = false;
    repaint();
}

void Meter::setClipSize(int pixels)
{
    m_clipSize = pixels;
    resized();
    repaint();
}

float Meter::proportionOf(float level) const
{
    float p = 0.0f;
    if (level < m_middle)
        p = m_middle > m_minimum ? (level - m_minimum) * 0.5f / (m_middle - m_minimum) : 0.0f;
    else
        p = m_maximum > m_middle ? (level - m_middle) * 0.5f / (m_maximum - m_middle) + 0.5f : 1.0f;
    return std::clamp(p, 0.0f, 1.0f);
}

Meter::Picture Meter::pictureAt(float level) const
{
    const int length = m_vertical ? getHeight() : getWidth();
    return {length, litLength(length, m_clipSize, kClipGap, proportionOf(level)), m_clipped};
}

void Meter::paint(juce::Graphics& g)
{
    const float proportion = proportionOf(m_level);
    m_paintedLevel = m_level;
    m_painted = pictureAt(m_level);
    if (auto* methods = dynamic_cast<LookAndFeelMethods*>(&getLookAndFeel()))
        methods->drawMeter(g, m_vertical, getLocalBounds(), proportion, m_clipped, m_clipSize, kClipGap);
}

void Meter::mouseUp(const juce::MouseEvent& event)
{
    // Clears what the user sees as stale: the peak read-out and the clip
    // indicator; the bar keeps following the signal.
    m_peak = m_minimum;
    call(&MeterListener::meterPeakChanged, this, m_peak);
    if (m_clipped)
    {
        m_clipped = false;
        repaint();
    }
    if (auto* parent = getParentComponent())
        parent->mouseUp(event.getEventRelativeTo(parent));
}

bool Meter::isShowingIn(WindowStates& windows) const
{
    // Visible all the way up, and the window holding it not minimised.
    const juce::Component* top = this;
    for (const juce::Component* c = this; c != nullptr; c = c->getParentComponent())
    {
        if (!c->isVisible())
            return false;
        top = c;
    }
    auto* peer = top->getPeer();
    return peer != nullptr && !windows.isMinimised(*peer);
}

void Meter::tick(std::int64_t now, WindowStates& windows)
{
    if (std::abs(m_level - m_paintedLevel) > kRepaintThreshold && isShowingIn(windows))
    {
        // A level that lights the same pixels counts as painted: the
        // picture on the screen is already the one a paint would draw.
        const Picture picture = pictureAt(m_level);
        if (picture == m_painted)
            m_paintedLevel = m_level;
        else
            repaintChange(m_painted, picture);
        return;
    }
    // Measured from the last change, so the fall is 12 dB per second
    // whatever the tick rate; a hidden meter falls too. A fall never
    // reaches a new peak or the clip level, so no listener runs here. A
    // silent meter has nowhere to fall.
    if (m_level > m_minimum)
        setLevel(m_level - static_cast<float>(now - m_timeStamp) * kDecayPerMillisecond);
}

void Meter::repaintChange(const Picture& from, const Picture& to)
{
    // A first paint, a new size or the clip box: the whole meter.
    if (from.length != to.length || from.clipped != to.clipped)
    {
        repaint();
        return;
    }
    // Only the pixels between the two lit lengths change; the rest of the
    // meter (and of what lies behind it) is already on the screen.
    const int low = std::min(from.lit, to.lit);
    const int high = std::max(from.lit, to.lit);
    if (m_vertical)
        repaint(0, getHeight() - high, getWidth(), high - low);
    else
        repaint(low, 0, high - low, getHeight());
}
