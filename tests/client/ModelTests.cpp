// The client model without a network: controls and their parsing, the
// device built from a description, set requests exactly as written, the
// sections' setters, the registry, approvals, servers and the event hand-off
// to the message thread.

#include "client/model/AudioSystemModel.h"
#include "client/model/Authorisation.h"
#include "client/model/Device.h"
#include "client/model/Server.h"
#include "platform/Socket.h"
#include "tests/client/ClientTestSupport.h"
#include "tests/client/DescribedDevice.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

using namespace clienttest;

namespace {

// A device with one of everything the client reads. Item ids: 1.. as noted.
const char* const kDescription =
    R"(<device id="3" model="Quindel QA USB" protocol="USB" serial-number="S123" class="Quindel USB" bus-id="9">
  <nickname id="1"/>
  <seal-broken id="2"/>
  <monitoring>
    <hardware-controls>
      <hardware-controls exclusive="true" min-gain="-96.5"><gain id="10"/><dim id="11"/><mute id="12"/><alt-enable id="13"/><alt id="14"/></hardware-controls>
      <hardware-controls><gain id="15"/><dim id="16"/><mute id="17"/></hardware-controls>
      <talkback id="18"/>
    </hardware-controls>
    <preset id="19"><enum value="Stereo"/><enum value="Surround"/></preset>
  </monitoring>
  <mixer>
    <inputs>
      <input id="30"><source id="31"/><stereo id="32"/><available id="33"/></input>
      <input id="34"><source id="35"/><stereo id="36"/><available id="37"/></input>
      <free-inputs id="38"/><add-input id="39"/><add-stereo-input id="40"/><remove-input id="41"/>
    </inputs>
    <mixes>
      <mix id="50" name="Mix 1" stereo-name="Mix 1-2"><input><gain id="51"/><pan id="52"/><mute id="53"/><solo id="54"/></input><input><gain id="55"/><pan id="56"/><mute id="57"/><solo id="58"/></input><meter id="59"/><talkback id="60"/><available id="61"/></mix>
      <mix id="62" name="Mix 2"><input><gain id="63"/></input><meter id="64"/></mix>
      <mix id="65" name="Mix 3"><meter id="66"/></mix>
      <mix id="67" name="Mix 4"><meter id="68"/></mix>
    </mixes>
    <available id="69"/>
  </mixer>
  <inputs>
    <analogue id="100" name="Analogue 1" stereo-name="Analogue 1-2" supports-talkback="true"><mode id="101"><enum value="Mic"/><enum value="Line"/><enum value="Inst"/></mode><zephra id="102"/><gain id="103"/><phantom id="104"/><meter id="105"/><nickname id="106"/><available id="107"/></analogue>
    <analogue id="110" name="Analogue 2"><phantom id="111"/><gain id="112"/><meter id="113"/></analogue>
    <spdif-rca id="120" name="S/PDIF 1"/>
    <adat id="130" name="ADAT 1" port="0x2"/>
    <dante id="135" name="Dante"/>
    <playback id="140" name="Playback 1"/>
    <analogue id="150" name="TB" supports-talkback="true" hidden="true"/>
    <playback id="160" name="never read"/>
  </inputs>
  <outputs>
    <analogue name="Out 1" stereo-name="Out 1-2" headphone="0x1" hardware-controls="1" independent="true"><meter id="200"/><monitor-group id="201"/><gain id="202"/><mute id="203"/><dim id="204"/><source id="205"/><stereo id="206"/><available id="207"/><nickname id="208"/><hardware-control id="209"/><line-output-ref id="210"/><assign-mix id="211"/><assign-talkback-mix id="212"/></analogue>
    <analogue name="Out 2"><source id="220"/><stereo id="221"/></analogue>
    <spdif-opt name="Opt"><source id="230"/></spdif-opt>
    <adat name="ADAT out"/>
    <loopback name="Loop"/>
    <dante name="Dante out"/>
  </outputs>
  <clocking><sample-rate id="300"><enum value="44100"/><enum value="48000"/><enum value="96000"/></sample-rate><locked id="301"/></clocking>
  <settings>
    <meter-source id="400"><enum value="Input"/></meter-source>
    <spdif-mode name="Digital I/O"><mode id="401"><enum value="RCA"/><enum value="Optical"/></mode></spdif-mode>
    <talkback><talkback-input-source id="402"/><source-attenuation id="403"/><talkback-available id="404"/></talkback>
    <phantom-persistence id="405"/>
  </settings>
  <snapshot id="500"/>
  <save-snapshot id="501"/>
  <preset id="502"><enum value="A"/><x value="B"/><enum/></preset>
  <firmware><needs-update id="600"/><version id="601"/><x id="602"/><firmware-progress id="603"/><update-firmware id="604"/><restore-factory id="605"/></firmware>
  <state><power-mode id="700"/><temperature-supported id="701"/><temperature-value id="702"/><fan-high-speed id="703"/></state>
  <quick-start url="https://example.invalid/start"><msd-mode id="800"/></quick-start>
  <reset-device id="4"/>
  <pairable-devices><pairable-device><paired-state id="1000"><enum value="Paired"/></paired-state></pairable-device></pairable-devices>
  <halo-settings><good-meter-colour id="900"/><pre-clip-meter-colour id="901"/><clipping-meter-colour id="902"/><available-colours><enum value="Green"/><enum value="Red"/></available-colours><halos id="903"/><enable-preview-mode id="904"/></halo-settings>
</device>)";

// A server with the description's device registered, as an arrival makes it.
struct DeviceFixture : ::testing::Test, DescribedDevice
{
    // TEST_F makes a new fixture for each test, so every test starts from a device that still
    // holds its start values.
    DeviceFixture() : DescribedDevice(kDescription) {}
    // ASSERT_TRUE returns only from this helper, not from the calling test: a bundle that is not
    // taken is reported as a fatal failure, but the test's next lines still run.
    void applySet(const std::string& items) { ASSERT_TRUE(DescribedDevice::applySet(items)); }
    // The text of one item. Several are joined with + to make one bundle, which matters because
    // listeners are told after a whole bundle and not item by item.
    static std::string item(int id, const std::string& value) { return setItem(id, value); }
};

// Keeps the ids in the order of the calls, so one listener can watch several controls and a test
// can check at once who was told, how often and in what order. Values are not recorded.
class CountingListener : public Control::Listener
{
public:
    void controlChanged(Control* control) override { calls.push_back(control->getId()); }
    std::vector<int> calls;
};

// The element belongs to the document given: it must not be used after the document has gone or
// parsed another text. Text without a root element gives null, which the callers dereference
// unchecked, so what they pass has to be well formed.
tinyxml2::XMLElement* parseItem(tinyxml2::XMLDocument& document, const std::string& text)
{
    document.Parse(text.c_str());
    return document.RootElement();
}

} // namespace

