/*
 * Tests LoadFileBytes on paths below a temporary root: exact contents, an empty file, and paths
 * that cannot be loaded. The fixture prepares the error log before each test, so that the failure
 * test can compare the thrown message with the logged one.
 */
#include "common/FileLoader.h"
#include "tests/common/CommonTestFixture.h"

namespace {

class FileLoaderTest : public commontest::SystemRootTest
{
protected:
    void SetUp() override
    {
        // The base set-up goes first: it points the system root at the temporary folder and resets
        // logging, and the error log is then initialised on that state.
        SystemRootTest::SetUp();
        ApplicationName = L"Server";
        InitErrorLog(ApplicationName);
    }
};

TEST_F(FileLoaderTest, LoadsTheRawBytesWithOrWithoutTheTerminator)
{
    // The explicit length carries the string past its zero byte; the line ending and the 0xff byte
    // would reveal a translation of text.
    const std::string contents("<Classes>\r\n\0\xff</Classes>", 22);
    const auto path = m_root.path() / "Classes.xml";
    testsupport::writeFile(path, contents);

    const auto plain = LoadFileBytes(path, false);
    EXPECT_EQ(std::string(plain.begin(), plain.end()), contents) << "no text translation";

    const auto terminated = LoadFileBytes(path, true);
    ASSERT_EQ(terminated.size(), contents.size() + 2);
    EXPECT_EQ(std::string(terminated.begin(), terminated.end() - 2), contents);
    EXPECT_EQ(terminated[contents.size()], 0);
    EXPECT_EQ(terminated[contents.size() + 1], 0);
}

TEST_F(FileLoaderTest, EmptyFileGivesNothingOrJustTheTerminator)
{
    const auto path = m_root.path() / "empty.bin";
    testsupport::writeFile(path, "");
    EXPECT_TRUE(LoadFileBytes(path, false).empty());
    EXPECT_EQ(LoadFileBytes(path, true), std::vector<char>(2, 0));
}

TEST_F(FileLoaderTest, FailuresAreLoggedAndThrownWithThePath)
{
    // The second path exists but is a folder, so opening or reading it as a file has to fail too.
    const std::vector<std::filesystem::path> bad = {m_root.path() / "missing.xml", m_root.path()};
    for (const auto& path : bad)
    {
        try
        {
            LoadFileBytes(path, true);
            FAIL() << path;
        }
        catch (const std::runtime_error& e)
        {
            const std::string prefix = "Failed to load " + path.string() + ": ";
            // Searching backwards from position 0 can match only at the start, so this tests that
            // the message begins with the prefix.
            EXPECT_EQ(std::string(e.what()).rfind(prefix, 0), 0u) << e.what();
            EXPECT_GT(std::string(e.what()).size(), prefix.size()) << "the reason follows";
            EXPECT_NE(testsupport::readFile(ErrorLogPath()).find(" -ERROR- Exception: " + std::string(e.what())),
                      std::string::npos);
        }
    }
}

} // namespace
