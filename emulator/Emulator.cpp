// Devices: plugging, unplugging and resetting them, loading root drivers,
// front-panel changes, inspection, and the command log.

#include "emulator/ControlRequests.h"
#include "emulator/EmulatorInternals.h"
#include "emulator/Text.h"
#include "emulator/streaming/StreamingRoom.h"

#include "platform/SystemRoot.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace emulator {

// Keeps the emulated devices grouped behind root drivers and changes or inspects them on request.
// A caller names a device by text; findDevice resolves it and deviceByHandle then yields the root
// on which the event is posted. Devices enter through arrive and leave through removeDevice, and a
// reset does both halves with a timer in between. The mutex is not recursive: findDevice,
// deviceByHandle, removeDevice, arrive and log expect it held, while changeFrontPanel takes it
// itself.
Emulator::Emulator(EmulatorOptions options)
    : m_options(std::move(options))
    , m_nextHandle(0x100001000ull) // above 32 bits, so a truncated handle shows
{
    m_stateFolder = m_options.stateFolder.empty() ? platform::systemRoot() / "emulator" : m_options.stateFolder;
    m_socketPath =
        m_options.socketPath.empty() ? platform::systemRoot() / "run" / "emulator.sock" : m_options.socketPath;
    m_controlSocketPath = m_options.controlSocketPath.empty() ? platform::systemRoot() / "run" / "emulator-control.sock"
                                                              : m_options.controlSocketPath;
    // One root per class exists from the start, still unpublished. Its index is its position in
    // m_roots, which is how reset finds the root again later.
    for (int c = 0; c < 3; ++c)
    {
        auto root = std::make_unique<Root>();
        root->interfaceClass = c;
        root->index = m_roots.size();
        m_roots.push_back(std::move(root));
    }
    // Made last, so the roots and paths are already in place when the room receives this object.
    m_streaming = std::make_unique<StreamingRoom>(*this);
}

Emulator::~Emulator()
{
    // The serving thread must be joined before the members go, since destroying a joinable
    // std::thread ends the process.
    stop();
}

void Emulator::streamControl(const std::string& request, const std::vector<std::string>& arguments, std::ostream& out)
{
    // The room runs with the mutex held, so it must not call back into public methods that lock
    // it.
    std::lock_guard lock(m_mutex);
    m_streaming->control(request, arguments, out);
}

// Writes owner only on a match and leaves it untouched otherwise. The pointer is not owning: it
// holds good only while the device stays in its root or is shared elsewhere.
Emulator::Device* Emulator::deviceByHandle(uint64_t handle, Root** owner)
{
    for (auto& root : m_roots)
        for (auto& device : root->devices)
            if (device->handle == handle)
            {
                if (owner != nullptr)
                    *owner = root.get();
                return device.get();
            }
    return nullptr;
}

const Emulator::Device& Emulator::findDevice(const std::string& name) const
{
    // The lookup changes nothing, so the const form can borrow the other one and hand the result
    // back as const.
    return const_cast<Emulator*>(this)->findDevice(name);
}

// Tries the handle first, then the serial, then the model name. A name starting with "0x" that
// matches no handle still goes through the other two.
Emulator::Device& Emulator::findDevice(const std::string& name)
{
    if (name.rfind("0x", 0) == 0)
    {
        size_t used = 0;
        uint64_t handle = 0;
        try
        {
            handle = std::stoull(name, &used, 16);
        }
        catch (const std::exception&)
        {
            used = 0;
        }
        // The whole text must be a number: "0x10zz" parses to 0x10 with used at 4 of 6 characters,
        // so it is not taken as a handle. A failed parse leaves 0, which cannot equal the size of
        // a name that has at least its prefix.
        if (used == name.size())
            if (Device* device = deviceByHandle(handle))
                return *device;
    }
    // Devices may have an empty serial, so an empty name must not match one here.
    for (auto& root : m_roots)
        for (auto& device : root->devices)
            if (device->device->model().serial == name && !name.empty())
                return *device;
    // Several devices can share a model name; the earliest root wins, and within it the earliest
    // arrival.
    for (auto& root : m_roots)
        for (auto& device : root->devices)
            if (device->device->model().modelName == name)
                return *device;
    throw std::runtime_error("No device '" + name + "'");
}

