#include "driver/asio/AsioDice.h"

#include "driver/asio/BuildConfig.h"
#include "driver/asio/devlist/DeviceList.h"

#include "platform/DebugOutput.h"
#include "platform/Program.h"
#include "platform/RealTime.h"
#include "platform/Registry.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <new>
#include <thread>

namespace asio {

namespace dio = platform::deviceio;
namespace com = platform::com;
using namespace kernel;

namespace {

constexpr const char* kObjectName = "ASIODICE";
constexpr int kBusyAttempts = 61;
constexpr auto kBusyWait = std::chrono::milliseconds(50);
constexpr const char* kPanelKey = "Software\\Kestrovan\\Drivers";
constexpr const char* kTraceVariable = "KESTROVAN_ASIO_TRACE";
constexpr const char* kRealTimeVariable = "KESTROVAN_ASIO_REALTIME"; // "0": never join real-time scheduling
constexpr uint32_t kAcceptedRates[] = {44100, 48000, 88200, 96000, 176400, 192000};
constexpr int32_t kMaxBufferFrames = std::numeric_limits<int16_t>::max();

int64_t monotonicNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void splitHalves(uint64_t value, AsioSamples& halves)
{
    halves.hi = uint32_t(value >> 32);
    halves.lo = uint32_t(value);
}

// Where the "Panel" value splits into program and parameters: the first '/'.
// Program paths here are written with '/' themselves, so in a value that
// starts with one the split is the first '/' after a part that names a
// file; none (the whole value is the program) when no part does.
size_t panelSplit(const std::string& text)
{
    if (text.empty() || text[0] != '/')
        return text.find('/');
    for (size_t slash = text.find('/', 1); slash != std::string::npos; slash = text.find('/', slash + 1))
    {
        std::error_code error;
        if (std::filesystem::is_regular_file(text.substr(0, slash), error))
            return slash;
    }
    return std::string::npos;
}

// The rate a host asked for as a whole number of Hz, when it is one at all.
bool wholeRate(AsioSampleRate rate, uint32_t& hz)
{
    if (!std::isfinite(rate) || rate < 1.0 || rate > 4294967295.0)
        return false;
    hz = uint32_t(rate);
    return true;
}

} // namespace

AsioDice::AsioDice(com::IUnknown* outer)
    : ComObject(kObjectName, outer)
    , m_processor(kPeriodMutexName, *this)
    , m_loop(*this)
{
    m_traceOn = std::getenv(kTraceVariable) != nullptr;
    const char* realTime = std::getenv(kRealTimeVariable);
    m_realTimeAllowed = realTime == nullptr || std::strcmp(realTime, "0") != 0;
    m_previousSwitchNs = monotonicNs();
    if (!m_processor.periodMutex().valid())
        trace("period mutex cannot be created (error %d)\n", m_processor.periodMutex().error());
}

AsioDice::~AsioDice()
{
    // The destructor's own calls below hold the object as host calls do; the
    // count stays above zero so that none of them deletes it again.
    m_holds = 1;
    if (m_started)
        stop();
    if (m_callbacks != nullptr)
        disposeBuffers();
    m_started = false;
    if (m_device != dio::kInvalidDeviceHandle)
    {
        AsioRemovalRequest withdraw{m_stream, 0};
        if (!deviceIoControl(IOCTL_ASIO_SET_REMOVAL_EVENT, &withdraw, sizeof withdraw, nullptr, 0))
            trace("withdrawing the removal event failed (%u)\n", dio::lastError());
    }
    m_removalWorker.stop();
    m_streamingWorker.stop();
    closeDevice();
    for (int pid : m_panelPrograms)
        platform::reapProgram(pid);
}

com::INonDelegatingUnknown* AsioDice::createInstance(com::IUnknown* outer, com::HResult* result)
{
    auto* object = new (std::nothrow) AsioDice(outer);
    if (object == nullptr && result != nullptr)
        *result = com::kEOutOfMemory;
    return object;
}

com::HResult AsioDice::QueryInterface(const com::Guid& iid, void** object)
{
    return ownerQueryInterface(iid, object);
}

uint32_t AsioDice::AddRef()
{
    return ownerAddRef();
}

uint32_t AsioDice::Release()
{
    return ownerRelease();
}

com::HResult AsioDice::nonDelegatingQueryInterface(const com::Guid& iid, void** object)
{
    if (object != nullptr && iid == kBuild.classId)
    {
        *object = static_cast<IAsio*>(this);
        AddRef();
        return com::kSOk;
    }
    return ComObject::nonDelegatingQueryInterface(iid, object);
}

void AsioDice::trace(const char* format, ...) const
{
    if (!m_traceOn)
        return;
    // Formatted on the stack: a late switch is traced from the switch thread,
    // which allocates nothing.
    char line[512];
    int used = std::snprintf(line, sizeof line, "%s: ", kBuild.driverName);
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(line + used, sizeof line - size_t(used), format, arguments);
    va_end(arguments);
    platform::debugOutput(std::string_view(line));
}

void AsioDice::setError(const char* format, uint32_t code, bool withCode)
{
    char text[sizeof m_errorText];
    if (withCode)
        std::snprintf(text, sizeof text, format, kBuild.driverName, code);
    else
        std::snprintf(text, sizeof text, format, kBuild.driverName);
    std::memcpy(m_errorText, text, sizeof m_errorText);
    trace("%s", m_errorText);
}

// ---------------------------------------------------------------------------
// Requests

bool AsioDice::deviceIoControl(uint32_t function, const void* input, uint32_t inputSize, void* output,
                               uint32_t outputSize)
{
    if (output != nullptr && output != input)
        std::memset(output, 0, outputSize);
    if (m_device == dio::kInvalidDeviceHandle)
    {
        dio::setLastError(dio::kErrorInvalidHandle);
        return false;
    }
    // Each call has its own completion, so host threads and the removal
    // watch may send at the same time.
    dio::Overlapped overlapped;
    uint32_t bytes = 0;
    if (dio::deviceIoControl(m_device, requestCode(function), input, inputSize, output, outputSize, &bytes,
                             &overlapped))
        return true;
    if (dio::lastError() == dio::kErrorIoPending)
    {
        if (dio::getOverlappedResult(m_device, overlapped, &bytes, true))
            return true;
    }
    trace("request 0x%x failed (%u)\n", function, dio::lastError());
    return false;
}

int32_t AsioDice::sendAsioMessage(int32_t selector, int32_t value, void* message, double* opt)
{
    // The switch thread gives way once its stream is told to end.
    if (!m_callbackMutex.lockUnless(
            [this] { return m_streamingWorker.onThisThread() && m_streamingWorker.stopRequested(); }))
        return 0;
    const CallbackHold hold(*this);
    AsioCallbacks* const callbacks = m_callbacks;
    if (callbacks == nullptr || callbacks->asioMessage == nullptr || m_releasePending)
        return 0;
    const int32_t answer = callbacks->asioMessage(selector, value, message, opt);
    trace("message %d (%d) answered %d\n", selector, value, answer);
    return answer;
}

void AsioDice::postResetRequest()
{
    m_resetPosted = true;
    deliverPostedReset();
}

void AsioDice::deliverPostedReset()
{
    // A holder that fails the try has not let go yet, and looks at the post
    // after it does: one of the two sends it.
    while (m_resetPosted.load() && m_callbackMutex.tryLock())
    {
        const CallbackHold hold(*this);
        if (m_resetPosted.exchange(false))
            sendAsioMessage(kAsioResetRequest, 0, nullptr, nullptr);
    }
}

AsioDice::CallbackHold::~CallbackHold()
{
    m_driver.m_callbackMutex.unlock();
    m_driver.deliverPostedReset();
}

// ---------------------------------------------------------------------------
// Opening the device

bool AsioDice::openDevice()
{
    bool busySeen = false;
    for (int attempt = 1;; ++attempt)
    {
        CDeviceList list(kBuild.deviceInterface);
        list.scan();
        uint32_t error = dio::kErrorFileNotFound;
        if (list.count() != 0)
        {
            m_device = dio::createFile(list.devicePath(0), dio::kGenericRead | dio::kGenericWrite, 0,
                                       dio::kOpenExisting, dio::kFileFlagOverlapped | dio::kFileAttributeNormal);
            if (m_device != dio::kInvalidDeviceHandle)
                return true;
            error = dio::lastError();
        }
        // Once a busy answer was seen, an empty list is the holder's reset.
        const bool busy = error == dio::kErrorBusy || (busySeen && list.count() == 0);
        busySeen = busySeen || busy;
        dio::setLastError(error);
        if (!busy || attempt >= kBusyAttempts)
            return false;
        std::this_thread::sleep_for(kBusyWait);
    }
}

void AsioDice::closeDevice()
{
    if (m_device != dio::kInvalidDeviceHandle)
        dio::closeHandle(m_device);
    m_device = dio::kInvalidDeviceHandle;
}

bool AsioDice::readDeviceInfo(AsioDeviceInfo& info)
{
    return deviceIoControl(IOCTL_ASIO_GET_DEVICE_INFO, nullptr, 0, &info, sizeof info);
}

void AsioDice::storeDeviceInfo(const AsioDeviceInfo& info)
{
    // The name tables hold 256 channels per direction; more cannot be named.
    const uint32_t inputs = std::min<uint32_t>(info.inputChannels, kMaxChannels);
    const uint32_t outputs = std::min<uint32_t>(info.outputChannels, kMaxChannels);
    const auto build = [](uint32_t count, bool input, const char(*names)[kChannelNameSize]) {
        std::vector<AsioChannelInfo> list(count, AsioChannelInfo{});
        for (uint32_t n = 0; n < count; ++n)
        {
            auto& channel = list[n];
            channel.channel = int32_t(n);
            channel.isInput = input ? kAsioTrue : kAsioFalse;
            channel.isActive = kAsioFalse;
            channel.channelGroup = 0;
            channel.type = ASIOSTInt32LSB;
            // A name without its terminator is cut at the field's end.
            std::memcpy(channel.name, names[n], sizeof channel.name - 1);
            channel.name[sizeof channel.name - 1] = '\0';
        }
        return list;
    };
    // Built before and freed after the swap: getters wait for no allocation.
    auto inputChannels = build(inputs, true, info.inputNames);
    auto outputChannels = build(outputs, false, info.outputNames);
    m_sampleRate = info.sampleRate;
    {
        std::lock_guard lock(m_deviceInfoMutex);
        m_inputLatency = info.inputLatency;
        m_outputLatency = info.outputLatency;
        m_inputChannels.swap(inputChannels);
        m_outputChannels.swap(outputChannels);
        m_inputCount = inputs;
        m_outputCount = outputs;
        ++m_deviceInfoStores;
    }
    m_processor.setDeviceChannels(inputs, outputs);
}

// ---------------------------------------------------------------------------
// The driver interface

AsioBool AsioDice::init(void*)
{
    const HostCall call(*this);
    if (m_started)
    {
        // A started object keeps its device open; once the device has gone
        // (its handle answers nothing any more), the stream is over and the
        // init opens afresh, reporting a device that is not there.
        VersionInfo version;
        if (deviceIoControl(IOCTL_ASIO_GET_VERSION, nullptr, 0, &version, sizeof version))
            return kAsioTrue;
        trace("init: the started device has gone\n");
        stop();
        m_started = false;
    }
    closeDevice();
    if (!openDevice())
    {
        setError("Cannot open %s. (Error code: 0x%x)\n", dio::lastError(), true);
        return kAsioFalse;
    }
    bool ok = true;
    VersionInfo version;
    if (!deviceIoControl(IOCTL_ASIO_GET_VERSION, nullptr, 0, &version, sizeof version) ||
        version.version != kInterfaceVersion)
    {
        setError("Cannot open %s. Version mismatch.\n", 0, false);
        ok = false;
    }
    auto info = ok ? std::unique_ptr<AsioDeviceInfo>(new (std::nothrow) AsioDeviceInfo) : nullptr;
    if (ok && !info)
    {
        setError("Cannot obtain %s information. (Error code: 0x%x)\n", dio::kErrorNotEnoughMemory, true);
        ok = false;
    }
    if (ok && !readDeviceInfo(*info))
    {
        setError("Cannot obtain %s information. (Error code: 0x%x)\n", dio::lastError(), true);
        ok = false;
    }
    if (ok)
        storeDeviceInfo(*info);
    AsioOpenRequest open;
    open.privateOpen = m_privateOpen ? 1 : 0;
    if (ok)
    {
        if (!deviceIoControl(IOCTL_ASIO_OPEN, &open, sizeof open, &open, sizeof open))
        {
            setError("Cannot initialize %s. (Error code: 0x%x)\n", dio::lastError(), true);
            ok = false;
        }
        else if (open.result != 0)
        {
            setError("Cannot initialize %s. (Error code: 0x%x)\n", uint32_t(open.result), true);
            ok = false;
        }
    }
    if (!ok)
    {
        closeDevice();
        return kAsioFalse;
    }
    m_stream = open.stream;
    trace("init: stream 0x%llx, %u Hz, %u inputs, %u outputs\n", static_cast<unsigned long long>(m_stream),
          m_sampleRate.load(), m_inputCount.load(), m_outputCount.load());
    startRemovalWatch();
    return kAsioTrue;
}

void AsioDice::getDriverName(char* name)
{
    const HostCall call(*this);
    if (name != nullptr)
        std::memcpy(name, kBuild.driverName, std::strlen(kBuild.driverName) + 1);
}

int32_t AsioDice::getDriverVersion()
{
    const HostCall call(*this);
    return kDriverVersion;
}

void AsioDice::getErrorMessage(char* text)
{
    const HostCall call(*this);
    if (text != nullptr)
        std::memcpy(text, m_errorText, std::strlen(m_errorText) + 1);
}

AsioError AsioDice::start()
{
    const HostCall call(*this);
    // The switch thread cannot start a thread in its own place; a host
    // thread may hold the start/stop mutex while it waits for this one.
    if (m_streamingWorker.onThisThread())
        return m_processor.running() ? ASE_OK : ASE_InvalidMode;
    std::lock_guard lock(m_startStopMutex);
    if (m_callbacks == nullptr)
        return ASE_InvalidMode;
    if (m_processor.running())
        return ASE_OK; // streaming already
    // A switch thread stopped from inside its own callback is joined first,
    // before its state is set up anew.
    joinEndedSwitchThread();
    ++m_runs;
    {
        // The kernel driver stamps its periods on the monotonic clock, the
        // system time the host is given.
        std::lock_guard buffers(m_buffersMutex);
        m_processor.rewind(uint64_t(monotonicNs()));
    }
    if (!m_streamingWorker.start(this, &AsioDice::bufferSwitchThread, nullptr, "asio-switch"))
    {
        trace("the switch thread cannot be started\n");
        return m_streamingWorker.attached() ? ASE_InvalidMode : ASE_NoMemory;
    }
    m_started = true;
    AsioStreamRequest request{m_stream, ASE_NotPresent, 0};
    AsioError result = ASE_OK;
    if (!deviceIoControl(IOCTL_ASIO_START, &request, sizeof request, &request, sizeof request))
        result = ASE_NotPresent;
    else if (request.result != 0)
        result = request.result;
    trace("start: %d\n", result);
    if (result != ASE_OK)
    {
        // A refused start leaves nothing running: the worker ends and its
        // waits are cancelled.
        m_streamingWorker.stop();
        return result;
    }
    m_processor.setRunning(true);
    return ASE_OK;
}

AsioError AsioDice::stop()
{
    const HostCall call(*this);
    // On the switch thread (a host stopping inside a callback) the start/stop
    // mutex is not taken: a host thread may hold it while it joins this
    // thread. The thread is only told to end; whoever comes next joins it.
    if (m_streamingWorker.onThisThread())
        return stopStream(false);
    std::lock_guard lock(m_startStopMutex);
    // The removal watch's own stop after its reset request: a stream the
    // host started since (inside that request or after it) is not the one
    // the removal was about, and streams on.
    if (m_removalWorker.onThisThread() && m_removalRun && *m_removalRun != m_runs)
        return ASE_OK;
    return stopStream(true);
}

AsioError AsioDice::stopStream(bool join)
{
    AsioError result = ASE_OK;
    if (m_processor.stopRunning())
    {
        AsioStreamRequest request{m_stream, ASE_NotPresent, 0};
        result = deviceIoControl(IOCTL_ASIO_STOP, &request, sizeof request, &request, sizeof request) ? request.result
                                                                                                      : ASE_NotPresent;
        trace("stop: %d\n", result);
    }
    m_streamingWorker.requestStop();
    // A switch thread waiting for the host (busy with the caller's callback
    // on another thread) gives way now.
    m_callbackMutex.wake();
    if (join)
        m_streamingWorker.stop();
    return result;
}

void AsioDice::joinEndedSwitchThread()
{
    // Attached while nothing runs: told to end from inside its own callback.
    // (A start holds the start/stop mutex until its thread streams or is
    // joined again.)
    if (m_streamingWorker.attached() && !m_processor.running())
        m_streamingWorker.stop();
}

AsioError AsioDice::getChannels(int32_t* numInputChannels, int32_t* numOutputChannels)
{
    const HostCall call(*this);
    uint32_t inputs = 0, outputs = 0;
    {
        std::lock_guard lock(m_deviceInfoMutex);
        inputs = m_inputCount;
        outputs = m_outputCount;
    }
    if (inputs == 0 && outputs == 0)
        return ASE_NotPresent;
    if (numInputChannels != nullptr)
        *numInputChannels = int32_t(inputs);
    if (numOutputChannels != nullptr)
        *numOutputChannels = int32_t(outputs);
    return ASE_OK;
}

AsioError AsioDice::getLatencies(int32_t* inputLatency, int32_t* outputLatency)
{
    const HostCall call(*this);
    uint64_t stores = 0;
    {
        std::lock_guard lock(m_deviceInfoMutex);
        stores = m_deviceInfoStores;
    }
    auto info = std::unique_ptr<AsioDeviceInfo>(new (std::nothrow) AsioDeviceInfo);
    const bool ok = info && readDeviceInfo(*info);
    std::lock_guard lock(m_deviceInfoMutex);
    // A rate change that stored its device information meanwhile holds
    // newer latencies than this answer.
    if (ok && stores == m_deviceInfoStores)
    {
        m_inputLatency = info->inputLatency;
        m_outputLatency = info->outputLatency;
        ++m_deviceInfoStores;
    }
    if (inputLatency != nullptr)
        *inputLatency = int32_t(m_inputLatency);
    if (outputLatency != nullptr)
        *outputLatency = int32_t(m_outputLatency);
    return ok ? ASE_OK : ASE_NotPresent;
}

AsioError AsioDice::getBufferSize(int32_t* minSize, int32_t* maxSize, int32_t* preferredSize, int32_t* granularity)
{
    const HostCall call(*this);
    AsioBufferSizeInfo info;
    info.stream = m_stream;
    if (!deviceIoControl(IOCTL_ASIO_GET_BUFFER_SIZE, &info, sizeof info, &info, sizeof info))
        return ASE_NotPresent;
    if (minSize != nullptr)
        *minSize = info.minimum;
    if (maxSize != nullptr)
        *maxSize = info.maximum;
    if (preferredSize != nullptr)
        *preferredSize = info.preferred;
    if (granularity != nullptr)
        *granularity = info.granularity;
    return ASE_OK;
}

AsioError AsioDice::canSampleRate(AsioSampleRate sampleRate)
{
    const HostCall call(*this);
    uint32_t hz = 0;
    if (!wholeRate(sampleRate, hz))
        return ASE_NoClock;
    AsioStreamRequest request{m_stream, ASE_NotPresent, int32_t(hz)};
    if (!deviceIoControl(IOCTL_ASIO_CAN_SAMPLE_RATE, &request, sizeof request, &request, sizeof request))
        return ASE_NotPresent;
    return request.result;
}

AsioError AsioDice::getSampleRate(AsioSampleRate* sampleRate)
{
    const HostCall call(*this);
    if (sampleRate == nullptr)
        return ASE_InvalidParameter;
    *sampleRate = m_sampleRate;
    return ASE_OK;
}

AsioError AsioDice::setSampleRate(AsioSampleRate sampleRate)
{
    const HostCall call(*this);
    uint32_t hz = 0;
    if (!wholeRate(sampleRate, hz) ||
        std::find(std::begin(kAcceptedRates), std::end(kAcceptedRates), hz) == std::end(kAcceptedRates))
        return ASE_NoClock;
    AsioError result = ASE_OK;
    AsioStreamRequest request{m_stream, ASE_NotPresent, int32_t(hz)};
    if (!deviceIoControl(IOCTL_ASIO_SET_SAMPLE_RATE, &request, sizeof request, &request, sizeof request))
        result = ASE_NotPresent;
    else if (request.result != 0)
        result = request.result;
    else
    {
        m_sampleRate = hz;
        auto info = std::unique_ptr<AsioDeviceInfo>(new (std::nothrow) AsioDeviceInfo);
        if (!info || !readDeviceInfo(*info))
            result = ASE_NotPresent;
        else
        {
            storeDeviceInfo(*info);
            // Read without the callback mutex, which a switch in progress
            // holds while the host may be waiting for this thread.
            AsioCallbacks* const callbacks = m_callbacks;
            if (callbacks != nullptr && callbacks->sampleRateDidChange != nullptr && !m_releasePending)
                callbacks->sampleRateDidChange(sampleRate);
            // Buffers made for other channel counts: the streaming thread
            // skips what the device no longer has; the host must rebuild.
            // (The host may be disposing of them meanwhile, inside a switch.)
            // The request goes out after a switch in progress, not waited for.
            bool otherCounts = false;
            if (callbacks != nullptr)
            {
                std::lock_guard buffers(m_buffersMutex);
                otherCounts = m_processor.hasBuffers() && (m_processor.buffers(true).size() != m_inputCount ||
                                                           m_processor.buffers(false).size() != m_outputCount);
            }
            if (otherCounts)
                postResetRequest();
            result = ASE_OK;
        }
    }
    updateTimingConstants();
    trace("setSampleRate %u: %d\n", hz, result);
    return result;
}

AsioError AsioDice::getClockSources(AsioClockSource* clocks, int32_t* numSources)
{
    const HostCall call(*this);
    if (clocks == nullptr || numSources == nullptr || *numSources == 0)
        return ASE_InvalidParameter;
    clocks[0] = AsioClockSource{};
    clocks[0].index = 0;
    clocks[0].associatedChannel = -1;
    clocks[0].associatedGroup = -1;
    clocks[0].isCurrentSource = kAsioTrue;
    std::strcpy(clocks[0].name, "USB");
    *numSources = 1;
    return ASE_OK;
}

AsioError AsioDice::setClockSource(int32_t reference)
{
    const HostCall call(*this);
    if (reference != 0)
        return ASE_InvalidParameter;
    m_timeInfoFlagsPending |= kClockSourceChanged;
    return ASE_OK;
}

AsioError AsioDice::getSamplePosition(AsioSamples* samplePosition, AsioTimeStamp* timeStamp)
{
    const HostCall call(*this);
    if (samplePosition == nullptr || timeStamp == nullptr)
        return ASE_InvalidParameter;
    splitHalves(m_processor.samplePosition(), *samplePosition);
    splitHalves(m_processor.lastPeriodTime(), *timeStamp);
    return ASE_OK;
}

AsioError AsioDice::getChannelInfo(AsioChannelInfo* info)
{
    const HostCall call(*this);
    if (info == nullptr)
        return ASE_InvalidParameter;
    std::lock_guard lock(m_deviceInfoMutex);
    const auto& list = info->isInput ? m_inputChannels : m_outputChannels;
    if (info->channel < 0 || size_t(info->channel) >= list.size())
        return ASE_InvalidParameter;
    *info = list[size_t(info->channel)];
    return ASE_OK;
}

AsioError AsioDice::createBuffers(AsioBufferInfo* bufferInfos, int32_t numChannels, int32_t bufferSize,
                                  AsioCallbacks* callbacks)
{
    const HostCall call(*this);
    // A switch thread whose stream the host stopped, or whose buffers it
    // disposed of, inside its callback may still be finishing that callback
    // and its period: it ends before anything here is looked at or made.
    // Made on that thread itself (inside the callback), the buffers come
    // before the rest of its period, not beside it.
    if (!m_streamingWorker.onThisThread())
    {
        std::lock_guard lock(m_startStopMutex);
        joinEndedSwitchThread();
    }
    size_t inputs = 0, outputs = 0;
    {
        std::lock_guard lock(m_deviceInfoMutex);
        inputs = m_inputChannels.size();
        outputs = m_outputChannels.size();
    }
    if (numChannels > 0 && size_t(numChannels) > inputs + outputs)
        return ASE_InvalidMode;
    // The frames-left counter is 16-bit: larger buffers cannot stream.
    if (bufferInfos == nullptr || numChannels <= 0 || bufferSize <= 0 || bufferSize > kMaxBufferFrames ||
        callbacks == nullptr)
        return ASE_InvalidParameter;
    for (int32_t i = 0; i < numChannels; ++i)
    {
        const auto limit = bufferInfos[i].isInput ? inputs : outputs;
        if (bufferInfos[i].channelNum < 0 || size_t(bufferInfos[i].channelNum) >= limit)
            return ASE_InvalidParameter;
    }

    const AsioError made = makeHostBuffers(bufferInfos, numChannels, bufferSize, inputs, outputs);
    if (made != ASE_OK)
        return made;
    // The channels the host got count as active (a list that a rate change
    // rebuilt shorter meanwhile has no record for the channels beyond it).
    {
        std::lock_guard lock(m_deviceInfoMutex);
        for (int32_t i = 0; i < numChannels; ++i)
        {
            auto& channels = bufferInfos[i].isInput ? m_inputChannels : m_outputChannels;
            const auto channel = size_t(bufferInfos[i].channelNum);
            if (channel < channels.size())
                channels[channel].isActive = kAsioTrue;
        }
    }

    bool timeInfo = false;
    {
        // Published together with the time-info record: a switch thread
        // started from another thread at once finds both.
        m_callbackMutex.lock();
        const CallbackHold hold(*this);
        m_callbacks = callbacks;
        m_timeInfoMode = false;
        if (sendAsioMessage(kAsioSupportsTimeInfo, 0, nullptr, nullptr) != 0)
        {
            // A fresh record: flags raised before the buffers existed (a
            // clock source set) are not carried into it.
            m_timeInfoFlagsPending = 0;
            m_asioTime = AsioTime{};
            m_asioTime.timeInfo.speed = 1.0;
            m_asioTime.timeInfo.flags = kSystemTimeValid | kSamplePositionValid | kSampleRateValid;
            m_asioTime.timeInfo.sampleRate = m_sampleRate;
            m_timeInfoMode = true;
        }
        timeInfo = m_timeInfoMode;
    }
    // A host that released the object inside a probe is asked nothing more.
    if (callbacks->asioMessage != nullptr && !m_releasePending)
    {
        const int32_t engine = callbacks->asioMessage(kAsioEngineVersion, 0, nullptr, nullptr);
        int32_t supported[5] = {};
        const int32_t probes[5] = {kAsioResetRequest, kAsioResyncRequest, kAsioBufferSizeChange, kAsioLatenciesChanged,
                                   kAsioOverload};
        for (size_t i = 0; i < 5 && !m_releasePending; ++i)
            supported[i] = callbacks->asioMessage(kAsioSelectorSupported, probes[i], nullptr, nullptr);
        m_hostSupportsResync = supported[1] != 0;
        m_hostSupportsLatencies = supported[3] != 0;
        trace("host engine %d, reset %d resync %d buffer size %d latencies %d overload %d\n", engine, supported[0],
              supported[1], supported[2], supported[3], supported[4]);
    }
    else
    {
        m_hostSupportsResync = false;
        m_hostSupportsLatencies = false;
    }
    updateTimingConstants();
    trace("createBuffers: %d of %zu channels, %d frames, time info %d\n", numChannels, inputs + outputs, bufferSize,
          int(timeInfo));
    return ASE_OK;
}

AsioError AsioDice::makeHostBuffers(AsioBufferInfo* bufferInfos, int32_t numChannels, int32_t bufferSize, size_t inputs,
                                    size_t outputs)
{
    // Looked at and made under one hold: the buffers are this call's claim,
    // which a second createBuffers on another thread finds.
    std::lock_guard lock(m_buffersMutex);
    if (m_callbacks != nullptr || m_processor.hasBuffers())
        return ASE_InvalidParameter;
    m_processor.freeBuffers(); // buffer size 0 while the size is set
    AsioStreamRequest sizeRequest{m_stream, ASE_NotPresent, bufferSize};
    if (!deviceIoControl(IOCTL_ASIO_SET_BUFFER_SIZE, &sizeRequest, sizeof sizeRequest, &sizeRequest,
                         sizeof sizeRequest))
        return ASE_NotPresent;
    if (sizeRequest.result != 0)
        return sizeRequest.result;
    if (!m_processor.makeBuffers(inputs, outputs, bufferSize))
        return ASE_NoMemory;

    AsioStreamRequest createRequest{m_stream, ASE_NotPresent, 0};
    AsioError result = ASE_OK;
    if (!deviceIoControl(IOCTL_ASIO_CREATE_BUFFERS, &createRequest, sizeof createRequest, &createRequest,
                         sizeof createRequest))
        result = ASE_NotPresent;
    else if (createRequest.result != 0)
        result = createRequest.result;
    if (result != ASE_OK)
    {
        m_processor.freeBuffers();
        return result;
    }
    // Only now that the kernel driver took them do the host's entries get
    // their buffers.
    for (int32_t i = 0; i < numChannels; ++i)
    {
        auto& info = bufferInfos[i];
        const auto& entry = m_processor.buffers(info.isInput != kAsioFalse)[size_t(info.channelNum)];
        info.buffers[0] = entry.buffers[0];
        info.buffers[1] = entry.buffers[1];
    }
    return ASE_OK;
}

AsioError AsioDice::disposeBuffers()
{
    const HostCall call(*this);
    if (m_callbacks == nullptr)
        return ASE_InvalidMode; // without waiting for a callback in progress
    {
        // Looked at again and cleared in one: of two disposals only one goes
        // on. (It waits for a switch in progress, as the stop below does.)
        m_callbackMutex.lock();
        const CallbackHold hold(*this);
        if (m_callbacks.exchange(nullptr) == nullptr)
            return ASE_InvalidMode;
        m_timeInfoMode = false;
    }
    stop();
    AsioStreamRequest request{m_stream, ASE_NotPresent, 0};
    if (!deviceIoControl(IOCTL_ASIO_DISPOSE_BUFFERS, &request, sizeof request, &request, sizeof request))
        trace("disposing the buffers failed (%u)\n", dio::lastError());
    {
        // A rate change on another thread may be counting them.
        std::lock_guard lock(m_buffersMutex);
        m_processor.freeBuffers();
    }
    trace("disposeBuffers\n");
    return ASE_OK;
}

AsioError AsioDice::controlPanel()
{
    const HostCall call(*this);
    // 32-bit redirection of system folders does not exist here.
    const auto value = platform::registry::getValue(platform::registry::Hive::LocalMachine, kPanelKey, "Panel");
    if (!value)
    {
        trace("no control panel is registered\n");
        return ASE_OK;
    }
    std::string text = value->asString();
    if (text.size() > 259)
        text.resize(259);
    const auto slash = panelSplit(text);
    const std::string program = text.substr(0, slash);
    const std::string parameters = slash == std::string::npos ? std::string() : text.substr(slash + 1);
    std::erase_if(m_panelPrograms, [](int pid) { return platform::reapProgram(pid); });
    const int pid = platform::startProgram(program.c_str(), parameters.c_str());
    if (pid > 0)
        m_panelPrograms.push_back(pid);
    else
        trace("the control panel %s cannot be started\n", program.c_str());
    return ASE_OK;
}

AsioError AsioDice::future(int32_t selector, void*)
{
    const HostCall call(*this);
    switch (selector)
    {
    case kAsioCanTimeInfo:
        return ASE_SUCCESS;
    case kPrivateOpenFlagSelector:
        m_privateOpen = true;
        return ASE_SUCCESS;
    case kAsioEnableTimeCodeRead:
    case kAsioDisableTimeCodeRead:
    case kAsioSetInputMonitor:
    case kAsioCanInputMonitor:
    case kAsioCanTimeCode:
    case kAsioSetIoFormat:
    case kAsioGetIoFormat:
    case kAsioCanDoIoFormat:
    case kAsioCanReportOverload:
    case kAsioGetInternalBufferSamples:
        return ASE_NotPresent;
    default:
        return ASE_InvalidParameter;
    }
}

AsioError AsioDice::outputReady()
{
    const HostCall call(*this);
    return ASE_NotPresent;
}

// ---------------------------------------------------------------------------
// Streaming

void AsioDice::updateTimingConstants()
{
    uint32_t outputLatency = 0;
    {
        std::lock_guard lock(m_deviceInfoMutex);
        outputLatency = m_outputLatency;
    }
    // The period length follows the buffer size, which a disposal on
    // another thread may be clearing.
    std::lock_guard lock(m_buffersMutex);
    m_processor.setTiming(m_sampleRate, outputLatency);
}

void AsioDice::switchBuffers(int32_t half, int64_t timeOffsetNs)
{
    const int64_t now = monotonicNs();
    const int64_t gapUs = (now - m_previousSwitchNs) / 1000;
    m_previousSwitchNs = now;
    // A stopped stream calls the host no more; waiting for a host that is
    // busy on another thread ends when the stream is stopped from there.
    if (m_callbackMutex.lockUnless([this] { return !m_processor.running(); }))
    {
        const CallbackHold hold(*this);
        AsioCallbacks* const callbacks = m_callbacks;
        if (callbacks != nullptr && m_processor.running() && !m_releasePending)
        {
            if (m_timeInfoMode && callbacks->bufferSwitchTimeInfo != nullptr)
            {
                auto& info = m_asioTime.timeInfo;
                const uint32_t rate = m_sampleRate;
                if (info.sampleRate != double(rate))
                {
                    info.flags |= kSampleRateChanged;
                    info.sampleRate = rate;
                }
                info.flags |= m_timeInfoFlagsPending.exchange(0);
                splitHalves(m_processor.lastPeriodTime() + uint64_t(timeOffsetNs), info.systemTime);
                splitHalves(m_processor.samplePosition(), info.samplePosition);
                callbacks->bufferSwitchTimeInfo(&m_asioTime, half, kAsioTrue);
                info.flags &= ~(kSampleRateChanged | kClockSourceChanged);
            }
            else if (callbacks->bufferSwitch != nullptr)
                callbacks->bufferSwitch(half, kAsioTrue);
        }
    }
    ++m_switches;
    // Only a late switch is traced: the switch thread writes nothing per
    // period otherwise.
    if (gapUs >= m_processor.outputLatencyUs())
    {
        ++m_lateSwitches;
        trace("switch 0x%llx t %lld us host %lld us gap %lld us %s\n", static_cast<unsigned long long>(m_stream),
              static_cast<long long>(timeOffsetNs / 1000), static_cast<long long>((monotonicNs() - now) / 1000),
              static_cast<long long>(gapUs), "<!-- LATE -->");
    }
}

void AsioDice::note(const char* text)
{
    trace("%s", text);
}

void AsioDice::period(const AsioDriverEvent& event)
{
    m_processor.processPeriod(event);
}

void AsioDice::driverEvent(const AsioDriverEvent& event)
{
    handleDriverEvent(event);
}

void AsioDice::handleDriverEvent(const AsioDriverEvent& event)
{
    trace("driver event %u (%u)\n", event.type, event.value);
    switch (event.type)
    {
    case ResetRequest:
        sendAsioMessage(kAsioResetRequest, 0, nullptr, nullptr);
        break;
    case ResyncRequest:
        if (!m_hostSupportsResync || sendAsioMessage(kAsioResyncRequest, 0, nullptr, nullptr) == 0)
            sendAsioMessage(kAsioResetRequest, 0, nullptr, nullptr);
        break;
    case LatencyChange:
        if (!m_hostSupportsLatencies || sendAsioMessage(kAsioLatenciesChanged, 0, nullptr, nullptr) == 0)
            sendAsioMessage(kAsioResetRequest, 0, nullptr, nullptr);
        break;
    case ResetWithCode:
        sendAsioMessage(kAsioResetRequest, 0, nullptr, nullptr);
        break;
    default:
        ++m_unknownEvents;
        break;
    }
}

void AsioDice::bufferSwitchThread(platform::Event& stopEvent)
{
    m_processor.resetCaptureQueue();
    m_loop.run(m_device, m_stream, stopEvent, m_realTimeAllowed);
    {
        // Released inside a callback while asio-removal stops the stream: that
        // stop is joining this thread, and the destructor here would join
        // asio-removal. The deletion goes to asio-removal, after its join.
        std::lock_guard lock(m_releaseMutex);
        if (releasedOnThisThread() && m_removalStopping != std::thread::id{})
            m_releaseThread = m_removalStopping;
    }
    finishDeferredRelease();
}

void AsioDice::startRemovalWatch()
{
    if (m_removalWorker.attached() && m_removalEvent)
    {
        // A later init keeps the watch it has and tells the new stream its event.
        AsioRemovalRequest again{m_stream, m_removalEvent->handleValue()};
        if (!deviceIoControl(IOCTL_ASIO_SET_REMOVAL_EVENT, &again, sizeof again, nullptr, 0))
            trace("the removal event cannot be set (%u)\n", dio::lastError());
        return;
    }
    m_removalEvent =
        std::make_unique<platform::Event>(platform::Event::Reset::Auto, false, platform::Event::Scope::Machine);
    AsioRemovalRequest request{m_stream, m_removalEvent->handleValue()};
    if (!m_removalEvent->valid() ||
        !deviceIoControl(IOCTL_ASIO_SET_REMOVAL_EVENT, &request, sizeof request, nullptr, 0))
    {
        trace("the removal event cannot be set (%u)\n", dio::lastError());
        return;
    }
    m_removalWorker.start(this, &AsioDice::removalWatchThread, m_removalEvent.get(), "asio-removal");
}

void AsioDice::removalWatchThread(platform::Event&)
{
    // The watch lasts until the object goes: a removal before the stream
    // ever started, followed by an init on the device that came back, still
    // finds it watching (the init gives the new stream the same event).
    for (;;)
    {
        m_removalEvent->wait();
        // Stopping the worker signals the removal event too; by then the
        // buffers are gone and nothing runs, so there is nothing to do.
        if (m_removalWorker.stopRequested())
            return;
        trace("removal event\n");
        // The stream this removal is about; the host may stop it and start
        // another inside the reset request or after it.
        const uint64_t run = m_runs;
        if (m_callbacks != nullptr)
            sendAsioMessage(kAsioResetRequest, 0, nullptr, nullptr);
        {
            // An object released inside a callback is going: its destructor
            // stops the stream, on this thread or on the switch thread (which
            // may be the one now waiting for this thread to end). Once this
            // thread has noted its stop, a release on the switch thread is
            // left to this thread instead.
            std::unique_lock lock(m_releaseMutex);
            if (m_releasePending)
            {
                lock.unlock();
                finishDeferredRelease();
                return;
            }
            m_removalStopping = std::this_thread::get_id();
        }
        m_removalRun = run;
        stop();
        m_removalRun.reset();
        ++m_removals;
        {
            std::lock_guard lock(m_releaseMutex);
            m_removalStopping = std::thread::id{};
        }
        // Released inside a callback on the switch thread while the stop
        // waited for it: the deletion was handed to this thread.
        if (finishDeferredRelease())
            return;
    }
}

void AsioDice::destroy()
{
    // The object calls the host no more.
    m_releaseThread = std::this_thread::get_id();
    m_releasePending = true;
    // Released by a callback on one of the driver's threads: the thread is
    // somewhere inside the object's code, which must not go under it. Its
    // function ends and then lets go of the object (finishDeferredRelease).
    if (m_streamingWorker.onThisThread() || m_removalWorker.onThisThread())
    {
        if (m_streamingWorker.onThisThread())
            m_streamingWorker.requestStop();
        return;
    }
    // Elsewhere the object goes now, or when the last host call still inside
    // it returns (a release inside a callback made on a host thread, or on
    // one host thread while another is inside the object).
    leave();
}

AsioDice::HostCall::HostCall(AsioDice& driver)
    : m_driver(driver.m_streamingWorker.onThisThread() || driver.m_removalWorker.onThisThread() ? nullptr : &driver)
{
    if (m_driver != nullptr)
        ++m_driver->m_holds;
}

AsioDice::HostCall::~HostCall()
{
    if (m_driver != nullptr)
        m_driver->leave();
}

void AsioDice::leave()
{
    // The last hold is the last thread inside: nothing else can touch the
    // object now (the host released it), so it goes on this thread.
    if (--m_holds == 0)
        delete this;
}

bool AsioDice::releasedOnThisThread() const
{
    return m_releasePending && m_releaseThread.load() == std::this_thread::get_id();
}

bool AsioDice::finishDeferredRelease()
{
    if (!releasedOnThisThread())
        return false;
    // A host thread still inside the object (returning from start, say)
    // deletes it when it leaves.
    leave();
    return true;
}

AsioDice::Figures AsioDice::figures() const
{
    const auto processing = m_processor.figures();
    Figures figures;
    figures.switches = m_switches.load();
    figures.lateSwitches = m_lateSwitches.load();
    figures.emptyCaptureQueue = processing.emptyCaptureQueue;
    figures.droppedSegments = processing.droppedSegments;
    figures.unknownEvents = m_unknownEvents.load();
    figures.failedWaits = m_loop.failedWaits();
    figures.unfittingEvents = processing.unfittingEvents;
    figures.periodLockFailures = processing.periodLockFailures;
    figures.periodOwnerDied = processing.periodOwnerDied;
    figures.stalePeriods = processing.stalePeriods;
    figures.removals = m_removals.load();
    return figures;
}

} // namespace asio
