/*
 * Each test points the process-wide discovery ports and system root at its rig on construction and
 * resets them in teardown; server and client start separately, so a test chooses when.
 */
#include "tests/client/ClientModelServerTest.h"

#include "common/Settings.h"

#include <cstdlib>

namespace clienttest {

ClientModelServerTest::ClientModelServerTest()
{
    ::setenv("KESTROVAN_SYSROOT", root().c_str(), 1);
    DiscoveryPorts = {m_discoveryPort, 0};
}

void ClientModelServerTest::TearDown()
{
    // Null when the test never called startClient.
    if (m_model)
    {
        m_model->removeListener(m_processor.get());
        m_model->stop();
        m_model.reset();
    }
    EmulatorServerTest::TearDown();
    DiscoveryPorts = {kDefaultDiscoveryPorts[0], kDefaultDiscoveryPorts[1]};
    ::unsetenv("KESTROVAN_SYSROOT");
}

void ClientModelServerTest::startServerWith(const std::vector<std::string>& models)
{
    StartEmulator(models);
    useShippedKeepaliveTimeout();
    startListening();
}

void ClientModelServerTest::startClient()
{
    m_model = createAudioSystemModel();
    m_processor = std::make_unique<ModelEventProcessor>(*m_model);
    // Registered before start, so the processor misses no event raised while starting.
    m_model->addListener(m_processor.get());
    m_model->start();
}

} // namespace clienttest