// Each property type is first built from an element carrying only an id, then updated from item
// elements. The return of update tells whether the value changed, so false covers both text that
// was refused and a value already held.
TEST(Controls, ParseByTheirRules)
{
    LogCapture log;
    tinyxml2::XMLDocument document;
    BoolProperty flag(*parseItem(document, "<x id=\"9\"/>"));
    // A number counts as true unless it is zero, whatever its sign or base: -3 is true and 0x0 is
    // false. The two words are taken in either case.
    const std::vector<std::pair<std::string, bool>> truths = {
        {"1", true}, {"0x0", false}, {"-3", true}, {"TRUE", true}, {"False", false}};
    for (const auto& [text, expected] : truths)
    {
        tinyxml2::XMLDocument item;
        flag.update(*parseItem(item, "<item value=\"" + text + "\"/>"));
        EXPECT_EQ(flag.getValue(), expected) << text;
    }
    tinyxml2::XMLDocument yes;
    // Text that is neither a number nor one of the two words is refused. The last row above left
    // the flag false and it stays so, while the log line names the control by its id, 9.
    EXPECT_FALSE(flag.update(*parseItem(yes, "<item value=\"yes\"/>")));
    EXPECT_FALSE(flag.getValue());
    EXPECT_TRUE(log.contains("Error parsing control: 9"));

    IntProperty number(*parseItem(document, "<x id=\"abc\"/>"));
    // An id that cannot be read becomes -1 and the control is still made, which is why the log
    // line further down speaks of control -1.
    EXPECT_EQ(number.getId(), -1);
    // Leading blanks are skipped and reading stops at the first character that cannot belong to
    // the number, so 7.9 gives 7 and 12abc gives 12. Hexadecimal is read as a pattern of 32 bits:
    // with all of them set, 0xFFFFFFFF is -1.
    const std::vector<std::pair<std::string, int>> ints = {
        {" 42", 42}, {"0x10", 16}, {"7.9", 7}, {"12abc", 12}, {"0xFFFFFFFF", -1}};
    for (const auto& [text, expected] : ints)
    {
        tinyxml2::XMLDocument item;
        number.update(*parseItem(item, "<item value=\"" + text + "\"/>"));
        EXPECT_EQ(number.getValue(), expected) << text;
    }
    tinyxml2::XMLDocument empty;
    // Empty text is no number and does not count as zero: the -1 left by the last row stays.
    EXPECT_FALSE(number.update(*parseItem(empty, "<item value=\"\"/>")));
    EXPECT_EQ(number.getValue(), -1);
    EXPECT_TRUE(log.contains("Error parsing control: -1"));

    // A number that does not fit is refused, never wrapped: as an id and as
    // a value.
    const std::vector<std::pair<std::string, std::optional<int>>> limits = {{"2147483647", 2147483647},
                                                                            {"-2147483648", -2147483647 - 1},
                                                                            {"2147483648", std::nullopt},
                                                                            {"-2147483649", std::nullopt},
                                                                            {"99999999999", std::nullopt},
                                                                            {"0x100000000", std::nullopt},
                                                                            {"0x1FFFFFFFFFFFFFFFF", std::nullopt},
                                                                            {"99999999999999999999", std::nullopt}};
    // Each text goes through both ways in: the parser says nullopt where a control's id falls back
    // to -1. The decimal limits sit next to each other, 2147483647 fits and one more does not. The
    // last two rows do not fit 64 bits either, so reading into a wider type and comparing
    // afterwards would not catch them.
    for (const auto& [text, expected] : limits)
    {
        EXPECT_EQ(parseIntegerText(text.c_str()), expected) << text;
        tinyxml2::XMLDocument element;
        EXPECT_EQ(Control(*parseItem(element, "<x id=\"" + text + "\"/>")).getId(), expected.value_or(-1)) << text;
    }
    // A value unlike -1 and 0, so that the check below can tell a kept value from a fallback.
    number.setValue(5);
    tinyxml2::XMLDocument tooBig;
    EXPECT_FALSE(number.update(*parseItem(tooBig, "<item value=\"99999999999\"/>")));
    EXPECT_EQ(number.getValue(), 5);

    // The second argument is the start value, so an item saying -128 brings no change and update
    // returns false.
    FloatProperty level(*parseItem(document, "<x id=\"4\"/>"), -128.0f);
    tinyxml2::XMLDocument same, nan, negativeZero;
    EXPECT_FALSE(level.update(*parseItem(same, "<item value=\"-128\"/>")));
    EXPECT_TRUE(level.update(*parseItem(nan, "<item value=\"nan\"/>")));
    // NaN is unequal to itself, so a second NaN still counts as a change. A comparison by equality
    // can never settle on it.
    EXPECT_TRUE(level.update(*parseItem(nan, "<item value=\"nan\"/>")));

    StringProperty text(*parseItem(document, "<x id=\"5\"/>"));
    tinyxml2::XMLDocument mic, none, cleared;
    EXPECT_TRUE(text.update(*parseItem(mic, "<item value=\"Mic\"/>")));
    const auto before = log.text();
    // An item without a value attribute leaves the text alone and logs nothing, unlike text that
    // cannot be read. A value that is present but empty is a real value for a string and replaces
    // "Mic" below.
    EXPECT_FALSE(text.update(*parseItem(none, "<item/>")));
    EXPECT_EQ(log.text(), before);
    EXPECT_TRUE(text.update(*parseItem(cleared, "<item value=\"\"/>")));
    EXPECT_EQ(text.getValue(), "");

    CountingListener a;
    text.addListener(&a);
    // Adding the same listener again does not register it twice, and null is ignored. Likewise a
    // second removal finds nothing and does no harm, which lets tests clean up without tracking
    // who is still registered.
    text.addListener(&a);
    text.addListener(nullptr);
    EXPECT_EQ(text.listenerCount(), 1);
    text.removeListener(&a);
    text.removeListener(&a);
    EXPECT_TRUE(text.listenerCount() == 0);
}

