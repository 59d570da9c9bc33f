#pragma once

// The GUI's level meter.
//
// A meter shows a level in dB that falls at 12 dB per second between the
// levels the model reports, keeps the peak since its last reset (listeners
// show it as a number) and a clip indicator that stays lit until cleared.
// The meters share one timer, MeterManager.

#include "client/base/Listenable.h"

#include "client/ui/foundation/DrawingMethods.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <utility>
#include <vector>

class Meter;

class MeterListener
{
public:
    virtual ~MeterListener() = default;
    virtual void meterPeakChanged(Meter* meter, float peak) = 0;
};

class Meter : public juce::Component, public Listenable<MeterListener>
{
public:
    // Implemented by the look-and-feel that draws meters.
    using LookAndFeelMethods = MeterLookAndFeelMethods;

    static constexpr float kDecayPerMillisecond = 0.012f;
    static constexpr float kRepaintThreshold = 0.01f;
    static constexpr int kDefaultClipSize = 10;
    static constexpr int kClipGap = 1;

    Meter(float minimum, float maximum, float middle, bool vertical);
    ~Meter() override;

    // Takes a level in dB: at or above the maximum it clips and counts as
    // the maximum; a new peak is reported; the level never goes below the
    // minimum. An unchanged level changes nothing, not even the time stamp.
    void setLevel(float level);
    // setLevel only when `level` is above the current level.
    void raiseLevel(float level);
    // Peak and level back to the minimum, clip cleared, listeners told.
    void resetPeak();
    void clearClip();
    void setClipSize(int pixels);

    float getLevel() const { return m_level; }
    float getPeak() const { return m_peak; }
    float getPaintedLevel() const { return m_paintedLevel; }
    bool isClipped() const { return m_clipped; }
    bool isVertical() const { return m_vertical; }
    int getClipSize() const { return m_clipSize; }
    float getMinimum() const { return m_minimum; }
    float getMaximum() const { return m_maximum; }
    // The lit proportion 0..1 of the meter's length for a level in dB:
    // the middle level sits at one half.
    float proportionOf(float level) const;
    // Pixels lit at the quiet end for a lit proportion 0..1, of a meter
    // `length` pixels long with that clip box and gap.
    static int litLength(int length, int clipSize, int gap, float proportion)
    {
        return meterLitLength(length, clipSize, gap, proportion);
    }

    void paint(juce::Graphics& g) override;
    void mouseUp(const juce::MouseEvent& event) override;

private:
    friend class MeterManager;
    // Whether each window is minimised, as one timer tick found it. Asking the
    // window system is a round trip to the display server; a window shows dozens
    // of meters, so each tick asks once per window instead of once per meter.
    class WindowStates
    {
    public:
        bool isMinimised(juce::ComponentPeer& peer)
        {
            for (const auto& [known, minimised] : m_known)
                if (known == &peer)
                    return minimised;
            const bool minimised = peer.isMinimised();
            m_known.emplace_back(&peer, minimised);
            return minimised;
        }

    private:
        std::vector<std::pair<const juce::ComponentPeer*, bool>> m_known;
    };
    // One tick of the shared timer at `now` (milliseconds); false when the
    // meter is still (silent and drawn) and needs no tick until it changes.
    bool tick(std::int64_t now, WindowStates& windows);
    // Component::isShowing, with the window's minimised state asked once
    // per tick for all the meters of a window.
    bool isShowingIn(WindowStates& windows) const;
    // What a paint at `level` would draw: lit pixels and the clip flag.
    struct Picture
    {
        int length = -1; // of the meter
        int lit = 0;
        bool clipped = false;
        bool operator==(const Picture&) const = default;
    };
    Picture pictureAt(float level) const;
    // Repaints what differs between the picture on the screen and the next.
    void repaintChange(const Picture& from, const Picture& to);

    float m_minimum;
    float m_maximum;
    float m_middle;
    float m_level;
    float m_paintedLevel;
    Picture m_painted; // none yet: length -1
    // What the last repaint asked for (the painted picture once painted).
    float m_askedLevel;
    Picture m_asked;
    float m_peak;
    bool m_clipped = false;
    std::int64_t m_timeStamp;
    int m_clipSize = kDefaultClipSize;
    bool m_vertical;
};
