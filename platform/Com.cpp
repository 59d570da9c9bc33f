/*
 * Implements both ends of an in-process object model: a server library hands out class factories
 * and counts what is alive, and a host finds a class in the registry and loads its library.
 * createInstance reads the path that registerDriver stored, gets a factory from the library's
 * DllGetClassObject and asks it for the object. On the server side getClassObject answers with a
 * ClassFactory, which runs the create function of the matching table entry. ClassFactory and
 * ComObject raise the same object counter, from which canUnloadNow tells whether the library may
 * go.
 */
#include "platform/Com.h"

#include "platform/ProcessInfo.h"
#include "platform/Registry.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

#include <dlfcn.h>

namespace platform::com {

namespace reg = platform::registry;

const Guid kIidUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const Guid kIidClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

namespace {

// Raised and lowered by the constructors and destructors of ClassFactory and ComObject, so a
// factory alone already keeps the count above 0.
std::atomic<long> g_objects{0};
std::atomic<long> g_locks{0};

class ClassFactory final : public IClassFactory
{
public:
    explicit ClassFactory(const FactoryTemplate& entry) : m_entry(entry) { ++g_objects; }

    HResult QueryInterface(const Guid& iid, void** object) override
    {
        if (object == nullptr)
            return kEPointer;
        if (iid == kIidUnknown || iid == kIidClassFactory)
        {
            *object = static_cast<IClassFactory*>(this);
            AddRef();
            return kSOk;
        }
        *object = nullptr;
        return kENoInterface;
    }
    uint32_t AddRef() override { return ++m_references; }
    uint32_t Release() override
    {
        const uint32_t left = --m_references;
        if (left == 0)
            delete this;
        return left;
    }

    HResult CreateInstance(IUnknown* outer, const Guid& iid, void** object) override
    {
        if (object == nullptr)
            return kEPointer;
        *object = nullptr;
        // An aggregating outer object may only ask for the inner unknown.
        if (outer != nullptr && !(iid == kIidUnknown))
            return kClassENoAggregation;
        // Starting from kSOk lets a null from create that set no error be reported as
        // kEOutOfMemory.
        HResult result = kSOk;
        INonDelegatingUnknown* inner = m_entry.create(outer, &result);
        if (inner == nullptr)
            return result != kSOk ? result : kEOutOfMemory;
        result = inner->nonDelegatingQueryInterface(iid, object);
        // Drops the reference that create gave. A ComObject asked for kIidUnknown goes 1, 2, 1 and
        // the caller holds the last reference; one that refuses the interface goes 1, 0 and is
        // destroyed.
        inner->nonDelegatingRelease();
        return result;
    }
    HResult LockServer(bool lock) override
    {
        // Locks belong to the module, not to this factory: they outlast it and need one unlock
        // each.
        lock ? ++g_locks : --g_locks;
        return kSOk;
    }

private:
    ~ClassFactory() { --g_objects; }