// Compares the built model with the description above. Sizes and pointers are asserted where later
// lines index or dereference them; the other checks go on after a failure.
TEST_F(DeviceFixture, BuildsEverySectionFromTheDescription)
{
    ASSERT_TRUE(device);
    EXPECT_EQ(device->getModel(), "Quindel QA USB");
    EXPECT_EQ(device->getProtocol(), "USB");
    EXPECT_EQ(device->getSerialNumber(), "S123");
    EXPECT_EQ(device->getClass(), "Quindel USB");

    // Inputs: "dante" is skipped, the hidden TB ends the list.
    const auto& inputs = device->getInputs();
    // What remains is two analogue inputs, one S/PDIF, one ADAT and one playback, at positions 0
    // to 4.
    ASSERT_EQ(inputs.size(), 5u);
    // The analogue input with a zephra item is built as a class of its own, yet its type stays
    // analogue. Code that needs the extra controls has to cast, as here.
    auto* zephra = dynamic_cast<ZephraInput*>(inputs[0].get());
    ASSERT_TRUE(zephra);
    EXPECT_EQ(zephra->getType(), InputAnalogue);
    EXPECT_EQ(zephra->getModes(), (std::vector<std::string>{"Mic", "Line", "Inst"}));
    EXPECT_TRUE(zephra->getZephra() && zephra->getGain() && zephra->getPhantom());
    EXPECT_EQ(device->findControl(102), zephra->getZephra());
    // An input is itself a control: its own id finds the very object that stands in the list, not
    // a copy.
    EXPECT_EQ(device->findControl(100), inputs[0]);
    // The port is written 0x2, so attributes take hexadecimal too. The port makes it a type of its
    // own, apart from an ADAT input without one.
    EXPECT_EQ(inputs[3]->getType(), InputAdat2);
    EXPECT_EQ(inputTypeName(inputs[3]->getType()), "ADAT 2");
    EXPECT_EQ(inputs[4]->getType(), InputPlayback);
    // The number counts through the whole list, while the type index starts again for each type:
    // Analogue 2 has type index 1, and the S/PDIF input after it has 0.
    EXPECT_EQ(inputs[4]->getNumber(), 4u);
    EXPECT_EQ(inputs[1]->getTypeIndex(), 1u);
    EXPECT_EQ(inputs[2]->getTypeIndex(), 0u);
    // Partners follow from the position alone, 0 with 1 and 2 with 3, even across types: here
    // S/PDIF and ADAT make a pair. With five inputs the last is left without a partner.
    EXPECT_EQ(inputs[0]->getStereoPartner(), inputs[1]);
    EXPECT_EQ(inputs[3]->getStereoPartner(), inputs[2]);
    EXPECT_FALSE(inputs[4]->getStereoPartner());
    // Analogue 1 and the hidden TB both support talkback. So the hidden input is missing from the
    // ordinary list but can still be chosen for talkback.
    ASSERT_EQ(device->getTalkbackInputs().size(), 2u);
    EXPECT_EQ(device->getTalkbackInputs()[1]->getName(), "TB");
    // This playback input comes after the hidden one, where reading stops, so its id was never
    // registered.
    EXPECT_FALSE(device->findControl(160));
    EXPECT_EQ(inputs[0]->getMeter()->getValue(), -128.0f);
    EXPECT_TRUE(inputs[0]->getMeter()->notifyAlways());
    // A type without a name throws instead of giving an empty or made-up name.
    EXPECT_THROW(inputTypeName(static_cast<InputType>(5)), std::runtime_error);

    // Outputs: types by element name, attributes by their rules.
    const auto outputs = device->getOutputs();
    ASSERT_EQ(outputs.size(), 6u);
    std::vector<int> types;
    for (const auto& output : outputs)
        types.push_back(output->getType());
    // In document order: analogue 1 twice, spdif-opt 5, adat 3, loopback 4 and dante 0. Unlike the
    // dante input, the dante output is kept.
    EXPECT_EQ(types, (std::vector<int>{1, 1, 5, 3, 4, 0}));
    // The headphone attribute is optional: 0x1 is read as 1, and an output without the attribute
    // holds nothing.
    EXPECT_EQ(outputs[0]->getHeadphone(), 1);
    EXPECT_FALSE(outputs[1]->getHeadphone());
    EXPECT_TRUE(outputs[0]->isIndependent());
    // The hardware-controls attribute is the index of a front-panel group. An output without it
    // belongs to group 0, so Out 2 shares the exclusive group although its element does not
    // mention any.
    EXPECT_EQ(outputs[0]->getHardwareControls(), device->getMonitoring()->getHardwareControls(1));
    EXPECT_EQ(outputs[1]->getHardwareControls(), device->getMonitoring()->getHardwareControls(0));
    // Outputs pair by position as inputs do, so the optical output and the ADAT output after it
    // are partners.
    EXPECT_EQ(outputs[2]->getStereoPartner(), outputs[3].get());
    EXPECT_EQ(outputs[3]->getStereoPartner(), outputs[2].get());
    EXPECT_EQ(device->getAdatOutputs().size(), 1u);

    // Monitoring, mixer, clocking, settings, firmware, state, halo, quick start.
    const auto& monitoring = *device->getMonitoring();
    ASSERT_EQ(monitoring.getGroups().size(), 2u);
    EXPECT_TRUE(monitoring.getGroups()[0]->isExclusive());
    // A group takes its floor from min-gain. Without that attribute, as in the second group, the
    // floor is -128.
    EXPECT_FLOAT_EQ(monitoring.getGroups()[0]->getMinGain(), -96.5f);
    EXPECT_FLOAT_EQ(monitoring.getGroups()[0]->getMaxGain(), 0.0f);
    EXPECT_FLOAT_EQ(monitoring.getGroups()[1]->getMinGain(), -128.0f);
    EXPECT_EQ(monitoring.getGroups()[1]->getIndex(), 1u);
    EXPECT_TRUE(monitoring.getTalkback());
    const auto& mixer = *device->getMixer();
    EXPECT_EQ(mixer.getInputs().size(), 2u);
    EXPECT_EQ(mixer.getMixes().size(), 4u);
    EXPECT_TRUE(mixer.getAvailable()->getValue()); // true until the server says otherwise
    EXPECT_FALSE(device->findControl(39));         // commands are not registered
    EXPECT_EQ(mixer.getMix(3)->getStereoPartner(), mixer.getMix(2));
    // Meters and the snapshot announce every report, a repeated value too,
    // whoever watches them.
    for (const auto& mix : mixer.getMixes())
        EXPECT_TRUE(mix->getMeter()->notifyAlways()) << mix->getName();
    EXPECT_TRUE(device->getSnapshot()->notifyAlways());
    EXPECT_FALSE(device->getSaveSnapshot()->notifyAlways());
    EXPECT_EQ(device->getClocking()->getSampleRates().size(), 3u);
    // There is no clock-source element, so the control is null. The value getter then gives an
    // empty string, so a view can ask for the value without checking first.
    EXPECT_FALSE(device->getClocking()->getClockSource());
    EXPECT_EQ(device->getClocking()->getClockSourceValue(), "");
    // The element is there but offers the single value Input, and the device then reports that it
    // has no meter source.
    EXPECT_FALSE(device->getSettings()->hasMeterSource());
    EXPECT_EQ(device->getSettings()->getSpdifName(), "Digital I/O");
    EXPECT_TRUE(device->getSettings()->hasTalkback());
    // The description does give this id, but on an element named x that the firmware section does
    // not read, so no control exists for it.
    EXPECT_FALSE(device->findControl(602));
    EXPECT_TRUE(device->getFirmware()->getFirmwareProgress());
    // Until the first bundle the power mode is -1, which is not a mode heard from the server. In
    // that state the device counts as bus powered and as short of power.
    EXPECT_EQ(device->getState()->getPowerMode(), -1);
    EXPECT_TRUE(device->getState()->isBusPowered());
    EXPECT_FALSE(device->getState()->hasSufficientPower());
    EXPECT_TRUE(device->getHaloSettings()->isSupported());
    EXPECT_EQ(device->getHaloSettings()->getAvailableColours().size(), 2);
    EXPECT_EQ(device->getQuickStart()->getUrl(), "https://example.invalid/start");
    // The value attribute decides, not the element's name: x adds "B", and the enum without a
    // value is left out instead of adding an empty entry.
    EXPECT_EQ(device->getPresetValues(), (std::vector<std::string>{"A", "B"}));
    // The device hands out its server's own list of approvals, so a change made through either is
    // seen through both.
    EXPECT_EQ(device->getAuthorisation(), server->getAuthorisation());
}

// An input's type index is its position among the inputs of its type, in
// whatever order the device lists them: each case is a list of input kinds
// (a analogue, s S/PDIF, d ADAT, D ADAT port 2, p playback, x an element
// that makes no input) and the expected index of every input made.
// A description with more than any interface has is refused with an error
// line before anything is built; one at the limits is built.
TEST(DeviceBounds, DescriptionsBeyondEveryInterfaceAreRefused)
{
    auto repeat = [](const std::string& element, std::size_t times) {
        std::string text;
        for (std::size_t i = 0; i < times; ++i)
            text += element;
        return text;
    };
    // The three counts vary independently, so a row can exceed one limit and keep the others:
    // mixer(2, 17, 2) has one mix too many and nothing else out of range.
    auto mixer = [&](std::size_t mixerInputs, std::size_t mixes, std::size_t mixInputs) {
        return "<mixer><inputs>" + repeat("<input><source/></input>", mixerInputs) + "</inputs><mixes>" +
               repeat("<mix>" + repeat("<input><gain/></input>", mixInputs) + "</mix>", mixes) + "</mixes></mixer>";
    };
    struct Case
    {
        const char* what;
        std::string content;
        const char* refusal; // empty: built
    };
    // The first row reaches all the counted limits together and is built, so no limit is too
    // tight. The counted rows after it each pass one limit, most by exactly one. The last rows do
    // the same for ids: 0x100000000 needs 33 bits, and the message quotes the id as written,
    // leading blank included.
    const Case cases[] = {
        {"at every limit",
         "<inputs>" + repeat("<playback/>", 132) + "</inputs><outputs>" + repeat("<analogue/>", 128) + "</outputs>" +
             mixer(30, 16, 30) + "<monitoring><hardware-controls>" +
             repeat("<hardware-controls><gain/></hardware-controls>", 16) +
             "</hardware-controls></monitoring><clocking><sample-rate>" + repeat("<enum value=\"1\"/>", 32) +
             "</sample-rate></clocking>",
         ""},
        {"133 inputs", "<inputs>" + repeat("<playback/>", 133) + "</inputs>", "133 inputs (at most 132)"},
        {"3000 inputs", "<inputs>" + repeat("<analogue/>", 3000) + "</inputs>", "3000 inputs (at most 132)"},
        {"129 outputs", "<outputs>" + repeat("<analogue/>", 129) + "</outputs>", "129 outputs (at most 128)"},
        {"17 mixes", mixer(2, 17, 2), "17 mixes (at most 16)"},
        {"31 mixer inputs", mixer(31, 1, 1), "31 mixer inputs (at most 30)"},
        {"31 inputs of a mix", mixer(2, 2, 31), "31 inputs of a mix (at most 30)"},
        {"17 front-panel control groups",
         "<monitoring><hardware-controls>" + repeat("<hardware-controls><gain/></hardware-controls>", 17) +
             "</hardware-controls></monitoring>",
         "17 front-panel control groups (at most 16)"},
        {"33 sample rates", "<clocking><sample-rate>" + repeat("<enum value=\"1\"/>", 33) + "</sample-rate></clocking>",
         "33 values of sample-rate (at most 32)"},
        {"33 modes of an input",
         "<inputs><analogue><mode>" + repeat("<enum value=\"Mic\"/>", 33) + "</mode></analogue></inputs>",
         "33 values of mode (at most 32)"},
        {"an item id beyond an int", "<outputs><analogue><gain id=\"99999999999\"/></analogue></outputs>",
         "item id 99999999999 of gain does not fit"},
        {"a negative item id beyond an int", "<nickname id=\" -2147483649\"/>",
         "item id  -2147483649 of nickname does not fit"},
        {"a hexadecimal item id beyond 32 bits", "<inputs><analogue><meter id=\"0x100000000\"/></analogue></inputs>",
         "item id 0x100000000 of meter does not fit"},
        {"item ids at the ends of an int", "<nickname id=\"2147483647\"/><seal-broken id=\"-2147483648\"/>", ""},
    };
    // The order matters: locals are destroyed in reverse, so the server goes before the registry
    // it points to, and the registry before the log of sent messages.
    SentLog sent;
    DeviceRegistry registry(&sent);
    const auto server = std::make_shared<Server>(1, "studio", "", &registry);
    for (const auto& c : cases)
    {
        // A new capture for each case, so that a refusal logged by an earlier row cannot satisfy
        // or spoil this one.
        LogCapture log;
        tinyxml2::XMLDocument document;
        // Asserted because a document that fails to parse has no root element to hand to create.
        ASSERT_EQ(document.Parse(("<device id=\"2\" model=\"M\">" + c.content + "</device>").c_str()),
                  tinyxml2::XML_SUCCESS);
        const auto device = Device::create(document.RootElement(), server);
        // Both sides have to agree: a row with a refusal text must give null, and a row with an
        // empty one must give a device. The log line is then checked too, so that a description
        // refused for another reason does not pass.
        EXPECT_EQ(device == nullptr, *c.refusal != '\0') << c.what;
        if (*c.refusal)
            EXPECT_TRUE(log.contains(std::string("Device description refused: ") + c.refusal)) << c.what;
        else
            EXPECT_FALSE(log.contains("refused")) << c.what;
    }
}

