// The common widgets and layout containers, headless, with the JUCE message
// loop on the test's thread.

#include "client/ui/foundation/KeyMapper.h"
#include "client/ui/layout/DividerComponent.h"
#include "client/ui/layout/GridContainer.h"
#include "client/ui/layout/StackContainer.h"
#include "client/ui/layout/WheelScrollViewport.h"
#include "client/ui/widgets/HelpButton.h"
#include "client/ui/widgets/NicknameField.h"
#include "client/ui/widgets/RadioButton.h"
#include "client/ui/widgets/SmartFader.h"
#include "client/ui/widgets/TipView.h"
#include "tests/client/ClientTestSupport.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Exercises the widgets and containers without a window: the tests call a component's own mouse,
// key and paint handlers or trigger clicks, then read values, bounds and pixels of an off-screen
// image. Recorders registered as listeners separate user changes, which are handed on, from model
// changes, which are not. Part of the behaviour is immediate and part arrives through m_loop, so a
// test pumps the loop before it checks a delayed effect, and again before it concludes that no
// further notification came. Containers lay themselves out when children are added or resized; the
// tests make no separate layout call.
class WidgetTest : public ::testing::Test
{
protected:
    clienttest::MessageLoop m_loop;
};

// A user drag on a slider, through the slider's own mouse handling.
class Hand
{
public:
    // Keeps a reference, so the target has to outlive the hand.
    explicit Hand(juce::Component& target) : m_target(target) {}

    // Starts a gesture and remembers where it began; drag and release report that point as the
    // place where the button went down, so they need a press before them.
    void press(juce::Point<float> at)
    {
        // Calls the handler directly, so hit testing plays no part and the position is taken as
        // local to the target.
        m_target.mouseDown(event(at, at, false));
        m_down = at;
    }
    void drag(juce::Point<float> to) { m_target.mouseDrag(event(to, m_down, true)); }
    void release(juce::Point<float> at) { m_target.mouseUp(event(at, m_down, true)); }

private:
    // Uses the current time for both the event and the press, so a gesture made here carries no
    // press duration.
    juce::MouseEvent event(juce::Point<float> at, juce::Point<float> downAt, bool dragged)
    {
        const auto now = juce::Time::getCurrentTime();
        return juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), at,
                                juce::ModifierKeys(juce::ModifierKeys::leftButtonModifier), 1.0f,
                                juce::MouseInputSource::defaultOrientation, juce::MouseInputSource::defaultRotation,
                                0.0f, 0.0f, &m_target, &m_target, now, downAt, now, 1, dragged);
    }

    juce::Component& m_target;
    juce::Point<float> m_down;
};

// Stores the slider's value at the moment of each call, so the number of entries is also the
// number of notifications.
struct ValueRecorder : juce::Slider::Listener
{
    void sliderValueChanged(juce::Slider* slider) override { values.push_back(slider->getValue()); }
    std::vector<double> values;
};

// ---------------------------------------------------------------------------
// Smart fader

class SmartFaderTest : public WidgetTest
{
protected:
    SmartFaderTest()
    {
        m_fader.setRange(0.0, 100.0, 1.0);
        m_fader.setSize(20, 101);
        // Registered after the range and size are set, so the setup itself leaves nothing in the
        // recorder.
        m_fader.addListener(&m_recorder);
    }
    // Members are destroyed in reverse order, so the recorder goes before the fader; without this
    // the fader would still hold a pointer to it.
    ~SmartFaderTest() override { m_fader.removeListener(&m_recorder); }

    // Has to stand before m_hand, which is bound to it.
    SmartFader m_fader{juce::Slider::LinearVertical, false};
    ValueRecorder m_recorder;
    Hand m_hand{m_fader};
};

TEST_F(SmartFaderTest, ModelValuesAreShownAtOnceWithoutTellingListeners)
{
    m_fader.setValueFromModel(40.0);
    EXPECT_EQ(m_fader.getValue(), 40.0);
    m_fader.setValueFromModel(250.0); // beyond the range: the fader stops at its end
    EXPECT_EQ(m_fader.getValue(), 100.0);
    // A JUCE slider can also notify asynchronously, so an empty recorder proves something only
    // after the loop has run.
    ASSERT_TRUE(m_loop.runPosted());
    EXPECT_TRUE(m_recorder.values.empty());
}

