// kvreg: reads and changes the registry store of a system root.

#include "platform/Registry.h"
#include "platform/SystemRoot.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace {

using namespace platform::registry;

// These values are part of the command's interface: scripts test them and kUsage lists them, so
// change both together.
constexpr int kExitOk = 0;
constexpr int kExitNotFound = 1;
constexpr int kExitUsage = 2;
constexpr int kExitWriteFailed = 3;

const char* kUsage = R"(Usage: kvreg [--root DIR] COMMAND ...

Reads and changes the registry store under the system root: DIR, else
$KESTROVAN_SYSROOT, else /var/lib/kestrovan.

Commands:
  get KEY [NAME]            print a value (without NAME: every value of KEY)
  set KEY NAME TYPE DATA    set a value, creating the key
  delete KEY [NAME]         delete a value, or (without NAME) KEY with all
                            its values and sub-keys
  list KEY                  print the sub-keys of KEY
  --help                    print this text

KEY starts with its hive: HKLM (HKEY_LOCAL_MACHINE), HKCU (HKEY_CURRENT_USER)
or HKCR (HKEY_CLASSES_ROOT), followed by "\" or "/" and the key path, for
example HKLM\SOFTWARE\Kestrovan\Sonavir. Keys and names compare
case-insensitively. NAME "@" is the key's default (unnamed) value.

TYPE and DATA:
  dword   a 32-bit number: decimal or 0x-prefixed hexadecimal
  sz      a text (stored as UTF-8 with a terminating zero byte)
  binary  raw bytes as hexadecimal digits, e.g. 0a1b2c ("" for none)

get prints "NAME TYPE DATA" lines: dword in hexadecimal and decimal, sz as
its text, other types as hexadecimal bytes.

Exit status: 0 done, 1 key or value not found, 2 bad command line,
3 the store could not be written.

Examples:
  kvreg set HKLM\SOFTWARE\Kestrovan\Sonavir KeepaliveTimeout dword 2
  kvreg get HKLM\SOFTWARE\Kestrovan\Sonavir KeepaliveTimeout
  kvreg delete HKLM\SOFTWARE\Kestrovan\Sonavir DiscoveryPort
)";

struct KeyArgument
{
    Hive hive;
    std::string path;
};

// Turns slashes into backslashes and splits at the first one: "HKLM/SOFTWARE/X" gives the hive
// HKLM and the path "SOFTWARE\X". Empty when the hive name is unknown.
std::optional<KeyArgument> parseKey(std::string text)
{
    for (char& c : text)
    {
        if (c == '/')
            c = '\\';
    }
    const auto separator = text.find('\\');
    auto hive = hiveFromName(text.substr(0, separator));
    if (!hive)
        return std::nullopt;
    // Without a separator the whole text was the hive name and the path is empty, which stands for
    // the hive itself. The test is needed because npos + 1 wraps to 0 and would return the hive
    // name as the path.
    return KeyArgument{*hive, separator == std::string::npos ? std::string() : text.substr(separator + 1)};
}

// The store knows the default value by an empty name, which is awkward to type in a shell;
// printValue turns it back into "@".
std::string valueName(const std::string& argument)
{
    return argument == "@" ? std::string() : argument;
}

std::string hexBytes(const std::vector<std::uint8_t>& data)
{
    static const char* const kHex = "0123456789abcdef";
    std::string out;
    for (auto b : data)
    {
        // High half first: 0x1b is written as "1" and "b", so the output can be given to `set` as
        // binary data again.
        out += kHex[b >> 4];
        out += kHex[b & 0xf];
    }
    return out;
}

void printValue(const std::string& name, const Value& value)
{
    const std::string shown = name.empty() ? "@" : name;
    // Data that does not yield a number although the type says dword goes on to the last branch
    // and is shown as raw bytes, not dropped.
    if (value.type == ValueType::Dword && value.asDword())
    {
        // The longest text, "dword 0xffffffff (4294967295)", has 29 characters.
        char text[64];
        std::snprintf(text, sizeof text, "dword 0x%08x (%u)", *value.asDword(), *value.asDword());
        std::cout << shown << ' ' << text << '\n';
    }
    else if (value.type == ValueType::String || value.type == ValueType::ExpandString)
    {
        std::cout << shown << (value.type == ValueType::String ? " sz " : " expand_sz ") << value.asString() << '\n';
    }
    else if (value.type == ValueType::Binary)
    {
        std::cout << shown << " binary " << hexBytes(value.data) << '\n';
    }
    else
    {
        std::cout << shown << " type" << static_cast<std::uint32_t>(value.type) << ' ' << hexBytes(value.data) << '\n';
    }
}