TEST(InputTypeIndex, CountsOnlyEarlierInputsOfTheSameType)
{
    // One letter makes one element, one index belongs to one input made. An x therefore has no
    // entry: "axaxa" has five letters and three indices.
    struct Case
    {
        const char* kinds;
        std::vector<unsigned> indices;
    };
    const Case cases[] = {
        {"aaaspp", {0, 1, 2, 0, 0, 1}}, // grouped by type
        {"apapsa", {0, 0, 1, 1, 0, 2}}, // interleaved
        {"ppaas", {0, 1, 0, 1, 0}},     // playback first
        {"sas", {0, 0, 1}},             // a type split by another
        {"dDdDa", {0, 0, 1, 1, 0}},     // the two ADAT ports are two types
        {"axaxa", {0, 1, 2}},           // skipped elements take no number
        {"p", {0}},
    };
    // The tags are left open so that the loop can add an id to each. d and D are the same element
    // and differ only by the port.
    const std::map<char, std::string> element{{'a', "<analogue"},        {'s', "<spdif-rca"}, {'d', "<adat"},
                                              {'D', "<adat port=\"2\""}, {'p', "<playback"},  {'x', "<dante"}};
    for (const auto& c : cases)
    {
        std::string inputs;
        // The id goes up with every letter, skipped kinds included, so no two elements of a
        // description share one.
        int id = 100;
        for (const char* k = c.kinds; *k; ++k, ++id)
            inputs += element.at(*k) + " id=\"" + std::to_string(id) + "\"/>";
        DescribedDevice model(R"(<device id="3" model="M" protocol="USB"><inputs>)" + inputs + "</inputs></device>");
        ASSERT_TRUE(model.device) << c.kinds;
        const auto& made = model.device->getInputs();
        // Asserted, since the loop below indexes both lists by the same number. In "apapsa" the
        // last input stands at position 5 but has index 2, because two analogue inputs come before
        // it.
        ASSERT_EQ(made.size(), c.indices.size()) << c.kinds;
        for (std::size_t i = 0; i < made.size(); ++i)
            EXPECT_EQ(made[i]->getTypeIndex(), c.indices[i]) << c.kinds << ", input " << i;
    }
}

// A setter only writes a request; the model changes when the server's echo arrives. The requests
// are compared as whole texts, so attribute order, indentation and line ends count too.
TEST_F(DeviceFixture, SetsAreWrittenExactlyAndLeaveValuesAlone)
{
    // A cast to a reference throws if the input is of another class, so no null check is needed.
    auto& zephra = dynamic_cast<ZephraInput&>(*device->getInputs()[0]);
    zephra.setPhantom(true);
    EXPECT_EQ(sent.takeOne(), oneItemSet(3, 104, "true"));
    EXPECT_FALSE(zephra.getPhantom()->getValue()); // until the echo
    applySet(item(104, "true"));
    EXPECT_TRUE(zephra.getPhantom()->getValue());
    zephra.setPhantom(true); // current: nothing
    EXPECT_TRUE(sent.messages.empty());

    // The request holds the float exactly as stored: the float nearest to 0.1 is slightly larger,
    // and 17 digits show it. 0.5 has an exact form and stays short.
    device->getMixer()->getMixes()[0]->getInputs()[0]->setGain(0.1f);
    EXPECT_EQ(sent.takeOne(), oneItemSet(3, 51, "0.10000000149011612"));
    device->getMixer()->getMixes()[0]->getInputs()[0]->setPan(0.5f);
    EXPECT_EQ(sent.takeOne(), oneItemSet(3, 52, "0.5"));
    // The characters that XML reserves are escaped on the way out, or the quotation mark would end
    // the attribute early.
    device->setNickname("a<b&\"c");
    EXPECT_EQ(sent.takeOne(), oneItemSet(3, 1, "a&lt;b&amp;&quot;c"));
    // The name asked last is not empty, so this is not dropped as a repetition: an empty nickname
    // is not sent at all.
    device->setNickname("");
    EXPECT_TRUE(sent.messages.empty());
    // A command writes its argument as the value. Its id was never registered as a control, so
    // findControl does not know it, yet requests can be made with it.
    device->getMixer()->addStereoInput(17);
    EXPECT_EQ(sent.takeOne(), oneItemSet(3, 40, "17"));

    // A batch: the first open set is discarded, the second goes out whole.
    device->beginSet();
    // This 10 belongs to the set that the next beginSet throws away, so only 20 is seen in the
    // message below.
    zephra.setGain(10);
    device->beginSet();
    zephra.setGain(20);
    zephra.setZephra(true);
    // While a set is open, setters collect their items instead of sending them. Nothing leaves
    // before commitSet.
    EXPECT_TRUE(sent.messages.empty());
    device->commitSet();
    EXPECT_EQ(
        sent.takeOne(),
        "<set devid=\"3\">\n    <item id=\"103\" value=\"20\"/>\n    <item id=\"102\" value=\"true\"/>\n</set>\n");
    // A set committed without items is still sent, as an empty element.
    device->beginSet();
    device->commitSet();
    EXPECT_EQ(sent.takeOne(), "<set devid=\"3\"/>\n");
    device->beginSet();
    zephra.setGain(5);
    // Aborting closes the set, so the commit after it finds none open and sends nothing, not even
    // an empty element.
    device->abortSet();
    device->commitSet();
    EXPECT_TRUE(sent.messages.empty());

    device->subscribe();
    // This message has a form of its own: a blank before the slash and no line end, unlike the
    // sets above.
    EXPECT_EQ(sent.takeOne(), "<device-subscribe devid=\"3\" subscribe=\"true\" />");
}