TEST_F(SmartFaderTest, UserDragsAreForwardedAndEchoesWaitUntilTheHandSettles)
{
    m_fader.setValueFromModel(50.0);
    m_hand.press({10.0f, 50.0f});
    // Up the screen is a smaller y, so going from 50 to 20 raises the value of a vertical fader.
    // The listener is told within this call, before the loop runs.
    m_hand.drag({10.0f, 20.0f});
    ASSERT_FALSE(m_recorder.values.empty());
    const double userValue = m_fader.getValue();
    EXPECT_GT(userValue, 50.0);
    EXPECT_EQ(m_recorder.values.back(), userValue);

    // An echo of an older position arrives while the user holds the fader.
    m_fader.setValueFromModel(60.0);
    EXPECT_EQ(m_fader.getValue(), userValue);
    m_hand.release({10.0f, 20.0f});
    EXPECT_EQ(m_fader.getValue(), userValue);
    // The hold outlasts the release: the model's 60 stays waiting until the settling time is over.
    EXPECT_TRUE(m_fader.isHoldingModelValues());

    // The count is taken after the release, so the check at the end covers just the moment when
    // the held value is applied.
    const auto forwarded = m_recorder.values.size();
    ASSERT_TRUE(m_loop.runUntil([&] { return !m_fader.isHoldingModelValues(); }, 2s));
    ASSERT_TRUE(m_loop.runPosted()); // any asynchronous notification is delivered by now
    EXPECT_EQ(m_fader.getValue(), 60.0);
    // The held echo is shown but never handed on as if the user had set it.
    EXPECT_EQ(m_recorder.values.size(), forwarded);
}

TEST_F(SmartFaderTest, ADragWithinTheSettlingTimeKeepsHoldingModelValues)
{
    m_hand.press({10.0f, 80.0f});
    m_hand.drag({10.0f, 60.0f});
    m_hand.release({10.0f, 60.0f});
    // Arrives after the release but within the settling time, so it is kept back and shows up only
    // at the end of the test.
    m_fader.setValueFromModel(10.0);
    // The user takes the fader again before the 200 ms have passed. The
    // wait is the behaviour under test: more than the settling time passes
    // with the hand down (the fader settles on a JUCE timer, which has no
    // clock to step). A slow machine can only make a fault pass here,
    // never fail a sound fader.
    m_hand.press({10.0f, 60.0f});
    m_loop.runFor(300ms);
    EXPECT_TRUE(m_fader.isHoldingModelValues());
    // Had the second press not stopped the settling, the 10 would have been applied during the
    // wait.
    EXPECT_NE(m_fader.getValue(), 10.0);
    m_hand.release({10.0f, 60.0f});
    ASSERT_TRUE(m_loop.runUntil([&] { return !m_fader.isHoldingModelValues(); }, 2s));
    EXPECT_EQ(m_fader.getValue(), 10.0);
}

TEST_F(SmartFaderTest, DragSensitivityFollowsTheFadersLength)
{
    m_fader.setSize(20, 300);
    m_hand.press({10.0f, 300.0f});
    m_fader.setValueFromModel(0.0);
    // 150 of 300 pixels is half of the range 0 to 100, so the value goes from 0 to about 50, give
    // or take one step. A sensitivity left over from the fixture's 101 pixels would have run into
    // the upper end.
    m_hand.drag({10.0f, 150.0f}); // half the length moves half the range
    EXPECT_NEAR(m_fader.getValue(), 50.0, 1.0);
    m_hand.release({10.0f, 150.0f});
}

