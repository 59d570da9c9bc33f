/*
 * Keeps a paired state for each pairable device and, while that state is paired, sends the device
 * a periodic notification from a background thread. A change of the client value is written to the
 * device's field and starts or stops that thread; in the other direction, a refresh reads the
 * field and sets the value from the matching enum entry. The device description must be read
 * first, since it supplies the fields, the enum entries and the notification number that the later
 * calls use.
 */
#include "server/model/features/PairableDevices.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <stdexcept>

#include "common/Logging.h"
#include "platform/ThreadName.h"
#include "server/model/XmlValueParsers.h"
#include "server/model/features/Clocking.h"

namespace {

// The longest single wait; longer intervals wait in several, so no count of
// milliseconds overflows.
constexpr int kLongestWaitMilliseconds = 60 * 60 * 1000;

} // namespace

// ---- Heartbeat ----

Heartbeat::Heartbeat(XmlElement* parent, PalAppSpace& appSpace, DeviceNotifications& notifications)
    : XmlElement(parent)
    , juce::Thread("Paired device heartbeat")
    , m_appSpace(appSpace)
    , m_notifications(notifications)
{
}

// The thread's loop uses members of this object, so it has to be joined before they are destroyed;
// -1 waits without a time limit.
Heartbeat::~Heartbeat()
{
    // The stop request wakes the wait: this joins within one notification.
    stopThread(-1);
}

void Heartbeat::ReadDeviceXml(XmlNode* node)
{
    forEachAttributeAndChild(
        node,
        [this](XmlAttribute* attribute) {
            if (attributeNameIs(attribute, "notification"))
                m_notification = attributeAsUint(attribute);
        },
        [this](XmlNode* child) {
            if (nodeNameIs(child, "interval-seconds"))
                m_intervalField.ReadDeviceXml(child);
        });
}

void Heartbeat::CheckFields(size_t imageSize) const
{
    checkFieldInImage(m_intervalField, imageSize, "interval-seconds");
}

// A field of 0 gives the minimum interval, so the loop never spins. The widening comes before the
// multiplication because 4294967295 seconds is 4294967295000 ms, far beyond 32 bits.
int64_t Heartbeat::IntervalMilliseconds(uint32_t fieldSeconds)
{
    return static_cast<int64_t>(std::max(fieldSeconds, kMinimumIntervalSeconds)) * 1000;
}

// A thread that was asked to stop may still be running, and starting it then would have no effect,
// so it is joined first. That can block the caller until a notification in progress ends. A
// heartbeat that is already beating carries on undisturbed.
void Heartbeat::Start()
{
    if (isThreadRunning() && threadShouldExit())
        stopThread(-1); // the stopping loop ends at once: join it
    startThread();
}

// Returns without joining, so the caller isn't held up. The flag is set before the wake-up so that
// the woken loop finds it.
void Heartbeat::RequestStop()
{
    signalThreadShouldExit();
    notify();
}

// True once the interval has passed, false when a stop was requested. The fixed deadline keeps
// early wake-ups from stretching the interval: 9000000 ms waits 3600000, 3600000 and then 1800000.
bool Heartbeat::WaitInterval(int64_t milliseconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!threadShouldExit())
    {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return true;
        // A notify that came before this wait (a stop request withdrawn by a
        // restart) only costs one more round.
        wait(static_cast<int>(std::min<int64_t>(left, kLongestWaitMilliseconds)));
    }
    return false;
}

void Heartbeat::run()
{
    platform::setCurrentThreadName("sv-heartbeat");
    while (!threadShouldExit())
    {
        // The interval is read anew for each beat, so a changed field counts from the next wait
        // on. The lock covers only the read; holding it through the wait would block other users
        // of the image for the whole interval.
        uint32_t seconds = 0;
        {
            std::lock_guard lock(m_appSpace.ImageMutex());
            seconds = m_appSpace.ReadFieldAsUint32(m_intervalField);
        }
        // Waiting comes before sending, so the first notification goes out one full interval after
        // the start.
        if (!WaitInterval(IntervalMilliseconds(seconds)))
            break;
        try
        {
            TRACE(TraceDevices, "Heartbeat notification " << m_notification);
            m_notifications.SendNotification(m_notification);
        }
        catch (const std::exception&)
        {
            // Logged where it was raised; the next beat tries again.
        }
    }
}

// ---- Pairable device ----