// Drops the root's share of the device, which destroys it unless another holder, such as a pending
// reset, keeps one. An unknown handle is ignored and posts no event.
void Emulator::removeDevice(Root& root, uint64_t handle, bool event)
{
    auto it =
        std::find_if(root.devices.begin(), root.devices.end(), [&](const auto& d) { return d->handle == handle; });
    if (it == root.devices.end())
        return;
    root.devices.erase(it);
    if (event)
        postEvent(root, kEventDevicesChanged, 0, handle);
}

// Gives the device its handle and appends it. Handles step by 0x100 and are not reused: the first
// is 0x100001000, the next 0x100001100. The caller has to pick a root with room.
void Emulator::arrive(Root& root, std::unique_ptr<Device> device)
{
    device->handle = m_nextHandle;
    m_nextHandle += 0x100;
    const uint64_t handle = device->handle;
    root.devices.push_back(std::shared_ptr<Device>(std::move(device)));
    // Publishing comes before the event. It also means that plugging into an unloaded root driver
    // loads it again.
    if (!root.published)
        publish(root);
    postEvent(root, kEventDevicesChanged, 0, handle);
}

uint64_t Emulator::plug(const std::string& model, const std::string& serial, std::optional<uint32_t> outdatedFirmware,
                        std::optional<uint32_t> interfaceClass)
{
    // Loaded before the lock is taken, so reading the files does not hold up the serving thread,
    // and a broken model throws with nothing changed.
    auto definition = loadModelDefinition(model, m_options.descriptionsFolder, m_options.profilesFolder);
    if (!serial.empty())
        definition.serial = serial;
    if (interfaceClass)
        definition.interfaceClass = *interfaceClass;
    std::lock_guard lock(m_mutex);
    root(int(definition.interfaceClass)); // checks the class
    // Model and serial together identify a device across all roots, whatever its class. Two
    // devices of one model without serials therefore count as duplicates.
    for (const auto& r : m_roots)
        for (const auto& d : r->devices)
            if (d->device->model().modelName == definition.modelName && d->device->model().serial == definition.serial)
                throw std::runtime_error("Device '" + model + "' with serial '" + definition.serial +
                                         "' is already plugged in");
    Root& target = rootWithRoom(int(definition.interfaceClass));
    // The first device of an empty root sets its clock, buffer limits and rates; later ones join
    // with the root's values as they stand. A root that has been emptied takes the values of the
    // next arrival.
    if (target.devices.empty())
    {
        target.clock.sampleRate = definition.sampleRate;
        target.clock.clockSource = definition.clockSource;
        target.bufferSize = definition.bufferSize;
        target.minBufferSize = definition.minBufferSize;
        target.maxBufferSize = definition.maxBufferSize;
        target.sampleRates = definition.sampleRates;
    }
    // The same model and serial lead to the same folder on every plug. This is built here because
    // the definition is moved away just below.
    const auto folder =
        m_stateFolder / "devices" /
        (fileSafe(definition.modelName) + "-" + fileSafe(definition.serial.empty() ? "0" : definition.serial));
    auto device = std::make_unique<Device>();
    device->device = std::make_unique<EmulatedDevice>(std::move(definition), folder);
    // Three cases: no value leaves the firmware alone, 0 asks for outdated firmware without naming
    // a version, and another number is passed on as given.
    if (outdatedFirmware)
        device->device->installOutdatedFirmware(*outdatedFirmware != 0 ? outdatedFirmware : std::nullopt);
    arrive(target, std::move(device));
    // Still under the lock, so the last entry is the one arrive has just appended.
    return target.devices.back()->handle;
}

void Emulator::unplug(const std::string& name)
{
    std::lock_guard lock(m_mutex);
    const uint64_t handle = findDevice(name).handle;
    Root* owner = nullptr;
    deviceByHandle(handle, &owner);
    removeDevice(*owner, handle, true);
}