// Each section checks a request before it writes it. A refused request leaves no message, so every
// rule is tested by an empty log beside a neighbouring value that does go out.
TEST_F(DeviceFixture, SectionSettersFollowTheirRules)
{
    auto& clocking = *device->getClocking();
    clocking.setSampleRate("48000");
    EXPECT_EQ(sent.takeOne(), oneItemSet(3, 300, "48000"));
    // Only the rates listed in the description may be asked for, and 88200 is not one of the
    // three.
    clocking.setSampleRate("88200");
    EXPECT_TRUE(sent.messages.empty());
    applySet(item(300, "48000"));
    clocking.setSampleRate("48000"); // current, still sent
    EXPECT_EQ(sent.takeOne(), oneItemSet(3, 300, "48000"));
    // Without a clock source control the setter does nothing, so callers need not check for one.
    clocking.setClockSource("Internal");
    EXPECT_TRUE(sent.messages.empty());

    auto& settings = *device->getSettings();
    applySet(item(401, "RCA"));
    // Two different reasons for silence: RCA is the mode already held, and Coax is not among the
    // modes listed.
    settings.setSpdifMode("RCA");
    settings.setSpdifMode("Coax");
    EXPECT_TRUE(sent.messages.empty());
    settings.setSpdifMode("Optical");
    EXPECT_EQ(sent.takeOne(), oneItemSet(3, 401, "Optical"));
    // The caller passes an input's id but the request carries its name: 150 is the hidden input
    // TB. 151 is no talkback input, so nothing is written.
    settings.setTalkbackInputSource(150);
    EXPECT_EQ(sent.takeOne(), oneItemSet(3, 402, "TB"));
    settings.setTalkbackInputSource(151);
    EXPECT_TRUE(sent.messages.empty());

    auto& halo = *device->getHaloSettings();
    // The names of the colours' roles are matched with their case, so "clip" finds nothing. "Clip"
    // reaches the item for the clipping meter colour.
    halo.setColour("clip", "Red");
    EXPECT_TRUE(sent.messages.empty());
    halo.setColour("Clip", "Red");
    EXPECT_EQ(sent.takeOne(), oneItemSet(3, 902, "Red"));

    auto& output = *device->getOutputs()[0];
    // Output nicknames may have at most 11 characters. A longer one is dropped whole, not cut to
    // fit.
    output.setNickname("123456789012");
    EXPECT_TRUE(sent.messages.empty());
    output.setNickname("12345678901");
    EXPECT_EQ(sent.takeOne(), oneItemSet(3, 208, "12345678901"));
    // The ADAT output's element has no gain, so there is no item to write to.
    device->getOutputs()[3]->setGain(-128.0f); // no gain property
    EXPECT_TRUE(sent.messages.empty());
    // The argument picks the item and the value is just true: 1 is the assignment of the mix with
    // talkback, item 212.
    output.assign(1);
    EXPECT_EQ(sent.takeOne(), oneItemSet(3, 212, "true"));
    device->getMonitoring()->setPreset("Mono");
    EXPECT_TRUE(sent.messages.empty());
    device->getMonitoring()->setPreset("Surround");
    EXPECT_EQ(sent.takeOne(), oneItemSet(3, 19, "Surround"));
    device->getQuickStart()->disableMsdMode();
    EXPECT_EQ(sent.takeOne(), oneItemSet(3, 800, "false"));
    // Starting the update is a command: true is written to its item.
    device->getFirmware()->updateFirmware();
    EXPECT_EQ(sent.takeOne(), oneItemSet(3, 604, "true"));
    // The index counts the values that were kept, from 0: A and then B. Index 2 is past the end
    // and is ignored.
    device->selectPreset(1);
    EXPECT_EQ(sent.takeOne(), oneItemSet(3, 502, "B"));
    device->selectPreset(2);
    EXPECT_TRUE(sent.messages.empty());

    // The mode comes only from bundles: 2 means enough power and 0 does not, so having heard some
    // mode is not sufficient.
    applySet(item(700, "2"));
    EXPECT_TRUE(device->getState()->hasSufficientPower());
    applySet(item(700, "0"));
    EXPECT_FALSE(device->getState()->hasSufficientPower());
}

