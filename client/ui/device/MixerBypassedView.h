#pragma once

// The translucent overlay of the mixer page: says why the mix cannot be
// shown when the selected output is not fed by a usable mix.

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <string>

// What the overlay shows.
struct MixerBypassState
{
    enum : int
    {
        RoutedElsewhere = 0,
        MixShown = 1,
        MixerDisabled = 2,
        NoOutput = 3
    };
    int state = RoutedElsewhere;
    int number = 0;
    std::string typeName;
    std::string sourceName;
    std::string outputName;
    bool stereo = false;
};

class MixerBypassedView : public juce::Component, public juce::SettableTooltipClient
{
public:
    MixerBypassedView();

    void setState(const MixerBypassState& state);
    const MixerBypassState& getState() const { return m_state; }
    // The caption and the two channel labels taken from the output's name.
    void parseOutputName();
    const std::string& getPrefix() const { return m_prefix; }
    const std::string& getFirstLabel() const { return m_firstLabel; }
    const std::string& getSecondLabel() const { return m_secondLabel; }

    void paint(juce::Graphics& g) override;
    std::unique_ptr<juce::AccessibilityHandler> createAccessibilityHandler() override;

private:
    void drawChannelFigure(juce::Graphics& g, float x, float y, int number, const std::string& label);

    MixerBypassState m_state;
    std::string m_prefix;
    std::string m_firstLabel;
    std::string m_secondLabel;
};