// Takes the device out now and puts the same object back after resetDelay under a new handle.
// Until then lookups by name, serial or handle do not find it.
void Emulator::reset(const std::string& name)
{
    std::lock_guard lock(m_mutex);
    Device& device = findDevice(name);
    Root* owner = nullptr;
    deviceByHandle(device.handle, &owner);
    // This copy of the shared pointer keeps the device alive once removeDevice erases the root's
    // own; the timer's action then carries it.
    auto shared =
        *std::find_if(owner->devices.begin(), owner->devices.end(), [&](const auto& d) { return d.get() == &device; });
    removeDevice(*owner, device.handle, true);
    const size_t rootIndex = owner->index;
    // The action takes no lock although it changes the root, so it must run with the mutex held.
    // Power-up happens on the return, before the device is listed and announced.
    schedule(m_options.resetDelay, [this, rootIndex, shared] {
        Root& again = *m_roots[rootIndex];
        shared->device->powerUp();
        shared->handle = m_nextHandle;
        m_nextHandle += 0x100;
        again.devices.push_back(shared);
        postEvent(again, kEventDevicesChanged, 0, shared->handle);
    });
}

// A copy taken under the lock, root by root and in order of arrival; a device away for a reset is
// missing from it.
std::vector<DeviceSummary> Emulator::devices() const
{
    std::lock_guard lock(m_mutex);
    std::vector<DeviceSummary> list;
    for (const auto& root : m_roots)
        for (const auto& device : root->devices)
            list.push_back({device->handle, device->device->model().modelName, device->device->model().serial,
                            root->interfaceClass});
    return list;
}

void Emulator::loadDriver(int interfaceClass)
{
    std::lock_guard lock(m_mutex);
    Root& target = root(interfaceClass);
    if (!target.published)
        publish(target);
}

void Emulator::unloadDriver(int interfaceClass)
{
    std::lock_guard lock(m_mutex);
    Root& target = root(interfaceClass);
    target.published = false;
    withdraw(target);
}

void Emulator::setField(const std::string& name, const FieldLocation& field, uint32_t value, const std::string& group)
{
    // A refused write throws out of changeFrontPanel before it reaches its event, so no
    // notification follows.
    changeFrontPanel(name, group, [&](EmulatedDevice& device) {
        if (!device.writeField(field, value))
            throw std::runtime_error("The field lies outside the application space");
    });
}

void Emulator::setBytes(const std::string& name, uint32_t offset, const std::vector<uint8_t>& bytes,
                        const std::string& group)
{
    changeFrontPanel(name, group, [&](EmulatedDevice& device) {
        if (!device.writeAppSpace(offset, bytes))
            throw std::runtime_error("The bytes lie outside the application space");
    });
}

void Emulator::setTemperature(const std::string& name, uint32_t offset, const std::vector<uint8_t>& bytes)
{
    std::lock_guard lock(m_mutex);
    if (!findDevice(name).device->writeTemperature(offset, bytes))
        throw std::runtime_error("The bytes lie outside the temperature image");
}

void Emulator::setDante(const std::string& name, uint32_t offset, const std::vector<uint8_t>& bytes,
                        const std::string& group)
{
    changeFrontPanel(name, group, [&](EmulatedDevice& device) {
        if (!device.writeDante(offset, bytes))
            throw std::runtime_error("The bytes lie outside the Dante card's image");
    });
}

// Works in a fixed order: the group is resolved first, so an unknown one throws before the device
// is touched, and the event goes out last, when the new value can already be read.
void Emulator::changeFrontPanel(const std::string& name, const std::string& group,
                                const std::function<void(EmulatedDevice&)>& change)
{
    std::lock_guard lock(m_mutex);
    Device& device = findDevice(name);
    // The group is a notification group of the description, or a mask number.
    uint32_t mask = 0;
    if (!group.empty())
    {
        // A group name from the description wins even if it starts with a digit; only an unmatched
        // text is read as a number.
        const auto* g = device.device->model().findGroup(group);
        if (g == nullptr && !std::isdigit(static_cast<unsigned char>(group[0])))
            throw std::runtime_error("No notification group '" + group + "' in the description");
        mask = g != nullptr ? g->mask : parseNumber(group);
    }
    change(*device.device);
    Root* owner = nullptr;
    deviceByHandle(device.handle, &owner);
    // An empty group or a mask of 0 makes the change silently.
    if (mask != 0)
        postEvent(*owner, kEventNotification, mask, device.handle);
}

void Emulator::notify(const std::string& name, uint32_t mask)
{
    std::lock_guard lock(m_mutex);
    Device& device = findDevice(name);
    Root* owner = nullptr;
    deviceByHandle(device.handle, &owner);
    postEvent(*owner, kEventNotification, mask, device.handle);
}