PairableDevice::PairableDevice(XmlElement* parent, PalAppSpace& appSpace, DeviceNotifications& notifications)
    : XmlElement(parent)
    , m_appSpace(appSpace)
    , m_states(this, "paired-state")
    , m_heartbeat(this, appSpace, notifications)
{
    m_pairedState.AddListener(this);
}

PairableDevice::~PairableDevice()
{
    m_pairedState.RemoveListener(this);
    // The heartbeat member joins its thread as it goes.
}

void PairableDevice::ReadDeviceXml(XmlNode* node)
{
    forEachChild(node, [this](XmlNode* child) {
        if (nodeNameIs(child, "paired-state"))
        {
            // Both read the same node: one takes the field's place in the image, the other the
            // entries that translate its number.
            m_field.ReadDeviceXml(child);
            m_states.ReadDeviceXml(child);
        }
        else if (nodeNameIs(child, "heartbeat"))
            m_heartbeat.ReadDeviceXml(child);
    });
}

void PairableDevice::CheckFields(size_t imageSize) const
{
    checkFieldInImage(m_field, imageSize, "paired-state");
    m_heartbeat.CheckFields(imageSize);
}

void PairableDevice::RegisterItems(ItemList& items)
{
    m_pairedState.RegisterItem(items);
    // Follows the registration so that the enum is written with the id the value holds from then
    // on.
    m_states.SetId(m_pairedState.Id());
}

bool PairableDevice::WriteChildren(std::ostream& stream) const
{
    m_states.Write(stream, true);
    return true;
}

// Re-reads the field's bytes from the device, then looks for the entry with that number. An
// entry's option text is preferred and its value text is used when the option is empty; text that
// isn't a number is skipped. With a field of 2, an entry with option "2" matches and its value
// text becomes the state. Without a match the state stays as it was.
void PairableDevice::RefreshPairedState(HardwareDevice& device)
{
    m_appSpace.RefreshRegion(device, m_field.offset, m_field.ByteCount());
    const uint32_t number = m_appSpace.ReadFieldAsUint32(m_field);
    for (const XmlEnumElement& entry : m_states.Entries())
    {
        const std::string& text = entry.Option().empty() ? entry.Value() : entry.Option();
        uint32_t entryNumber = 0;
        if (readXmlUint(text.c_str(), entryNumber) && entryNumber == number)
        {
            m_pairedState.SetText(entry.Value());
            return;
        }
    }
}

void PairableDevice::ValueChanged(ClientControlValue&)
{
    const std::string text = m_pairedState.Text();
    // A text outside the enum has no number to store, so the field is left alone, yet the
    // heartbeat below still reacts to it.
    if (const XmlEnumElement* entry = m_states.Find(text))
    {
        try
        {
            m_appSpace.WriteUint32ToField(enumEntryNumber(*entry), m_field);
        }
        catch (const std::runtime_error&)
        {
            // Logged where it was raised; the heartbeat still follows the state.
        }
    }
    if (text == kPaired)
        m_heartbeat.Start();
    else
        m_heartbeat.RequestStop();
}

// ---- Pairable devices ----

PairableDevices::PairableDevices(XmlElement* parent, PalAppSpace& appSpace, DeviceNotifications& notifications)
    : XmlElement(parent)
    , m_appSpace(appSpace)
    , m_notifications(notifications)
{
}

void PairableDevices::Write(std::ostream& stream, bool withChildren) const
{
    stream << "<pairable-devices>";
    if (withChildren)
    {
        for (const auto& device : m_devices)
            device->Write(stream, true);
    }
    stream << "</pairable-devices>";
}

void PairableDevices::ReadDeviceXml(XmlNode* node)
{
    forEachChild(node, [this](XmlNode* child) {
        if (!nodeNameIs(child, "pairable-device"))
            return;
        // Held by pointer because the device registers its own address as a listener and as its
        // children's parent, which must not move when the vector grows.
        auto device = std::make_unique<PairableDevice>(this, m_appSpace, m_notifications);
        device->ReadDeviceXml(child);
        m_devices.push_back(std::move(device));
    });
}

void PairableDevices::RegisterItems(ItemList& items)
{
    for (const auto& device : m_devices)
        device->RegisterItems(items);
}

void PairableDevices::CheckFields(size_t imageSize) const
{
    for (const auto& device : m_devices)
        device->CheckFields(imageSize);
}

void PairableDevices::RefreshPairedStates(HardwareDevice& device)
{
    for (const auto& pairable : m_devices)
        pairable->RefreshPairedState(device);
}
