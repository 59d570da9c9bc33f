#pragma once

// Machine-wide settings, folders and two text helpers of both programs.
//
// Settings come from the registry key HKLM\SOFTWARE\Kestrovan\Sonavir (the
// registry store of platform/Registry.h; the tool `kvreg` sets them) and are
// read once at start by ReadRegistrySettings, before any worker thread runs.
//
// Folders are std::filesystem::path values: ProgramData is
// <system root>/ProgramData, and the maker/product/application tree below it
// is joined with "/" (never with a backslash).

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

constexpr const char* kProductRegistryKey = "SOFTWARE\\Kestrovan\\Sonavir";
constexpr const wchar_t* kMakerFolderName = L"Kestrovan";
constexpr const wchar_t* kProductFolderName = L"Sonavir";

constexpr std::uint16_t kDefaultDiscoveryPorts[2] = {30096, 33097};
constexpr std::size_t kDiscoveryPortCount = 2;
// The listen backlog when the registry names none. Peers that reopen their
// connections as fast as the server closes them keep a small backlog full,
// and a full backlog drops a newcomer's connection unanswered (it tries again
// a second later, then three): this one holds any crowd (the kernel cuts it to
// its own maximum), so an approved client is never kept out at the door.
constexpr std::uint32_t kDefaultMaxClientConnections = 4096;
constexpr std::uint32_t kDefaultKeepaliveTimeout = 7; // seconds

// The UDP discovery ports, tried in order. The registry value DiscoveryPort
// (1..65534) replaces the first.
extern std::array<std::uint16_t, kDiscoveryPortCount> DiscoveryPorts;
// The listen backlog: registry value MaxClientConnections, clamped to 1..50;
// kDefaultMaxClientConnections when absent.
extern std::uint32_t MaxClientConnections;
// Seconds: registry value KeepaliveTimeout, 7 when absent, not clamped.
extern std::uint32_t KeepaliveTimeout;

// Sets the three settings from their defaults and the registry. Never fails.
void ReadRegistrySettings();

// A DWORD-sized value of the product key as the settings reader takes it:
// exactly 4 raw bytes of any type, little-endian; nothing when absent or of
// another size.
std::optional<std::uint32_t> ReadProductRegistryValue(std::string_view name);

// ProgramData/<maker>/<product>/<application>, missing levels created.
// Empty when ProgramData is not available.
std::filesystem::path GetSettingsFolder(const std::wstring& maker, const std::wstring& product,
                                        const std::wstring& application);

// ProgramData/<name 1>/<name 2>/..., every level created. Empty when
// ProgramData is not available.
std::filesystem::path CreateProgramDataFolder(std::initializer_list<std::wstring> names);

// The folder of the running program file (Resources/ lives beside it).
// Throws (ThrowError) "GetModuleFileNameW failed" when the program path cannot
// be read or is too long, "GetCurrentProcessDirectory failed" when it has no
// folder part.
std::filesystem::path GetCurrentProcessDirectory();
// The folder part of a program path, with the same errors.
std::filesystem::path ProcessDirectoryOf(const std::string& programPath);

// UTF-8 of `length` wide characters (embedded zeros included). Characters
// that are no Unicode scalar value become U+FFFD.
std::string WideToUtf8(const wchar_t* text, std::size_t length);
std::string WideToUtf8(std::wstring_view text);
// The inverse, for names that arrive as UTF-8; invalid bytes become U+FFFD.
std::wstring Utf8ToWide(std::string_view text);

// The local time in the 24-character form "Www Mmm dd hh:mm:ss yyyy", or
// empty when it cannot be formatted.
std::string CurrentTimeText();

// This machine's identifier (platform/MachineId.h): the client key of the
// GUI and the server's own key in the approval list. Empty when unreadable.
std::string ReadMachineGuid();
