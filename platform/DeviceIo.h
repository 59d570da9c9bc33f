#pragma once

// Device files and device I/O controls: the stand-in for CreateFile,
// DeviceIoControl, overlapped I/O, CancelIoEx and CloseHandle on a kernel
// driver's device interface.
//
// A device path (found through DeviceInterfaces.h) names an entry under
// <system root>/devices/ that points at a Unix socket; opening the path
// connects to it, and every request on the handle travels to whoever serves
// the interface (the emulator), see DeviceIoProtocol.h. Each thread that
// sends requests on a handle gets a connection of its own to the open file,
// so that a reply wakes only the thread waiting for it: a command's answer
// does not pass through a thread that waits for driver events on the same
// handle. A thread's first request waits at most 0.2 s for the server to
// attach that connection and otherwise goes on the handle's first one (as
// do later requests until the server has answered), so a server that stops
// answering holds a request no longer than Windows would. The Windows
// behaviour is kept where callers rely on it:
//
// - Errors are Windows error numbers, kept per thread (lastError), because
//   callers put them in their messages and react to some of them: an open
//   answered ERROR_BUSY or ERROR_GEN_FAILURE is retried while a driver
//   starts; a successful open leaves the last error at 0.
// - A handle opened without kFileFlagOverlapped does every request
//   synchronously. With it, a request given an Overlapped returns false with
//   ERROR_IO_PENDING and completes later; getOverlappedResult waits for it.
//   A request without an Overlapped is synchronous on any handle.
// - cancelIoEx asks for cancellation: a request the server still holds
//   completes with ERROR_OPERATION_ABORTED; one already answered completes
//   normally (nothing the server sent is lost).
// - closeHandle completes every pending request on the handle at once with
//   ERROR_OPERATION_ABORTED and waits until the server has released the
//   file, so the same path can be opened again straight away. Requests on a
//   closed handle fail with ERROR_INVALID_HANDLE.
// - A server that goes away (device or daemon gone) completes the pending
//   requests with ERROR_DEVICE_NOT_CONNECTED, and later requests fail so.
//
// A server may map memory into the process with a reply (as a kernel driver
// maps its buffers into the caller's address space): the reply names a file
// and a u64 of the output that holds an offset into it; the stand-in maps the
// file shared (once per open handle) and turns the offset into an address.
// The mapping lasts until the handle is closed and its last request is gone.
//
// Handles are plain numbers, like Windows handles: they may be copied
// between threads, and closing one while another thread waits on it is safe.
// Every call here is thread-safe.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace platform::deviceio {

// Windows error numbers used by the device stand-ins.
constexpr uint32_t kErrorSuccess = 0;
constexpr uint32_t kErrorFileNotFound = 2; // no interface with that path
constexpr uint32_t kErrorTooManyOpenFiles = 4; // the process or the system is out of descriptors
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorInvalidHandle = 6;
constexpr uint32_t kErrorNotEnoughMemory = 8;
constexpr uint32_t kErrorGenFailure = 31;       // the driver is not ready yet
constexpr uint32_t kErrorSharingViolation = 32; // opened elsewhere without sharing
constexpr uint32_t kErrorNotSupported = 50;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorInsufficientBuffer = 122;
constexpr uint32_t kErrorBusy = 170; // the driver is starting
constexpr uint32_t kErrorMoreData = 234;
constexpr uint32_t kErrorWaitTimeout = 258; // getOverlappedResultEx time-out
constexpr uint32_t kErrorNoMoreItems = 259;
constexpr uint32_t kErrorOperationAborted = 995; // cancelled or handle closed
constexpr uint32_t kErrorIoIncomplete = 996;     // getOverlappedResult without waiting
constexpr uint32_t kErrorIoPending = 997;
constexpr uint32_t kErrorDeviceNotConnected = 1167; // the server went away
constexpr uint32_t kErrorNotFound = 1168;           // cancelIoEx: nothing to cancel
constexpr uint32_t kErrorCancelled = 1223;

// The calling thread's last error (GetLastError / SetLastError).
uint32_t lastError();
void setLastError(uint32_t error);

// A short English text for an error number ("The device is not ready." and
// the like), for messages; "Error <n>" for numbers it does not know.
std::string errorText(uint32_t error);

// The error of a call that ran out of descriptors (EMFILE, ENFILE) or memory
// (ENOMEM, ENOBUFS), given its errno; kErrorSuccess for any other errno.
uint32_t shortageError(int code);
// True for the errors of a shortage: the same call can work once
// descriptors or memory are free again.
bool isShortageError(uint32_t error);

