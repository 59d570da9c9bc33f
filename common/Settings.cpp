/*
 * Loads the program's settings from the registry into globals, and supplies the folder, text
 * conversion and time helpers around them. The globals start at their defaults and are overwritten
 * by ReadRegistrySettings, so code that reads them earlier sees the defaults. Folder names arrive
 * as wide text and pass through WideToUtf8 before they join a path. Both text conversions replace
 * malformed input with U+FFFD instead of failing, while the folder functions return an empty path
 * when there is no program data folder.
 */
#include "common/Settings.h"

#include "common/Logging.h"
#include "platform/KnownFolders.h"
#include "platform/MachineId.h"
#include "platform/Registry.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

std::array<std::uint16_t, kDiscoveryPortCount> DiscoveryPorts = {kDefaultDiscoveryPorts[0], kDefaultDiscoveryPorts[1]};
std::uint32_t MaxClientConnections = kDefaultMaxClientConnections;
std::uint32_t KeepaliveTimeout = kDefaultKeepaliveTimeout;

namespace {
constexpr std::size_t kMaxProgramPath = 1024;
}

// Gives nothing when the value is absent or longer than four bytes. Shorter data is accepted,
// lowest byte first: the bytes 34 12 (hex) give 0x1234, and empty data gives 0.
std::optional<std::uint32_t> ReadProductRegistryValue(std::string_view name)
{
    using namespace platform::registry;
    auto value = getValue(Hive::LocalMachine, kProductRegistryKey, name);
    if (!value || value->data.size() > 4)
        return std::nullopt;
    // Read as raw bytes into a zeroed number, whatever the value's type.
    std::uint32_t number = 0;
    for (std::size_t i = 0; i < value->data.size(); ++i)
        number |= static_cast<std::uint32_t>(value->data[i]) << (8 * i);
    return number;
}

void ReadRegistrySettings()
{
    // Resetting first means a repeated call does not keep a number whose registry value has since
    // gone, and the early return below leaves a complete set of defaults.
    DiscoveryPorts = {kDefaultDiscoveryPorts[0], kDefaultDiscoveryPorts[1]};
    MaxClientConnections = kDefaultMaxClientConnections;
    KeepaliveTimeout = kDefaultKeepaliveTimeout;

    if (!platform::registry::keyExists(platform::registry::Hive::LocalMachine, kProductRegistryKey))
        return;

    // A port outside the range leaves the default in place rather than being clamped. Only the
    // first port can be configured; the second stays at its default.
    if (auto port = ReadProductRegistryValue("DiscoveryPort"); port && *port >= 1 && *port <= 0xFFFE)
        DiscoveryPorts[0] = static_cast<std::uint16_t>(*port);

    (void)ReadProductRegistryValue("DiscoveryPeriod"); // read and not used

    // A backlog the registry names is taken within 1..50.
    if (auto connections = ReadProductRegistryValue("MaxClientConnections"))
    {
        // For example, 80 becomes 50 and 0 becomes 1.
        const std::uint32_t backlog = std::min<std::uint32_t>(*connections, 50);
        MaxClientConnections = backlog > 1 ? backlog : 1;
    }

    // No range is applied here: a stored 0 is taken as 0, and the default serves only when no
    // usable value was read.
    KeepaliveTimeout = ReadProductRegistryValue("KeepaliveTimeout").value_or(kDefaultKeepaliveTimeout);
}

std::filesystem::path GetSettingsFolder(const std::wstring& maker, const std::wstring& product,
                                        const std::wstring& application)
{
    const auto programData = platform::programDataFolder();
    if (programData.empty())
        return {};
    const auto a = programData / WideToUtf8(maker);
    const auto b = a / WideToUtf8(product);
    const auto c = b / WideToUtf8(application);
    // The error code keeps these calls from throwing; the path is returned even if the folders
    // could not be made.
    std::error_code ec;
    if (!std::filesystem::exists(c, ec))
    {
        // Failures are left to the file open that follows.
        std::filesystem::create_directory(a, ec);
        std::filesystem::create_directory(b, ec);
        std::filesystem::create_directory(c, ec);
    }
    return c;
}

// Creates one level per name, in list order, each inside the one before. A level that already
// exists is no error, and an empty list gives the program data folder itself.
std::filesystem::path CreateProgramDataFolder(std::initializer_list<std::wstring> names)
{
    auto path = platform::programDataFolder();
    if (path.empty())
        return {};
    for (const std::wstring& name : names)
    {
        path /= WideToUtf8(name);
        std::error_code ec;
        std::filesystem::create_directory(path, ec);
    }
    return path;
}

