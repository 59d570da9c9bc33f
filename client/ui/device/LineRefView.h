#pragma once

// The analogue line-level panel of the input page: one two-segment button
// per analogue channel (+24 dBu / +18 dBu), and two buttons that set every
// channel at once. A channel shows "Mixed" while its input and output levels
// differ. The buttons never change their own selection: they report the
// choice and show what the model echoes.

#include "client/base/Listenable.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <string>
#include <vector>

class LineRefButton;

class LineRefButtonListener
{
public:
    virtual ~LineRefButtonListener() = default;
    virtual void lineRefButtonChanged(const std::string& option, LineRefButton* button) = 0;
};

class LineRefButton : public juce::Component,
                      public Listenable<LineRefButtonListener>,
                      public juce::SettableTooltipClient
{
public:
    static constexpr int kSegmentWidth = 58;

    void setOptions(std::vector<std::string> options);
    void setSelectedText(std::string text);
    const std::vector<std::string>& getOptions() const { return m_options; }
    const std::string& getSelectedText() const { return m_selected; }

    void paint(juce::Graphics& g) override;
    void mouseUp(const juce::MouseEvent& event) override;

private:
    int segmentStart() const;

    std::vector<std::string> m_options;
    std::string m_selected;
};

class LineRefViewListener
{
public:
    virtual ~LineRefViewListener() = default;
    virtual void lineRefChanged(int channel, bool is18dBu) = 0;
};

class LineRefView : public juce::Component,
                    public Listenable<LineRefViewListener>,
                    public LineRefButtonListener,
                    public juce::Button::Listener
{
public:
    LineRefView();
    ~LineRefView() override;

    void addChannel(const std::string& channelName);
    void setChannelState(int index, bool input18, bool output18);

    int channelCount() const { return static_cast<int>(m_buttons.size()); }
    LineRefButton* getChannelButton(int index) const;
    juce::Label* getChannelLabel(int index) const;
    juce::TextButton& getSetAll24Button() { return m_setAll24; }
    juce::TextButton& getSetAll18Button() { return m_setAll18; }

    void resized() override;
    void paint(juce::Graphics& g) override;
    void lineRefButtonChanged(const std::string& option, LineRefButton* button) override;
    void buttonClicked(juce::Button* button) override;

private:
    std::vector<std::shared_ptr<LineRefButton>> m_buttons;
    std::vector<std::shared_ptr<juce::Label>> m_labels;
    juce::Label m_title;
    juce::Label m_setAllLabel;
    juce::TextButton m_setAll24{"+24 dBu"};
    juce::TextButton m_setAll18{"+18 dBu"};
};
