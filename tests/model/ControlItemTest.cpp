/*
 * Exercises the path of a client's text into a control item and back out as an XML line. A set
 * parses the text, stores the value, raises the item's dirty flag and tells the owning element,
 * which marks itself changed; a later update pass tests and clears each flag and writes the lines
 * of changed items. Items get their ids from their place in a shared list, and setItemValue finds
 * them there. Client control values take the same sets but tell a list of listeners instead of an
 * owner.
 */
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FakeHardwareDevice.h"
#include "ModelTestSupport.h"
#include "server/model/ClientControlValue.h"
#include "server/model/ControlItem.h"

namespace {

using modeltest::errorOf;

using MuteItem = TControlItem<XmlBool, MuteControlItem, cXmlName_Mute>;
using GainItem = TControlItem<XmlFloat, GainControlItem, cXmlName_Gain>;
using PanItem = TControlItem<XmlInt, PanControlItem, cXmlName_Pan>;
using NameItem = TControlItem<XmlString, NameControlItem, cXmlName_Nickname>;
using SourceItem = TControlItem<XmlUint, SourceIdControlItem, cXmlName_Source>;
using SaveSnapshotItem = TCommandItem<XmlBool, SaveSnapshotCommandItem, cXmlName_SaveSnapshot>;
using LockedItem = TReadOnlyControlItem<XmlBool, cXmlName_Locked>;
using MeterItem = TReadOnlyControlItem<XmlFloat, cXmlName_Meter>;

// An owner that records which of its items a client set, and marks itself
// changed as feature code does.
class Owner : public XmlElement,
              public IItemAgent<MuteControlItem>,
              public IItemAgent<GainControlItem>,
              public IItemAgent<PanControlItem>,
              public IItemAgent<NameControlItem>,
              public IItemAgent<SaveSnapshotCommandItem>
{
public:
    const char* ElementName() const override { return "input"; }
    // The item's type picks the overload, and the address comparison then checks that the very
    // member was passed and not a copy or another item of the same type.
    void ItemChanged(MuteControlItem& item) override { Report("mute", &item == &mute); }
    void ItemChanged(GainControlItem& item) override { Report("gain", &item == &gain); }
    void ItemChanged(PanControlItem& item) override { Report("pan", &item == &pan); }
    void ItemChanged(NameControlItem& item) override { Report("nickname", &item == &name); }
    void ItemChanged(SaveSnapshotCommandItem& item) override { Report("save-snapshot", &item == &save); }

    // The update pass: test and clear each item, echo the changed ones.
    std::string Update()
    {
        // Testing and clearing in one step means a change is echoed once: a second pass without a
        // new set returns an empty string. Only mute and gain take part, so sets of the other
        // items never show in the result.
        std::ostringstream stream;
        if (mute.TestAndClearDirty())
            mute.WriteValue(stream);
        if (gain.TestAndClearDirty())
            gain.WriteValue(stream);
        return stream.str();
    }

    // Items are given their owner at construction and report to it on each accepted set. The
    // read-only one takes no owner, as no client set can reach it.
    MuteItem mute{this};
    GainItem gain{this, -128.0f};
    PanItem pan{this};
    NameItem name{this};
    SaveSnapshotItem save{this};
    LockedItem locked;
    std::vector<std::string> calls;

private:
    // Recording comes with MarkChanged because an update pass in feature code runs only for
    // elements marked as changed; tests read that mark through IsDirty.
    void Report(const std::string& what, bool sameItem)
    {
        EXPECT_TRUE(sameItem) << "the agent receives the item that was set";
        calls.push_back(what);
        MarkChanged();
    }
};

// Takes any item type that has WriteValue. Writing does not touch the dirty flag, so it can be
// called between sets without disturbing a test.
std::string valueLine(const auto& item)
{
    std::ostringstream stream;
    item.WriteValue(stream);
    return stream.str();
}

TEST(ControlItemFormat, ValueLines)
{
    struct FloatCase
    {
        float value;
        const char* text;
    };
    // Values are written with five significant digits: 0.123456 rounds to 0.12346, 99999 still
    // fits, and 123456 needs an exponent. Rounding also turns -127.99999 into -128, and negative
    // zero must lose its sign.
    const FloatCase floats[] = {
        {-128.0f, "-128"},
        {0.0f, "0"},
        {-6.5f, "-6.5"},
        {0.123456f, "0.12346"},
        {123456.0f, "1.2346e+05"},
        {0.0001f, "0.0001"},
        {0.00001f, "1e-05"},
        {99999.0f, "99999"},
        {1.5e-7f, "1.5e-07"},
        {12.0f, "12"},
        {-0.0f, "0"}, // a level of 0 dB made by negating an attenuation of 0
        {-127.99999f, "-128"},
        {std::numeric_limits<float>::infinity(), "inf"},
        {-std::numeric_limits<float>::infinity(), "-inf"},
        {std::numeric_limits<float>::quiet_NaN(), "nan"},
    };
    for (const auto& c : floats)
    {
        // The meter is never registered, so its id stays 0 in the line.
        MeterItem meter(c.value);
        EXPECT_EQ(valueLine(meter), std::string("<item id=\"0\" value=\"") + c.text + "\"/>") << c.value;
    }

    Owner owner;
    ItemList items(2, nullptr);
    owner.mute.RegisterItem(items);
    owner.pan.RegisterItem(items);
    owner.name.RegisterItem(items);
    owner.mute.Assign(true);
    owner.pan.Assign(-100);
    owner.name.Assign("Kick \"In\" & <Out>");
    EXPECT_EQ(valueLine(owner.mute), "<item id=\"2\" value=\"true\"/>");
    EXPECT_EQ(valueLine(owner.pan), "<item id=\"3\" value=\"-100\"/>");
    // Quotes, ampersands and angle brackets are escaped on output only; the stored name keeps the
    // characters as the user typed them.
    EXPECT_EQ(valueLine(owner.name), "<item id=\"4\" value=\"Kick &quot;In&quot; &amp; &lt;Out&gt;\"/>");

    // 4000000000 is above the largest signed 32-bit number, 2147483647, so the value has to stay
    // unsigned all the way to the text.
    SourceItem source(nullptr, 4000000000u);
    EXPECT_EQ(valueLine(source), "<item id=\"0\" value=\"4000000000\"/>");

    // The caller's stream keeps its own formatting.
    std::ostringstream stream;
    // The item writes with its own precision of five digits and must put the caller's back:
    // 3.14159 at precision 2 then prints as 3.1.
    stream.precision(2);
    MeterItem meter(0.123456f);
    meter.WriteValue(stream);
    stream << ' ' << 3.14159;
    EXPECT_EQ(stream.str(), "<item id=\"0\" value=\"0.12346\"/> 3.1");
}

TEST(ControlItemRegistration, IdsAndSlots)
{
    Owner owner;
    ItemList items(2, nullptr); // ids 0 and 1 are reserved
    owner.name.RegisterItem(items);
    owner.locked.RegisterItem(items);
    // A reserved id takes a list entry without an item behind it. Ids are list positions, so the
    // next item gets 5 and none is given out twice.
    EXPECT_EQ(reserveItemId(items), 4u);
    owner.save.RegisterItem(items);

    EXPECT_EQ(owner.name.Id(), 2u);
    EXPECT_EQ(owner.locked.Id(), 3u);
    EXPECT_EQ(owner.save.Id(), 5u);
    ASSERT_EQ(items.size(), 6u);
    EXPECT_EQ(items[2], &owner.name);
    // The read-only item keeps id 3 for its lines, but the empty slot means that a set by that id
    // finds nothing to change.
    EXPECT_EQ(items[3], nullptr) << "read-only items leave their slot empty";
    EXPECT_EQ(items[4], nullptr);
    EXPECT_EQ(items[5], &owner.save);

    std::ostringstream stream;
    owner.locked.WriteDescription(stream);
    owner.save.WriteDescription(stream);
    // The second argument replaces the element name for this one description while the id stays
    // the same.
    owner.name.WriteDescription(stream, "stereo-name");
    EXPECT_EQ(stream.str(), "<locked id=\"3\"/><save-snapshot id=\"5\"/><stereo-name id=\"2\"/>");
}

TEST(ControlItemSet, RepeatedValueInLaterBatchIsNotEchoed)
{
    Owner owner;
    owner.mute.SetValue("true");
    EXPECT_EQ(owner.calls, std::vector<std::string>{"mute"});
    EXPECT_TRUE(owner.IsDirty());
    EXPECT_EQ(owner.Update(), "<item id=\"0\" value=\"true\"/>");

    owner.calls.clear();
    owner.ClearDirty();
    // "1" parses to the same true that is already held. The comparison is made on values and not
    // on texts, and with the flag cleared by the update there is nothing left to report.
    owner.mute.SetValue("1");
    EXPECT_TRUE(owner.calls.empty());
    EXPECT_FALSE(owner.IsDirty());
    EXPECT_EQ(owner.Update(), "");
}

TEST(ControlItemSet, RepeatedValueInSameBatchReachesOwnerTwiceEchoesOnce)
{
    Owner owner;
    owner.mute.SetValue("true");
    // The flag of the first set is still up, so the equal value is passed on again. The skip needs
    // both an equal value and a lowered flag; the single flag then yields one line for both sets.
    owner.mute.SetValue("true");
    EXPECT_EQ(owner.calls, (std::vector<std::string>{"mute", "mute"}));
    EXPECT_EQ(owner.Update(), "<item id=\"0\" value=\"true\"/>");
}

TEST(ControlItemSet, CommandAlwaysReachesOwner)
{
    Owner owner;
    // A command is a request and not a state, so it is never compared with an earlier value:
    // false, and false repeated, both reach the owner.
    owner.save.SetValue("false");
    owner.save.SetValue("false");
    EXPECT_EQ(owner.calls, (std::vector<std::string>{"save-snapshot", "save-snapshot"}));
    EXPECT_FALSE(owner.save.IsDirty()) << "a command leaves its own flag alone";
    // Parsing comes before the owner is told, so a bad text throws and the call count stays at
    // two.
    EXPECT_EQ(errorOf([&] { owner.save.SetValue("maybe"); }), "XML boolean parsing error: maybe");
    EXPECT_EQ(owner.calls.size(), 2u);
}

TEST(ControlItemSet, ParseErrorsLeaveItemUntouched)
{
    Owner owner;
    owner.pan.SetValue("12");
    owner.calls.clear();
    // The whole text must be a number; the leading 12 is not accepted on its own. The error is
    // thrown before anything is stored, so value, flag and owner stay as they were.
    EXPECT_EQ(errorOf([&] { owner.pan.SetValue("12abc"); }), "XML integer parsing error: 12abc");
    EXPECT_EQ(owner.pan.Value(), 12);
    EXPECT_TRUE(owner.pan.IsDirty()) << "the flag of the earlier set stays";
    EXPECT_TRUE(owner.calls.empty());

    EXPECT_EQ(errorOf([&] { owner.gain.SetValue("loud"); }), "XML floating point parsing error: loud");
    EXPECT_EQ(owner.gain.Value(), -128.0f);
    EXPECT_FALSE(owner.gain.IsDirty());
}

TEST(ControlItemSet, ValuesAndReadOnly)
{
    Owner owner;
    owner.gain.SetValue("-6.5");
    EXPECT_EQ(owner.gain.Value(), -6.5f);
    EXPECT_EQ(valueLine(owner.gain), "<item id=\"0\" value=\"-6.5\"/>");

    // Strings: any byte difference is a change; stored as they are.
    owner.name.SetValue("Vox");
    owner.calls.clear();
    // Without this the flag from the first set would still be up and the repeated "Vox" would
    // reach the owner.
    owner.name.TestAndClearDirty();
    owner.name.SetValue("Vox");
    EXPECT_TRUE(owner.calls.empty());
    // The trailing space is a difference and is stored, as names are neither trimmed nor
    // normalised.
    owner.name.SetValue("Vox ");
    EXPECT_EQ(owner.name.Value(), "Vox ");
    EXPECT_EQ(owner.calls, std::vector<std::string>{"nickname"});

    // A read-only item ignores sets.
    owner.locked.SetValue("true");
    // Even a text that is no boolean raises no error here, so the set is dropped before it is
    // parsed.
    owner.locked.SetValue("garbage");
    EXPECT_FALSE(owner.locked.Value());
    EXPECT_FALSE(owner.locked.IsDirty());

    // Owner-side changes.
    EXPECT_TRUE(owner.locked.SetAndMark(true));
    EXPECT_TRUE(owner.locked.IsDirty());
    EXPECT_FALSE(owner.locked.SetAndMark(true));
}

TEST(ControlItemSet, SetsByIdAnswerFailureOnlyForRefusedValues)
{
    Owner owner;
    ItemList items(2, nullptr);
    owner.mute.RegisterItem(items);   // 2
    owner.locked.RegisterItem(items); // 3, empty slot
    owner.pan.RegisterItem(items);    // 4

    // Reserved ids, the empty slot of a read-only item and an id beyond the list all answer true
    // although nothing happens. False is kept for a value that an existing item refused, so
    // callers cannot use the result to tell whether an id exists.
    EXPECT_TRUE(setItemValue(items, 0, "true"));
    EXPECT_TRUE(setItemValue(items, 1, "true"));
    EXPECT_TRUE(setItemValue(items, 3, "true"));
    EXPECT_FALSE(owner.locked.Value());
    EXPECT_TRUE(setItemValue(items, 99, "true"));
    EXPECT_TRUE(owner.calls.empty());

    EXPECT_TRUE(setItemValue(items, 2, "true"));
    EXPECT_TRUE(owner.mute.Value());
    EXPECT_FALSE(setItemValue(items, 4, "12abc"));
    EXPECT_EQ(owner.pan.Value(), 0);
    EXPECT_EQ(owner.calls, std::vector<std::string>{"mute"});
}

// Several listeners share one log, so it shows the order in which they were told. The callback
// lets a test change the listener list in the middle of a notification.
class RecordingListener : public ClientControlValue::Listener
{
public:
    RecordingListener(std::vector<std::string>& log, std::string name) : m_log(log), m_name(std::move(name)) {}
    void ValueChanged(ClientControlValue& value) override
    {
        // The entry is written before the callback runs, so a listener that removes itself is
        // still on record as told.
        m_log.push_back(m_name + ":" + value.ValueText());
        if (onChange)
            onChange();
    }
    std::function<void()> onChange;

private:
    std::vector<std::string>& m_log;
    std::string m_name;
};

// A text XML cannot carry, set on a text item or on a client value: refused
// with an error line, the item keeps its value and flag, its owner and
// listeners hear nothing, and the held value's line is what the set echoes.
// A command has no held value to echo.
TEST(ControlItemSet, TextsXmlCannotCarryAreRefusedAndTheHeldValueEchoed)
{
    Owner owner;
    ClientControlValueOfType<std::string> paired(false, "Paired");
    std::vector<std::string> heard;
    RecordingListener listener(heard, "listener");
    paired.AddListener(&listener);
    using PresetItem = TCommandItem<XmlString, PresetCommandItem, cXmlName_Preset>;
    // A command may have no owner; the refusals below happen before one would be called.
    PresetItem preset{nullptr};
    ItemList items(2, nullptr);
    owner.name.RegisterItem(items); // 2
    paired.RegisterItem(items);     // 3
    preset.RegisterItem(items);     // 4
    ASSERT_TRUE(setItemValue(items, 2, "Kept"));
    // The accepted set left a flag and a call behind. Both are cleared so that the checks at the
    // end can show that the refusals added none.
    owner.name.ClearDirty();
    owner.calls.clear();

    // Four ways to fall outside XML's characters: a control character, a byte that cannot occur in
    // UTF-8, an encoded surrogate (U+D800) and the noncharacter U+FFFF. The last two have the
    // shape of UTF-8 sequences, so checking lead and continuation bytes alone would let them
    // through.
    for (const std::string& text :
         {std::string("A\x01"), std::string("B\xFF"), std::string("\xED\xA0\x80"), std::string("\xEF\xBF\xBF")})
    {
        SCOPED_TRACE(text);
        for (const uint32_t id : {2u, 3u, 4u})
        {
            std::vector<const BasicControlItem*> refused;
            modeltest::ErrorCapture capture;
            // The same refusal is made twice with one list, so an entry added per attempt would
            // give a size of 2.
            EXPECT_FALSE(setItemValue(items, id, text.c_str(), &refused));
            EXPECT_FALSE(setItemValue(items, id, text.c_str(), &refused));
            EXPECT_NE(capture.Take().find(" -ERROR- XML string parsing error: "), std::string::npos);
            // Listed once however often refused; answered with the value held.
            ASSERT_EQ(refused.size(), 1u);
            EXPECT_EQ(refused.front(), items[id]);
            std::ostringstream echo;
            refused.front()->WriteHeldValue(echo);
            // Indexed by id - 2. The client value ends its line with a line break while the
            // control item does not, and the command writes nothing.
            const std::string expected[] = {"<item id=\"2\" value=\"Kept\"/>", "<item id=\"3\" value=\"Paired\"/>\n",
                                            ""};
            EXPECT_EQ(echo.str(), expected[id - 2]);
        }
    }
    EXPECT_EQ(owner.name.Value(), "Kept");
    EXPECT_FALSE(owner.name.IsDirty());
    EXPECT_TRUE(owner.calls.empty());
    EXPECT_EQ(paired.ValueText(), "Paired");
    EXPECT_TRUE(heard.empty());

    // Tab and line breaks are texts XML carries.
    EXPECT_TRUE(setItemValue(items, 2, "a\tb\nc\r"));
    EXPECT_EQ(owner.name.Value(), "a\tb\nc\r");
}

TEST(ClientControlValueTest, ListenersHearChangesLastFirst)
{
    std::vector<std::string> log;
    RecordingListener a(log, "a"), b(log, "b"), c(log, "c");
    ClientControlValueOfType<std::string> value(false, "unpaired");
    value.AddListener(&a);
    value.AddListener(&b);
    // A second add must neither duplicate the listener nor move it: moved to the end, a would be
    // told before b, and the order below would be c, a, b.
    value.AddListener(&a); // already there
    value.AddListener(&c);

    value.SetValue("paired");
    EXPECT_EQ(log, (std::vector<std::string>{"c:paired", "b:paired", "a:paired"}));
    log.clear();
    value.SetValue("paired");
    EXPECT_TRUE(log.empty()) << "an unchanged value tells nobody";

    // With three entries taken, the value is given id 3 and, unlike a read-only item, stands in
    // its slot where a set by id can find it.
    ItemList items(3, nullptr);
    value.RegisterItem(items);
    EXPECT_EQ(items[3], &value);
    value.SetText("say \"hi\"");
    EXPECT_EQ(value.ToItemXml(), "<item id=\"3\" value=\"say &quot;hi&quot;\"/>");
}

TEST(ClientControlValueTest, ReadOnlyIgnoresClientSets)
{
    std::vector<std::string> log;
    RecordingListener a(log, "a");
    // The first argument makes the value read-only for SetValue, the client's way in. SetText goes
    // past that and still tells the listeners.
    ClientControlValueOfType<std::string> value(true, "fixed");
    value.AddListener(&a);
    value.SetValue("changed");
    EXPECT_EQ(value.Text(), "fixed");
    EXPECT_TRUE(log.empty());
    value.SetText("owner"); // the owner may still change it
    EXPECT_EQ(log, std::vector<std::string>{"a:owner"});
}

TEST(ClientControlValueTest, RemovingListenersDuringNotification)
{
    std::vector<std::string> log;
    RecordingListener a(log, "a"), b(log, "b"), c(log, "c"), d(log, "d");
    ClientControlValueOfType<std::string> value;
    // Added as a, b, c, d and told from the end, so d runs first while the other three still wait.
    for (auto* listener : {&a, &b, &c, &d})
        value.AddListener(listener);

    // d is told first and removes b (not yet told) and itself: a and c are
    // still told exactly once, b not at all.
    d.onChange = [&] {
        // Both removals happen while the list is being walked. Of a, b, c, d only a and c remain,
        // so c moves from index 2 to 1, and a walk that trusted its old position could skip or
        // repeat a listener.
        value.RemoveListener(&b);
        value.RemoveListener(&d);
    };
    value.SetValue("x");
    EXPECT_EQ(log, (std::vector<std::string>{"d:x", "c:x", "a:x"}));

    // c removes a listener already told.
    log.clear();
    // The old callback would remove d again. Once that is gone, adding d puts it back at the end
    // of the list, so it is told before c removes it.
    d.onChange = nullptr;
    value.AddListener(&d);
    c.onChange = [&] { value.RemoveListener(&d); };
    value.SetValue("y");
    EXPECT_EQ(log, (std::vector<std::string>{"d:y", "c:y", "a:y"}));
    EXPECT_FALSE(value.HasListener(&d));
}

TEST(DeviceFirmwareTest, UnsupportedThrowsStandardError)
{
    FakeHardwareDevice device;
    // errorOf runs the call and returns the text of the exception, so this pins the message as
    // well as the throw.
    EXPECT_EQ(errorOf([&] { device.Unsupported(); }), "Not implemented");
}

} // namespace