// Setters that send only a change compare with what was last asked until
// the server answers: a request that takes back one whose echo has not come
// goes out, a repeated one does not, and after the echo the value counts
// again. A refusal is an answer too: the server answers with the value it
// keeps, the control's listeners hear of it (a view that shows the refused
// value shows the held one again) and the same request can be made again.
TEST_F(DeviceFixture, ChangeOnlySettersCompareWithTheLastRequestUntilTheServerAnswers)
{
    auto& output = *device->getOutputs()[0];
    auto* group = device->getMonitoring()->getHardwareControls(0);
    auto& input = dynamic_cast<AnalogueInput&>(*device->getInputs()[0]);
    struct Case
    {
        const char* what;
        int id;
        std::string asked, held;       // held: the value the model holds
        std::function<void(bool)> set; // true: ask `asked`, false: ask `held`
    };
    // Each row puts a setter with its own argument type behind the same bool, so one loop can test
    // them all. Listed values are used where a setter checks against a list, as any other would be
    // dropped for that reason. The functions refer to the objects above, which outlive them.
    const std::vector<Case> cases{
        {"output mute", 203, "true", "false", [&](bool ask) { output.setMute(ask); }},
        {"output gain", 202, "-1", "0", [&](bool ask) { output.setGain(ask ? -1.0f : 0.0f); }},
        {"output source", 205, "100", "0", [&](bool ask) { output.setSource(ask ? 100 : 0); }},
        {"monitor mute", 12, "true", "false", [&](bool ask) { group->setMute(ask); }},
        {"talkback", 18, "true", "false", [&](bool ask) { device->getMonitoring()->setTalkback(ask); }},
        {"monitor preset", 19, "Surround", "Stereo",
         [&](bool ask) { device->getMonitoring()->setPreset(ask ? "Surround" : "Stereo"); }},
        {"S/PDIF mode", 401, "Optical", "RCA",
         [&](bool ask) { device->getSettings()->setSpdifMode(ask ? "Optical" : "RCA"); }},
        {"input phantom", 104, "true", "false", [&](bool ask) { input.setPhantom(ask); }},
        {"input gain", 103, "10", "0", [&](bool ask) { input.setGain(ask ? 10 : 0); }},
        {"input mode", 101, "Line", "Mic", [&](bool ask) { input.setMode(ask ? "Line" : "Mic"); }},
        {"device nickname", 1, "Studio", "Desk", [&](bool ask) { device->setNickname(ask ? "Studio" : "Desk"); }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Brings the control to a known value first, so the row does not depend on the start value
        // and the request that follows is a real change.
        applySet(item(c.id, c.held));
        c.set(true);
        EXPECT_EQ(sent.takeOne(), oneItemSet(3, c.id, c.asked));
        c.set(true); // asked already
        EXPECT_TRUE(sent.messages.empty());
        // For the output gain the model still holds 0 here, since the echo of -1 has not come.
        // Compared with the model, asking for 0 would look like no change and the server would
        // stay at -1.
        c.set(false); // takes it back before the echo
        EXPECT_EQ(sent.takeOne(), oneItemSet(3, c.id, c.held));
        // The echoes come: the first changes the value, from then on the
        // value counts.
        applySet(item(c.id, c.asked));
        applySet(item(c.id, c.held));
        // Both requests are answered and the model holds this value, so asking for it again is no
        // change.
        c.set(false);
        EXPECT_TRUE(sent.messages.empty());

        // Refused: the answer is the value held.
        CountingListener listener;
        device->findControl(c.id)->addListener(&listener);
        c.set(true);
        EXPECT_EQ(sent.takeOne(), oneItemSet(3, c.id, c.asked));
        // The value does not differ from the one in the model, so a notification on changes alone
        // would say nothing and a view would go on showing the refused value.
        applySet(item(c.id, c.held));
        EXPECT_EQ(listener.calls, std::vector<int>{c.id}) << "the refusal was not told";
        c.set(true); // asked again
        EXPECT_EQ(sent.takeOne(), oneItemSet(3, c.id, c.asked));
        // An answer with the value held while nothing is asked tells nobody.
        applySet(item(c.id, c.held));
        // The bundle just before answered the request still open and was announced for that. Its
        // call is cleared, so that only the repeated bundle, which answers nothing, is judged.
        listener.calls.clear();
        applySet(item(c.id, c.held));
        EXPECT_TRUE(listener.calls.empty());
    }
}

// The full bundle that answers a subscription leaves out every item at its
// start value ("locked" while the clock is not locked, a switch that is
// off, a gain at its floor, an empty nickname): whatever a control held
// while the device was not subscribed, it then holds its start value. The
// items no full bundle carries (the right mix of a pair, the halo commands)
// keep what they held, and bundles that are not the answer change nothing.
TEST_F(DeviceFixture, TheSubscriptionsBundleStandsForWhatItLeavesOut)
{
    struct Case
    {
        int id;
        std::string held;   // heard before the device was hidden
        std::string answer; // what the control holds after the answer
    };
    // The held values are chosen to differ from the start values, as a reset could not be seen
    // otherwise. The two controls that no full bundle carries have the same text in both columns.
    const std::vector<Case> cases = {
        {301, "true", "false"}, // locked
        {11, "true", "false"},  // monitor dim
        {10, "-20", "-128"},    // monitor gain
        {1, "Desk", ""},        // device nickname
        {51, "-6", "-128"},     // mix A, left: gain
        {52, "30", "0"},        // and pan
        {53, "true", "false"},  // and mute
        {31, "140", "0"},       // mixer input source
        {104, "true", "false"}, // input phantom power
        {103, "12", "0"},       // input gain
        {208, "Mains", ""},     // output nickname
        {203, "true", "false"}, // output mute
        {202, "-10", "-128"},   // output level: off
        {12, "false", "true"},  // listed in the answer: takes its value
        {63, "-6", "-6"},       // mix A, right: never in a full bundle
        {903, "1,2", "1,2"},    // halos: never in a full bundle
    };
    // Turns any kind of control into text so that one table can cover them all. Floats go through
    // a stream, which writes -128 where to_string would write -128.000000. A missing id gives text
    // that matches no row.
    const auto valueOf = [&](int id) -> std::string {
        const auto control = device->findControl(id);
        if (const auto* flag = dynamic_cast<BoolProperty*>(control.get()))
            return flag->getValue() ? "true" : "false";
        if (const auto* number = dynamic_cast<IntProperty*>(control.get()))
            return std::to_string(number->getValue());
        if (const auto* level = dynamic_cast<FloatProperty*>(control.get()))
        {
            std::ostringstream text;
            text << level->getValue();
            return text.str();
        }
        if (const auto* text = dynamic_cast<StringProperty*>(control.get()))
            return text->getValue();
        return "no such control";
    };
    // A fresh device's output level is off, as the server's starts.
    EXPECT_EQ(valueOf(202), "-128");
    // This bundle has a sample rate as a full one does, but it comes before subscribe() and so is
    // no answer to it.
    std::string held = item(300, "48000");
    for (const auto& c : cases)
        held += item(c.id, c.held);
    applySet(held);
    for (const auto& c : cases)
        ASSERT_EQ(valueOf(c.id), c.held) << c.id;

    CountingListener listener;
    for (const auto& c : cases)
        device->findControl(c.id)->addListener(&listener);
    device->subscribe();
    // The subscription request itself is of no interest here and is thrown away.
    sent.messages.clear();
    applySet(item(18, "true")); // no sample rate: not the full bundle
    for (const auto& c : cases)
        EXPECT_EQ(valueOf(c.id), c.held) << c.id;
    // The sample rate marks this bundle as the answer. Monitor mute is listed and becomes true;
    // the controls left out fall back, the monitor gain for example from -20 to -128.
    applySet(item(300, "48000") + item(12, "true") + item(18, "false"));
    std::vector<int> changed;
    for (const auto& c : cases)
    {
        EXPECT_EQ(valueOf(c.id), c.answer) << c.id;
        // Only the 14 rows whose value really changes belong here; the two that keep theirs must
        // not be announced.
        if (c.answer != c.held)
            changed.push_back(c.id);
    }
    // Each heard once, after the whole bundle.
    std::sort(changed.begin(), changed.end());
    auto calls = listener.calls;
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls, changed);

    // Answered: a later bundle without them is an echo again.
    applySet(item(301, "true"));
    // The first bundle with a sample rate used up the subscription. If this one counted as an
    // answer as well, "locked" would fall back to false.
    applySet(item(300, "44100"));
    EXPECT_EQ(valueOf(301), "true");
    for (const auto& c : cases)
        device->findControl(c.id)->removeListener(&listener);
}

// The items build on each other: sources and switches set in one step are still in force in the
// next, such as the talkback of mix 50.
TEST_F(DeviceFixture, BundlesNotifyAfterApplyingAndOutputSourcesDriveTheFreeMix)
{
    LogCapture log;
    CountingListener listener;
    device->findControl(1)->addListener(&listener);
    device->findControl(2)->addListener(&listener);
    device->getInputs()[0]->getMeter()->addListener(&listener);
    // An unknown id and an item without one are passed over, and the items after them are still
    // applied: item 2 comes behind the unknown 99.
    applySet(item(1, "Desk") + item(99, "x") + item(2, "1") + "<item value=\"no id\"/>");
    EXPECT_EQ(listener.calls, (std::vector<int>{1, 2}));
    EXPECT_EQ(log.count("Device received a <set/> with an unknown ID: 99"), 1u);

    // Items the description has but the client does not keep (the
    // temperature, the reset command, the pairing state) are skipped
    // quietly; an id the description never had is still an error.
    applySet(item(702, "41") + item(4, "false") + item(1000, "Paired") + item(1, "Stage") + item(98, "x"));
    EXPECT_EQ(device->getNicknameValue(), "Stage");
    // One for 99 earlier and one for 98 now. Neither the quiet ids nor the item without an id add
    // to this count.
    EXPECT_EQ(log.count("unknown ID"), 2u) << log.text();
    EXPECT_EQ(log.count("Device received a <set/> with an unknown ID: 98"), 1u);
    listener.calls.clear();
    // -128 is already the meter's start value, so neither item changes anything, and both are
    // announced even within one bundle.
    applySet(item(105, "-128") + item(105, "-128"));
    EXPECT_EQ(listener.calls, (std::vector<int>{105, 105})); // meters notify always

    // Mixes 50 and 65 are the even ones: two outputs on mix 50 leave one pair free.
    CountingListener freeMix;
    device->getMixer()->getFreeMix()->addListener(&freeMix);
    // Even means the position in the list, counted from 0, not the id. Both outputs use mix 50, so
    // mix 65 is free, and the two changed sources in one bundle lead to a single call.
    applySet(item(205, "50") + item(220, "50"));
    EXPECT_TRUE(device->getMixer()->getFreeMix()->getValue());
    EXPECT_EQ(freeMix.calls.size(), 1u);
    // Now mixes 50 and 65 are both in use and no pair is left.
    applySet(item(230, "65"));
    EXPECT_FALSE(device->getMixer()->getFreeMix()->getValue());
    // Mix 62 stands at position 1, so moving the output there gives mix 65 back. That makes three
    // calls, one for each bundle.
    applySet(item(230, "62")); // an odd mix does not count
    EXPECT_TRUE(device->getMixer()->getFreeMix()->getValue());
    EXPECT_EQ(freeMix.calls.size(), 3u);

    EXPECT_TRUE(device->getOutputs()[0]->isSourcedFromMix());
    // The name of a mix source depends on the mix too: switching on its talkback changes the
    // output's source name without any change to the output.
    applySet(item(60, "true"));
    EXPECT_EQ(device->getOutputs()[0]->getSourceName(), "Custom Mix + Talkback");
    // With a plain input as source, the output's stereo switch decides between the input's stereo
    // name and its single name.
    applySet(item(205, "100") + item(206, "true"));
    EXPECT_EQ(device->getOutputs()[0]->getSourceName(), "Analogue 1-2");
    applySet(item(206, "false"));
    EXPECT_EQ(device->getOutputs()[0]->getSourceName(), "Analogue 1");

    // The mixer input gets Analogue 2 as its source, and the mix gets gain and pan for that input.
    // The copy below joins the two: one entry for each input of the mix, with the source's id
    // beside the levels.
    applySet(item(31, "110") + item(52, "12.5") + item(51, "-6"));
    const auto settings = device->getMixer()->getMixes()[0]->copySettings();
    ASSERT_EQ(settings.entries.size(), 2u);
    EXPECT_EQ(settings.entries[0].sourceId, 110);
    // The copy holds the pan as a whole number, so 12.5 becomes 13.
    EXPECT_EQ(settings.entries[0].pan, 13);
    EXPECT_FLOAT_EQ(settings.entries[0].gain, -6.0f);
    // Still on from item 60 further up.
    EXPECT_TRUE(settings.talkback);
    // The search from an input to the mixer input is the reverse of getSourceInput below. Null
    // finds nothing, although the other mixer input has no source.
    EXPECT_EQ(device->getMixer()->findInputForSource(device->getInputs()[1].get()),
              device->getMixer()->getInputs()[0].get());
    EXPECT_EQ(device->getMixer()->getInputs()[0]->getSourceInput(), device->getInputs()[1].get());
    EXPECT_FALSE(device->getMixer()->findInputForSource(nullptr));
    device->getMixer()->getFreeMix()->removeListener(&freeMix);
    device->findControl(1)->removeListener(&listener);
    device->findControl(2)->removeListener(&listener);
    device->getInputs()[0]->getMeter()->removeListener(&listener);
}

