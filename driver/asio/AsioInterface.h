/*
 * Fixes the binary contract between a host and a driver, so member order, field widths and
 * constant values must stay as they are. Control runs both ways: the host calls the driver through
 * the virtual methods of IAsio, and the driver calls the host through the function pointers in
 * AsioCallbacks. createBuffers joins the two, taking the callbacks together with the
 * AsioBufferInfo entries whose two pointers receive the halves of each channel's buffer. After
 * start, each switch callback names by index, 0 or 1, the half that is the host's turn. Smaller
 * requests travel as selector numbers, through asioMessage to the host and through future to the
 * driver.
 */
#pragma once

// The audio driver interface as hosts and drivers of this system see it:
// our own declarations of the published interface. Types have fixed widths;
// where the Windows ABI has a 32-bit `long` they are 32-bit here. Every
// selector and result code of the interface is fixed in this one header.

#include "platform/Com.h"

#include <cstdint>

namespace asio {

using AsioBool = int32_t;
using AsioError = int32_t;
using AsioSampleRate = double;
using AsioSampleType = int32_t;

constexpr AsioBool kAsioFalse = 0;
constexpr AsioBool kAsioTrue = 1;

// Result codes.
constexpr AsioError ASE_OK = 0;
// A second success value: a caller that compares only with ASE_OK would take it for a failure. It
// is positive, while the error codes below are negative.
constexpr AsioError ASE_SUCCESS = 0x3F4847A0;
constexpr AsioError ASE_NotPresent = -1000;
constexpr AsioError ASE_HWMalfunction = -999;
constexpr AsioError ASE_InvalidParameter = -998;
constexpr AsioError ASE_InvalidMode = -997;
constexpr AsioError ASE_SPNotAdvancing = -996;
constexpr AsioError ASE_NoClock = -995;
constexpr AsioError ASE_NoMemory = -994;

// Not the default of AsioChannelInfo::type, which is 0, so a driver has to set the type
// explicitly.
constexpr AsioSampleType ASIOSTInt32LSB = 18;

// 64-bit values as two 32-bit halves, high word first.
struct AsioSamples
{
    // The value is hi * 2^32 + lo: 5,000,000,000 is stored as hi = 1, lo = 705,032,704. On a
    // little-endian machine a 64-bit integer has its low word first, so copying one in whole would
    // swap the halves.
    uint32_t hi = 0;
    uint32_t lo = 0;
};
using AsioTimeStamp = AsioSamples;

struct AsioClockSource
{
    int32_t index = 0;
    int32_t associatedChannel = 0;
    int32_t associatedGroup = 0;
    AsioBool isCurrentSource = kAsioFalse;
    char name[32] = {};
};

// The caller sets channel and isInput to choose the channel; the driver fills in the rest.
struct AsioChannelInfo
{
    int32_t channel = 0;
    AsioBool isInput = kAsioFalse;
    AsioBool isActive = kAsioFalse;
    int32_t channelGroup = 0;
    AsioSampleType type = 0;
    // Room for 31 characters and the terminating zero.
    char name[32] = {};
};

struct AsioBufferInfo
{
    AsioBool isInput = kAsioFalse;
    int32_t channelNum = 0;
    // Indexed by the doubleBufferIndex of the switch callbacks.
    void* buffers[2] = {nullptr, nullptr};
};

// Time information handed to bufferSwitchTimeInfo.
constexpr uint32_t kSystemTimeValid = 1;
constexpr uint32_t kSamplePositionValid = 1 << 1;
constexpr uint32_t kSampleRateValid = 1 << 2;
constexpr uint32_t kSpeedValid = 1 << 3;
constexpr uint32_t kSampleRateChanged = 1 << 4;
constexpr uint32_t kClockSourceChanged = 1 << 5;

struct AsioTimeInfo
{
    double speed = 0;
    AsioTimeStamp systemTime;
    AsioSamples samplePosition;
    AsioSampleRate sampleRate = 0;
    // Says which of the fields above hold a value: with the system time, position and rate valid
    // it is 1 | 2 | 4 = 7, and at 0 none of them may be relied on.
    uint32_t flags = 0;
    char reserved[12] = {};
};

struct AsioTimeCode
{
    double speed = 0;
    AsioSamples timeCodeSamples;
    uint32_t flags = 0;
    char future[64] = {};
};

struct AsioTime
{
    int32_t reserved[4] = {};
    AsioTimeInfo timeInfo;
    AsioTimeCode timeCode;
};

// The host's callbacks.
struct AsioCallbacks
{
    void (*bufferSwitch)(int32_t doubleBufferIndex, AsioBool directProcess) = nullptr;
    void (*sampleRateDidChange)(AsioSampleRate rate) = nullptr;
    int32_t (*asioMessage)(int32_t selector, int32_t value, void* message, double* opt) = nullptr;
    AsioTime* (*bufferSwitchTimeInfo)(AsioTime* params, int32_t doubleBufferIndex, AsioBool directProcess) = nullptr;
};

// asioMessage selectors.
constexpr int32_t kAsioSelectorSupported = 1;
constexpr int32_t kAsioEngineVersion = 2;
// Selector numbers mean something only together with their direction: 3 is a reset request in
// asioMessage but kAsioSetInputMonitor in future.
constexpr int32_t kAsioResetRequest = 3;
constexpr int32_t kAsioBufferSizeChange = 4;
constexpr int32_t kAsioResyncRequest = 5;
constexpr int32_t kAsioLatenciesChanged = 6;
constexpr int32_t kAsioSupportsTimeInfo = 7;
constexpr int32_t kAsioSupportsTimeCode = 8;
constexpr int32_t kAsioMMCCommand = 9;
constexpr int32_t kAsioSupportsInputMonitor = 10;
constexpr int32_t kAsioSupportsInputGain = 11;
constexpr int32_t kAsioSupportsInputMeter = 12;
constexpr int32_t kAsioSupportsOutputGain = 13;
constexpr int32_t kAsioSupportsOutputMeter = 14;
constexpr int32_t kAsioOverload = 15;

// future() selectors.
constexpr int32_t kAsioEnableTimeCodeRead = 1;
constexpr int32_t kAsioDisableTimeCodeRead = 2;
constexpr int32_t kAsioSetInputMonitor = 3;
constexpr int32_t kAsioTransport = 4;
constexpr int32_t kAsioSetInputGain = 5;
constexpr int32_t kAsioGetInputMeter = 6;
constexpr int32_t kAsioSetOutputGain = 7;
constexpr int32_t kAsioGetOutputMeter = 8;
constexpr int32_t kAsioCanInputMonitor = 9;
constexpr int32_t kAsioCanTimeInfo = 10;
constexpr int32_t kAsioCanTimeCode = 11;
constexpr int32_t kAsioCanTransport = 12;
constexpr int32_t kAsioCanInputGain = 13;
constexpr int32_t kAsioCanInputMeter = 14;
constexpr int32_t kAsioCanOutputGain = 15;
constexpr int32_t kAsioCanOutputMeter = 16;
constexpr int32_t kAsioSetIoFormat = 0x23111961;
constexpr int32_t kAsioGetIoFormat = 0x23111983;
constexpr int32_t kAsioCanDoIoFormat = 0x23112004;
constexpr int32_t kAsioCanReportOverload = 0x24042012;
constexpr int32_t kAsioGetInternalBufferSamples = 0x25042012;
// The interfaces' own selector: open the device for this client only.
constexpr int32_t kPrivateOpenFlagSelector = 0x33112004;

// The driver interface, in slot order after IUnknown's three.
class IAsio : public platform::com::IUnknown
{
public:
    // Returns a truth value, so success is 1 here, whereas for the methods returning AsioError 0
    // is success.
    virtual AsioBool init(void* systemHandle) = 0;
    virtual void getDriverName(char* name) = 0;
    virtual int32_t getDriverVersion() = 0;
    virtual void getErrorMessage(char* text) = 0;
    virtual AsioError start() = 0;
    virtual AsioError stop() = 0;
    virtual AsioError getChannels(int32_t* numInputChannels, int32_t* numOutputChannels) = 0;
    virtual AsioError getLatencies(int32_t* inputLatency, int32_t* outputLatency) = 0;
    virtual AsioError getBufferSize(int32_t* minSize, int32_t* maxSize, int32_t* preferredSize,
                                    int32_t* granularity) = 0;
    virtual AsioError canSampleRate(AsioSampleRate sampleRate) = 0;
    virtual AsioError getSampleRate(AsioSampleRate* sampleRate) = 0;
    virtual AsioError setSampleRate(AsioSampleRate sampleRate) = 0;
    // numSources works both ways: the capacity of clocks goes in, the number of entries filled
    // comes out.
    virtual AsioError getClockSources(AsioClockSource* clocks, int32_t* numSources) = 0;
    virtual AsioError setClockSource(int32_t reference) = 0;
    virtual AsioError getSamplePosition(AsioSamples* samplePosition, AsioTimeStamp* timeStamp) = 0;
    virtual AsioError getChannelInfo(AsioChannelInfo* info) = 0;
    // numChannels counts the entries of bufferInfos, inputs and outputs together.
    virtual AsioError createBuffers(AsioBufferInfo* bufferInfos, int32_t numChannels, int32_t bufferSize,
                                    AsioCallbacks* callbacks) = 0;
    virtual AsioError disposeBuffers() = 0;
    virtual AsioError controlPanel() = 0;
    virtual AsioError future(int32_t selector, void* opt) = 0;
    virtual AsioError outputReady() = 0;

protected:
    // Protected, so nobody can delete the object through this interface; its lifetime ends through
    // Release. Making it virtual would add to the method table that hosts call by position.
    ~IAsio() = default;
};

} // namespace asio
