#include "client/model/Device.h"

#include "client/model/Authorisation.h"
#include "client/model/Server.h"
#include "client/net/EventDispatcher.h"
#include "common/Logging.h"

#include "common/ControlItemNames.h"

#include <tinyxml2.h>

#include <cctype>

namespace {

// What no interface has: every device class keeps a name slot for each of at
// most 132 inputs and 128 outputs, and a mixer of at most 16 mixes fed by at
// most 30 mixer inputs. A description beyond them comes from a broken or
// hostile server and is refused before anything is built, so it cannot make
// the window build thousands of strips.
constexpr std::size_t kMaxInputs = 132;
constexpr std::size_t kMaxOutputs = 128;
constexpr std::size_t kMaxMixes = 16;
constexpr std::size_t kMaxMixerInputs = 30;
// A list of choices (sample rates, clock sources, modes, colours, presets)
// holds a handful of values on every interface; the window makes a button or
// a menu entry of each.
constexpr std::size_t kMaxValues = 32;
// Interfaces have up to three front-panel monitor control groups.
constexpr std::size_t kMaxControlGroups = 16;

std::size_t countChildren(const tinyxml2::XMLElement* parent, const char* name = nullptr)
{
    std::size_t count = 0;
    if (parent)
        for (auto* child = parent->FirstChildElement(name); child; child = child->NextSiblingElement(name))
            ++count;
    return count;
}

std::string excess(std::size_t count, std::size_t most, const std::string& what)
{
    return count > most ? std::to_string(count) + " " + what + " (at most " + std::to_string(most) + ")"
                        : std::string();
}

// The first list of choices anywhere in the description longer than
// kMaxValues (an element with that many children that carry a value).
std::string findLongValueList(const tinyxml2::XMLElement& e)
{
    std::size_t values = 0;
    for (auto* child = e.FirstChildElement(); child; child = child->NextSiblingElement())
        if (child->Attribute("value"))
            ++values;
    if (auto found = excess(values, kMaxValues, std::string("values of ") + e.Name()); !found.empty())
        return found;
    for (auto* child = e.FirstChildElement(); child; child = child->NextSiblingElement())
        if (auto found = findLongValueList(*child); !found.empty())
            return found;
    return {};
}

// The first item id anywhere in the description that is a number an int
// cannot hold. Read as no id, the item would be dropped without a word and
// the server's values for it would never reach the window.
std::string findUnfitId(const tinyxml2::XMLElement& e)
{
    if (const char* id = e.Attribute("id"); id && !parseIntegerText(id))
    {
        const char* digits = id;
        while (std::isspace(static_cast<unsigned char>(*digits)))
            ++digits;
        if (*digits == '-' || *digits == '+')
            ++digits;
        if (std::isdigit(static_cast<unsigned char>(*digits)))
            return std::string("item id ") + id + " of " + e.Name() + " does not fit";
    }
    for (auto* child = e.FirstChildElement(); child; child = child->NextSiblingElement())
        if (auto found = findUnfitId(*child); !found.empty())
            return found;
    return {};
}

// The first bound the description breaks, as the error line names it; empty
// when it keeps them all.
std::string findExcess(const tinyxml2::XMLElement& e)
{
    std::string found = excess(countChildren(e.FirstChildElement("inputs")), kMaxInputs, "inputs");
    if (found.empty())
        found = excess(countChildren(e.FirstChildElement("outputs")), kMaxOutputs, "outputs");
    if (const auto* mixer = e.FirstChildElement("mixer"); mixer && found.empty())
    {
        found = excess(countChildren(mixer->FirstChildElement("inputs"), "input"), kMaxMixerInputs, "mixer inputs");
        const auto* mixes = mixer->FirstChildElement("mixes");
        if (found.empty())
            found = excess(countChildren(mixes, "mix"), kMaxMixes, "mixes");
        for (auto* mix = mixes ? mixes->FirstChildElement("mix") : nullptr; mix && found.empty();
             mix = mix->NextSiblingElement("mix"))
            found = excess(countChildren(mix, "input"), kMaxMixerInputs, "inputs of a mix");
    }
    if (const auto* monitoring = e.FirstChildElement("monitoring"); monitoring && found.empty())
        found = excess(countChildren(monitoring->FirstChildElement("hardware-controls"), "hardware-controls"),
                       kMaxControlGroups, "front-panel control groups");
    if (found.empty())
        found = findLongValueList(e);
    if (found.empty())
        found = findUnfitId(e);
    return found;
}

} // namespace

