/*
 * Keeps a registry of keys and typed values in text files, one for HKLM and one for HKCU. A call
 * turns its hive and key into a file and a normalised path through locate, parses the whole file
 * with readHive and works on that copy in memory. Changes go through modifyHive, which holds the
 * hive's lock file across reading, changing and writing back, so that two writers cannot lose each
 * other's updates. Readers take no lock and rely on the file being replaced by a rename. Nothing
 * is cached between calls, and names compare without regard to ASCII case.
 */
#include "platform/Registry.h"

#include "platform/FileReplace.h"
#include "platform/OwnFile.h"
#include "platform/SystemRoot.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sstream>
#include <sys/file.h>
#include <unistd.h>

namespace platform::registry {

namespace {

constexpr const char* kFileHeader = "KESTROVAN REGISTRY 1";
constexpr const char* kClassesPrefix = "SOFTWARE\\Classes";

struct StoredValue
{
    std::string name;
    Value value;
};

struct StoredKey
{
    std::string path; // normalised, spelling of its creation
    std::vector<StoredValue> values;
};

// One hive as it lies in its file: keys in the order they were created.
struct HiveData
{
    // Adding or erasing a key can move the others, so a StoredKey pointer or reference holds only
    // until the next change to this vector.
    std::vector<StoredKey> keys;
};

// Folds ASCII letters only, whatever the locale; the bytes of other UTF-8 letters must match
// exactly.
char foldCase(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalNoCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return foldCase(x) == foldCase(y); });
}

// "\A\\B\" -> "A\B": empty levels are dropped.
std::string normaliseKey(std::string_view key)
{
    std::string result;
    std::size_t start = 0;
    // The last level has no backslash after it, so end becomes the size and start passes it, which
    // ends the loop. In A\\B the second level starts and ends at 2, so it adds nothing.
    while (start <= key.size())
    {
        std::size_t end = key.find('\\', start);
        if (end == std::string_view::npos)
            end = key.size();
        if (end > start)
        {
            if (!result.empty())
                result += '\\';
            result.append(key.substr(start, end - start));
        }
        start = end + 1;
    }
    return result;
}

// The hive file that holds `hive`, and the key path inside it.
struct Location
{
    std::string file; // "HKLM" or "HKCU"
    std::string key;
};

Location locate(Hive hive, std::string_view key)
{
    std::string path = normaliseKey(key);
    switch (hive)
    {
    case Hive::LocalMachine:
        return {"HKLM", path};
    case Hive::CurrentUser:
        return {"HKCU", path};
    case Hive::ClassesRoot:
        // ClassesRoot has no file of its own: its key .txt is SOFTWARE\Classes\.txt in the HKLM
        // file, and both ways of naming it reach the same values.
        return {"HKLM", path.empty() ? std::string(kClassesPrefix) : std::string(kClassesPrefix) + "\\" + path};
    }
    return {"HKLM", path};
}

std::filesystem::path storeFolder()
{
    return systemRoot() / "registry";
}

std::filesystem::path hiveFile(const std::string& name)
{
    return storeFolder() / (name + ".reg");
}

// Names and key paths are written between delimiters; the few characters
// that would confuse the reader are written as %HH.
std::string escape(std::string_view text)
{
    static const char* const kHex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text)
    {
        // The percent sign is escaped too, so that unescape can tell it from an escape: 50% is
        // written as 50%25. A line break becomes %0a, which keeps each entry on one line. A colon
        // can stay, because readHive looks for it only after the name's closing quote.
        if (c < 0x20 || c == 0x7f || c == '%' || c == '"' || c == '[' || c == ']' || c == '=')
        {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        }
        else
        {
            out += static_cast<char>(c);
        }
    }
    return out;
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::optional<std::string> unescape(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] != '%')
        {
            out += text[i];
            continue;
        }
        // Both digits must be there: in %41 the sign is at 0 and the last digit at 2, inside the
        // size of 3. A cut-off escape rejects the whole text.
        if (i + 2 >= text.size())
            return std::nullopt;
        int high = hexDigit(text[i + 1]);
        int low = hexDigit(text[i + 2]);
        if (high < 0 || low < 0)
            return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

