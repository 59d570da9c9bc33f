/*
 * Tests message framing from the writer's and the reader's side. A frame is a 14-byte header,
 * "Length=" with six characters for a hexadecimal length and a blank, followed by the payload.
 * Frames are read back from a header alone, a socket, bytes in hand and a datagram. The socket
 * test and the test of bytes in hand share the table of streamCases, so a row added there must
 * hold for both.
 */
#include "common/Framing.h"
#include "common/Socket.h"
#include "tests/common/CommonTestFixture.h"
#include "tests/common/SocketPair.h"

#include <thread>

namespace {

TEST(FramingWriterTest, FramesA26BytePayload)
{
    const std::string payload = "<keep-alive/><keep-alive/>";
    ASSERT_EQ(payload.size(), 26u);
    std::ostringstream stream;
    // Old text and a set failbit stay in the stream. Insertions into a failed stream write
    // nothing, so the frame comes out right only if BeginNetworkMessage clears both.
    stream << "left over from an earlier message";
    stream.setstate(std::ios::failbit);
    BeginNetworkMessage(stream);
    stream << payload;
    const std::string frame = FinishNetworkMessage(stream);
    // 26 is 0x1a, padded to six digits; 14 header bytes and 26 payload bytes make the 40 checked
    // next.
    EXPECT_EQ(frame, "Length=00001a " + payload);
    EXPECT_EQ(frame.size(), 40u);
    EXPECT_EQ(FrameNetworkMessage(payload), frame);
}

TEST(FramingWriterTest, EmptyPayloadGivesTheZeroHeaderThatNoReaderAccepts)
{
    const std::string frame = FrameNetworkMessage("");
    EXPECT_EQ(frame, "Length=000000 ");
    EXPECT_FALSE(ParseNetworkHeader(frame.data(), frame.size()));
}

// Gives the limit test a system root of its own, since a refused length is also written to the
// error log.
class FramingLimitTest : public commontest::SystemRootTest
{};

TEST_F(FramingLimitTest, PayloadOfTheLargestLengthIsFramedAndOneMoreThrows)
{
    ApplicationName = L"Server";
    InitErrorLog(ApplicationName);

    // Six hexadecimal digits reach 0xFFFFFF, or 16777215; one byte more would need a seventh
    // digit.
    const std::string largest(kMaxNetworkPayload, 'x');
    const std::string frame = FrameNetworkMessage(largest);
    EXPECT_EQ(frame.substr(0, 14), "Length=ffffff ");
    EXPECT_EQ(frame.size(), kMaxNetworkPayload + 14);

    try
    {
        FrameNetworkMessage(largest + "x");
        FAIL() << "a payload over 0xFFFFFF bytes was framed";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), "Invalid network data length: 16777216");
    }
    EXPECT_NE(testsupport::readFile(ErrorLogPath()).find(" -ERROR- Exception: Invalid network data length: 16777216"),
              std::string::npos);
}

struct HeaderCase
{
    const char* label;
    std::string header;
    // Empty when the header must be refused.
    std::optional<std::size_t> length;
};

TEST(FramingReaderTest, HeaderLengthIsReadAsStrtoulReadsItWithinTheHeader)
{
    // The number is read from the six characters after the tag and must then lie between 1 and
    // 0xFFFFFF. "-0001a" wraps to a huge unsigned value and is refused, "01 01a" stops at the
    // blank and gives 1, and in "0x001a" the prefix uses up two of the six places, leaving 0x1a,
    // or 26. "0x" without digits reads as 0 and is refused for that.
    const std::vector<HeaderCase> cases = {
        {"lower-case digits", "Length=00001a ", 26},
        {"upper-case digits", "Length=00001A ", 26},
        {"smallest", "Length=000001 ", 1},
        {"largest", "Length=ffffff ", 0xFFFFFF},
        {"mixed digits", "Length=0aBc0F ", 0x0abc0f},
        {"zero", "Length=000000 ", std::nullopt},
        {"no blank at the end", "Length=00001az", std::nullopt},
        {"negative, padded with blanks", "Length=    -1 ", std::nullopt},
        {"leading blanks", "Length=   01a ", 26},
        {"leading tab", "Length=\t0001a ", 26},
        {"plus sign", "Length=+0001a ", 26},
        {"minus sign wraps above the limit", "Length=-0001a ", std::nullopt},
        {"0x prefix", "Length=0x001a ", 26},
        {"0x without digits", "Length=0x     ", std::nullopt},
        {"blank inside ends a zero", "Length=00 01a ", std::nullopt},
        {"blank inside ends the number", "Length=01 01a ", 1},
        {"short number ended early", "Length=1a     ", 26},
        {"only blanks", "Length=       ", std::nullopt},
        {"tab for the blank", "Length=00001a\t", std::nullopt},
        {"zero byte for the blank", std::string("Length=00001a\0", 14), std::nullopt},
        {"non-hex digit", "Length=00001g ", std::nullopt},
        {"lower-case tag", "length=00001a ", std::nullopt},
        {"other tag", "Lenght=00001a ", std::nullopt},
        {"seven digits, no blank", "Length=000001a", std::nullopt},
        {"garbage", "GET / HTTP/1.1", std::nullopt},
    };
    for (const auto& c : cases)
    {
        // A mistyped row of another length could be refused for its size and hide the reason its
        // label names.
        ASSERT_EQ(c.header.size(), 14u) << c.label;
        EXPECT_EQ(ParseNetworkHeader(c.header.data(), c.header.size()), c.length) << c.label;
    }
    EXPECT_FALSE(ParseNetworkHeader("Length=00001a", 13)) << "fewer than 14 bytes";
    EXPECT_FALSE(ParseNetworkHeader(nullptr, 14));
}