TEST_F(SmartFaderTest, TypedTextThatIsNoNumberLeavesTheValue)
{
    m_fader.setTextValueSuffix(" dB");
    // The suffix may be typed along with the number: "-3.5 dB" gives -3.5, while "dB" alone leaves
    // no number to read.
    m_fader.setValueFromModel(30.0);
    struct Case
    {
        const char* text;
        double value;
    };
    // Rejected text returns the current value, 30. "1e999" is too large for a double and is
    // refused like "inf". The result is not limited to the range: -3.5 comes back although the
    // fader starts at 0.
    const Case cases[] = {
        {"12", 12.0}, {"-3.5 dB", -3.5}, {" 7 ", 7.0},  {"", 30.0},      {"abc", 30.0}, {"12abc", 30.0},
        {"dB", 30.0}, {"nan", 30.0},     {"inf", 30.0}, {"1e999", 30.0}, {"--2", 30.0}, {"1.2.3", 30.0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(m_fader.getValueFromText(c.text), c.value) << "'" << c.text << "'";
}

// A row of faders in a viewport that scrolls sideways: a wheel gesture that
// started by scrolling the row keeps scrolling it once a fader is under the
// pointer, until the pointer moves or the wheel pauses.
TEST_F(WidgetTest, AWheelGestureThatScrollsTheRowStaysWithTheRow)
{
    struct Case
    {
        const char* what;
        int gapMilliseconds; // since the notch that scrolled the row
        int moved;           // pixels the pointer moved meanwhile
        bool faderTakesIt;
    };
    // The limit itself still belongs to the gesture, and one millisecond more ends it. A single
    // pixel of pointer movement is enough to end it too.
    const Case cases[] = {
        {"the gesture goes on", 40, 0, false},
        {"at the longest pause", WheelScrollViewport::kGestureGapMilliseconds, 0, false},
        {"after a pause", WheelScrollViewport::kGestureGapMilliseconds + 1, 0, true},
        {"the pointer moved", 40, 1, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        WheelScrollViewport viewport;
        juce::Component row;
        SmartFader fader(juce::Slider::LinearVertical, false);
        fader.setRange(-60.0, 6.0);
        // Zero lies inside the range of -60 to 6, so a wheel notch taken by the fader is seen as
        // any value other than 0.
        fader.setValue(0.0, juce::dontSendNotification);
        row.addAndMakeVisible(fader);
        fader.setBounds(100, 0, 30, 100);
        row.setSize(1000, 100);
        // The false keeps the viewport from owning the row, which lives on the stack.
        viewport.setViewedComponent(&row, false);
        // With just the horizontal direction open, a vertical wheel movement scrolls the row
        // sideways.
        viewport.setScrollBarsShown(false, true);
        viewport.setSize(200, 110);

        juce::MouseWheelDetails notch{0.0f, -50.0f / 256.0f, false, false, false};
        // The event times are computed from this moment rather than waited for, so the gaps are
        // exact to the millisecond and a slow machine cannot change them.
        const auto start = juce::Time::getCurrentTime();
        const auto wheel = [&](juce::Component& target, juce::Point<int> at, juce::Time when) {
            // The same viewport point gives different local coordinates once the row has scrolled,
            // so it is converted anew for each notch.
            const auto local = target.getLocalPoint(&viewport, at).toFloat(); // a still pointer
            const juce::MouseEvent event(juce::Desktop::getInstance().getMainMouseSource(), local, {}, 0.0f, 0.0f, 0.0f,
                                         0.0f, 0.0f, &target, &target, when, local, when, 0, false);
            target.mouseWheelMove(event, notch);
        };
        // Left of the fader the row scrolls; the next notch finds the fader
        // under the pointer.
        wheel(row, {60, 50}, start);
        const int scrolled = viewport.getViewPositionX();
        ASSERT_GT(scrolled, 0);
        const juce::Point<int> pointer(60 + c.moved, 50);
        wheel(fader, pointer, start + juce::RelativeTime::milliseconds(c.gapMilliseconds));
        // Exactly one of the two may react: either the fader's value changes or the row scrolls
        // on.
        EXPECT_EQ(fader.getValue() != 0.0, c.faderTakesIt) << fader.getValue();
        EXPECT_EQ(viewport.getViewPositionX() > scrolled, !c.faderTakesIt);
        // The row and the fader are destroyed before the viewport, so it has to let go of them
        // first.
        viewport.setViewedComponent(nullptr, false);
    }
}

TEST_F(SmartFaderTest, MarksPanFadersForTheLookAndFeel)
{
    // The second constructor argument decides the property. A property that was not set also reads
    // as false, so the check on the fixture's fader accepts both.
    SmartFader pan(juce::Slider::LinearHorizontal, true);
    EXPECT_TRUE(static_cast<bool>(pan.getProperties()["isPanFader"]));
    EXPECT_FALSE(static_cast<bool>(m_fader.getProperties()["isPanFader"]));
}

// ---------------------------------------------------------------------------
// Radio button

struct SelectionRecorder : RadioButtonListener
{
    void radioButtonChanged(const juce::String& text) override { texts.push_back(text); }
    std::vector<juce::String> texts;
};

class RadioButtonTest : public WidgetTest
{
protected:
    RadioButtonTest()
    {
        // Three options but two colours: "96" is left without one, which the test of the default
        // colour relies on.
        m_radio.setOptions({"44.1", "48", "96"}, {0xff112233, 0xff445566});
        m_radio.setSize(180, 30);
        m_radio.addListener(&m_recorder);
    }
    // The recorder is destroyed before the radio button, so it has to be taken off the listener
    // list first.
    ~RadioButtonTest() override { m_radio.removeListener(&m_recorder); }

    // Renders the current state into a transparent image on each call, so a test can change the
    // selection and paint again.
    juce::Image paint()
    {
        juce::Image image(juce::Image::ARGB, m_radio.getWidth(), m_radio.getHeight(), true);
        juce::Graphics g(image);
        m_radio.paintEntireComponent(g, true);
        return image;
    }

    RadioButton m_radio{60};
    SelectionRecorder m_recorder;
};

TEST_F(RadioButtonTest, OptionButtonsShareTheWidthAndStartWithTheFirstSelected)
{
    EXPECT_EQ(m_radio.getSelected(), "44.1");
    for (int i = 0; i < 3; ++i)
    {
        auto* button = m_radio.getOptionButton(i);
        ASSERT_NE(button, nullptr);
        // 180 pixels shared by three options give 60 each, so the cells begin at 0, 60 and 120.
        EXPECT_EQ(button->getBounds(), juce::Rectangle<int>(i * 60, 0, 60, 30));
        // A shared group id makes JUCE switch the sibling buttons off when one is switched on.
        EXPECT_EQ(button->getRadioGroupId(), RadioButton::kRadioGroup);
        // The buttons take the clicks but are fully transparent; what the pixel tests see is
        // painted by the radio button itself.
        EXPECT_EQ(button->getAlpha(), 0.0f);
    }
}

TEST_F(RadioButtonTest, AClickSelectsTheOptionAndTellsListenersOnce)
{
    // triggerClick() posts the click to the message loop, so nothing has happened yet when it
    // returns.
    m_radio.getOptionButton(2)->triggerClick();
    ASSERT_TRUE(m_loop.runUntil([&] { return !m_recorder.texts.empty(); }, 2s));
    ASSERT_TRUE(m_loop.runPosted()); // a second notification would be delivered by now
    EXPECT_EQ(m_recorder.texts, std::vector<juce::String>{"96"});
    EXPECT_EQ(m_radio.getSelected(), "96");
    EXPECT_TRUE(m_radio.getOptionButton(2)->getToggleState());
    EXPECT_FALSE(m_radio.getOptionButton(0)->getToggleState());
}

TEST_F(RadioButtonTest, ModelSelectionsSwitchTheButtonLaterAndNotifyNobody)
{
    m_radio.setSelected("48", juce::dontSendNotification);
    // The selection changes at once, whereas the button's toggle state follows through the message
    // loop.
    EXPECT_EQ(m_radio.getSelected(), "48");
    ASSERT_TRUE(m_loop.runUntil([&] { return m_radio.getOptionButton(1)->getToggleState(); }, 2s));
    EXPECT_TRUE(m_recorder.texts.empty());

    m_radio.setSelected("176.4", juce::dontSendNotification); // not an option
    ASSERT_TRUE(m_loop.runPosted());
    // No option matches "176.4", so the button switched on before stays on.
    EXPECT_TRUE(m_radio.getOptionButton(1)->getToggleState());
    EXPECT_TRUE(m_recorder.texts.empty());

    m_radio.setSelected("96", juce::sendNotificationSync);
    // A synchronous notification has arrived by the time setSelected() returns, so no pump is
    // needed here.
    EXPECT_EQ(m_recorder.texts, std::vector<juce::String>{"96"});
}

TEST_F(RadioButtonTest, AQueuedSelectionForADestroyedWidgetDoesNothing)
{
    // Held by pointer so that it can be destroyed while its switch of the button is still queued:
    // the loop does not run between setSelected() and reset().
    auto radio = std::make_unique<RadioButton>(40);
    radio->setOptions({"A", "B"}, {});
    radio->setSelected("B", juce::dontSendNotification);
    radio.reset();
    ASSERT_TRUE(m_loop.runPosted()); // would touch freed buttons without the weak reference
    SUCCEED();
}

TEST_F(RadioButtonTest, SeparatorsAreDrawnOnlyBetweenUnselectedNeighbours)
{
    const juce::Colour background(0xff575757);
    // Paints afresh for each question and looks halfway down the widget. Any colour other than the
    // background counts as a line, so the points must lie outside the filled cell.
    auto separatorAt = [&](int x) { return paint().getPixelAt(x, 15) != background; };

    // First selected: the line at 60 borders it, the one at 120 is drawn.
    EXPECT_FALSE(separatorAt(60));
    EXPECT_TRUE(separatorAt(120));
    m_radio.setSelected("48", juce::dontSendNotification);
    // The selected cell covers 60 to 119 and its fill would count as a line, so the checks look
    // just beside it, at 58 and 121.
    EXPECT_FALSE(separatorAt(60 - 2));
    EXPECT_FALSE(separatorAt(120 + 1));
    m_radio.setSelected("96", juce::dontSendNotification);
    // With the last option selected, the border at 60 lies between two unselected cells and gets
    // its line.
    EXPECT_TRUE(separatorAt(60));
    // An unknown selection lays the separators out as for the first option
    // and fills no cell.
    m_radio.setSelected("nothing", juce::dontSendNotification);
    const auto image = paint();
    EXPECT_TRUE(image.getPixelAt(120, 15) != background);
    // The middles of the three cells, near the top.
    for (int x : {30, 90, 150})
        EXPECT_NE(image.getPixelAt(x, 3), juce::Colour(0xff112233)) << x;
}

TEST_F(RadioButtonTest, TheSelectedCellTakesItsColourOrTheDefault)
{
    EXPECT_EQ(paint().getPixelAt(10, 3), juce::Colour(0xff112233));
    m_radio.setSelected("96", juce::dontSendNotification); // no colour given for it
    // x = 130 lies in the third cell. The loop has not run since the selection changed, so
    // painting follows the selection and not the toggle state, which lags behind.
    EXPECT_EQ(paint().getPixelAt(130, 3), juce::Colour(RadioButton::kDefaultSelectionColour));
}

TEST_F(RadioButtonTest, TheTooltipReachesEveryOptionButton)
{
    // The option buttons cover the whole widget, so the mouse finds them and not the radio button;
    // the tooltip has to be set on them to be seen.
    m_radio.setTooltip("Sample rate");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(m_radio.getOptionButton(i)->getTooltip(), "Sample rate");
}

// ---------------------------------------------------------------------------
// Key mappers

TEST_F(WidgetTest, KeyMapperActsOnlyOnItsTargetAndItsKeys)
{
    juce::TextButton target, other;
    int pressed = 0;
    {
        PressableKeyMapper mapper(target);
        target.onClick = [&] { ++pressed; };
        // The return value says that the key was used up. The click itself comes later through the
        // loop, which is why the count is checked further down.
        EXPECT_TRUE(mapper.keyPressed(juce::KeyPress(juce::KeyPress::returnKey), &target));
        EXPECT_TRUE(mapper.keyPressed(juce::KeyPress(juce::KeyPress::spaceKey), &target));
        EXPECT_FALSE(mapper.keyPressed(juce::KeyPress('a'), &target));
        // A mapped key that comes from another component is refused, so both the key and its
        // origin must match.
        EXPECT_FALSE(mapper.keyPressed(juce::KeyPress(juce::KeyPress::returnKey), &other));
        ASSERT_TRUE(m_loop.runUntil([&] { return pressed == 2; }, 2s));

        KeyMapper custom(other);
        int escapes = 0;
        // A custom mapping runs inside keyPressed(), so its counter can be read without pumping
        // the loop.
        custom.addMapping(juce::KeyPress(juce::KeyPress::escapeKey), [&] { ++escapes; });
        EXPECT_TRUE(custom.keyPressed(juce::KeyPress(juce::KeyPress::escapeKey), &other));
        EXPECT_EQ(escapes, 1);
    }
    // Runs after both mappers are gone. The count stays at 2, so neither the refused keys nor the
    // destruction left a click behind.
    ASSERT_TRUE(m_loop.runPosted());
    EXPECT_EQ(pressed, 2);
}

// ---------------------------------------------------------------------------
// Nickname field and help button

TEST_F(WidgetTest, NicknameFieldOutlinesItselfOnlyWhileHovered)
{
    NicknameField field;
    field.setSize(100, 25);
    Hand hand(field);
    // The field is empty and the image starts transparent, so any alpha at this point comes from
    // the outline.
    auto outline = [&] {
        juce::Image image(juce::Image::ARGB, 100, 25, true);
        juce::Graphics g(image);
        field.paintEntireComponent(g, true);
        return image.getPixelAt(50, 4);
    };
    EXPECT_EQ(outline().getAlpha(), 0);
    const auto now = juce::Time::getCurrentTime();
    // Made by hand with no modifiers and no clicks: a plain pointer inside the field.
    const juce::MouseEvent event(juce::Desktop::getInstance().getMainMouseSource(), {50.0f, 10.0f}, {}, 1.0f, 0.0f,
                                 0.0f, 0.0f, 0.0f, &field, &field, now, {50.0f, 10.0f}, now, 0, false);
    field.mouseEnter(event);
    EXPECT_TRUE(field.isHovered());
    EXPECT_EQ(outline().getRed(), 0x97);
    field.mouseExit(event);
    EXPECT_FALSE(field.isHovered());
    EXPECT_EQ(outline().getAlpha(), 0);
}

// The text ends before the first character that does not fit, whether it
// is pasted at once or typed a character at a time: nothing after it is
// taken, until the text is made shorter.
TEST_F(WidgetTest, NicknameFieldRefusesTextBeyondItsLength)
{
    struct Case
    {
        // The limit counts UTF-8 bytes, not characters. "Guitar amp" takes 10, so a two-byte
        // character would make 12 and is refused at a limit of 11.
        int bytes;
        // A digit that follows a hex escape stands in a literal of its own, because the escape
        // would otherwise swallow it.
        const char* text; // UTF-8
        const char* kept;
    };
    // "é" takes two bytes, "€" three.
    const Case cases[] = {{11, "Vocal booth microphone", "Vocal booth"},
                          {11, "Guitar amp\xc3\xa9 left", "Guitar amp"},
                          {11,
                           "Bass DI\xe2\x82\xac\xe2\x82\xac"
                           "1",
                           "Bass DI\xe2\x82\xac"},
                          {31, "Studio A control room \xe2\x82\xac\xe2\x82\xac\xe2\x82\xac 123",
                           "Studio A control room \xe2\x82\xac\xe2\x82\xac\xe2\x82\xac"}};
    // "Bass DI" and one euro sign make 7 + 3 = 10 bytes. The second sign would make 13 and is
    // refused; the "1" after it would fit as the eleventh byte but is dropped too. In the last row
    // 22 + 9 = 31 bytes fill the limit exactly.
    for (const auto& c : cases)
    {
        const auto text = juce::String::fromUTF8(c.text);
        // Typing is the harder case: each character arrives in a call of its own, so the field has
        // to remember that an earlier one was refused.
        for (const bool typed : {false, true})
        {
            SCOPED_TRACE(std::string(c.text) + (typed ? ", typed" : ", pasted"));
            NicknameField field;
            field.setSize(200, 25);
            field.setEditable(true);
            field.setMaximumLength(c.bytes);
            // The text editor exists only while the label is being edited, so it has to be opened
            // before it is fetched.
            field.showEditor();
            auto* editor = field.getCurrentTextEditor();
            ASSERT_NE(editor, nullptr);
            if (typed)
                for (int i = 0; i < text.length(); ++i)
                    editor->insertTextAtCaret(text.substring(i, i + 1));
            else
                editor->insertTextAtCaret(text);
            EXPECT_EQ(editor->getText().toStdString(), c.kept);
        }
    }

    // Made shorter, the text takes what fits again.
    NicknameField field;
    field.setSize(200, 25);
    field.setEditable(true);
    field.setMaximumLength(11);
    field.showEditor();
    auto* editor = field.getCurrentTextEditor();
    ASSERT_NE(editor, nullptr);
    editor->insertTextAtCaret(juce::String::fromUTF8("Guitar amp\xc3\xa9"));
    // This would be the eleventh byte and fit, but it follows a refused character.
    editor->insertTextAtCaret("s");
    EXPECT_EQ(editor->getText(), "Guitar amp");
    // Selects the "p", so the next insertion replaces it. The nine bytes left plus two for the
    // accented letter make 11, and the "s" behind it is refused again.
    editor->setHighlightedRegion({9, 10});
    editor->insertTextAtCaret(juce::String::fromUTF8("\xc3\xa9s"));
    EXPECT_EQ(editor->getText().toStdString(), "Guitar am\xc3\xa9");
}

class HelpButtonTest : public WidgetTest
{
protected:
    void SetUp() override
    {
        // getenv() returns null for a variable that is not set, and a string must not be built
        // from null.
        m_savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
        const auto script = m_dir.path() / "xdg-open";
        // Stands in for the desktop's launcher and writes its arguments, one per line, beside
        // itself. They go to a temporary file that is then renamed, so a test that waits for the
        // .args file cannot read it half written.
        testsupport::writeFile(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0.args\"\n");
        // Without the execute permission the search through PATH would pass over the script. Its
        // folder is put first in PATH, so it is found before a real xdg-open.
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        ::setenv("PATH", (m_dir.str() + ":" + m_savedPath).c_str(), 1);
    }
    void TearDown() override { ::setenv("PATH", m_savedPath.c_str(), 1); }

    testsupport::TempDir m_dir{"help-button"};
    // A copy, because the pointer from getenv() may no longer be valid once setenv() has changed
    // the variable.
    std::string m_savedPath;
};

TEST_F(HelpButtonTest, DrawsItsImagesAtTwiceItsSize)
{
    HelpButton button("https://example.com/help");
    button.setSize(30, 30);
    ASSERT_TRUE(button.getNormalImage().isValid());
    EXPECT_EQ(button.getNormalImage().getWidth(), 60);
    EXPECT_EQ(button.getOverImage().getHeight(), 60);
    // Halfway across and near the top of the 60-pixel image; the two images differ here in their
    // grey.
    EXPECT_EQ(button.getNormalImage().getPixelAt(30, 5), juce::Colour(0xff979797));
    EXPECT_EQ(button.getOverImage().getPixelAt(30, 5), juce::Colour(0xffd8d8d8));
    button.setSize(40, 20);
    // The shorter side decides: twice the height of 20 is 40, where twice the width would be 80.
    EXPECT_EQ(button.getNormalImage().getWidth(), 40);
}

TEST_F(HelpButtonTest, AClickOpensTheLinkAndAnEmptyLinkNothing)
{
    HelpButton button("");
    button.setSize(30, 30);
    // Clicks are handled through the loop, so without the pump that follows, this one would find
    // the link that is set for the second click.
    button.triggerClick();
    ASSERT_TRUE(m_loop.runPosted()); // the click is handled before the link is set
    button.setLink("https://example.com/help?a=1&b=2");
    button.triggerClick();
    const auto args = m_dir.path() / "xdg-open.args";
    // The launcher is a process of its own, so the wait is for its file and not for something in
    // the message loop.
    ASSERT_TRUE(m_loop.runUntil([&] { return std::filesystem::exists(args); }, 10s));
    // Only the second click started the launcher.
    EXPECT_EQ(testsupport::readFile(args), "https://example.com/help?a=1&b=2\n");
}

// ---------------------------------------------------------------------------
// Layout containers

struct Child
{
    int width;
    int height;
};

// The caller owns the children and the parent just refers to them, so the returned vector must be
// kept while they are in use. The size is set before the child is added, because the container
// reads it for its layout.
std::vector<std::unique_ptr<juce::Component>> addChildren(juce::Component& parent, const std::vector<Child>& sizes)
{
    std::vector<std::unique_ptr<juce::Component>> children;
    for (const auto& size : sizes)
    {
        children.push_back(std::make_unique<juce::Component>());
        children.back()->setSize(size.width, size.height);
        parent.addAndMakeVisible(*children.back());
    }
    return children;
}

TEST_F(WidgetTest, StackContainerLinesChildrenUpAndFitsThem)
{
    struct Case
    {
        const char* name;
        int orientation;
        int spacing;
        std::vector<Child> children;
        std::vector<juce::Rectangle<int>> expected;
        juce::Rectangle<int> container;
    };
    // Spacing follows each child that is not empty, the last one included: 20 + 5 + 0 + 30 + 5 =
    // 60 in the first row and 10 + 5 + 20 + 5 = 40 in the third. Across the stacking direction
    // children take the container's size, here 80 wide or 40 high. An unknown orientation empties
    // the children's bounds and leaves the container as it was.
    const Case cases[] = {
        {"vertical, empty child adds no gap",
         StackContainer::Vertical,
         5,
         {{10, 20}, {10, 0}, {10, 30}},
         {{0, 0, 80, 20}, {0, 25, 80, 0}, {0, 25, 80, 30}},
         {3, 4, 80, 60}},
        {"horizontal without spacing",
         StackContainer::Horizontal,
         0,
         {{100, 9}, {50, 9}},
         {{0, 0, 100, 40}, {100, 0, 50, 40}},
         {3, 4, 150, 40}},
        {"horizontal keeps a trailing gap",
         StackContainer::Horizontal,
         5,
         {{10, 1}, {20, 1}},
         {{0, 0, 10, 40}, {15, 0, 20, 40}},
         {3, 4, 40, 40}},
        {"unknown orientation", 7, 5, {{10, 10}}, {{0, 0, 0, 0}}, {3, 4, 80, 40}},
        {"no children", StackContainer::Vertical, 5, {}, {}, {3, 4, 80, 0}},
    };
    for (const auto& c : cases)
    {
        StackContainer stack(c.orientation);
        // The position 3, 4 must survive the fitting, and children's bounds are relative to the
        // container, so they start at 0.
        stack.setBounds(3, 4, 80, 40);
        stack.setSpacing(c.spacing);
        auto children = addChildren(stack, c.children);
        for (std::size_t i = 0; i < children.size(); ++i)
            EXPECT_EQ(children[i]->getBounds(), c.expected[i]) << c.name << " child " << i;
        EXPECT_EQ(stack.getBounds(), c.container) << c.name;
        // The children are destroyed before the container, so they are taken out while they are
        // still alive.
        stack.removeAllChildren();
    }
}

TEST_F(WidgetTest, StackContainerFollowsAChildThatChangesSize)
{
    StackContainer stack(StackContainer::Vertical);
    stack.setSize(50, 0);
    stack.setSpacing(5);
    auto children = addChildren(stack, {{10, 20}, {10, 30}});
    // 20 + 5 + 30 + 5, with the gap after the last child counted.
    EXPECT_EQ(stack.getHeight(), 60);
    children[0]->setSize(50, 0); // hidden row
    EXPECT_EQ(children[1]->getY(), 0);
    // A child of height 0 gives up its gap too, which leaves 30 + 5.
    EXPECT_EQ(stack.getHeight(), 35);

    // With fitting off the container keeps the height it is given, although its children need just
    // 35.
    stack.setFitToContent(false);
    stack.setSize(50, 200);
    EXPECT_EQ(stack.getHeight(), 200);
    stack.removeAllChildren();
}

TEST_F(WidgetTest, GridContainerSharesItsSpaceEqually)
{
    GridContainer row(GridContainer::Horizontal);
    row.setSize(100, 20);
    auto children = addChildren(row, {{1, 1}, {1, 1}, {1, 1}});
    // 100 / 3 is rounded down to 33, so one pixel at the right edge stays unused.
    EXPECT_EQ(children[0]->getBounds(), juce::Rectangle<int>(0, 0, 33, 20));
    EXPECT_EQ(children[1]->getBounds(), juce::Rectangle<int>(33, 0, 33, 20));
    EXPECT_EQ(children[2]->getBounds(), juce::Rectangle<int>(66, 0, 33, 20));
    // A child that resizes itself is put back in its cell.
    children[1]->setSize(70, 70);
    EXPECT_EQ(children[1]->getBounds(), juce::Rectangle<int>(33, 0, 33, 20));

    row.setOrientation(GridContainer::Vertical);
    row.setSize(30, 61);
    // 61 / 3 gives rows of 20, so the third starts at 40 and again one pixel is left over.
    EXPECT_EQ(children[2]->getBounds(), juce::Rectangle<int>(0, 40, 30, 20));
    row.setOrientation(5);
    // An unknown orientation gives the children empty bounds rather than keeping the last layout.
    EXPECT_EQ(children[0]->getBounds(), juce::Rectangle<int>());
    row.removeAllChildren();
}

// Joins an ordinary look-and-feel with the divider's drawing interface and records the calls
// instead of drawing.
struct DividerLookAndFeel : juce::LookAndFeel_V4, DividerComponent::LookAndFeelMethods
{
    void drawDivider(juce::Graphics&, juce::Rectangle<int> bounds, bool horizontal) override
    {
        calls.push_back({bounds, horizontal});
    }
    std::vector<std::pair<juce::Rectangle<int>, bool>> calls;
};

TEST_F(WidgetTest, DividerIsDrawnByALookAndFeelThatKnowsIt)
{
    DividerComponent divider(true);
    divider.setSize(200, 9);
    juce::Image image(juce::Image::ARGB, 200, 9, true);
    juce::Graphics g(image);
    divider.paintEntireComponent(g, true); // the default look-and-feel draws nothing
    EXPECT_EQ(image.getPixelAt(100, 4).getAlpha(), 0);

    DividerLookAndFeel lookAndFeel;
    divider.setLookAndFeel(&lookAndFeel);
    divider.paintEntireComponent(g, true);
    // The look-and-feel is declared after the divider and so destroyed before it; JUCE requires
    // that no component still uses it then.
    divider.setLookAndFeel(nullptr);
    ASSERT_EQ(lookAndFeel.calls.size(), 1u);
    // The bounds are local to the divider and cover all of it, and the flag is the one given to
    // its constructor.
    EXPECT_EQ(lookAndFeel.calls[0].first, juce::Rectangle<int>(0, 0, 200, 9));
    EXPECT_TRUE(lookAndFeel.calls[0].second);
}

TEST_F(WidgetTest, TipViewShowsTheTooltipUnderTheMouseAndClearsOnExit)
{
    TipView tips;
    tips.setSize(400, 20);
    juce::TextButton withTip("x");
    withTip.setTooltip("Opens the help page");
    juce::Component withoutTip;
    // The event names the component under the mouse, not the tip view, which is how the view finds
    // whose tooltip to show.
    auto event = [](juce::Component& c) {
        const auto now = juce::Time::getCurrentTime();
        return juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), {1.0f, 1.0f}, {}, 1.0f, 0.0f, 0.0f,
                                0.0f, 0.0f, &c, &c, now, {1.0f, 1.0f}, now, 0, false);
    };
    tips.mouseEnter(event(withTip));
    EXPECT_EQ(tips.getText(), "Opens the help page");
    tips.mouseEnter(event(withoutTip)); // keeps the text until the exit
    EXPECT_EQ(tips.getText(), "Opens the help page");
    tips.mouseExit(event(withTip));
    EXPECT_EQ(tips.getText(), "");
}

} // namespace