std::string typeName(ValueType type)
{
    switch (type)
    {
    case ValueType::String:
        return "sz";
    case ValueType::ExpandString:
        return "expand_sz";
    case ValueType::Binary:
        return "binary";
    case ValueType::Dword:
        return "dword";
    case ValueType::MultiString:
        return "multi_sz";
    case ValueType::Qword:
        return "qword";
    case ValueType::None:
        break;
    }
    // None, and a type without a name above, is written as its decimal number.
    return std::to_string(static_cast<std::uint32_t>(type));
}

std::optional<ValueType> typeFromName(std::string_view name)
{
    for (ValueType t : {ValueType::String, ValueType::ExpandString, ValueType::Binary, ValueType::Dword,
                        ValueType::MultiString, ValueType::Qword})
    {
        if (name == typeName(t))
            return t;
    }
    // Nine digits at most keep the number within 32 bits (999999999), so stoul cannot overflow.
    // The digit test also keeps out the signs and blanks that stoul would accept.
    if (name.empty() || name.size() > 9 ||
        !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return static_cast<ValueType>(std::stoul(std::string(name)));
}

// Reads a hive file. A missing file is an empty hive; lines that cannot be
// read are skipped, so one damaged line costs only itself.
HiveData readHive(const std::filesystem::path& file)
{
    HiveData hive;
    // Only a file is read: a link there is not followed, a pipe not waited on.
    const OwnFile opened = openOwnFile(file, OwnFileMode::Read);
    if (!opened.file)
        return hive;
    std::string text;
    char buffer[8192];
    for (long got; (got = readSome(opened.file.get(), buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(got));
    std::istringstream in(text);
    std::string line;
    StoredKey* current = nullptr;
    while (std::getline(in, line))
    {
        // Lines that end in CR LF are read as well.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']')
        {
            auto path = unescape(std::string_view(line).substr(1, line.size() - 2));
            // Cleared before the path is checked, so that the values under a damaged key line are
            // skipped and do not land in the key before it.
            current = nullptr;
            if (!path)
                continue;
            std::string key = normaliseKey(*path);
            // A key that appears twice is merged into its first entry, whose spelling stays.
            auto found = std::find_if(hive.keys.begin(), hive.keys.end(),
                                      [&](const StoredKey& k) { return equalNoCase(k.path, key); });
            if (found == hive.keys.end())
            {
                hive.keys.push_back({key, {}});
                // Taken again after each push_back, which may have moved the keys that current
                // pointed into.
                current = &hive.keys.back();
            }
            else
            {
                current = &*found;
            }
            continue;
        }
        // The file header, blank lines and values that stand before the first key are passed over
        // here.
        if (current == nullptr || line.empty() || line.front() != '"')
            continue;
        // A quote inside a name is written as %22, so the next quote ends the name. In
        // "Size"=dword:10000000 that quote is at 5, the type runs from 7 up to the colon at 12,
        // and the hex digits start at 13.
        std::size_t close = line.find('"', 1);
        if (close == std::string::npos || close + 1 >= line.size() || line[close + 1] != '=')
            continue;
        std::size_t colon = line.find(':', close + 2);
        if (colon == std::string::npos)
            continue;
        auto name = unescape(std::string_view(line).substr(1, close - 1));
        auto type = typeFromName(std::string_view(line).substr(close + 2, colon - close - 2));
        std::string_view hex = std::string_view(line).substr(colon + 1);
        // Each byte takes two digits, so an odd count drops the line. No digits at all is valid
        // and gives a value without data.
        if (!name || !type || hex.size() % 2 != 0)
            continue;
        Value value{*type, {}};
        bool good = true;
        for (std::size_t i = 0; i < hex.size(); i += 2)
        {
            int high = hexDigit(hex[i]);
            int low = hexDigit(hex[i + 1]);
            if (high < 0 || low < 0)
            {
                // One bad digit drops the whole value, so a caller is not given half of its bytes.
                good = false;
                break;
            }
            value.data.push_back(static_cast<std::uint8_t>(high * 16 + low));
        }
        if (!good)
            continue;
        // Of two lines with the same name in a key, the later one wins.
        auto existing = std::find_if(current->values.begin(), current->values.end(),
                                     [&](const StoredValue& v) { return equalNoCase(v.name, *name); });
        if (existing != current->values.end())
            existing->value = std::move(value);
        else
            current->values.push_back({*name, std::move(value)});
    }
    return hive;
}

// Writes what readHive reads, with keys and values in their stored order. The data goes out byte
// by byte as held in memory, so a dword of 16 becomes 10000000, lowest byte first.
std::string formatHive(const HiveData& hive)
{
    static const char* const kHex = "0123456789abcdef";
    std::string out = std::string(kFileHeader) + "\n";
    for (const StoredKey& key : hive.keys)
    {
        out += "\n[" + escape(key.path) + "]\n";
        for (const StoredValue& v : key.values)
        {
            out += "\"" + escape(v.name) + "\"=" + typeName(v.value.type) + ":";
            for (std::uint8_t b : v.value.data)
            {
                out += kHex[b >> 4];
                out += kHex[b & 0xf];
            }
            out += '\n';
        }
    }
    return out;
}

// Holds the hive's lock file exclusively while it lives.
class HiveLock
{
public:
    explicit HiveLock(const std::filesystem::path& lockFile)
    {
        // The descriptor is released from the temporary OwnFile, which would otherwise close it at
        // the end of this statement.
        m_fd = openOwnFile(lockFile, OwnFileMode::Lock).file.release();
        if (m_fd < 0)
            return;
        // Waits as long as another holder keeps the lock; a signal only starts the wait again.
        while (::flock(m_fd, LOCK_EX) != 0)
        {
            if (errno != EINTR)
            {
                ::close(m_fd);
                // held() and the destructor go by m_fd: left as it was, it would report a lock
                // that was not taken and be closed a second time.
                m_fd = -1;
                return;
            }
        }
    }
    ~HiveLock()
    {
        if (m_fd >= 0)
            ::close(m_fd); // releases the lock
    }
    HiveLock(const HiveLock&) = delete;
    HiveLock& operator=(const HiveLock&) = delete;
    bool held() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

// Writes the hive beside its file and renames it into place (the hive's
// lock serialises the writers).
bool writeHive(const std::filesystem::path& file, const HiveData& hive)
{
    return replaceFileAtomically(file, formatHive(hive)).ok;
}

// Runs `change` on the hive under its lock and writes the hive back when
// `change` returns true. Returns what `change` returned, or false when the
// store cannot be written.
template <typename Change>
bool modifyHive(const std::string& hiveFileName, Change&& change)
{
    // The error is not looked at: without the folder the lock file cannot be opened, and the call
    // returns false below.
    std::error_code ec;
    std::filesystem::create_directories(storeFolder(), ec);
    // The lock is on a file of its own because a rename puts a new file at the hive's path: a lock
    // on the old file would not hold off a writer that opens the new one.
    HiveLock lock(storeFolder() / (hiveFileName + ".lock"));
    if (!lock.held())
        return false;
    const auto file = hiveFile(hiveFileName);
    // Read only once the lock is held, so that the change builds on the last writer's result.
    HiveData hive = readHive(file);
    // The change runs under the lock and must not modify the same hive through setValue or the
    // like: that call would open the lock file anew, and flock would make it wait for this one for
    // ever, even in the same thread.
    if (!change(hive))
        return false;
    return writeHive(file, hive);
}

// Expects a path normalised as locate gives it. The result points into hive.keys, or is null when
// the key is absent.
StoredKey* findKey(HiveData& hive, std::string_view key)
{
    auto found =
        std::find_if(hive.keys.begin(), hive.keys.end(), [&](const StoredKey& k) { return equalNoCase(k.path, key); });
    return found == hive.keys.end() ? nullptr : &*found;
}

// Creates the key and its parents (each level is a key of its own, as in the
// registry), returning the key itself.
StoredKey& ensureKey(HiveData& hive, const std::string& key)
{
    // For A\B\C the levels are A, A\B and A\B\C, each the text before the next backslash; at the
    // last one next is npos and substr gives the whole key. The key must not be empty, which
    // setValue and createKey rule out before they call.
    std::size_t pos = 0;
    for (;;)
    {
        std::size_t next = key.find('\\', pos);
        std::string level = key.substr(0, next);
        if (!findKey(hive, level))
            hive.keys.push_back({level, {}});
        if (next == std::string::npos)
            break;
        pos = next + 1;
    }
    // Looked up afresh, since a push_back may have moved the keys; the loop has made sure that it
    // is there.
    return *findKey(hive, key);
}

bool isSameOrBelow(std::string_view path, std::string_view key)
{
    if (path.size() < key.size() || !equalNoCase(path.substr(0, key.size()), key))
        return false;
    // The match must end at a level's end: Software\App2 starts with Software\App but is not below
    // it.
    return path.size() == key.size() || path[key.size()] == '\\';
}

} // namespace

Value Value::dword(std::uint32_t number)
{
    // Lowest byte first, whatever the machine's own order: 258 (0x102) becomes 02 01 00 00.
    return {ValueType::Dword,
            {static_cast<std::uint8_t>(number), static_cast<std::uint8_t>(number >> 8),
             static_cast<std::uint8_t>(number >> 16), static_cast<std::uint8_t>(number >> 24)}};
}

Value Value::string(std::string_view utf8)
{
    Value v{ValueType::String, std::vector<std::uint8_t>(utf8.begin(), utf8.end())};
    // The terminating zero is part of the stored data, so an empty string takes one byte.
    v.data.push_back(0);
    return v;
}

Value Value::binary(std::vector<std::uint8_t> bytes)
{
    return {ValueType::Binary, std::move(bytes)};
}

std::optional<std::uint32_t> Value::asDword() const
{
    // Goes by the length alone and not by the type, so a binary value of four bytes is read as a
    // number too.
    if (data.size() != 4)
        return std::nullopt;
    // Each byte is widened before its shift; otherwise it would be promoted to int, which cannot
    // hold 0x80 shifted by 24.
    return static_cast<std::uint32_t>(data[0]) | (static_cast<std::uint32_t>(data[1]) << 8) |
           (static_cast<std::uint32_t>(data[2]) << 16) | (static_cast<std::uint32_t>(data[3]) << 24);
}

std::string Value::asString() const
{
    // Text ends at the first zero byte, or at the end of the data when there is none; what follows
    // an inner zero is left out. The type is not checked.
    auto end = std::find(data.begin(), data.end(), 0);
    return std::string(data.begin(), end);
}

// Gives nothing alike for an absent key, an absent value and a hive file that could not be opened.
std::optional<Value> getValue(Hive hive, std::string_view key, std::string_view name)
{
    Location where = locate(hive, key);
    HiveData data = readHive(hiveFile(where.file));
    StoredKey* stored = findKey(data, where.key);
    if (!stored)
        return std::nullopt;
    for (const StoredValue& v : stored->values)
    {
        if (equalNoCase(v.name, name))
            return v.value;
    }
    return std::nullopt;
}

bool setValue(Hive hive, std::string_view key, std::string_view name, const Value& value)
{
    Location where = locate(hive, key);
    if (where.key.empty())
        return false; // values live in keys, not in the hive itself
    return modifyHive(where.file, [&](HiveData& data) {
        StoredKey& stored = ensureKey(data, where.key);
        for (StoredValue& v : stored.values)
        {
            if (equalNoCase(v.name, name))
            {
                // Type and data are replaced, while the name keeps the spelling it was first
                // stored with.
                v.value = value;
                return true;
            }
        }
        stored.values.push_back({std::string(name), value});
        return true;
    });
}

bool createKey(Hive hive, std::string_view key)
{
    Location where = locate(hive, key);
    // Empty only for the root of HKLM or HKCU, which needs no entry. For ClassesRoot, locate puts
    // SOFTWARE\Classes in front, so the key is not empty there.
    if (where.key.empty())
        return true;
    // A key that exists already needs no write (the change reports false);
    // either way the result is whether the key is there now.
    return modifyHive(where.file,
                      [&](HiveData& data) {
                          if (findKey(data, where.key))
                              return false;
                          ensureKey(data, where.key);
                          return true;
                      }) ||
           keyExists(hive, key);
}

// False also when there was nothing to delete, in which case modifyHive leaves the file as it is.
// The key stays even when its last value goes.
bool deleteValue(Hive hive, std::string_view key, std::string_view name)
{
    Location where = locate(hive, key);
    return modifyHive(where.file, [&](HiveData& data) {
        StoredKey* stored = findKey(data, where.key);
        if (!stored)
            return false;
        auto found = std::find_if(stored->values.begin(), stored->values.end(),
                                  [&](const StoredValue& v) { return equalNoCase(v.name, name); });
        if (found == stored->values.end())
            return false;
        stored->values.erase(found);
        return true;
    });
}

bool deleteKey(Hive hive, std::string_view key)
{
    Location where = locate(hive, key);
    // The roots of HKLM and HKCU cannot be deleted. An empty key under ClassesRoot means
    // SOFTWARE\Classes, which goes with all that is below it.
    if (where.key.empty())
        return false;
    return modifyHive(where.file, [&](HiveData& data) {
        auto before = data.keys.size();
        // Each level is a key of its own, so the keys below must be erased along with the key; its
        // parents stay.
        std::erase_if(data.keys, [&](const StoredKey& k) { return isSameOrBelow(k.path, where.key); });
        // An unchanged count means that no key matched: the file is not written and the caller
        // gets false.
        return data.keys.size() != before;
    });
}

bool keyExists(Hive hive, std::string_view key)
{
    Location where = locate(hive, key);
    if (where.key.empty())
        return true;
    HiveData data = readHive(hiveFile(where.file));
    return findKey(data, where.key) != nullptr;
}

// Names come in stored order, not sorted as in subKeyNames. An absent key gives an empty list,
// just as a key without values does.
std::vector<std::string> valueNames(Hive hive, std::string_view key)
{
    Location where = locate(hive, key);
    HiveData data = readHive(hiveFile(where.file));
    std::vector<std::string> names;
    if (StoredKey* stored = findKey(data, where.key))
    {
        for (const StoredValue& v : stored->values)
            names.push_back(v.name);
    }
    return names;
}

std::vector<std::string> subKeyNames(Hive hive, std::string_view key)
{
    Location where = locate(hive, key);
    HiveData data = readHive(hiveFile(where.file));
    std::vector<std::string> names;
    for (const StoredKey& k : data.keys)
    {
        std::string_view rest;
        if (where.key.empty())
        {
            rest = k.path;
        }
        else
        {
            // The size test leaves out the key itself, which isSameOrBelow accepts.
            if (k.path.size() <= where.key.size() || !isSameOrBelow(k.path, where.key))
                continue;
            // The extra 1 skips the backslash: below A\B, the stored key A\B\C\D leaves C\D, whose
            // first level C is the name taken.
            rest = std::string_view(k.path).substr(where.key.size() + 1);
        }
        if (rest.empty())
            continue;
        std::string name(rest.substr(0, rest.find('\\')));
        // A\B\C and A\B\C\D both give C, so a name is added once, in the spelling met first.
        if (std::none_of(names.begin(), names.end(), [&](const std::string& n) { return equalNoCase(n, name); }))
            names.push_back(name);
    }
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                            [](char x, char y) { return foldCase(x) < foldCase(y); });
    });
    return names;
}

