// The requests of the kernel root driver (driver version, device and root
// commands, waits for driver events), the root commands and status, the
// driver events, and publishing and withdrawing the root drivers' interfaces.

#include "emulator/EmulatorInternals.h"
#include "emulator/Text.h"
#include "emulator/streaming/StreamingRoom.h"

#include "platform/DeviceInterfaces.h"
#include "platform/DeviceIo.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <stdexcept>

#include <sys/socket.h>

namespace emulator {

namespace dio = platform::deviceio;

// Requests on a root driver's open file enter at handleIoctl, which answers them at once or, for
// an event wait, parks them in the file's wait queue. Commands carry a 16-byte header whose handle
// picks the target: zero goes to rootCommand, anything else to the device with that handle.
// Changes travel back through postEvent, which queues an event on every attached file of the root
// and lets deliverEvents match it with parked waits. Nothing here takes a lock; the serving loop
// calls in with m_mutex held, and the roots, connections, timers and injected faults are shared
// with it.
const char* const kInterfaceClassGuids[3] = {
    "{429A7462-F176-411E-8DA9-AE6C0A258098}",
    "{AC4D0455-50D7-4498-B3CD-9A41D130B759}",
    "{429A7462-F176-411F-8DA9-AE6C0A258098}",
};

namespace {

// Answered for a request code that handleIoctl does not handle.
constexpr uint32_t kErrorInvalidFunction = 1;
// Events held per file before postEvent starts merging; an event that finds nothing to merge with
// still goes past this number.
constexpr size_t kEventQueueLimit = 256;
// The entry of a root driver under its class's folder: "0000-pal" for the
// first, "0001-pal" ... for further ones.
std::string interfaceEntryName(int instance)
{
    // Sixteen bytes are enough for any int: at most eleven characters, then "-pal" and the
    // terminator.
    char name[16];
    std::snprintf(name, sizeof name, "%04d-pal", instance);
    return name;
}

} // namespace

// publish() registers this string and handleOpen compares it with the requested path character for
// character, so both depend on the same lower-case GUID and number format. Instance 1 of class 2
// gets the number "0012": three digits of instance, then the class.
std::string Emulator::devicePath(int interfaceClass, int instance)
{
    std::string guid = kInterfaceClassGuids[interfaceClass];
    std::transform(guid.begin(), guid.end(), guid.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    char number[16];
    std::snprintf(number, sizeof number, "%03d%d", instance, interfaceClass);
    return "\\\\?\\ROOT#KESTROVAN_DICE#" + std::string(number) + "#" + guid + "\\pal";
}

// `connection` is the open file whose state the request acts on, while `channel` is the connection
// it arrived on and the one that gets the reply. They are the same object when the client uses the
// file's own connection.
void Emulator::handleIoctl(Connection& connection, Connection& channel, uint32_t id, uint32_t code, uint32_t outputSize,
                           const uint8_t* input, size_t inputSize)
{
    if (connection.asio)
        return m_streaming->handleIoctl(connection.fd, channel.fd, id, code, outputSize, input, inputSize);
    switch (code)
    {
    case kIoctlDriverVersion:
    {
        if (outputSize < 16)
            return reply(channel, id, dio::kErrorInsufficientBuffer, {}, 0);
        std::vector<uint8_t> info(16, 0);
        put32(info.data(), kDriverInterfaceVersion);
        put32(info.data() + 4, m_faults.driverMinimum);
        put64(info.data() + 8, 0x0004007700000d0full);
        return reply(channel, id, dio::kErrorSuccess, info, 16);
    }
    case kIoctlCommand:
    {
        uint32_t error = dio::kErrorSuccess;
        uint32_t bytes = 0;
        auto output = command(connection, input, inputSize, outputSize, error, bytes);
        return reply(channel, id, error, output, bytes);
    }
    case kIoctlWaitEvent:
    {
        if (outputSize < 16)
            return reply(channel, id, dio::kErrorInsufficientBuffer, {}, 0);
        // Both fault counters are used up one wait at a time, failures first. With failWaits 2 and
        // malformWaits 1, two waits fail, the third succeeds with only 8 bytes of 0xEE, and the
        // fourth is parked normally.
        if (m_faults.failWaits > 0)
        {
            --m_faults.failWaits;
            return reply(channel, id, dio::kErrorGenFailure, {}, 0);
        }
        if (m_faults.malformWaits > 0)
        {
            --m_faults.malformWaits;
            return reply(channel, id, dio::kErrorSuccess, std::vector<uint8_t>(8, 0xEE), 8);
        }
        // No reply is sent at this point. The wait is remembered by channel and request id, and
        // deliverEvents answers it straight away if an event is already queued; otherwise a later
        // postEvent, a cancel or a close ends it.
        connection.waits.emplace_back(channel.fd, id);
        deliverEvents(connection);
        return;
    }
    default:
        return reply(channel, id, kErrorInvalidFunction, {}, 0);
    }
}

// Builds the 16-byte event as type at 0, value at 4 and handle at 8, the same layout the merge
// below reads back.
void Emulator::postEvent(Root& root, uint32_t type, uint32_t value, uint64_t handle)
{
    std::array<uint8_t, 16> event{};
    put32(event.data(), type);
    put32(event.data() + 4, value);
    put64(event.data() + 8, handle);
    log("event type=" + std::to_string(type) + " value=" + handleText(value) + " handle=" + handleText(handle));
    // The loop below skips streaming files, so the streaming side is told of a device change
    // separately.
    if (type == kEventDevicesChanged)
        m_streaming->devicesChanged();
    for (auto& [fd, connection] : m_connections)
    {
        // Only files that sent the attach command to this very root get its events; opening the
        // file is not enough.
        if (!connection->opened || connection->asio || !connection->attached ||
            connection->rootIndex != int(root.index))
            continue;
        // A file that has not waited for a while (its server busy) loses no
        // event. Once its queue is full, an event joins the latest queued one
        // of its type and device, as a kernel driver keeps its pending
        // notices: a notification's masks are joined, and a change of the
        // devices or the status is read whole by whoever takes it. An event
        // with no such fellow is queued all the same.
        auto& queued = connection->events;
        // Below the limit this yields rend(), which means "append". At the limit the search runs
        // from the newest event backwards, so a queued mask 0x1 and a new 0x4 of the same type and
        // handle become one event with 0x5.
        auto fellow = queued.size() < kEventQueueLimit
                          ? queued.rend()
                          : std::find_if(queued.rbegin(), queued.rend(), [&](const auto& other) {
                                return u32(other.data()) == type && u64(other.data() + 8) == handle;
                            });
        if (fellow != queued.rend())
            put32(fellow->data() + 4, u32(fellow->data() + 4) | value);
        else
            queued.push_back(event);
        deliverEvents(*connection);
    }
}

// Fills a fixed-size block by byte offset; whatever is not written stays zero, including the
// handle slots of absent devices.
std::vector<uint8_t> Emulator::rootStatus(const Root& root) const
{
    std::vector<uint8_t> status(kRootStatusSize, 0);
    put32(status.data(), 1); // running
    put32(status.data() + 4, uint32_t(root.devices.size()));
    put32(status.data() + 8, root.clock.clockSource);
    put32(status.data() + 12, root.clock.sampleRate);
    put32(status.data() + 20, root.bufferSize);
    put32(status.data() + 24, root.minBufferSize);
    put32(status.data() + 28, root.maxBufferSize);
    for (size_t i = 0; i < root.devices.size() && i < kMaxDevicesPerRoot; ++i)
        put64(status.data() + 40 + 8 * i, root.devices[i]->handle);
    // This second count can be raised by a fault while the one at offset 4 stays true. With two
    // devices and extraHandles 3 it reads 5, though only two handles are filled in.
    put32(status.data() + 80, uint32_t(root.devices.size()) + m_faults.extraHandles);
    return status;
}

// There are two levels of failure. `error` fails the request itself and returns no output, while a
// refused or unknown command succeeds as a request and carries its status in the first four output
// bytes.
std::vector<uint8_t> Emulator::command(Connection& connection, const uint8_t* input, size_t inputSize,
                                       uint32_t outputSize, uint32_t& error, uint32_t& bytesReturned)
{
    if (inputSize < 16)
    {
        error = dio::kErrorInvalidParameter;
        return {};
    }
    // The output always begins with status and answer length, so less than 8 bytes cannot hold a
    // result; the check also keeps the capacity subtraction below from wrapping.
    if (outputSize < 8)
    {
        error = dio::kErrorInsufficientBuffer;
        return {};
    }
    // The header holds the handle in bytes 0 to 7, the category in 8 and 9 and the command number
    // in 10 and 11, low byte first. The request proper starts at 16, so a 20-byte input carries 4
    // request bytes.
    const uint64_t handle = u64(input);
    const uint16_t category = uint16_t(input[8] | input[9] << 8);
    const uint16_t commandNumber = uint16_t(input[10] | input[11] << 8);
    const uint8_t* request = input + 16;
    const size_t requestSize = inputSize - 16;
    const size_t capacity = outputSize - 8;
    Root& root = *m_roots[size_t(connection.rootIndex)];

    const MatchedFaults faults = m_faults.takeCommandFaults(category, commandNumber, handle);

    std::string line = handleText(handle) + " " + std::to_string(category) + "/" + std::to_string(commandNumber) +
                       " [" + hex(request, requestSize, 32) + "]";

    if (faults.vanish)
    {
        // The handle may belong to a device of another root than the connection's, so the owner is
        // looked up rather than assumed.
        Root* owner = nullptr;
        if (deviceByHandle(handle, &owner) != nullptr)
            removeDevice(*owner, handle, true);
        log(line + " vanished");
        error = dio::kErrorDeviceNotConnected;
        return {};
    }

    uint32_t status = kStatusSuccess;
    std::vector<uint8_t> answer;
    bool resetRequested = false;
    std::optional<uint32_t> heartbeat;
    if (handle == 0)
    {
        // Attaching is recorded on the open file, so it holds for all its channels. The flag
        // changes before a status fault is applied, so a forced failure status does not undo it.
        if (category == kCategoryRoot)
            answer = rootCommand(root, commandNumber, request, requestSize, status);
        else
            status = kStatusUnsupported;
        // A root command is addressed to the connection's own root driver.
        if (category == kCategoryRoot && commandNumber == 1)
            connection.attached = true;
        else if (category == kCategoryRoot && commandNumber == 2)
            connection.attached = false;
    }
    else if (Device* device = deviceByHandle(handle); device != nullptr && faults.refuse)
        status = faults.refuse->value; // the device leaves the command undone
    else if (device != nullptr)
    {
        auto result = device->device->command(category, commandNumber, request, requestSize, capacity, root.clock,
                                              m_faults.device);
        status = result.status;
        answer = std::move(result.answer);
        resetRequested = result.resetRequested;
        heartbeat = result.heartbeat;
        if (resetRequested && m_faults.resetMidway)
        {
            // The device restarts before its answer is out: the driver
            // finds no device for the command.
            restartDevice(root.index, handle);
            // The restart has already been started here; leaving the flag set would schedule a
            // second one at the end.
            resetRequested = false;
            status = kStatusNoDevice;
            answer.clear();
        }
    }
    else
        status = kStatusNoDevice;

    // Unlike `refuse`, this fault strikes after the device has carried out the command: its state
    // has changed, but the client sees the forced status and no answer. A restart the command
    // asked for is dropped as well.
    if (faults.status)
    {
        status = faults.status->value;
        answer.clear();
        resetRequested = false;
    }
    // This can only shorten: a limit of 4 cuts a 10-byte answer to 4 bytes and leaves a 2-byte
    // answer alone.
    if (faults.answerLength && answer.size() > faults.answerLength->value)
        answer.resize(faults.answerLength->value);
    // Must come before the copy below, which relies on the answer fitting behind the 8-byte
    // prefix.
    if (answer.size() > capacity)
        answer.resize(capacity);

    // The whole output is returned, zero-padded. With outputSize 64 and a 4-byte answer, the
    // length field says 4 while 64 bytes are reported as returned, unless a fault lowers that
    // number.
    std::vector<uint8_t> output(outputSize, 0);
    put32(output.data(), status);
    put32(output.data() + 4, uint32_t(answer.size()));
    std::copy(answer.begin(), answer.end(), output.begin() + 8);
    bytesReturned = faults.ioctlBytes ? std::min(faults.ioctlBytes->value, outputSize) : outputSize;
    error = dio::kErrorSuccess;
    log(line + " status=" + std::to_string(status) + " answer=" + std::to_string(answer.size()));
    if (heartbeat && status == kStatusSuccess)
    {
        // When each heartbeat arrived, in milliseconds of the monotonic clock.
        const auto now =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count();
        log("heartbeat " + handleText(handle) + " notification=" + std::to_string(*heartbeat) +
            " time-ms=" + std::to_string(now));
    }

    if (resetRequested)
    {
        // The device drops off the bus once it has answered, and comes back
        // with a new handle after its restart.
        const size_t rootIndex = root.index;
        // The lambda keeps the root's index and the handle and searches again when it runs; if the
        // device has gone by then, restartDevice does nothing.
        schedule(std::chrono::milliseconds(0), [this, rootIndex, handle] { restartDevice(rootIndex, handle); });
    }
    return output;
}

std::vector<uint8_t> Emulator::rootCommand(Root& root, uint16_t command, const uint8_t* request, size_t size,
                                           uint32_t& status)
{
    status = kStatusSuccess;
    switch (command)
    {
    case 1: // attach
    case 2: // detach
        return {};
    case 4:
        return rootStatus(root);
    case 5: // sample rate
    case 6: // clock source
    case 9: // buffer size
    {
        if (size < 4)
        {
            status = kStatusBadArgument;
            return {};
        }
        // The three settings share one path. The rate must be in the root's list and the buffer
        // size within its limits, while a clock source is taken as sent.
        const uint32_t value = u32(request);
        uint32_t* target = command == 5   ? &root.clock.sampleRate
                           : command == 6 ? &root.clock.clockSource
                                          : &root.bufferSize;
        if (command == 5 &&
            std::find(root.sampleRates.begin(), root.sampleRates.end(), value) == root.sampleRates.end())
            status = kStatusBadArgument;
        if (command == 9 && (value < root.minBufferSize || value > root.maxBufferSize))
            status = kStatusBadArgument;
        // Setting the value already in force succeeds without raising any event.
        if (status != kStatusSuccess || *target == value)
            return {};
        *target = value;
        postEvent(root, kEventStatusChanged, 0, 0);
        // Streams on the root's devices learn it through their own events.
        if (command != 6 && root.interfaceClass < 2)
            m_streaming->clockChanged(root.interfaceClass, command == 5);
        // A new buffer size is no clock change, so the devices' notifications are left out. A move
        // from 48000 to a listed 44100 instead raises one status event and then one notification
        // per device.
        if (command != 9)
            for (const auto& device : root.devices)
                postEvent(root, kEventNotification, kNotifyClockChanged, device->handle);
        return {};
    }
    case 11: // sample rate supported
    {
        if (size < 4)
        {
            status = kStatusBadArgument;
            return {};
        }
        const uint32_t rate = u32(request);
        std::vector<uint8_t> out(4, 0);
        put32(out.data(),
              std::find(root.sampleRates.begin(), root.sampleRates.end(), rate) != root.sampleRates.end() ? 1 : 0);
        return out;
    }
    default:
        status = kStatusUnsupported;
        return {};
    }
}

// Relies on m_roots starting with one root for each of the classes 0, 1 and 2, in that order.
Emulator::Root& Emulator::root(int interfaceClass)
{
    if (interfaceClass < 0 || interfaceClass > 2)
        throw std::runtime_error("interface class must be 0, 1 or 2");
    return *m_roots[size_t(interfaceClass)]; // the first three are the classes' first root drivers
}

// Returns the first root of the class with a free device slot, or appends one. If the class has
// two full roots, the new one gets instance 2 and so the entry "0002-pal", while its index is its
// position among the roots of all classes. It is not published here.
Emulator::Root& Emulator::rootWithRoom(int interfaceClass)
{
    int instances = 0;
    for (const auto& r : m_roots)
        if (r->interfaceClass == interfaceClass)
        {
            if (r->devices.size() < kMaxDevicesPerRoot)
                return *r;
            ++instances;
        }
    auto made = std::make_unique<Root>();
    made->interfaceClass = interfaceClass;
    made->instance = instances;
    made->index = m_roots.size();
    m_roots.push_back(std::move(made));
    return *m_roots.back();
}

void Emulator::publish(Root& root)
{
    // Set before the running check so that start() finds the mark and publishes the root then.
    root.published = true;
    if (!m_running)
        return; // published when serving starts
    const auto guid = dio::parseGuid(kInterfaceClassGuids[root.interfaceClass]);
    dio::publishDeviceInterface(*guid, interfaceEntryName(root.instance),
                                devicePath(root.interfaceClass, root.instance), m_socketPath);
    m_streaming->devicesChanged();
}

// Leaves `published` as it is, which lets start() withdraw a stale entry and then still publish
// the same root.
void Emulator::withdraw(Root& root)
{
    const auto guid = dio::parseGuid(kInterfaceClassGuids[root.interfaceClass]);
    dio::withdrawDeviceInterface(*guid, interfaceEntryName(root.instance));
    m_streaming->devicesChanged();
    // A driver that goes away ends its open files.
    for (auto& [fd, connection] : m_connections)
    {
        // A further channel is judged by the file it belongs to. Control connections have no file
        // and are left alone.
        const Connection* file = fileOf(*connection);
        // Its "\\pal" files, and for the class's first root driver the
        // streams of the class too.
        const bool ofThisRoot =
            file != nullptr && (file->asio ? file->interfaceClass == root.interfaceClass && root.instance == 0
                                           : file->rootIndex == int(root.index));
        // Shutting down instead of closing keeps the map unchanged during this loop; the serving
        // loop then reads end of stream and does the cleanup in closeConnection.
        if (ofThisRoot)
            ::shutdown(fd, SHUT_RDWR);
    }
}

// Works in two halves: the device is removed now and put back by a timer after resetDelay, so
// between the two its handle finds no device.
void Emulator::restartDevice(size_t rootIndex, uint64_t handle)
{
    Root& owner = *m_roots[rootIndex];
    auto it =
        std::find_if(owner.devices.begin(), owner.devices.end(), [&](const auto& d) { return d->handle == handle; });
    if (it == owner.devices.end())
        return;
    // Copied before the removal, because the timer needs the device to put it back into the list.
    auto device = *it;
    removeDevice(owner, handle, true);
    schedule(m_options.resetDelay, [this, rootIndex, device] {
        Root& again = *m_roots[rootIndex];
        // Another device may have taken the slot during the delay; the restarted one then stays
        // out.
        if (again.devices.size() >= kMaxDevicesPerRoot)
            return;
        device->device->powerUp();
        // A fresh handle makes requests with the old one fail as "no device". If the next handle
        // is 0x500, the device gets 0x500 and the following one 0x600.
        device->handle = m_nextHandle;
        m_nextHandle += 0x100;
        again.devices.push_back(device);
        if (!again.published)
            publish(again);
        postEvent(again, kEventDevicesChanged, 0, device->handle);
    });
}

} // namespace emulator
