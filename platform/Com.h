#pragma once

// A minimal COM of our own: interfaces with reference counts, in-process
// servers (shared libraries) that hand out class factories, the registration
// of a class under the registry stand-in, and the host side that finds a
// class there and loads its library with dlopen.
//
// A server library exports, with C linkage, DllGetClassObject,
// DllCanUnloadNow, DllRegisterServer and DllUnregisterServer (see the
// function types below). Its objects build on ComObject (the non-delegating
// unknown with aggregation) and its factory on getClassObject with a table
// of FactoryTemplate entries.
//
// Registry layout written by registerServer (HKCR is HKLM\SOFTWARE\Classes):
//   HKCR\CLSID\{class id}                  default value: the description
//   HKCR\CLSID\{class id}\InprocServer32   default value: the library's full path,
//                                          "ThreadingModel": the threading model

#include "platform/DeviceInterfaces.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace platform::com {

using Guid = platform::deviceio::Guid;
using HResult = int32_t;

constexpr HResult kSOk = 0;
constexpr HResult kSFalse = 1;
constexpr HResult kENoInterface = int32_t(0x80004002u);
constexpr HResult kEPointer = int32_t(0x80004003u);
constexpr HResult kEFail = int32_t(0x80004005u);
constexpr HResult kEOutOfMemory = int32_t(0x8007000Eu);
constexpr HResult kClassENoAggregation = int32_t(0x80040110u);
constexpr HResult kClassEClassNotAvailable = int32_t(0x80040111u);
constexpr HResult kRegDbEClassNotRegistered = int32_t(0x80040154u);

// The two interface ids every COM knows.
extern const Guid kIidUnknown;      // {00000000-0000-0000-C000-000000000046}
extern const Guid kIidClassFactory; // {00000001-0000-0000-C000-000000000046}

class IUnknown
{
public:
    virtual HResult QueryInterface(const Guid& iid, void** object) = 0;
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;

protected:
    ~IUnknown() = default;
};

class IClassFactory : public IUnknown
{
public:
    virtual HResult CreateInstance(IUnknown* outer, const Guid& iid, void** object) = 0;
    virtual HResult LockServer(bool lock) = 0;

protected:
    ~IClassFactory() = default;
};

// The exports of an in-process server.
using DllGetClassObjectFunction = HResult (*)(const Guid* clsid, const Guid* iid, void** object);
using DllCanUnloadNowFunction = HResult (*)();
using DllRegisterServerFunction = HResult (*)();

// ---------------------------------------------------------------------------
// Server side.

// The inner (non-delegating) unknown of an object that can be aggregated.
class INonDelegatingUnknown
{
public:
    virtual HResult nonDelegatingQueryInterface(const Guid& iid, void** object) = 0;
    virtual uint32_t nonDelegatingAddRef() = 0;
    virtual uint32_t nonDelegatingRelease() = 0;
    virtual ~INonDelegatingUnknown() = default;
};

// Base of a server's objects: reference count, the module's object count,
// and the owner (the outer unknown when aggregated) to which the object's
// IUnknown methods forward.
class ComObject : public INonDelegatingUnknown
{
public:
    ComObject(const char* name, IUnknown* outer);
    ~ComObject() override;
    ComObject(const ComObject&) = delete;
    ComObject& operator=(const ComObject&) = delete;

    // Answers IUnknown with the inner unknown; anything else E_NOINTERFACE.
    HResult nonDelegatingQueryInterface(const Guid& iid, void** object) override;
    uint32_t nonDelegatingAddRef() override;
    // Calls destroy() when the count reaches 0.
    uint32_t nonDelegatingRelease() override;

    // What the object's IUnknown methods call.
    HResult ownerQueryInterface(const Guid& iid, void** object);
    uint32_t ownerAddRef();
    uint32_t ownerRelease();

    const char* objectName() const { return m_name; }

    // Objects alive and server locks of this module (DllCanUnloadNow).
    static long activeObjects();

protected:
    // The last reference went: deletes the object. An object released from
    // inside a call it is making may put the deletion off until that call
    // has returned.
    virtual void destroy() { delete this; }

private:
    // The inner unknown as an IUnknown, which is what IID_IUnknown hands out
    // (an aggregating outer object holds it).
    class InnerUnknown final : public IUnknown
    {
    public:
        explicit InnerUnknown(ComObject& object) : m_object(object) {}
        HResult QueryInterface(const Guid& iid, void** object) override
        {
            return m_object.nonDelegatingQueryInterface(iid, object);
        }
        uint32_t AddRef() override { return m_object.nonDelegatingAddRef(); }
        uint32_t Release() override { return m_object.nonDelegatingRelease(); }

    private:
        ComObject& m_object;
    };

    InnerUnknown m_inner{*this};
    const char* m_name;
    IUnknown* m_outer;
    std::atomic<uint32_t> m_references{1};
};

// One creatable class of a server.
struct FactoryTemplate
{
    const wchar_t* name;
    const Guid* clsid;
    // The new object's inner unknown with one reference, or null with *result set.
    INonDelegatingUnknown* (*create)(IUnknown* outer, HResult* result);
};

// DllGetClassObject: a factory for a class of the table.
HResult getClassObject(const FactoryTemplate* templates, size_t count, const Guid& clsid, const Guid& iid,
                       void** object);
// DllCanUnloadNow: S_OK when no object and no lock is left, else S_FALSE.
HResult canUnloadNow();

// Driver registration. `moduleFileName` is the library's file name; the
// library is found among the process's loaded objects by `addressInModule`
// and must carry that file name. Results: 0, or -101 module not found,
// -102 no file name, -103 class id not convertible, -104 store not writable.
// Writes the class keys (above) and HKLM\SOFTWARE\ASIO\<driver name> with
// "CLSID" and "Description"; a class key naming another library is replaced.
int registerDriver(const Guid& clsid, const char* moduleFileName, const char* driverName, const char* description,
                   const char* threadingModel, const void* addressInModule);
// Removes the keys registerDriver writes.
int unregisterDriver(const Guid& clsid, const char* moduleFileName, const char* driverName,
                     const void* addressInModule);

// ---------------------------------------------------------------------------
// Host side (CoCreateInstance for in-process servers).

// Finds the class's library in the registry, loads it (once per process) and
// creates an object through its factory. On failure `error`, when given,
// says why.
HResult createInstance(const Guid& clsid, IUnknown* outer, const Guid& iid, void** object,
                       std::string* error = nullptr);

// CoFreeUnusedLibraries: unloads the libraries whose DllCanUnloadNow says so.
void freeUnusedLibraries();

} // namespace platform::com
