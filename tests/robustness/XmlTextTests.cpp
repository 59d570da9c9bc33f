// Texts in what the server sends, read with a conforming XML parser, with
// the real server, the emulator daemon and scripted clients: a text a
// client sets that XML cannot carry is refused and the held value echoed; a
// text a device already holds, whatever its bytes, reaches every client in
// a form every parser reads; the specials and line breaks arrive as set.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/robustness/DeviceClient.h"
#include "tests/support/EmulatorDaemon.h"
#include "tests/support/ReferenceModels.h"
#include "tests/support/ServerTest.h"
#include "tests/support/StrictXml.h"

namespace robustness {
namespace {

using namespace testsupport;

constexpr const char* kUsbModel = kQuindelQAUsb.name;
// The interface's App Storage block, and in it the nickname slot of its
// first output.
constexpr std::uint32_t kBlockOffset = 0x200;
constexpr std::uint32_t kBlockSize = 6532;
constexpr std::uint32_t kFirstOutputNickname = 2308;
constexpr std::uint32_t kNicknameSlot = 12;
constexpr std::uint32_t kChecksumWord = 6528;

// U+FFFD, what stands for a part of a text that XML cannot carry.
const std::string kReplaced = "\xEF\xBF\xBD";

std::uint32_t wordAt(const std::vector<std::uint8_t>& bytes, std::size_t at)
{
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

class XmlTexts : public EmulatorServerTest
{
protected:
    // A client whose every frame must parse with a conforming parser; the
    // device's id once it arrived, and its description.
    std::unique_ptr<DeviceClient> Connect()
    {
        m_port = startListening();
        auto client = std::make_unique<DeviceClient>(m_port);
        client->onEveryFrame([](const std::string& frame) { EXPECT_EQ(strictXmlError(frame), ""); });
        const auto id = client->waitForArrival(kUsbModel);
        EXPECT_TRUE(id) << m_server->errors();
        m_id = id.value_or(0);
        return client;
    }

    // The item's value in a value report of the device, as a conforming
    // parser reads it; nothing when the report does not give it.
    std::optional<std::string> ValueIn(const std::string& frame, std::uint32_t item) const
    {
        if (!frame.starts_with("<set devid=\"" + std::to_string(m_id) + "\">"))
            return std::nullopt;
        std::optional<std::string> value;
        for (const auto& attributes : strictElements(frame, "item"))
        {
            if (attributes.at("id") == std::to_string(item))
                value = attributes.at("value");
        }
        return value;
    }

    // Reads until a report gives the item `value`; false when none does.
    bool Reported(DeviceClient& client, std::uint32_t item, const std::string& value)
    {
        bool matched = false;
        client.readUntil([&](const std::string& frame) { return ValueIn(frame, item) == value; }, matched);
        return matched;
    }

    // The value bundle of a new subscription gives each item its value.
    void ExpectBundle(DeviceClient& client, const std::vector<std::pair<std::uint32_t, std::string>>& values)
    {
        const auto bundle = client.subscribe(m_id);
        ASSERT_TRUE(bundle) << m_server->errors();
        for (const auto& [item, value] : values)
        {
            EXPECT_EQ(ValueIn(*bundle, item), value) << *bundle;
        }
    }

    std::vector<std::uint8_t> Block() const { return m_emulator->appSpace(kUsbModel, kBlockOffset, kBlockSize); }

    // Bytes written into the device's application space, as if the device
    // had held them all along (no notification).
    void Plant(std::uint32_t offset, const std::vector<std::uint8_t>& bytes)
    {
        emuctl({"bytes", kUsbModel, std::to_string(offset), hexOf(bytes)});
    }

    std::uint16_t m_port = 0;
    std::uint32_t m_id = 0;
};

// The texts a client may send that XML cannot carry once read: references
// to control characters, to U+FFFE and to a surrogate (which the parser
// encodes as UTF-8 all the same), and bytes that are not UTF-8.
struct RefusedText
{
    const char* name;
    std::string written; // as it stands in the set's XML
};

const RefusedText kRefusedTexts[] = {
    {"control character reference", "A&#1;"}, {"unit separator reference", "&#x1F;B"},
    {"raw control character", "C\x07"},       {"byte that is not UTF-8", "D\xFF"},
    {"overlong form", "E\xC0\xAF"},           {"U+FFFE reference", "&#xFFFE;"},
    {"surrogate reference", "&#xD800;"},      {"encoded surrogate", "\xED\xA0\x80"},
};

// Every such text set as the device's nickname (kept in a field of the
// application space) and as an output's (kept in the App Storage block):
// refused with an error line, the held nickname echoed, the device
// unchanged; afterwards a new client and the server started again give the
// held nicknames, in frames that all parse. Texts with the specials, a tab
// and a line break are taken and come back exactly as set.
TEST_F(XmlTexts, ClientTextsThatXmlCannotCarryAreRefused)
{
    StartEmulator({kUsbModel});
    auto client = Connect();
    ASSERT_TRUE(client->subscribe(m_id));
    const auto output = itemIdIn(client->description(m_id), "<outputs", "nickname");
    ASSERT_TRUE(output) << client->description(m_id);

    // Taken: the specials, an apostrophe, a tab and a line break.
    const std::string device = "a&<>\"'\tb\nc";
    client->sendSet(m_id, kNicknameItem, "a&amp;&lt;&gt;&quot;'&#9;b&#10;c");
    ASSERT_TRUE(Reported(*client, kNicknameItem, device)) << m_server->errors();
    const std::string outputName = "O&\"\t<";
    client->sendSet(m_id, *output, "O&amp;&quot;&#9;&lt;");
    ASSERT_TRUE(Reported(*client, *output, outputName)) << m_server->errors();
    // Both reached the device.
    const auto holds = [&](std::uint32_t offset, std::uint32_t length, const std::string& text) {
        const auto bytes = m_emulator->appSpace(kUsbModel, offset, length);
        return bytes.size() == length && std::string(bytes.begin(), bytes.begin() + text.size()) == text;
    };
    ASSERT_TRUE(waitUntil(
        [&] {
            return holds(kNicknameOffset, kNicknameLength, device) &&
                   holds(kBlockOffset + kFirstOutputNickname, kNicknameSlot, outputName);
        },
        std::chrono::seconds(30)));
    const auto deviceField = m_emulator->appSpace(kUsbModel, kNicknameOffset, kNicknameLength);
    const auto outputSlot = m_emulator->appSpace(kUsbModel, kBlockOffset + kFirstOutputNickname, kNicknameSlot);

    for (const RefusedText& text : kRefusedTexts)
    {
        SCOPED_TRACE(text.name);
        for (const std::uint32_t item : {kNicknameItem, *output})
        {
            client->sendSet(m_id, item, text.written);
            EXPECT_TRUE(Reported(*client, item, item == kNicknameItem ? device : outputName)) << m_server->errors();
        }
    }
    EXPECT_TRUE(m_server->waitForError("XML string parsing error: A\\x01")) << m_server->errors();
    EXPECT_TRUE(client->served());
    EXPECT_EQ(m_emulator->appSpace(kUsbModel, kNicknameOffset, kNicknameLength), deviceField);
    EXPECT_EQ(m_emulator->appSpace(kUsbModel, kBlockOffset + kFirstOutputNickname, kNicknameSlot), outputSlot);

    DeviceClient newcomer(m_port);
    newcomer.onEveryFrame([](const std::string& frame) { EXPECT_EQ(strictXmlError(frame), ""); });
    ASSERT_TRUE(newcomer.waitForArrival(kUsbModel));
    ASSERT_NO_FATAL_FAILURE(ExpectBundle(newcomer, {{kNicknameItem, device}, {*output, outputName}}));

    client.reset();
    ASSERT_EQ(stop(*m_server), 0);
    client = Connect();
    ASSERT_NO_FATAL_FAILURE(ExpectBundle(*client, {{kNicknameItem, device}, {*output, outputName}}));
}

// Nicknames the device holds with bytes XML cannot carry (control
// characters, bytes that are not UTF-8, an encoded surrogate), one in the
// application space and one in the App Storage block: the arrival and the
// value bundle parse, with U+FFFD for each such part and the rest of each
// text as the device holds it; the device keeps its bytes.
TEST_F(XmlTexts, TextsTheDeviceHoldsReachClientsInAFormEveryParserReads)
{
    StartEmulator({kUsbModel});
    {
        // The server's first mount gives the device a valid block.
        auto client = Connect();
        ASSERT_TRUE(waitUntil(
            [&] {
                const auto block = Block();
                std::uint32_t sum = 0;
                for (std::size_t at = 0; at < block.size(); at += 4)
                    sum += wordAt(block, at);
                return block.size() == kBlockSize && wordAt(block, 0) == 0x30061990u && sum == 0;
            },
            std::chrono::seconds(30)))
            << m_server->errors();
        ASSERT_EQ(stop(*m_server), 0);
    }

    const std::string held = "N\x02\"&<\t\xC0\xAF";
    const std::string shown = "N" + kReplaced + "\"&<\t" + kReplaced + kReplaced;
    Plant(kNicknameOffset, nicknameField(held));
    const std::string heldOutput = "\x01"
                                   "A\xFF"
                                   "B\xED\xA0\x80"
                                   "C";
    const std::string shownOutput = kReplaced + "A" + kReplaced + "B" + kReplaced + kReplaced + kReplaced + "C";
    auto block = Block();
    std::vector<std::uint8_t> slot(kNicknameSlot, 0);
    std::copy(heldOutput.begin(), heldOutput.end(), slot.begin());
    std::copy(slot.begin(), slot.end(), block.begin() + kFirstOutputNickname);
    std::uint32_t sum = 0;
    for (std::size_t at = 0; at < kChecksumWord; at += 4)
        sum += wordAt(block, at);
    const std::uint32_t checksum = 0u - sum;
    Plant(kBlockOffset + kFirstOutputNickname, slot);
    Plant(kBlockOffset + kChecksumWord,
          {static_cast<std::uint8_t>(checksum), static_cast<std::uint8_t>(checksum >> 8),
           static_cast<std::uint8_t>(checksum >> 16), static_cast<std::uint8_t>(checksum >> 24)});

    auto client = Connect();
    const std::string description = client->description(m_id);
    const auto output = itemIdIn(description, "<outputs", "nickname");
    ASSERT_TRUE(output) << description;
    ASSERT_NO_FATAL_FAILURE(ExpectBundle(*client, {{kNicknameItem, shown}, {*output, shownOutput}}));
    // The device kept its bytes: the server shows them, it does not change them.
    EXPECT_EQ(m_emulator->appSpace(kUsbModel, kNicknameOffset, kNicknameLength), nicknameField(held));
}

// A client's own name in the approval message it is sent: what XML cannot
// carry is replaced there too.
TEST_F(XmlTexts, ApprovalMessagesCarryAClientsNameInAFormEveryParserReads)
{
    m_port = startListening();
    ProtocolClient client(m_port);
    client.send("<client-details hostname=\"host&#1;\xFF&amp;&quot;\" client-key=\"" + std::string(kServerMachineGuid) +
                "\"/>");
    ASSERT_TRUE(client.receiveStartingWith("<client-details"));
    client.send("<device-subscribe devid=\"1\"/>");
    const auto approval = client.receiveStartingWith("<approval");
    ASSERT_TRUE(approval) << m_server->errors();
    EXPECT_EQ(strictXmlError(*approval), "");
    const auto elements = strictElements(*approval, "approval");
    ASSERT_EQ(elements.size(), 1u) << *approval;
    EXPECT_EQ(elements[0].at("hostname"), "host" + kReplaced + kReplaced + "&\"");
}

} // namespace
} // namespace robustness
