// A JUCE program with one empty window of the Sonavir window's size and
// nothing else: what any window of this JUCE costs on the display while
// nothing in it moves (the toolkit's own timers and message loop). The CPU
// benchmark measures it beside the Sonavir program as the floor below which
// no window of ours can go.

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace {

class EmptyWindow : public juce::DocumentWindow
{
public:
    EmptyWindow()
        : juce::DocumentWindow("Empty JUCE window", juce::Colours::darkgrey, juce::DocumentWindow::closeButton)
    {
        setUsingNativeTitleBar(true);
        setContentOwned(new juce::Component(), false);
        centreWithSize(1100, 810);
        setVisible(true);
    }
    void closeButtonPressed() override { juce::JUCEApplicationBase::quit(); }
};

class EmptyWindowApplication : public juce::JUCEApplication
{
public:
    const juce::String getApplicationName() override { return "Empty JUCE window"; }
    const juce::String getApplicationVersion() override { return "1"; }
    bool moreThanOneInstanceAllowed() override { return true; }
    void initialise(const juce::String&) override { m_window = std::make_unique<EmptyWindow>(); }
    void shutdown() override { m_window.reset(); }

private:
    std::unique_ptr<EmptyWindow> m_window;
};

juce::JUCEApplicationBase* createApplication()
{
    return new EmptyWindowApplication();
}

} // namespace

int main(int argc, char* argv[])
{
    juce::JUCEApplicationBase::createInstance = &createApplication;
    return juce::JUCEApplicationBase::main(argc, const_cast<const char**>(argv));
}