// createFile arguments, with their Windows values.
constexpr uint32_t kGenericRead = 0x80000000u;
constexpr uint32_t kGenericWrite = 0x40000000u;
constexpr uint32_t kFileShareRead = 0x1;
constexpr uint32_t kFileShareWrite = 0x2;
constexpr uint32_t kCreateNew = 1;
constexpr uint32_t kCreateAlways = 2;
constexpr uint32_t kOpenExisting = 3;
constexpr uint32_t kOpenAlways = 4;
constexpr uint32_t kFileAttributeNormal = 0x80;
constexpr uint32_t kFileFlagOverlapped = 0x40000000u;

// I/O control code layout (CTL_CODE): device type, function, method, access.
constexpr uint32_t ctlCode(uint32_t deviceType, uint32_t function, uint32_t method, uint32_t access)
{
    return (deviceType << 16) | (access << 14) | (function << 2) | method;
}

using DeviceHandle = int64_t;
constexpr DeviceHandle kInvalidDeviceHandle = -1; // INVALID_HANDLE_VALUE

// Opens a device path. Returns kInvalidDeviceHandle with the last error set
// on failure: ERROR_FILE_NOT_FOUND (no such interface), ERROR_GEN_FAILURE or
// ERROR_BUSY (the driver is starting; try again), ERROR_SHARING_VIOLATION
// (already open without sharing), ERROR_DEVICE_NOT_CONNECTED (the server
// cannot be reached), ERROR_INVALID_PARAMETER. Success sets the last error to 0.
DeviceHandle createFile(const std::string& devicePath, uint32_t desiredAccess, uint32_t shareMode,
                        uint32_t creationDisposition, uint32_t flagsAndAttributes);

// Completes every pending request with ERROR_OPERATION_ABORTED, releases the
// file at the server and frees the handle. False (ERROR_INVALID_HANDLE) for a
// handle that is not open. It waits at most `releaseWait` for the server to
// say it released the file (a caller that knows the server does not answer
// waits not at all).
constexpr std::chrono::milliseconds kCloseReleaseWait{2000};
bool closeHandle(DeviceHandle handle, std::chrono::milliseconds releaseWait = kCloseReleaseWait);

// The state of one overlapped request (OVERLAPPED with its event). Reusable
// once its request has completed. Destroying one whose request is still
// pending cancels the request and waits for it to end, so the output buffer
// is never written after that. Not copyable or movable: the request refers
// to it by address, as on Windows.
class Overlapped
{
public:
    Overlapped();
    ~Overlapped();
    Overlapped(const Overlapped&) = delete;
    Overlapped& operator=(const Overlapped&) = delete;

    // True from a request's start until it completes (HasOverlappedIoCompleted inverted).
    bool pending() const;

    struct State;
    std::shared_ptr<State> m_state; // internal to the stand-in
};

// Sends one I/O control request. `output` must stay valid until the request
// completes (for a pending request, until getOverlappedResult reports it).
// Synchronous: true when the server answered with success, `bytesReturned`
// set; false with the last error otherwise. With an Overlapped on a handle
// opened overlapped: false with ERROR_IO_PENDING once the request is on its
// way (or false with another error when it could not be sent).
bool deviceIoControl(DeviceHandle handle, uint32_t ioControlCode, const void* input, uint32_t inputSize, void* output,
                     uint32_t outputSize, uint32_t* bytesReturned, Overlapped* overlapped);

// The result of an overlapped request. With `wait`, blocks until it
// completes; without, a pending request gives false with ERROR_IO_INCOMPLETE.
// On completion: true with `bytesReturned`, or false with the request's error.
bool getOverlappedResult(DeviceHandle handle, Overlapped& overlapped, uint32_t* bytesReturned, bool wait);

// As getOverlappedResult, waiting at most `timeout`: a request still pending
// then gives false with WAIT_TIMEOUT (258).
bool getOverlappedResultEx(DeviceHandle handle, Overlapped& overlapped, uint32_t* bytesReturned,
                           std::chrono::milliseconds timeout);

// Asks for the cancellation of one pending request (or of every pending
// request on the handle when `overlapped` is null). False with
// ERROR_NOT_FOUND when there was nothing to cancel, ERROR_INVALID_HANDLE for
// a handle not open.
bool cancelIoEx(DeviceHandle handle, Overlapped* overlapped);

// WaitForMultipleObjects over the events of overlapped requests and other
// waitable descriptors (Event::fd()): returns the index of a completed
// request (the lowest), else `count` + j for descriptor j that polls
// readable, `count` + `fdCount` on time-out, or -1 (last error set) when the
// requests belong to different handles. A request slot that holds no
// request counts as not completed. Completions are read while waiting, so a
// request completes here without a getOverlappedResult call.
int waitForOverlapped(Overlapped* const* requests, size_t count, const int* fds, size_t fdCount,
                      std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// Cancels the synchronous request (one without an Overlapped) that `thread`
// is waiting in, on any handle. False with ERROR_NOT_FOUND when there is none.
bool cancelSynchronousIo(std::thread::id thread);

} // namespace platform::deviceio