TEST(FramingReaderTest, EveryFrameTheWriterMakesIsReadBack)
{
    // 15 and 16, and 255 and 256, lie on either side of a new hexadecimal digit; 70000 is 0x11170
    // and takes five.
    for (std::size_t size : {1u, 15u, 16u, 255u, 256u, 4096u, 70000u})
    {
        const std::string frame = FrameNetworkMessage(std::string(size, 'p'));
        EXPECT_EQ(ParseNetworkHeader(frame.data(), frame.size()), size);
    }
}

TEST(FramingReaderTest, TcpFramesAreReadWholeAcrossPartialWrites)
{
    commontest::SocketPair pair;
    const std::string first = "<client-details hostname='a' client-key='b'/>";
    const std::string second = "<keep-alive/>";
    // Writing on a second thread lets the reader start while the frame is still arriving.
    std::thread writer([&] {
        const std::string bytes = FrameNetworkMessage(first) + FrameNetworkMessage(second);
        // One byte at a time: the reader must repeat partial reads.
        for (char c : bytes)
            pair.clientSend(std::string_view(&c, 1));
    });
    std::string payload;
    // Both frames travel back to back, so the first read must take exactly its own bytes and leave
    // the next header in place.
    EXPECT_EQ(ReceiveNetworkMessage(*pair.server, payload), FrameResult::Message);
    EXPECT_EQ(payload, first);
    EXPECT_EQ(ReceiveNetworkMessage(*pair.server, payload), FrameResult::Message);
    EXPECT_EQ(payload, second);
    // The writer uses the client end, so it has to finish before that end is closed.
    writer.join();
    pair.closeClient();
    // A close between two frames is reported as Closed, and the payload of the previous message is
    // cleared.
    EXPECT_EQ(ReceiveNetworkMessage(*pair.server, payload), FrameResult::Closed);
    EXPECT_EQ(payload, "");
}

struct StreamCase
{
    const char* label;
    std::string bytes;
    FrameResult result;
    std::string payload;
};

// Each row is what a peer sends before it closes, with the result and text expected.
// "Length=000010 " announces 16 bytes but only the 8 of "<short/>" follow, so the read ends as
// Closed. In the last row all 8 announced bytes arrive, and the text still ends at the zero byte
// after "<a/>".
std::vector<StreamCase> streamCases()
{
    return {
        {"peer sends a negative length", "Length=    -1 <x/>", FrameResult::Malformed, ""},
        {"zero length", "Length=000000 <x/>", FrameResult::Malformed, ""},
        {"0x prefix is read as strtoul reads it", "Length=0x0004 <x/>", FrameResult::Message, "<x/>"},
        {"no blank", "Length=00001az", FrameResult::Malformed, ""},
        {"not a frame at all", "GET / HTTP/1.1\r\n\r\n", FrameResult::Malformed, ""},
        {"closed inside the header", "Length=0000", FrameResult::Closed, ""},
        {"closed inside the payload", "Length=000010 <short/>", FrameResult::Closed, ""},
        {"closed before anything", "", FrameResult::Closed, ""},
        {"zero byte ends the text", std::string("Length=000008 <a/>\0<b>", 22), FrameResult::Message, "<a/>"},
    };
}

TEST(FramingReaderTest, TcpReaderReportsEveryWayAFrameCanFail)
{
    for (const auto& c : streamCases())
    {
        commontest::SocketPair pair;
        if (!c.bytes.empty())
            pair.clientSend(c.bytes);
        // Bytes already sent stay readable after the close, and the end of the stream behind them
        // keeps a reader that wants more from waiting.
        pair.closeClient();
        // The old text shows that the reader also empties the payload when it fails.
        std::string payload = "stale";
        EXPECT_EQ(ReceiveNetworkMessage(*pair.server, payload), c.result) << c.label;
        EXPECT_EQ(payload, c.payload) << c.label;
    }
}

