#pragma once

// The emulated kernel driver: root drivers of the three interface class
// GUIDs, each with up to five devices behind it (a sixth device of a class
// gets a further root driver of that class), served
// over the device I/O stand-in's socket (platform/DeviceIoProtocol.h) from
// one thread. It publishes each root driver's "\pal" interface under
// <system root>/devices/ while the root driver is loaded, answers the
// version, command and wait-event requests, posts driver events, and takes
// control requests (plug, unplug, front-panel changes, meters, clock, faults,
// command log) from the control tool or, in-process, from tests.
//
// The same object serves unit tests inside the test process and the daemon.
//
// Its rooms, one source file (or folder) each, all under the one mutex:
//   SocketLoop.cpp       the serving thread: listening sockets, connections,
//                        open files and their channels, request and reply
//                        framing, timers, control lines;
//   RootDriver.cpp       the requests of the kernel root driver (version,
//                        command, wait event), root commands and status,
//                        driver events, publishing the interfaces;
//   Faults.h/.cpp        injected faults and which commands they hit;
//   ControlRequests.h/.cpp  the table of control requests (what
//                        kestrovan-emuctl sends) and its usage text;
//   Emulator.cpp         devices: plug, unplug, reset, front panel, inspection;
//   EmulatedDevice.h/.cpp  one interface and its device commands.
//   streaming/StreamingRoom.h/.cpp  the audio streaming side: its interfaces
//                        beside the root drivers', files opened on them
//                        (Connection::asio) dispatched from handleIoctl,
//                        periods on the socket loop's timers, its control
//                        requests rows of the table in ControlRequests.cpp.
// A further room plugs in the same way.

#include "emulator/DriverInterface.h"
#include "emulator/EmulatedDevice.h"
#include "emulator/Faults.h"
#include "emulator/ModelDefinition.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace emulator {

class StreamingRoom;

struct EmulatorOptions
{
    std::filesystem::path descriptionsFolder;  // "<model>.xml" files
    std::filesystem::path profilesFolder;      // "<model>.profile" files
    std::filesystem::path stateFolder;         // empty: <system root>/emulator
    std::filesystem::path socketPath;          // empty: <system root>/run/emulator.sock
    std::filesystem::path controlSocketPath;   // empty: <system root>/run/emulator-control.sock
    std::chrono::milliseconds resetDelay{100}; // how long a reset device stays away
    std::chrono::milliseconds busyAtStart{0};  // opens answered busy after start
    size_t commandLogLimit = 10000;
};

struct DeviceSummary
{
    uint64_t handle = 0;
    std::string model;
    std::string serial;
    int interfaceClass = 0;
};

class Emulator
{
public:
    explicit Emulator(EmulatorOptions options);
    ~Emulator();
    Emulator(const Emulator&) = delete;
    Emulator& operator=(const Emulator&) = delete;

    // Listens on the sockets and starts serving; throws std::runtime_error
    // when a socket cannot be made. stop() withdraws every published
    // interface, ends all connections and joins the thread.
    void start();
    void stop();

    // Devices. `plug` loads the model (throws std::runtime_error for an
    // unknown or broken model, or an interface class out of range) and
    // returns the new device handle. The device sits behind a root driver of
    // its profile's interface class, or of `interfaceClass` when given (as
    // a driver of another class would serve it). `device` arguments
    // elsewhere take a handle in hex ("0x..."), a serial number or a model
    // name (first device of it).
    uint64_t plug(const std::string& model, const std::string& serial = {},
                  std::optional<uint32_t> outdatedFirmware = std::nullopt,
                  std::optional<uint32_t> interfaceClass = std::nullopt);
    void unplug(const std::string& device);
    std::vector<DeviceSummary> devices() const;
    void reset(const std::string& device);

    // Loading and unloading a root driver publishes or withdraws its interface.
    void loadDriver(int interfaceClass);
    void unloadDriver(int interfaceClass);

    // Front panel: writes a field and raises the device notification of the
    // group (its name in the description) or the mask given.
    void setField(const std::string& device, const FieldLocation& field, uint32_t value, const std::string& group);
    void setBytes(const std::string& device, uint32_t offset, const std::vector<uint8_t>& bytes,
                  const std::string& group);
    void notify(const std::string& device, uint32_t mask);
    // Front panel, by the "monitoring" section of the description: turns the
    // knob of a hardware-control group to a level in dB, or toggles one of
    // its switches ("dim", "mute", "alt", "alt-enable", or the device's
    // "talkback"); the device notifies the change as the family does.
    // Answers the value the field now holds.
    uint32_t turnKnob(const std::string& device, uint32_t group, double decibels);
    uint32_t pressSwitch(const std::string& device, uint32_t group, const std::string& name);
    // The hardware's own temperature sensor and fan: bytes of the temperature
    // image; no notification (the server polls it).
    void setTemperature(const std::string& device, uint32_t offset, const std::vector<uint8_t>& bytes);
    // The Dante card: writes bytes of its image and raises the notification
    // of the group or mask given.
    void setDante(const std::string& device, uint32_t offset, const std::vector<uint8_t>& bytes,
                  const std::string& group);
    void setMeter(const std::string& device, int index, uint32_t value); // index -1: all
    void setLock(const std::string& device, bool locked);
    void setSampleRate(int interfaceClass, uint32_t rate);
    void setClockSource(int interfaceClass, uint32_t source);

