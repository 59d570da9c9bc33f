// Every thread of a running server, with an interface plugged in and a client
// subscribed, carries a name of its own: only the first thread of a process
// keeps the program's name. So does every thread of the emulator daemon.

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/ProtocolClient.h"
#include "tests/support/ReferenceModels.h"
#include "tests/support/ServerTest.h"

namespace servertest {
using namespace testsupport;
namespace {

// Thread id -> name, from /proc/<pid>/task/*/comm. A thread that ends while
// it is read is left out.
std::map<std::string, std::string> threadNames(pid_t pid)
{
    std::map<std::string, std::string> names;
    std::error_code error;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks, error))
    {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name))
            names[task.path().filename().string()] = name;
    }
    return names;
}

// The threads other than the first that still carry the program's name.
std::set<std::string> unnamedThreads(pid_t pid, const std::map<std::string, std::string>& names)
{
    std::set<std::string> unnamed;
    const auto first = names.find(std::to_string(pid));
    if (first == names.end())
        return unnamed;
    for (const auto& [tid, name] : names)
    {
        if (tid != first->first && name == first->second)
            unnamed.insert(tid + " " + name);
    }
    return unnamed;
}

std::string listed(const std::map<std::string, std::string>& names)
{
    std::string text;
    for (const auto& [tid, name] : names)
        text += tid + "=" + name + " ";
    return text;
}

// The unnamed threads that are the program's own. ThreadSanitizer's runtime
// starts one background thread of its own, which keeps the program's name.
std::set<std::string> ownUnnamedThreads(pid_t pid, const std::map<std::string, std::string>& names)
{
    auto unnamed = unnamedThreads(pid, names);
#if defined(__SANITIZE_THREAD__)
    if (unnamed.size() == 1)
        unnamed.clear();
#endif
    return unnamed;
}

class ThreadNames : public EmulatorServerTest
{};

TEST_F(ThreadNames, EveryThreadOfServerAndEmulatorIsNamed)
{
    StartEmulator({kQuindelQAUsb.name});
    const std::uint16_t port = startListening();
    ProtocolClient client(port);
    client.sendDetails("threads-host", kServerMachineGuid);
    const auto arrival = client.receiveStartingWith("<device-arrival>", 20s);
    ASSERT_TRUE(arrival) << m_server->output() << m_server->errors();
    const std::string devid = arrival->substr(arrival->find("<device id=\"") + 12);
    client.send("<device-subscribe devid=\"" + devid.substr(0, devid.find('"')) + "\" subscribe=\"true\"/>");
    ASSERT_TRUE(client.receiveStartingWith("<set devid="));

    const auto server = threadNames(m_server->pid());
    EXPECT_EQ(ownUnnamedThreads(m_server->pid(), server), std::set<std::string>{}) << listed(server);
    std::set<std::string> seen;
    for (const auto& [tid, name] : server)
        seen.insert(name);
    for (const char* expected : {"sv-device", "sv-accept", "sv-client", "sv-discovery", "sv-auth-save", "signals",
                                 "pal-devchange", "pal-events"})
        EXPECT_EQ(seen.count(expected), 1u) << expected << " missing: " << listed(server);

    const auto emulator = threadNames(m_emulator->daemon()->pid());
    EXPECT_EQ(ownUnnamedThreads(m_emulator->daemon()->pid(), emulator), std::set<std::string>{}) << listed(emulator);
}

} // namespace
} // namespace servertest