std::optional<Value> parseData(const std::string& type, const std::string& data)
{
    if (type == "dword")
    {
        // strtoull takes a minus sign and returns the negated value as a large unsigned number
        // instead of failing, so signs are turned away first.
        if (data.empty() || data[0] == '-' || data[0] == '+')
            return std::nullopt;
        // strtoull sets errno only on overflow and never clears it, so an old error would
        // otherwise look like one of this number.
        errno = 0;
        char* end = nullptr;
        const unsigned long long number = std::strtoull(data.c_str(), &end, 0);
        // The whole text must be a number: "12x" stops at the x and is refused. A number past 64
        // bits sets errno, and one past 32 bits, such as 0x100000000, fails the last test rather
        // than being cut to 0.
        if (errno != 0 || end == data.c_str() || *end != '\0' || number > 0xFFFFFFFFull)
            return std::nullopt;
        return Value::dword(static_cast<std::uint32_t>(number));
    }
    if (type == "sz")
        return Value::string(data);
    if (type == "binary")
    {
        // Two digits make a byte, so an odd count leaves one incomplete. Empty data passes, skips
        // the loop and gives a value of no bytes.
        if (data.size() % 2 != 0)
            return std::nullopt;
        std::vector<std::uint8_t> bytes;
        for (std::size_t i = 0; i < data.size(); i += 2)
        {
            // "0a1b2c" is read as 0a, 1b and 2c. Cutting out the pair keeps strtol from running on
            // into the digits that follow.
            const std::string pair = data.substr(i, 2);
            char* end = nullptr;
            const long byte = std::strtol(pair.c_str(), &end, 16);
            // strtol must have used both characters, which refuses "1g" and "0x". It would also
            // accept a leading blank or sign, as in " a" or "+a", so the first character has to be
            // a digit itself.
            if (end != pair.c_str() + 2 || !std::isxdigit(static_cast<unsigned char>(pair[0])))
                return std::nullopt;
            bytes.push_back(static_cast<std::uint8_t>(byte));
        }
        return Value::binary(std::move(bytes));
    }
    return std::nullopt;
}

// Returns the exit status so that callers can report and leave in one statement. The message goes
// to stderr, which keeps stdout for results.
int usageError(const std::string& message)
{
    std::cerr << "kvreg: " << message << "\n(kvreg --help for usage)\n";
    return kExitUsage;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && (args[0] == "--help" || args[0] == "-h"))
    {
        std::cout << kUsage;
        return kExitOk;
    }
    // Recognised only ahead of the command. systemRoot() reads the variable on every call, so it
    // has to be set before the store is touched; the last argument 1 lets DIR win over an
    // inherited value.
    if (args.size() >= 2 && args[0] == "--root")
    {
        ::setenv(platform::kSystemRootVariable, args[1].c_str(), 1);
        // With the pair gone, the command is args[0] and the key args[1] whether or not a root was
        // given.
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.size() < 2)
        return usageError("missing command or key");

    // A reference into `args`, so the vector must not change from here on.
    const std::string& command = args[0];
    const auto key = parseKey(args[1]);
    if (!key)
        return usageError("unknown hive in key: " + args[1]);

    // The argument count is part of each match: a known command with a wrong count runs through to
    // the usage error at the end.
    if (command == "get" && (args.size() == 2 || args.size() == 3))
    {
        if (args.size() == 3)
        {
            const std::string name = valueName(args[2]);
            auto value = getValue(key->hive, key->path, name);
            if (!value)
            {
                std::cerr << "kvreg: value not found: " << args[1] << " " << args[2] << '\n';
                return kExitNotFound;
            }
            printValue(name, *value);
            return kExitOk;
        }
        // Tells a missing key, which is an error with status 1, from an existing key without
        // values, which prints nothing and ends with 0.
        if (!keyExists(key->hive, key->path))
        {
            std::cerr << "kvreg: key not found: " << args[1] << '\n';
            return kExitNotFound;
        }
        for (const std::string& name : valueNames(key->hive, key->path))
        {
            // A value that cannot be read, perhaps deleted since the names were listed, is left
            // out and the listing goes on.
            if (auto value = getValue(key->hive, key->path, name))
                printValue(name, *value);
        }
        return kExitOk;
    }
    if (command == "set" && args.size() == 5)
    {
        // Data and key are checked before the write, so a bad command line ends with status 2 and
        // leaves the store unchanged.
        auto value = parseData(args[3], args[4]);
        if (!value)
            return usageError("bad " + args[3] + " data: " + args[4]);
        // "HKLM" or "HKLM\" alone gives an empty path, and values are not set on the hive itself.
        if (key->path.empty())
            return usageError("a value needs a key below the hive");
        if (!setValue(key->hive, key->path, valueName(args[2]), *value))
        {
            std::cerr << "kvreg: cannot write the registry store under " << platform::systemRoot().string() << '\n';
            return kExitWriteFailed;
        }
        return kExitOk;
    }
    if (command == "delete" && (args.size() == 2 || args.size() == 3))
    {
        // The count alone decides how much goes: leaving out NAME deletes the key with its values
        // and sub-keys, while the default value needs an explicit "@".
        const bool deleted =
            args.size() == 3 ? deleteValue(key->hive, key->path, valueName(args[2])) : deleteKey(key->hive, key->path);
        if (!deleted)
        {
            std::cerr << "kvreg: not found: " << args[1] << (args.size() == 3 ? " " + args[2] : "") << '\n';
            return kExitNotFound;
        }
        return kExitOk;
    }
    if (command == "list" && args.size() == 2)
    {
        // As in `get`, a key without sub-keys is a success with empty output, and only a missing
        // key is an error.
        if (!keyExists(key->hive, key->path))
        {
            std::cerr << "kvreg: key not found: " << args[1] << '\n';
            return kExitNotFound;
        }
        for (const std::string& name : subKeyNames(key->hive, key->path))
            std::cout << name << '\n';
        return kExitOk;
    }
    return usageError("unknown command or wrong number of arguments: " + command);
}