// Cuts the path at its last slash: "/opt/app/server" gives "/opt/app". An empty path, one of
// kMaxProgramPath characters or more, or one without a slash goes to ThrowError.
std::filesystem::path ProcessDirectoryOf(const std::string& programPath)
{
    if (programPath.empty() || programPath.size() >= kMaxProgramPath)
        ThrowError("GetModuleFileNameW failed");
    const auto slash = programPath.find_last_of('/');
    if (slash == std::string::npos)
        ThrowError("GetCurrentProcessDirectory failed");
    // For "/server" the cut would leave an empty text, so the root is named explicitly.
    if (slash == 0)
        return "/";
    return programPath.substr(0, slash);
}

std::filesystem::path GetCurrentProcessDirectory()
{
    return ProcessDirectoryOf(platform::executablePath().string());
}

namespace {

void appendUtf8(std::string& out, char32_t c)
{
    // Surrogates and values past the last code point have no valid UTF-8 form. The replacement
    // goes through the three-byte branch below.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        c = 0xFFFD;
    if (c < 0x80)
    {
        out += static_cast<char>(c);
    }
    else if (c < 0x800)
    {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    else if (c < 0x10000)
    {
        // Four bits go in the lead byte and six in each following one: U+20AC becomes E2 82 AC.
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    else
    {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

} // namespace

std::string WideToUtf8(const wchar_t* text, std::size_t length)
{
    std::string out;
    if (text == nullptr)
        return out;
    out.reserve(length);
    for (std::size_t i = 0; i < length; ++i)
    {
        char32_t c = static_cast<char32_t>(text[i]);
        // wchar_t may be 16 bits wide on other platforms: join surrogate pairs.
        if constexpr (sizeof(wchar_t) == 2)
        {
            if (c >= 0xD800 && c <= 0xDBFF && i + 1 < length)
            {
                char32_t low = static_cast<char32_t>(text[i + 1]);
                if (low >= 0xDC00 && low <= 0xDFFF)
                {
                    // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra step of i
                    // skips the low half; a half without its partner is left for appendUtf8 to
                    // replace.
                    c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                    ++i;
                }
            }
        }
        appendUtf8(out, c);
    }
    return out;
}

std::string WideToUtf8(std::wstring_view text)
{
    return WideToUtf8(text.data(), text.size());
}

std::wstring Utf8ToWide(std::string_view text)
{
    std::wstring out;
    std::size_t i = 0;
    while (i < text.size())
    {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        char32_t c = 0;
        if (lead < 0x80)
        {
            c = lead;
        }
        else if ((lead & 0xE0) == 0xC0)
        {
            extra = 1;
            c = lead & 0x1F;
        }
        else if ((lead & 0xF0) == 0xE0)
        {
            extra = 2;
            c = lead & 0x0F;
        }
        else if ((lead & 0xF8) == 0xF0)
        {
            extra = 3;
            c = lead & 0x07;
        }
        else
        {
            out += static_cast<wchar_t>(0xFFFD);
            ++i;
            continue;
        }
        // Checked before the loop reads ahead, so a sequence cut off by the end of the text is
        // treated as malformed.
        bool good = i + extra < text.size();
        for (std::size_t k = 1; good && k <= extra; ++k)
        {
            const unsigned char next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                good = false;
            else
                c = (c << 6) | (next & 0x3F);
        }
        // The smallest code point that needs each sequence length, indexed by extra. It rejects
        // overlong forms: C0 80 decodes to 0, below the 0x80 required of two bytes.
        static constexpr char32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
        if (!good || c < kMinimum[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        {
            out += static_cast<wchar_t>(0xFFFD);
            // Only the lead byte is skipped, so decoding resumes at the very next byte and a valid
            // character after a broken sequence survives. C0 80 therefore yields two replacements.
            ++i;
            continue;
        }
        out += static_cast<wchar_t>(c);
        i += extra + 1;
    }
    return out;
}

std::string CurrentTimeText()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr)
        return {};
    // The form of asctime, independent of the locale: "Www Mmm dd hh:mm:ss yyyy"
    // with the day of the month padded with a blank.
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Guards the two table lookups below against an index outside the names.
    if (local.tm_wday < 0 || local.tm_wday > 6 || local.tm_mon < 0 || local.tm_mon > 11)
        return {};
    char text[64] = {};
    const int length =
        std::snprintf(text, sizeof text, "%s %s %2d %02d:%02d:%02d %d", kDays[local.tm_wday], kMonths[local.tm_mon],
                      local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, local.tm_year + 1900);
    // Four-digit years give exactly 24 characters; a year of another width gives an empty text
    // instead of a shifted layout.
    if (length != 24)
        return {};
    return std::string(text, 24);
}

std::string ReadMachineGuid()
{
    return platform::readMachineGuid();
}