std::filesystem::path storeFile(Hive hive)
{
    // The empty key serves only to pick the file; ClassesRoot gives the HKLM file.
    return hiveFile(locate(hive, "").file);
}

std::string storeFileProblem(Hive hive)
{
    // Asked as for reading, the way readHive opens the file, so a second hard link to it does not
    // count as a problem.
    return describeNonOwnFile(storeFile(hive), false);
}

std::optional<Hive> hiveFromName(std::string_view name)
{
    if (equalNoCase(name, "HKLM") || equalNoCase(name, "HKEY_LOCAL_MACHINE"))
        return Hive::LocalMachine;
    if (equalNoCase(name, "HKCU") || equalNoCase(name, "HKEY_CURRENT_USER"))
        return Hive::CurrentUser;
    if (equalNoCase(name, "HKCR") || equalNoCase(name, "HKEY_CLASSES_ROOT"))
        return Hive::ClassesRoot;
    return std::nullopt;
}

// The short name, which hiveFromName turns back into the same hive. It does not name the file:
// HKCR lies in the HKLM file, which storeFile gives.
std::string hiveName(Hive hive)
{
    switch (hive)
    {
    case Hive::LocalMachine:
        return "HKLM";
    case Hive::CurrentUser:
        return "HKCU";
    case Hive::ClassesRoot:
        return "HKCR";
    }
    return "HKLM";
}

} // namespace platform::registry
