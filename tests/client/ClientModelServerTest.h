#pragma once

// The client model of the test's own process against the rig's real server
// with emulated interfaces: the client reads the server machine's
// identifier from the rig's system root and looks for servers on the rig's
// discovery port only. Tests that show the model's devices on screen build
// on it as well as the client's own.

#include "client/model/AudioSystemModel.h"
#include "tests/support/ServerTest.h"

#include <memory>
#include <string>
#include <vector>

namespace clienttest {

// Processes the model's events as the main controller does.
class ModelEventProcessor : public AudioSystemModelListener
{
public:
    explicit ModelEventProcessor(AudioSystemModel& model) : m_model(model) {}
    void eventsPending() override { m_model.processEvents(); }
    void modelChanged() override {}
    void devicesChanged() override {}

private:
    AudioSystemModel& m_model;
};

class ClientModelServerTest : public testsupport::EmulatorServerTest
{
protected:
    ClientModelServerTest();
    // Stops the client model, then the server and the emulator, and puts
    // the process's discovery ports and system root back.
    void TearDown() override;

    // The emulator with `models` plugged in and the server, with the
    // shipped keep-alive time-out that the client's own keep-alives keep.
    void startServerWith(const std::vector<std::string>& models);
    // Builds and starts the client model, its events processed.
    void startClient();

    std::shared_ptr<AudioSystemModel> m_model;
    std::unique_ptr<ModelEventProcessor> m_processor;
};

} // namespace clienttest
