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
    , m_askedLevel(minimum)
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
    const float before = m_level;
    m_level = std::max(m_minimum, level);
    m_timeStamp = MeterManager::now();
    if (m_level != before)
        MeterManager::wake(); // the timer rests while no meter moves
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
    m_paintedLevel = m_askedLevel = m_level;
    m_painted = m_asked = pictureAt(m_level);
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

bool Meter::tick(std::int64_t now, WindowStates& windows)
{
    if (std::abs(m_level - m_askedLevel) > kRepaintThreshold && isShowingIn(windows))
    {
        // A level that lights the same pixels as the picture asked for
        // needs no repaint; with no paint pending it counts as painted.
        const Picture picture = pictureAt(m_level);
        if (picture != m_asked)
            repaintChange(m_asked, picture);
        else if (m_asked == m_painted)
            m_paintedLevel = m_level;
        // The paint asked for draws this level; a meter scrolled out of
        // sight is never painted (it is drawn afresh when it comes back),
        // so the asking, not the paint, ends the meter's need of ticks.
        m_asked = picture;
        m_askedLevel = m_level;
        return m_level > m_minimum;
    }
    // Measured from the last change, so the fall is 12 dB per second
    // whatever the tick rate; a hidden meter falls too. A fall never
    // reaches a new peak or the clip level, so no listener runs here. A
    // silent meter has nowhere to fall: it needs no more ticks until its
    // level changes (a hidden one is drawn afresh when it shows).
    if (m_level <= m_minimum)
        return false;
    setLevel(m_level - static_cast<float>(now - m_timeStamp) * kDecayPerMillisecond);
    return true;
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
