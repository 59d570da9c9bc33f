#pragma once

// The registry of this system: a small file-backed store under the system root
// (<root>/registry/<hive>.reg, one text file per hive).
//
// - Key paths use "\" between levels ("SOFTWARE\Kestrovan\Sonavir"); key paths
//   and value names compare case-insensitively (ASCII letters), and keep the
//   spelling they were first created with.
// - Every value keeps its type and its raw bytes. Strings are stored as their
//   UTF-8 bytes followed by one terminating zero byte, DWORDs as 4 bytes in
//   little-endian order, as the Windows registry hands them out.
// - The classes root is the classes key of the local machine
//   (HKLM\SOFTWARE\Classes), as on Windows.
// - Writers take an exclusive lock on <hive>.lock, write the whole hive to a
//   temporary file and rename it over the old one, so concurrent writers (in
//   this process or others) never lose each other's changes and readers never
//   see half a file.
//
// The command-line tool `kvreg` reads and changes the same store.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::registry {

enum class Hive
{
    LocalMachine, // HKLM, HKEY_LOCAL_MACHINE
    CurrentUser,  // HKCU, HKEY_CURRENT_USER
    ClassesRoot   // HKCR, HKEY_CLASSES_ROOT (= HKLM\SOFTWARE\Classes)
};

// Value types, numbered as the Windows registry numbers them.
enum class ValueType : std::uint32_t
{
    None = 0,
    String = 1,       // REG_SZ
    ExpandString = 2, // REG_EXPAND_SZ
    Binary = 3,       // REG_BINARY
    Dword = 4,        // REG_DWORD (little-endian)
    MultiString = 7,  // REG_MULTI_SZ
    Qword = 11        // REG_QWORD
};

struct Value
{
    ValueType type = ValueType::None;
    std::vector<std::uint8_t> data; // raw bytes, as stored

    static Value dword(std::uint32_t number);
    static Value string(std::string_view utf8); // appends the terminating zero
    static Value binary(std::vector<std::uint8_t> bytes);

    // The first 4 bytes as a little-endian number, when there are exactly 4.
    std::optional<std::uint32_t> asDword() const;
    // The bytes up to the first zero byte.
    std::string asString() const;
};

// The value `name` of `key` ("" is the key's default value), or nothing when
// the key or the value does not exist or the store cannot be read.
std::optional<Value> getValue(Hive hive, std::string_view key, std::string_view name);

// Creates the key (and its parents) when missing and sets the value. False
// when the store cannot be written.
bool setValue(Hive hive, std::string_view key, std::string_view name, const Value& value);

// Creates the key and its missing parents. False when the store cannot be written.
bool createKey(Hive hive, std::string_view key);

// True when the value existed and was removed.
bool deleteValue(Hive hive, std::string_view key, std::string_view name);

// Removes the key with all its values and sub-keys; true when it existed.
bool deleteKey(Hive hive, std::string_view key);

bool keyExists(Hive hive, std::string_view key);

// Names of the values of a key, in the order they were created.
std::vector<std::string> valueNames(Hive hive, std::string_view key);

// Names of the direct sub-keys of a key ("" lists the hive's top level), sorted.
std::vector<std::string> subKeyNames(Hive hive, std::string_view key);

// The file that stores a hive's keys, and what stands there in place of a
// regular file (a link, a named pipe, a folder: see OwnFile.h), which is then
// not read; empty when it is a file, or nothing is there.
std::filesystem::path storeFile(Hive hive);
std::string storeFileProblem(Hive hive);

// "HKLM", "HKEY_LOCAL_MACHINE", "HKCU", ... (any case) to a hive.
std::optional<Hive> hiveFromName(std::string_view name);
// The short name: "HKLM", "HKCU" or "HKCR".
std::string hiveName(Hive hive);

} // namespace platform::registry