Device::Device(const tinyxml2::XMLElement& element, const std::shared_ptr<Server>& server)
    : Control(element)
    , m_server(server)
{
}

Device::~Device() = default;

std::shared_ptr<Device> Device::create(const tinyxml2::XMLElement* element, const std::shared_ptr<Server>& server)
{
    if (!element || !server)
        return nullptr;
    if (const auto excess = findExcess(*element); !excess.empty())
    {
        LogError("Device description refused: ", excess);
        return nullptr;
    }
    auto device = std::make_shared<Device>(*element, server);
    device->build(*element);
    return device;
}

void Device::build(const tinyxml2::XMLElement& e)
{
    auto self = shared_from_this();
    m_model = textAttribute(e, "model");
    m_protocol = textAttribute(e, "protocol");
    m_nickname = createStringProperty(e.FirstChildElement(cXmlName_Nickname));
    registerControl(m_nickname);
    m_sealBroken = createPodProperty<bool>(e.FirstChildElement(cXmlName_SealBroken));
    registerControl(m_sealBroken);
    m_serialNumber = textAttribute(e, "serial-number");
    if (const auto* monitoring = e.FirstChildElement("monitoring"))
        m_monitoring = Monitoring::create(monitoring, self);
    if (const auto* mixer = e.FirstChildElement("mixer"))
        m_mixer = Mixer::create(mixer, self);

    if (const auto* inputs = e.FirstChildElement("inputs"))
    {
        for (auto* child = inputs->FirstChildElement(); child; child = child->NextSiblingElement())
        {
            auto input = createInput(child, self, m_inputs.size());
            if (!input)
                continue;
            if (input->supportsTalkback())
                m_talkbackInputs.push_back(input);
            if (input->isHidden())
                break; // a hidden input ends the visible list
            m_inputs.push_back(input);
            registerControl(input);
        }
    }
    if (const auto* outputs = e.FirstChildElement("outputs"))
    {
        std::size_t count = 0;
        for (auto* child = outputs->FirstChildElement(); child; child = child->NextSiblingElement(), ++count)
        {
            auto output = Output::create(child, self, count);
            if (!output)
                continue;
            m_outputs.push_back(output);
            m_firstOutputNumber.emplace(output->getType(), output->getNumber());
        }
    }
    m_clocking = Clocking::create(e.FirstChildElement("clocking"), self);
    m_class = textAttribute(e, "class");
    if (const auto* settings = e.FirstChildElement("settings"))
        m_settings = Settings::create(settings, self);
    m_snapshot = createStringProperty(e.FirstChildElement(cXmlName_Snapshot));
    // Two saves of an unchanged device bring the same text: the second must
    // still reach its pending save.
    if (m_snapshot)
        m_snapshot->setNotifyAlways(true);
    registerControl(m_snapshot);
    m_saveSnapshot = createPodProperty<bool>(e.FirstChildElement(cXmlName_SaveSnapshot));
    registerControl(m_saveSnapshot);
    if (const auto* preset = e.FirstChildElement("preset"))
    {
        m_preset = createStringProperty(preset);
        registerControl(m_preset);
        m_presetValues = readValueList(preset);
    }
    if (const auto* firmware = e.FirstChildElement("firmware"))
        m_firmware = Firmware::create(firmware, self);
    if (const auto* state = e.FirstChildElement("state"))
        m_state = State::create(state, self);
    if (const auto* quickStart = e.FirstChildElement("quick-start"))
        m_quickStart = QuickStart::create(quickStart, self);
    if (const auto* halo = e.FirstChildElement("halo-settings"))
        m_haloSettings = HaloSettings::create(halo, self);
    for (auto* child = e.FirstChildElement(); child; child = child->NextSiblingElement())
        collectDescribedIds(*child);
    collectIdsNeverInFullBundles();
}

void Device::collectIdsNeverInFullBundles()
{
    const auto add = [this](const std::shared_ptr<Control>& control) {
        if (control)
            m_idsNeverInFullBundles.insert(control->getId());
    };
    // The server's full bundle carries the left mix of each pair only.
    if (m_mixer)
        for (const auto& mix : m_mixer->getMixes())
        {
            if (mix->getNumber() % 2 == 0)
                continue;
            add(mix->getMeter());
            add(mix->getTalkback());
            for (const auto& input : mix->getInputs())
            {
                add(input->getGain());
                add(input->getPan());
                add(input->getMute());
                add(input->getSolo());
            }
        }
    if (m_haloSettings)
    {
        add(m_haloSettings->getHalos());
        add(m_haloSettings->getEnablePreviewMode());
    }
}