// Listeners that come and go while a bundle is being announced: the rest
// still hear it once, a removed one is not called, an added one hears this
// bundle already. Listeners are called by index, first added first.
TEST_F(DeviceFixture, ListenersMayComeAndGoDuringANotification)
{
    // A listener that logs its name and can change the list of listeners from inside the call.
    struct Named : Control::Listener
    {
        Named(std::string n, std::vector<std::string>& l) : name(std::move(n)), log(l) {}
        void controlChanged(Control*) override
        {
            log.push_back(name);
            // The action is taken out before it runs, so it happens once: the second bundle then
            // shows the list as the change left it.
            if (auto once = std::exchange(action, {}))
                once();
        }
        std::string name;
        std::vector<std::string>& log;
        std::function<void()> action;
    };
    enum Change
    {
        Remove,
        Add,
        RemoveAndAdd
    };
    // The actor does the change to the target while it is being called. The two lists are the
    // names called during that bundle and during the next.
    struct Case
    {
        const char* what;
        char actor;
        Change change;
        char target;
        std::vector<std::string> first, second;
    };
    // In the first row C moves from index 2 to 1 when B leaves. If the walk simply went on to
    // index 2, C would be missed. In the last row B goes to the end, so the list is A, C, B and B
    // is still called, as the last.
    const Case cases[] = {
        {"B removes itself", 'B', Remove, 'B', {"A", "B", "C"}, {"A", "C"}},
        {"A removes C, not yet called", 'A', Remove, 'C', {"A", "B"}, {"A", "B"}},
        {"C removes A, already called", 'C', Remove, 'A', {"A", "B", "C"}, {"B", "C"}},
        {"B adds D", 'B', Add, 'D', {"A", "B", "C", "D"}, {"A", "B", "C", "D"}},
        {"A removes B, not yet called, and adds it again", 'A', RemoveAndAdd, 'B', {"A", "C", "B"}, {"A", "C", "B"}},
    };
    const auto nickname = device->getNickname();
    int bundle = 0;
    for (const auto& c : cases)
    {
        // Declared before the listeners, which hold a reference to it. They are kept behind
        // pointers, so the addresses given to the control stay valid.
        std::vector<std::string> log;
        std::map<char, std::unique_ptr<Named>> listeners;
        for (char name : {'A', 'B', 'C', 'D'})
            listeners[name] = std::make_unique<Named>(std::string(1, name), log);
        // D is made but not added: it comes in only through the action of the row that names it.
        for (char name : {'A', 'B', 'C'})
            nickname->addListener(listeners[name].get());
        auto* target = listeners[c.target].get();
        // The action refers to this round's locals. That holds because it runs inside the applySet
        // just below.
        listeners[c.actor]->action = [&] {
            if (c.change != Add)
                nickname->removeListener(target);
            if (c.change != Remove)
                nickname->addListener(target);
        };
        // The counter makes every name new. A nickname that repeats the value held would not be
        // announced and both lists would stay empty.
        applySet(item(1, "name " + std::to_string(++bundle)));
        EXPECT_EQ(log, c.first) << c.what;
        log.clear();
        applySet(item(1, "name " + std::to_string(++bundle)));
        EXPECT_EQ(log, c.second) << c.what;
        // Takes off all four, whether they are registered or not, so the next row begins with an
        // empty list.
        for (const auto& [name, listener] : listeners)
            nickname->removeListener(listener.get());
    }
}

// A watcher destroyed while its controls live leaves no listener behind,
// and one that outlives its control does not reach back into it.
TEST_F(DeviceFixture, AListenerThatGoesFirstLeavesNothingBehind)
{
    const auto nickname = device->getNickname();
    const auto sealBroken = device->getSealBroken();
    {
        // It never removes itself and has no destructor of its own, so the base class has to take
        // it off both controls when the block ends.
        CountingListener forgetful;
        nickname->addListener(&forgetful);
        sealBroken->addListener(&forgetful);
        applySet(item(1, "Desk"));
        EXPECT_EQ(forgetful.calls, (std::vector<int>{1}));
    }
    EXPECT_EQ(nickname->listenerCount(), 0);
    EXPECT_EQ(sealBroken->listenerCount(), 0);
    applySet(item(1, "Stage") + item(2, "true")); // nobody left to call

    // Here the order is turned round: the temporary control dies first. The listener must forget
    // it, or its own end would reach into an object already gone, while its tie to the nickname
    // has to stay intact.
    CountingListener survivor;
    {
        StringProperty temporary(77);
        temporary.addListener(&survivor);
        nickname->addListener(&survivor);
    }
    nickname->removeListener(&survivor);
    EXPECT_EQ(nickname->listenerCount(), 0);
}

// Two servers share one registry, so a device is known by the pair of connection id and device id.
// The fixture's server has connection id 7.
TEST_F(DeviceFixture, ServerMessagesReachOnlyTheirDevices)
{
    LogCapture log(TraceDevices);
    auto other = std::make_shared<Server>(9, "other", "", &registry);
    tinyxml2::XMLDocument arrival;
    // The same device id and item id as the fixture's device. Only the connection tells the two
    // apart.
    arrival.Parse("<device-arrival><device id=\"3\" model=\"M\"><nickname id=\"1\"/></device></device-arrival>");
    other->dispatch(*arrival.RootElement());
    auto otherDevice = registry.find({9, 3});
    ASSERT_TRUE(otherDevice);
    applySet(item(1, "mine"));
    EXPECT_EQ(otherDevice->getNicknameValue(), "");
    tinyxml2::XMLDocument hex;
    // A device id may be written in hexadecimal, so 0x3 reaches device 3.
    hex.Parse("<set devid=\"0x3\"><item id=\"1\" value=\"hex\"/></set>");
    server->dispatch(*hex.RootElement());
    EXPECT_EQ(device->getNicknameValue(), "hex");

    // One document serves for all the messages below, since each Parse replaces the text before
    // it. A message that cannot be delivered is logged and changes no device.
    tinyxml2::XMLDocument bad;
    bad.Parse("<set><item id=\"1\" value=\"x\"/></set>");
    server->dispatch(*bad.RootElement());
    EXPECT_TRUE(log.contains("Error reading devid from <set/> element"));
    bad.Parse("<set devid=\"44\"/>");
    server->dispatch(*bad.RootElement());
    EXPECT_TRUE(log.contains("Received an update from a device that doesn't exist devid: 44"));
    // Removing a device that is not registered logs the same line as a real removal, so the size
    // checked below is what shows that nothing went.
    bad.Parse("<device-removal id=\"44\"/>");
    server->dispatch(*bad.RootElement());
    EXPECT_TRUE(log.contains("Device removed. ID: 44"));
    EXPECT_EQ(registry.size(), 2u);

    // This key matches neither device. The lookup then falls back to the first one, connection 7
    // before 9.
    EXPECT_EQ(registry.find({0, -1}), device); // lowest connection id first
    other.reset();                             // its server goes: its devices leave and lose their sender
    EXPECT_EQ(registry.size(), 1u);
    // The test still holds this device, so it lives on without a sender. The setter must cope with
    // that and send nothing.
    otherDevice->setNickname("gone");
    EXPECT_TRUE(sent.messages.empty());

    // A removed device keeps its sender until its server goes.
    bad.Parse("<device-removal id=\"3\"/>");
    server->dispatch(*bad.RootElement());
    EXPECT_EQ(registry.size(), 0u);
    device->setNickname("still");
    EXPECT_EQ(sent.messages.size(), 1u);
}