    const FactoryTemplate& m_entry;
    std::atomic<uint32_t> m_references{1};
};

std::string clsidKey(const Guid& clsid)
{
    return "CLSID\\" + platform::deviceio::guidToString(clsid);
}

// The full path of the loaded library holding `address`, when its file name
// is `fileName` (compared without regard to case); else the error code.
int modulePath(const void* address, const char* fileName, std::string& path)
{
    const auto module = platform::moduleContaining(address);
    if (!module)
        return -101;
    path = module->string();
    if (fileName == nullptr || *fileName == '\0')
        return -102;
    // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole path is the
    // file name.
    const std::string leaf = path.substr(path.find_last_of('/') + 1);
    const auto lower = [](std::string text) {
        std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        return text;
    };
    if (lower(leaf) != lower(fileName))
        return -101;
    char resolved[4096];
    // Links are resolved so that a library registers under one path whichever symbolic link it was
    // loaded through; when that fails the path stays as found.
    if (::realpath(path.c_str(), resolved) != nullptr)
        path = resolved;
    return 0;
}

struct LoadedLibrary
{
    void* handle = nullptr;
    DllGetClassObjectFunction getClassObject = nullptr;
    DllCanUnloadNowFunction canUnloadNow = nullptr;
};

std::mutex g_librariesMutex;
std::map<std::string, LoadedLibrary> g_libraries; // by path

} // namespace

// The outer object is kept without AddRef: it owns this one, and a reference back would keep both
// alive for good. The count starts at 1, which is the creator's reference.
ComObject::ComObject(const char* name, IUnknown* outer) : m_name(name), m_outer(outer)
{
    ++g_objects;
}

ComObject::~ComObject()
{
    --g_objects;
}

HResult ComObject::nonDelegatingQueryInterface(const Guid& iid, void** object)
{
    if (object == nullptr)
        return kEPointer;
    if (iid == kIidUnknown)
    {
        *object = static_cast<IUnknown*>(&m_inner);
        nonDelegatingAddRef();
        return kSOk;
    }
    *object = nullptr;
    return kENoInterface;
}

uint32_t ComObject::nonDelegatingAddRef()
{
    return ++m_references;
}

uint32_t ComObject::nonDelegatingRelease()
{
    const uint32_t left = --m_references;
    if (left == 0)
        destroy();
    return left;
}

// An aggregated object leaves the answer to its outer one, so that callers see a single identity
// across both; the nonDelegating methods remain the outer object's way to reach this one.
HResult ComObject::ownerQueryInterface(const Guid& iid, void** object)
{
    return m_outer != nullptr ? m_outer->QueryInterface(iid, object) : nonDelegatingQueryInterface(iid, object);
}

uint32_t ComObject::ownerAddRef()
{
    return m_outer != nullptr ? m_outer->AddRef() : nonDelegatingAddRef();
}

uint32_t ComObject::ownerRelease()
{
    return m_outer != nullptr ? m_outer->Release() : nonDelegatingRelease();
}

long ComObject::activeObjects()
{
    return g_objects + g_locks;
}

// Hands out a new factory per successful call, whose first reference belongs to the caller. The
// interface is checked before the table, so an unsupported one gives kENoInterface even for an
// unknown class.
HResult getClassObject(const FactoryTemplate* templates, size_t count, const Guid& clsid, const Guid& iid,
                       void** object)
{
    if (object == nullptr)
        return kEPointer;
    *object = nullptr;
    if (!(iid == kIidUnknown) && !(iid == kIidClassFactory))
        return kENoInterface;
    for (size_t i = 0; i < count; ++i)
        if (*templates[i].clsid == clsid)
        {
            auto* factory = new (std::nothrow) ClassFactory(templates[i]);
            if (factory == nullptr)
                return kEOutOfMemory;
            *object = static_cast<IClassFactory*>(factory);
            return kSOk;
        }
    return kClassEClassNotAvailable;
}

HResult canUnloadNow()
{
    return ComObject::activeObjects() == 0 ? kSOk : kSFalse;
}

int registerDriver(const Guid& clsid, const char* moduleFileName, const char* driverName, const char* description,
                   const char* threadingModel, const void* addressInModule)
{
    std::string path;
    if (const int code = modulePath(addressInModule, moduleFileName, path); code != 0)
        return code;
    const std::string classKey = clsidKey(clsid);
    // The prefix alone is 6 characters, so a class id text shorter than 4 ends here: an empty one
    // gives 6 and the result -103.
    if (classKey.size() < 10)
        return -103;
    const std::string serverKey = classKey + "\\InprocServer32";
    // A class key naming another library is replaced with everything below
    // it; one that names this library already is left as it is.
    const auto registered = reg::getValue(reg::Hive::ClassesRoot, serverKey, "");
    // A path stored by an earlier registration came from modulePath too, so a repeated one
    // compares equal; the class key's description and threading model are then not rewritten.
    const bool ours = registered && registered->asString() == path;
    if (reg::keyExists(reg::Hive::ClassesRoot, classKey) && !ours)
        reg::deleteKey(reg::Hive::ClassesRoot, classKey);
    bool written = ours || (reg::setValue(reg::Hive::ClassesRoot, classKey, "", reg::Value::string(description)) &&
                            reg::setValue(reg::Hive::ClassesRoot, serverKey, "", reg::Value::string(path)) &&
                            reg::setValue(reg::Hive::ClassesRoot, serverKey, "ThreadingModel",
                                          reg::Value::string(threadingModel)));
    const std::string asioKey = std::string("SOFTWARE\\ASIO\\") + driverName;
    // Cleared on every run, even when the class key is ours, so that old values under this name do
    // not linger beside the new ones.
    reg::deleteKey(reg::Hive::LocalMachine, asioKey);
    written = written &&
              reg::setValue(reg::Hive::LocalMachine, asioKey, "CLSID",
                            reg::Value::string(platform::deviceio::guidToString(clsid))) &&
              reg::setValue(reg::Hive::LocalMachine, asioKey, "Description", reg::Value::string(description));
    return written ? 0 : -104;
}

int unregisterDriver(const Guid& clsid, const char* moduleFileName, const char* driverName, const void* addressInModule)
{
    std::string path;
    if (const int code = modulePath(addressInModule, moduleFileName, path); code != 0)
        return code;
    reg::deleteKey(reg::Hive::ClassesRoot, clsidKey(clsid));
    reg::deleteKey(reg::Hive::LocalMachine, std::string("SOFTWARE\\ASIO\\") + driverName);
    return 0;
}

HResult createInstance(const Guid& clsid, IUnknown* outer, const Guid& iid, void** object, std::string* error)
{
    const auto fail = [&](HResult result, const std::string& why) {
        if (error != nullptr)
            *error = why;
        return result;
    };
    if (object == nullptr)
        return fail(kEPointer, "no place for the object");
    *object = nullptr;
    const auto path = reg::getValue(reg::Hive::ClassesRoot, clsidKey(clsid) + "\\InprocServer32", "");
    if (!path || path->asString().empty())
        return fail(kRegDbEClassNotRegistered,
                    "class " + platform::deviceio::guidToString(clsid) + " is not registered");
    LoadedLibrary library;
    {
        // Held across lookup, dlopen and insertion, so threads asking for the same path share one
        // entry instead of each loading it.
        std::lock_guard lock(g_librariesMutex);
        auto it = g_libraries.find(path->asString());
        if (it == g_libraries.end())
        {
            // RTLD_NOW makes an unresolved function fail here instead of in a later call.
            // RTLD_LOCAL keeps the exports of each server apart, since they all use the same
            // names.
            void* handle = ::dlopen(path->asString().c_str(), RTLD_NOW | RTLD_LOCAL);
            if (handle == nullptr)
                return fail(kRegDbEClassNotRegistered,
                            std::string("cannot load ") + path->asString() + ": " + ::dlerror());
            LoadedLibrary loaded;
            loaded.handle = handle;
            loaded.getClassObject = reinterpret_cast<DllGetClassObjectFunction>(::dlsym(handle, "DllGetClassObject"));
            loaded.canUnloadNow = reinterpret_cast<DllCanUnloadNowFunction>(::dlsym(handle, "DllCanUnloadNow"));
            if (loaded.getClassObject == nullptr)
            {
                ::dlclose(handle);
                return fail(kEFail, path->asString() + " exports no DllGetClassObject");
            }
            it = g_libraries.emplace(path->asString(), loaded).first;
        }
        // Copied so that the server is called after the lock is gone: one that calls back into
        // createInstance would otherwise block on a mutex its own thread holds.
        library = it->second;
    }
    IClassFactory* factory = nullptr;
    HResult result = library.getClassObject(&clsid, &kIidClassFactory, reinterpret_cast<void**>(&factory));
    if (result != kSOk || factory == nullptr)
        return fail(result != kSOk ? result : kEFail, "the library has no factory for the class");
    result = factory->CreateInstance(outer, iid, object);
    factory->Release();
    if (result != kSOk)
        return fail(result, "the factory could not create the object");
    return kSOk;
}

void freeUnusedLibraries()
{
    std::lock_guard lock(g_librariesMutex);
    for (auto it = g_libraries.begin(); it != g_libraries.end();)
    {
        // A library without DllCanUnloadNow stays loaded. The question is asked under the lock, so
        // a server must not call createInstance or this function while answering it.
        if (it->second.canUnloadNow != nullptr && it->second.canUnloadNow() == kSOk)
        {
            ::dlclose(it->second.handle);
            it = g_libraries.erase(it);
        }
        else
            ++it;
    }
}

} // namespace platform::com