void Emulator::setMeter(const std::string& name, int index, uint32_t value)
{
    std::lock_guard lock(m_mutex);
    Device& device = findDevice(name);
    // Every negative index means all meters, not just -1. With 8 meters, 0 to 7 are valid and 8
    // throws.
    if (index < 0)
        device.device->setAllMeters(value);
    else if (size_t(index) < device.device->model().meterCount)
        device.device->setMeter(size_t(index), value);
    else
        throw std::runtime_error("No meter " + std::to_string(index));
}

void Emulator::setLock(const std::string& name, bool locked)
{
    std::lock_guard lock(m_mutex);
    Device& device = findDevice(name);
    // Setting the state it already has posts nothing, so a notification always stands for a real
    // change.
    if (device.device->locked() == locked)
        return;
    device.device->setLocked(locked);
    Root* owner = nullptr;
    deviceByHandle(device.handle, &owner);
    postEvent(*owner, kEventNotification, kNotifyLockChanged, device.handle);
}

void Emulator::setSampleRate(int interfaceClass, uint32_t rate)
{
    std::lock_guard lock(m_mutex);
    Root& target = root(interfaceClass);
    uint32_t status = 0;
    uint8_t request[4];
    // The request is little-endian, as from a client: 48000 (0xBB80) becomes the bytes 80 BB 00
    // 00.
    put32(request, rate);
    // The same path as the root command, so the same events follow; a rate
    // the driver does not list is still taken (an external clock may force it).
    if (std::find(target.sampleRates.begin(), target.sampleRates.end(), rate) == target.sampleRates.end())
        target.sampleRates.push_back(rate);
    rootCommand(target, 5, request, 4, status);
}

void Emulator::setClockSource(int interfaceClass, uint32_t source)
{
    std::lock_guard lock(m_mutex);
    uint32_t status = 0;
    uint8_t request[4];
    put32(request, source);
    rootCommand(root(interfaceClass), 6, request, 4, status);
}

std::vector<uint8_t> Emulator::readAppSpace(const std::string& name, uint32_t offset, uint32_t length) const
{
    std::lock_guard lock(m_mutex);
    const auto& image = findDevice(name).device->appSpace();
    // Widened to 64 bits because the sum could wrap: 0xFFFFFFF0 + 0x20 would come out as 0x10 and
    // pass. A range ending exactly at the image's end is allowed.
    if (uint64_t(offset) + length > image.size())
        throw std::runtime_error("The range lies outside the application space");
    return std::vector<uint8_t>(image.begin() + offset, image.begin() + offset + length);
}

std::vector<uint32_t> Emulator::readRoutes(const std::string& name, int band) const
{
    std::lock_guard lock(m_mutex);
    if (band < 0 || band > 2)
        throw std::runtime_error("band must be 0, 1 or 2");
    return findDevice(name).device->routes(band);
}

std::vector<uint8_t> Emulator::readSegment(const std::string& name, const std::string& segment) const
{
    std::lock_guard lock(m_mutex);
    const auto& device = *findDevice(name).device;
    // A segment's position in the model is also its index in the device.
    for (size_t i = 0; i < device.model().segments.size(); ++i)
        if (device.model().segments[i].name == segment)
            return device.segment(i);
    throw std::runtime_error("No segment '" + segment + "'");
}

int16_t Emulator::readGain(const std::string& name, int mix, int input) const
{
    std::lock_guard lock(m_mutex);
    const auto& device = *findDevice(name).device;
    // Negative numbers are refused before the casts below, which would turn them into huge
    // indexes.
    if (mix < 0 || input < 0 || mix >= device.model().mixes || input >= device.model().mixerInputs)
        throw std::runtime_error("No such mixer gain");
    return device.gain(size_t(mix), size_t(input));
}

void Emulator::log(const std::string& line)
{
    m_commandLog.push_back(std::to_string(++m_logSequence) + " " + line);
    while (m_commandLog.size() > m_options.commandLogLimit)
        m_commandLog.pop_front();
}

std::vector<std::string> Emulator::commandLog() const
{
    std::lock_guard lock(m_mutex);
    return std::vector<std::string>(m_commandLog.begin(), m_commandLog.end());
}

void Emulator::clearCommandLog()
{
    std::lock_guard lock(m_mutex);
    m_commandLog.clear();
}

std::string Emulator::control(const std::vector<std::string>& request)
{
    // No lock here, since the public methods that serve a request take the mutex themselves.
    return runControlRequest(*this, request);
}

} // namespace emulator