// A look at bytes in hand (the door's look at a socket) judges them as the
// reader would: a frame the reader takes is whole with the same text, one it
// refuses is refused alike, and one it would wait for more of is not whole.
TEST(FramingReaderTest, ALookAtBytesInHandJudgesAFrameAsTheReaderDoes)
{
    for (const auto& c : streamCases())
    {
        const BufferedFrame frame = LookAtBufferedFrame(c.bytes, FrameSizeLimit{});
        // Bytes in hand cannot tell a closed peer from a slow one, so an unfinished frame is no
        // error here: the result stays Message and only the whole flag is false.
        if (c.result == FrameResult::Closed)
        {
            EXPECT_EQ(frame.result, FrameResult::Message) << c.label;
            EXPECT_FALSE(frame.whole) << c.label;
            continue;
        }
        EXPECT_EQ(frame.result, c.result) << c.label;
        EXPECT_EQ(frame.whole, c.result == FrameResult::Message) << c.label;
        EXPECT_EQ(frame.payload, c.payload) << c.label;
    }
    // Over the size limit: refused by its header, its announced length told.
    const std::string large = "Length=000010 <sixteen-bytes/>";
    // The header announces 0x10, or 16 bytes, against a limit of 8.
    const BufferedFrame refused = LookAtBufferedFrame(large, FrameSizeLimit{8, {}});
    EXPECT_EQ(refused.result, FrameResult::TooLarge);
    EXPECT_EQ(refused.length, 16u);
    commontest::SocketPair pair;
    pair.clientSend(large);
    std::string payload;
    // The client end stays open here, so the time limit of five seconds bounds the wait should the
    // header not be refused at once.
    EXPECT_EQ(ReceiveNetworkMessage(*pair.server, payload, FrameTimeLimit{std::chrono::seconds(5), std::nullopt},
                                    FrameSizeLimit{8, {}}),
              FrameResult::TooLarge);
}

TEST(FramingReaderTest, ShuttingTheSocketDownEndsAWaitingRead)
{
    commontest::SocketPair pair;
    // Starts as a value the test does not expect, so a reader that never stores its result fails
    // the check. The result is read only after the join, which orders it behind the thread's
    // write.
    FrameResult result = FrameResult::Message;
    std::thread reader([&] {
        std::string payload;
        result = ReceiveNetworkMessage(*pair.server, payload);
    });
    // The reader may be waiting already or not have begun; either way it must end as Closed, or
    // the join would hang.
    pair.server->Close();
    reader.join();
    EXPECT_EQ(result, FrameResult::Closed);
}

struct DatagramCase
{
    const char* label;
    std::string datagram;
    // Empty when the datagram must be refused.
    std::optional<std::string> payload;
};

TEST(FramingReaderTest, DatagramsAreAcceptedOnlyWhenTheirSizeMatchesTheHeader)
{
    const std::string request = "<client-discovery app='BRISANE-CONTROL' version='4'/>";
    const std::string fits497(497, 'a');
    // The size has to equal 14 plus the announced length, and at most 511 bytes are judged. With
    // 497 announced, 14 + 497 = 511 fits, and the 512th byte goes unnoticed; with 498 the frame
    // needs 512, so it counts as one byte short. The size is compared before the text is cut at a
    // zero byte: "<a/>" with a zero byte and "zz" is announced as 7 bytes and accepted, but yields
    // only "<a/>".
    const std::vector<DatagramCase> cases = {
        {"valid request", FrameNetworkMessage(request), request},
        {"one byte more than declared", FrameNetworkMessage(request) + " ", std::nullopt},
        {"one byte less than declared", FrameNetworkMessage(request).substr(0, 14 + request.size() - 1), std::nullopt},
        {"header only", "Length=000000 ", std::nullopt},
        {"lenient header", "Length=    -1 ", std::nullopt},
        {"0x header is read as strtoul reads it", "Length=0x0001 a", std::string("a")},
        {"shorter than a header", "Length=", std::nullopt},
        {"512 bytes judged on 511, header says 497", FrameNetworkMessage(fits497) + "!", fits497},
        {"512 bytes whose header says 498", FrameNetworkMessage(std::string(498, 'a')), std::nullopt},
        {"zero byte ends the text", FrameNetworkMessage(std::string("<a/>\0zz", 7)), std::string("<a/>")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ParseDatagram(c.datagram.data(), c.datagram.size()), c.payload) << c.label;
}

} // namespace