// The new device takes the old one's place under the same key. Whoever still holds the old object
// keeps it alive but no longer gets it from the registry, so a device should be looked up again
// after an arrival.
TEST_F(DeviceFixture, ARepeatedArrivalReportsTheReplacement)
{
    tinyxml2::XMLDocument arrival;
    arrival.Parse("<device-arrival><device id=\"3\" model=\"again\"/><device id=\"4\"/></device-arrival>");
    EXPECT_TRUE(server->dispatch(*arrival.RootElement()));
    EXPECT_EQ(registry.find({7, 3})->getModel(), "again");
    EXPECT_NE(registry.find({7, 3}), device);
}

// An entry is known by host name and id together. The list grows and shrinks only by what the
// server reports; approve and remove just write a message.
TEST(Approvals, ListFollowsTheServersAnswers)
{
    std::vector<std::string> sent;
    Authorisation list([&](const std::string& text) { sent.push_back(text); });
    // Responses that concern this host itself are not listed, as the one for "me" below shows.
    list.setLocalHostName("me");
    struct Counter : AuthorisationListener
    {
        void requestAdded() override { ++added; }
        void requestChanged() override { ++changed; }
        void requestRemoved() override { ++removed; }
        int added = 0, changed = 0, removed = 0;
    } counter;
    list.addListener(&counter);
    list.addRequest("a", "1");
    // The same pair again is neither a second entry nor announced.
    list.addRequest("a", "1");
    EXPECT_EQ(counter.added, 1);
    // A response for an unknown pair makes an entry and counts as added. The second response finds
    // it and counts as changed.
    list.setResponse("b", "2", true);
    list.setResponse("b", "2", false);
    EXPECT_EQ(counter.added, 2);
    EXPECT_EQ(counter.changed, 1);
    list.setResponse("me", "3", true);
    EXPECT_EQ(list.getRequests().size(), 2u);
    list.addRequest("c", "3");
    list.removeRequest("b", "2");
    ASSERT_EQ(list.getRequests().size(), 2u);
    EXPECT_EQ(list.getRequests()[0].hostName, "a");
    EXPECT_EQ(list.getRequests()[1].hostName, "c");
    // Nothing matches, yet the listeners are told all the same. A listener must not take this call
    // as proof that the list has become shorter.
    list.removeRequest("zz", "9");
    EXPECT_EQ(counter.removed, 2);
    // The pair need not be in the list. A removal is written as a refusal with an extra remove
    // attribute, which the approval below does not have.
    list.remove("H", "7");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], "<approval type=\"response\" authorised=\"false\" hostname=\"H\" id=\"7\" remove=\"true\"/>\n");
    list.approve("H", "7");
    EXPECT_EQ(sent[1], "<approval type=\"response\" authorised=\"true\" hostname=\"H\" id=\"7\"/>\n");
    // The counter was declared after the list and is destroyed first, so it is taken off while
    // both exist.
    list.removeListener(&counter);

    // Without a function to send with, a request throws when it is made; building the list does
    // not.
    Authorisation unsent(nullptr);
    EXPECT_THROW(unsent.reject("H", "7"), std::bad_function_call);
}

// A server that drops records without telling (an older or hostile one)
// cannot make the list outgrow what a server keeps: at most 64 unapproved
// entries, the oldest unapproved going first; approved entries stay.
TEST(Approvals, KeepAtMostWhatTheServerKeeps)
{
    Authorisation list([](const std::string&) {});
    list.setLocalHostName("me");
    struct Counter : AuthorisationListener
    {
        void requestAdded() override { ++added; }
        void requestChanged() override {}
        void requestRemoved() override { ++removed; }
        int added = 0, removed = 0;
    } counter;
    list.addListener(&counter);
    // Approved, so it does not count towards the 64, and as the oldest entry it shows that the
    // limit passes over it.
    list.setResponse("approved-a", "1", true);
    // Ids 100 to 163 fill the room exactly. Nothing has to go yet.
    for (int i = 0; i < 64; ++i)
        list.addRequest("host", std::to_string(100 + i));
    list.setResponse("approved-b", "2", true);
    EXPECT_EQ(counter.removed, 0);
    ASSERT_EQ(list.getRequests().size(), 66u);

    // Requests and unapproved responses alike make the oldest unapproved go.
    list.addRequest("host", "new-1");
    // The request before it pushed out 100 and this response pushes out 101. The approved response
    // that follows takes no room and pushes out nothing.
    list.setResponse("host", "new-2", false);
    list.setResponse("approved-c", "3", true);
    EXPECT_EQ(counter.removed, 2);
    // 1 approved, 64 requests, 1 approved, then 3 more make 69. With 2 removed, 67 entries are
    // left.
    EXPECT_EQ(counter.added, 69);
    std::vector<std::string> ids;
    for (const auto& request : list.getRequests())
        ids.push_back(request.pairId);
    ASSERT_EQ(ids.size(), 67u);
    // The approved entry is still first and the unapproved ones now begin at 102. The order of
    // arrival is kept for the rest.
    EXPECT_EQ(ids.front(), "1");
    EXPECT_EQ(ids[1], "102");
    EXPECT_EQ(std::vector<std::string>(ids.end() - 3, ids.end()), (std::vector<std::string>{"new-1", "new-2", "3"}));

    // With the room taken by approved entries, a flood of thousands keeps 64.
    for (int i = 0; i < 5000; ++i)
        list.addRequest("flood", std::to_string(i));
    // The three approved entries stay beside the newest 64 requests, 4936 to 4999.
    EXPECT_EQ(list.getRequests().size(), 3u + 64u);
    EXPECT_EQ(list.getRequests().back().pairId, "4999");
    list.removeListener(&counter);
}

// This list of listeners walks from the last added to the first, the opposite of the controls
// above. Code moved from one to the other must not rely on the order.
TEST(ListenableOrder, LastAddedFirstAndSafeRemoval)
{
    struct L
    {
        virtual ~L() = default;
        virtual void ping() = 0;
    };
    struct Model : Listenable<L>
    {
    } model;
    std::vector<std::string> calls;
    struct Named : L
    {
        Named(std::string n, std::vector<std::string>& c) : name(std::move(n)), calls(c) {}
        void ping() override
        {
            calls.push_back(name);
            if (onPing)
                onPing();
        }
        std::string name;
        std::vector<std::string>& calls;
        std::function<void()> onPing;
    };
    Named a("A", calls), b("B", calls), c("C", calls);
    model.addListener(&a);
    model.addListener(&b);
    model.addListener(&c);
    // B is registered already, so this neither adds it twice nor moves it: the order stays C, B,
    // A.
    model.addListener(&b);
    model.call(&L::ping);
    EXPECT_EQ(calls, (std::vector<std::string>{"C", "B", "A"}));
    calls.clear();
    // A is next in line when B removes it, and it must not be called any more. An owner may
    // therefore remove and destroy a listener during a call.
    b.onPing = [&] { model.removeListener(&a); };
    model.call(&L::ping);
    EXPECT_EQ(calls, (std::vector<std::string>{"C", "B"}));
}
