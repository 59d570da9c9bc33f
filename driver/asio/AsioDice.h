#pragma once

// The driver object a host gets when it creates the driver's class: the
// driver interface and its COM glue, the kernel driver's control requests
// (KernelInterface.h), and the calls into the host. The streaming itself is
// the stream loop (StreamLoop.h: the waits for driver events) and the period
// processor (PeriodProcessor.h: frames between the kernel driver's memory
// and the host's buffers), which call back into this object.
//
// Threads and locks: THREADS.md beside this file.

#include "driver/asio/AsioInterface.h"
#include "driver/asio/CallbackLock.h"
#include "driver/asio/KernelInterface.h"
#include "driver/asio/PeriodProcessor.h"
#include "driver/asio/StreamLoop.h"
#include "driver/asio/WorkerThread.h"

#include "platform/Com.h"
#include "platform/DeviceIo.h"
#include "platform/Event.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace asio {

// Not final: a test's host may stand in front of an operation (stop) or a
// request to hold a thread at that step.
class AsioDice : public IAsio,
                 public platform::com::ComObject,
                 private PeriodProcessor::Switcher,
                 private StreamLoop::Events
{
public:
    explicit AsioDice(platform::com::IUnknown* outer);
    ~AsioDice() override;

    // The factory table's creation function.
    static platform::com::INonDelegatingUnknown* createInstance(platform::com::IUnknown* outer,
                                                                platform::com::HResult* result);

    // IUnknown, forwarded to the owner.
    platform::com::HResult QueryInterface(const platform::com::Guid& iid, void** object) override;
    uint32_t AddRef() override;
    uint32_t Release() override;
    // Hands out the driver interface for the class id; anything else goes to ComObject.
    platform::com::HResult nonDelegatingQueryInterface(const platform::com::Guid& iid, void** object) override;
    platform::com::HResult queryDriverInterface(const platform::com::Guid& iid, void** object)
    {
        return nonDelegatingQueryInterface(iid, object);
    }

    AsioBool init(void* systemHandle) override;
    void getDriverName(char* name) override;
    int32_t getDriverVersion() override;
    void getErrorMessage(char* text) override;
    AsioError start() override;
    AsioError stop() override;
    AsioError getChannels(int32_t* numInputChannels, int32_t* numOutputChannels) override;
    AsioError getLatencies(int32_t* inputLatency, int32_t* outputLatency) override;
    AsioError getBufferSize(int32_t* minSize, int32_t* maxSize, int32_t* preferredSize, int32_t* granularity) override;
    AsioError canSampleRate(AsioSampleRate sampleRate) override;
    AsioError getSampleRate(AsioSampleRate* sampleRate) override;
    AsioError setSampleRate(AsioSampleRate sampleRate) override;
    AsioError getClockSources(AsioClockSource* clocks, int32_t* numSources) override;
    AsioError setClockSource(int32_t reference) override;
    AsioError getSamplePosition(AsioSamples* samplePosition, AsioTimeStamp* timeStamp) override;
    AsioError getChannelInfo(AsioChannelInfo* info) override;
    AsioError createBuffers(AsioBufferInfo* bufferInfos, int32_t numChannels, int32_t bufferSize,
                            AsioCallbacks* callbacks) override;
    AsioError disposeBuffers() override;
    AsioError controlPanel() override;
    AsioError future(int32_t selector, void* opt) override;
    AsioError outputReady() override;

    // Figures of the streaming thread (read by tests and the host program).
    struct Figures
    {
        uint64_t switches = 0;
        uint64_t lateSwitches = 0;      // the gap since the previous switch reached the output latency
        uint64_t emptyCaptureQueue = 0; // the capture queue ran dry within a period
        uint64_t droppedSegments = 0;   // no free capture segment for an event
        uint64_t unknownEvents = 0;
        uint64_t failedWaits = 0;        // wait requests that completed with an error
        uint64_t unfittingEvents = 0;    // events whose frames hold fewer channels than the device reports
        uint64_t periodLockFailures = 0; // periods processed without the machine-wide mutex
        uint64_t periodOwnerDied = 0;    // the mutex came from a holder that ended holding it
        uint64_t stalePeriods = 0;       // periods stamped before the start, dropped
        uint64_t removals = 0;           // removals the watch has handled (reset request, stop)
    };
    Figures figures() const;
    // The timing constants of the current rate and buffer size.
    int32_t periodLengthNs() const { return m_processor.periodLengthNs(); }
    int32_t outputLatencyUs() const { return m_processor.outputLatencyUs(); }

protected:
    // The last reference went: the object goes once no thread is inside it
    // any more (a host call in flight, or the driver's thread that ran the
    // callback in which the host released it).
    void destroy() override;
    // The request wrapper: one overlapped request with its own completion.
    // Virtual so that a test's host may hold a host call inside its request.
    virtual bool deviceIoControl(uint32_t function, const void* input, uint32_t inputSize, void* output,
                                 uint32_t outputSize);

private:
    // Held by every driver-interface call for as long as it runs, unless it
    // is made on one of the driver's own threads (whose functions end before
    // the object goes, or which the destructor joins). Lock-free: hosts call
    // getSamplePosition and the like inside bufferSwitch.
    class HostCall
    {
    public:
        explicit HostCall(AsioDice& driver);
        ~HostCall();
        HostCall(const HostCall&) = delete;
        HostCall& operator=(const HostCall&) = delete;

    private:
        AsioDice* m_driver;
    };
    // A hold of the callback mutex, taken already: letting go of it sends a
    // reset request posted meanwhile by a thread that found it held.
    class CallbackHold
    {
    public:
        explicit CallbackHold(AsioDice& driver) : m_driver(driver) {}
        ~CallbackHold();
        CallbackHold(const CallbackHold&) = delete;
        CallbackHold& operator=(const CallbackHold&) = delete;

    private:
        AsioDice& m_driver;
    };
    // Drops one hold; the last one deletes the object.
    void leave();
    // Calls the host's asioMessage under the callback mutex; 0 without one.
    int32_t sendAsioMessage(int32_t selector, int32_t value, void* message, double* opt);
    // Asks the host for a reset without waiting for another thread's call
    // into it: sent now when the callback mutex is free (or this thread's),
    // else by the thread that holds it, as it lets go. Posts made before it
    // is sent make one reset request.
    void postResetRequest();
    void deliverPostedReset();
    // The streaming worker's function: the stream loop on this stream.
    void bufferSwitchThread(platform::Event& stopEvent);
    void updateTimingConstants();
    void startRemovalWatch();
    void removalWatchThread(platform::Event& stopEvent);

    // PeriodProcessor::Switcher: calls the host's bufferSwitch (or
    // bufferSwitchTimeInfo) with the time information.
    void switchBuffers(int32_t half, int64_t timeOffsetNs) override;
    void note(const char* text) override;
    // StreamLoop::Events.
    void period(const kernel::AsioDriverEvent& event) override;
    void driverEvent(const kernel::AsioDriverEvent& event) override;
    // Turns the kernel driver's other events into host messages.
    void handleDriverEvent(const kernel::AsioDriverEvent& event);

    void setError(const char* format, uint32_t code, bool withCode);
    bool openDevice();
    void closeDevice();
    bool readDeviceInfo(kernel::AsioDeviceInfo& info);
    void storeDeviceInfo(const kernel::AsioDeviceInfo& info);
    void trace(const char* format, ...) const;
    // createBuffers' buffers: made, taken by the kernel driver and handed to
    // the host's entries, unless buffers or callbacks exist already.
    AsioError makeHostBuffers(AsioBufferInfo* bufferInfos, int32_t numChannels, int32_t bufferSize, size_t inputs,
                              size_t outputs);
    // IASIO::stop's work; joins the switch thread when `join`.
    AsioError stopStream(bool join);
    // Joins a switch thread that was told to end from inside its own
    // callback and may still be finishing its period. Under the start/stop
    // mutex, from any thread but that one.
    void joinEndedSwitchThread();
    // Whether the object was released inside a callback on this thread (or
    // its deletion handed to this thread).
    bool releasedOnThisThread() const;
    // Lets go of the object on the thread that was running a callback when
    // the host released it (the object goes now, or with the last host call
    // still inside it); true when it did (nothing of it may be touched).
    bool finishDeferredRelease();

    // Host-facing state.
    char m_errorText[128] = {};
    std::atomic<uint32_t> m_sampleRate{0};
    // What the device information gave, rebuilt by init and setSampleRate
    // while host threads may read it: the latencies, the channel lists and
    // their counts change together under m_deviceInfoMutex (held only to
    // copy or swap, never by the period), so that each getter sees
    // one device information. m_deviceInfoStores counts the stores, so that
    // figures read before a newer store never overwrite it.
    std::mutex m_deviceInfoMutex;
    uint64_t m_deviceInfoStores = 0;
    uint32_t m_inputLatency = 0;
    uint32_t m_outputLatency = 0;
    std::atomic<uint32_t> m_inputCount{0};
    std::atomic<uint32_t> m_outputCount{0};
    std::vector<AsioChannelInfo> m_inputChannels;
    std::vector<AsioChannelInfo> m_outputChannels;
    bool m_privateOpen = false;
    bool m_started = false; // set by start; cleared by an init that finds the device gone
    std::mutex m_startStopMutex;
    // Streams started so far (counted under the start/stop mutex): the
    // removal watch stops the one that ran when the removal came, never one
    // the host started in its place. m_removalRun is the watch's own: set on
    // its thread around its stop.
    std::atomic<uint64_t> m_runs{0};
    std::optional<uint64_t> m_removalRun;
    // The host's buffers as control paths see them (the period processor's
    // maps and buffer size): made, freed, counted and read for the timing
    // constants under it, by whichever thread the host calls on. Nothing
    // else is taken under it; the period never takes it (the buffers change
    // only while no stream runs, or on the switch thread itself).
    std::mutex m_buffersMutex;
    bool m_traceOn = false;
    bool m_realTimeAllowed = true;

    // Kernel side.
    platform::deviceio::DeviceHandle m_device = platform::deviceio::kInvalidDeviceHandle;
    uint64_t m_stream = 0;
    std::unique_ptr<platform::Event> m_removalEvent;

    // Calls into the host. The callbacks are set and cleared under the
    // callback mutex, which also guards the time-info record; other calls
    // may look whether they exist, or read them, without it (a host thread
    // never waits for a switch in progress to read them).
    int64_t m_previousSwitchNs = 0;
    std::atomic<AsioCallbacks*> m_callbacks{nullptr};
    bool m_timeInfoMode = false;
    AsioTime m_asioTime{};
    std::atomic<uint32_t> m_timeInfoFlagsPending{0}; // flags set by control paths, taken by the next switch
    std::atomic<bool> m_hostSupportsResync{false};
    std::atomic<bool> m_hostSupportsLatencies{false};
    CallbackLock m_callbackMutex;
    std::atomic<bool> m_resetPosted{false};
    // The object's own hold, which its last release drops (on a driver
    // thread: when that thread's function ends), and one per HostCall.
    std::atomic<uint32_t> m_holds{1};
    std::atomic<bool> m_releasePending{false};
    std::atomic<std::thread::id> m_releaseThread{};
    // asio-removal's thread while it stops the stream after a removal (it
    // joins asio-switch then): a release inside a callback on asio-switch
    // meanwhile leaves the deletion to it. Guarded by m_releaseMutex, as
    // are the watch's look at m_releasePending and asio-switch's choice of
    // who deletes.
    std::mutex m_releaseMutex;
    std::thread::id m_removalStopping;

    // Streaming.
    PeriodProcessor m_processor;
    StreamLoop m_loop;
    std::atomic<uint64_t> m_switches{0};
    std::atomic<uint64_t> m_lateSwitches{0};
    std::atomic<uint64_t> m_unknownEvents{0};
    std::atomic<uint64_t> m_removals{0};

    std::vector<int> m_panelPrograms;

    WorkerThread m_streamingWorker;
    WorkerThread m_removalWorker;
};

} // namespace asio