    // Inspection.
    std::vector<uint8_t> readAppSpace(const std::string& device, uint32_t offset, uint32_t length) const;
    std::vector<uint32_t> readRoutes(const std::string& device, int band) const;
    std::vector<uint8_t> readSegment(const std::string& device, const std::string& segment) const;
    int16_t readGain(const std::string& device, int mix, int input) const;

    // Faults.
    void addCommandFault(const CommandFault& fault);
    void setBusyOpen(std::chrono::milliseconds duration);
    void setDriverMinimum(uint32_t minimum); // 0: the normal minimum
    void failNextWaits(int count);           // wait requests complete with an error
    void malformNextWaits(int count);        // wait requests answer 8 bytes
    void setExtraHandles(uint32_t count);    // status claims more handles than it holds
    void setEraseNeverCompletes(bool on);
    void setCrcMismatch(bool on);
    void setResetMidway(bool on); // a reset answers "no device": the device left mid-command
    void clearFaults();

    // The log of every command: one line per command.
    std::vector<std::string> commandLog() const;
    void clearCommandLog();

    // One control request, as the control tool sends it (fields split at
    // tabs): the reply text, ending with "ok" or starting with "error: ".
    // The requests are listed in ControlRequests.h.
    std::string control(const std::vector<std::string>& arguments);

    // The streaming side's control requests ("stream mode", "stream step",
    // ...; see streaming/StreamingRoom.h), for the rows of the table.
    void streamControl(const std::string& request, const std::vector<std::string>& arguments, std::ostream& out);

    std::filesystem::path socketPath() const { return m_socketPath; }
    std::filesystem::path controlSocketPath() const { return m_controlSocketPath; }
    // The "\pal" device path of a root driver (`instance` 0: the class's
    // first one).
    static std::string devicePath(int interfaceClass, int instance = 0);

private:
    friend class StreamingRoom;
    struct Device;
    struct Root;
    struct Connection;
    struct Timer
    {
        std::chrono::steady_clock::time_point due;
        std::function<void()> action;
    };

    void serve();
    void acceptClient();
    void acceptControl();
    void handlePacket(Connection& connection, const uint8_t* data, size_t size);
    void handleOpen(Connection& connection, const uint8_t* data, size_t size);
    void handleAttach(Connection& connection, const uint8_t* body, size_t bodySize);
    void handleIoctl(Connection& connection, Connection& channel, uint32_t id, uint32_t code, uint32_t outputSize,
                     const uint8_t* input, size_t inputSize);
    // The open file a connection belongs to (itself, or the file of a
    // further channel); none before the open.
    Connection* fileOf(Connection& connection);
    std::vector<uint8_t> command(Connection& connection, const uint8_t* input, size_t inputSize, uint32_t outputSize,
                                 uint32_t& error, uint32_t& bytesReturned);
    std::vector<uint8_t> rootCommand(Root& root, uint16_t command, const uint8_t* request, size_t size,
                                     uint32_t& status);
    void reply(Connection& connection, uint32_t id, uint32_t error, const std::vector<uint8_t>& output,
               uint32_t bytesReturned);
    void postEvent(Root& root, uint32_t type, uint32_t value, uint64_t handle);
    void deliverEvents(Connection& connection);
    void closeConnection(int fd);

    // Under m_mutex.
    Device& findDevice(const std::string& device);
    // Applies a front-panel change to a device and raises the notification of
    // `group` (a group name or a mask number; none when empty).
    // The description of a plugged device's model.
    ModelDefinition modelOf(const std::string& device) const;
    void changeFrontPanel(const std::string& device, const std::string& group,
                          const std::function<void(EmulatedDevice&)>& change);
    const Device& findDevice(const std::string& device) const;
    Device* deviceByHandle(uint64_t handle, Root** root = nullptr);
    Root& root(int interfaceClass);
    // The first root driver of the class with room for another device; a new
    // one when all are full.
    Root& rootWithRoom(int interfaceClass);
    void publish(Root& root);
    void withdraw(Root& root);
    void removeDevice(Root& root, uint64_t handle, bool event);
    // A reset: the device leaves now and comes back with a new handle.
    void restartDevice(size_t rootIndex, uint64_t handle);
    void arrive(Root& root, std::unique_ptr<Device> device);
    void schedule(std::chrono::milliseconds delay, std::function<void()> action);
    void wake();
    void log(const std::string& line);
    std::vector<uint8_t> rootStatus(const Root& root) const;

    EmulatorOptions m_options;
    std::filesystem::path m_stateFolder;
    std::filesystem::path m_socketPath;
    std::filesystem::path m_controlSocketPath;

    mutable std::mutex m_mutex;
    std::map<int, std::unique_ptr<Connection>> m_connections; // by socket
    std::vector<std::unique_ptr<Root>> m_roots;
    std::vector<Timer> m_timers;
    uint64_t m_nextHandle;
    std::mt19937 m_random{std::random_device{}()}; // open files' tokens
    uint64_t m_logSequence = 0;
    std::deque<std::string> m_commandLog;

    InjectedFaults m_faults;
    std::unique_ptr<StreamingRoom> m_streaming;

    int m_listenFd = -1;
    int m_controlFd = -1;
    int m_wakeFd = -1;
    bool m_running = false;
    std::thread m_thread;
};

} // namespace emulator
