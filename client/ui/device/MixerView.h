#pragma once

// The mixer page: two fader banks (hardware inputs above, playback below)
// under a translucent overlay that says why the mix cannot be shown when
// the selected output is not fed by a usable mix.

#include "client/ui/device/MixerBypassedView.h"

#include <juce_gui_basics/juce_gui_basics.h>

class MixerView : public juce::Component
{
public:
    static constexpr int kBankHeight = 335;

    MixerView();

    // Places a bank's view in the top or bottom slot, replacing the last.
    void setTopBank(juce::Component* bank);
    void setBottomBank(juce::Component* bank);
    MixerBypassedView& getOverlay() { return m_overlay; }
    juce::Component* getTopBank() const { return m_top; }
    juce::Component* getBottomBank() const { return m_bottom; }

    void resized() override;

private:
    void place(juce::Component*& slot, juce::Component* bank);

    juce::Component* m_top = nullptr;
    juce::Component* m_bottom = nullptr;
    MixerBypassedView m_overlay;
};