void Device::collectDescribedIds(const tinyxml2::XMLElement& element)
{
    if (const auto id = intAttribute(element, "id"))
        m_describedIds.insert(*id);
    for (auto* child = element.FirstChildElement(); child; child = child->NextSiblingElement())
        collectDescribedIds(*child);
}

bool Device::isSubscriptionAnswer(const tinyxml2::XMLElement& set) const
{
    if (!m_awaitingValues || !m_clocking || !m_clocking->getSampleRate())
        return false;
    const int rate = m_clocking->getSampleRate()->getId();
    for (auto* item = set.FirstChildElement(); item; item = item->NextSiblingElement())
        if (intAttribute(*item, "id") == rate)
            return true;
    return false;
}

void Device::applySet(const tinyxml2::XMLElement& set)
{
    std::vector<std::shared_ptr<Control>> changed;
    if (isSubscriptionAnswer(set))
    {
        m_awaitingValues = false;
        // The device was not shown, so it heard no changes meanwhile; the
        // full bundle leaves out every item at its start value (a clock not
        // locked, a switch off, a gain at its floor, an empty nickname...).
        // What it leaves out goes back to that value, as a client that has
        // just connected would show it; what it never carries keeps what
        // was last heard.
        std::set<int> listed;
        for (auto* item = set.FirstChildElement(); item; item = item->NextSiblingElement())
            if (const auto id = intAttribute(*item, "id"))
                listed.insert(*id);
        for (const auto& [id, control] : getControls())
            if (!listed.contains(id) && !m_idsNeverInFullBundles.contains(id) && control->takeStartValue())
                changed.push_back(control);
    }
    for (auto* item = set.FirstChildElement(); item; item = item->NextSiblingElement())
    {
        const auto id = intAttribute(*item, "id");
        if (!id)
            continue;
        auto control = findControl(*id);
        if (!control)
        {
            // A described item the client does not model is skipped quietly.
            if (!m_describedIds.contains(*id))
                LogError("Device received a <set/> with an unknown ID: ", *id);
            continue;
        }
        if (control->update(*item) || control->notifyAlways())
            changed.push_back(control);
    }
    for (const auto& control : changed)
        control->notifyListeners();
}

void Device::sendSetText(const std::string& text)
{
    if (auto* sender = getSender())
        sender->dispatchForDevice(*this, text);
}

std::string Device::getNicknameValue() const
{
    return m_nickname ? m_nickname->getValue() : std::string();
}

void Device::setNickname(const std::string& text)
{
    if (!m_nickname || text.empty() || text == m_nickname->getAskedValue())
        return;
    setString(m_nickname, text);
}

void Device::saveSnapshot()
{
    setBool(m_saveSnapshot, true);
}

void Device::loadSnapshot(const std::string& text)
{
    setString(m_snapshot, text);
}

void Device::selectPreset(std::size_t index)
{
    if (index < m_presetValues.size())
        setString(m_preset, m_presetValues[index]);
}

void Device::sendSubscription(bool subscribe)
{
    auto* sender = getSender();
    if (!sender)
        return;
    m_awaitingValues = subscribe;
    const std::string text = "<device-subscribe devid=\"" + std::to_string(getId()) + "\" subscribe=\"" +
                             (subscribe ? "true" : "false") + "\" />";
    sender->dispatchForDevice(*this, text);
}

std::vector<std::shared_ptr<Input>> Device::getPlaybackInputs() const
{
    std::vector<std::shared_ptr<Input>> result;
    for (const auto& input : m_inputs)
    {
        if (input->getType() == InputPlayback)
            result.push_back(input);
    }
    return result;
}

Output* Device::getOutput(std::size_t index) const
{
    return index < m_outputs.size() ? m_outputs[index].get() : nullptr;
}

std::vector<Output*> Device::getAdatOutputs() const
{
    std::vector<Output*> result;
    for (const auto& output : m_outputs)
    {
        if (output->getType() == OutputAdat)
            result.push_back(output.get());
    }
    return result;
}

std::shared_ptr<Authorisation> Device::getAuthorisation() const
{
    const auto server = m_server.lock();
    return server ? server->getAuthorisation() : nullptr;
}

void Device::disableHaloPreview()
{
    if (m_haloSettings)
        m_haloSettings->setEnablePreviewMode(false);
}

std::optional<std::size_t> Device::firstOutputNumber(OutputType type) const
{
    const auto it = m_firstOutputNumber.find(type);
    return it == m_firstOutputNumber.end() ? std::nullopt : std::optional<std::size_t>(it->second);
}
