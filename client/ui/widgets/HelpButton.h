#pragma once

// A round "?" button that opens a web page in the default browser. Its
// images are drawn at twice the button's size so they stay sharp when
// scaled.

#include "client/ui/foundation/KeyMapper.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

class HelpButton : public juce::ImageButton
{
public:
    explicit HelpButton(const juce::String& link);
    ~HelpButton() override;

    void setLink(const juce::String& link) { m_link = link; }
    const juce::String& getLink() const { return m_link; }

    void clicked() override;
    void resized() override;

private:
    juce::String m_link;
    std::unique_ptr<PressableKeyMapper> m_keyMapper;
};
