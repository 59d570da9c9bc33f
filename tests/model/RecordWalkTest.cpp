// The record routing walked as a user would, against the device model over
// an emulated unit in this process: the server's device object on the
// platform library's device, whose router, application space and flash copy
// are the emulator's. A restart builds the device object again over the same
// unit (the flash store the server makes when it stops included); a replug
// powers the unit up again, its application space from the flash copy.
//
// The suite walks fixed seeds, each model ending at each band. For longer:
//   WALK_COUNT=50 WALK_STEPS=200 build/tests/model_tests --gtest_filter='*RecordWalk.Fresh*'
// walks 50 fresh seeds a model; WALK_SEED=<seed> replays the one a failure
// printed.

#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "emulator/ModelDefinition.h"
#include "server/model/Dice3Device.h"
#include "server/model/Pal2DeviceDelegate.h"
#include "server/model/features/RecordOutputs.h"
#include "tests/model/EmulatedUnitDevice.h"
#include "tests/model/ModelTestSupport.h"
#include "tests/support/RecordWalk.h"
#include "tests/support/ReferenceModels.h"
#include "tests/support/TempDir.h"

using namespace testsupport;

namespace {

const ReferenceModel& shippedModel(const std::string& name)
{
    for (const auto& model : kShippedModels)
        if (model.name == name)
            return model;
    throw std::runtime_error("no shipped model " + name);
}

// One emulated unit with the server's device object over it.
class InProcessUnit : public WalkedUnit
{
public:
    InProcessUnit(const std::string& model, const std::filesystem::path& state, bool withSiblings = true)
        : m_model(model)
        , m_className(shippedModel(model).className)
        , m_state(state)
        , m_withSiblings(withSiblings)
    {
        m_pal = std::make_shared<EmulatedUnitDevice>(
            emulator::loadModelDefinition(model, sourceDir() / "resources" / "Devices",
                                          sourceDir() / "emulator" / "profiles"),
            state / "unit");
        Mount();
    }
    ~InProcessUnit() override { Unmount(); }

    std::string Description() override
    {
        std::ostringstream text;
        m_device->WriteDescription(text);
        return text.str();
    }
    bool Set(const std::string& id, const std::string& value) override
    {
        if (id.empty())
            return false;
        m_device->SetItemValue(uint32_t(std::stoul(id)), value);
        std::ostringstream stream;
        m_device->ApplyChanges(stream);
        Take(stream.str());
        return true;
    }
    std::string Value(const std::string& id) override
    {
        const auto at = m_values.find(id);
        return at == m_values.end() ? std::string() : at->second;
    }
    std::vector<uint32_t> Routes(size_t band) override { return m_pal->Routes(band); }
    bool Restart() override
    {
        // The server stores a pending flash store when it stops.
        m_device->StoreStateIfDue(true);
        Unmount();
        Mount();
        return true;
    }
    bool Replug() override
    {
        Unmount();
        m_pal->PowerUp();
        Mount();
        return true;
    }
    std::string SaveSnapshot() override { return m_device->Model().SaveSnapshot(); }
    std::string SiblingSnapshot(uint64_t seed) override
    {
        if (!m_withSiblings)
            return {};
        std::vector<std::string> siblings;
        for (const auto& model : kShippedModels)
            if (model.name != m_model && std::string(model.className) == m_className)
                siblings.push_back(model.name);
        if (siblings.empty())
            return {};
        std::mt19937_64 random(seed);
        const std::string sibling = siblings[random() % siblings.size()];
        InProcessUnit unit(sibling, m_state / ("sibling-" + std::to_string(++m_siblings)), false);
        RecordWalk walk(sibling, unit);
        for (int step = 0; step < 6; ++step)
            walk.Step(random);
        return unit.SaveSnapshot();
    }

private:
    void Mount()
    {
        m_values.clear();
        m_delegate = std::make_unique<Pal2::DeviceDelegate>(m_pal);
        m_delegate->mount();
        m_device = std::make_unique<Dice3DeviceImpl>(m_className, *m_delegate, sourceDir() / "resources" / "Devices");
        if (!m_device->Load())
            throw std::runtime_error("the device object for " + m_model + " did not load");
        std::ostringstream values;
        m_device->Initialise(values);
        m_device->WriteValues(values);
        Take(values.str());
    }
    void Unmount()
    {
        m_device.reset();
        if (m_delegate)
            m_delegate->unmount();
        m_delegate.reset();
    }
    void Take(const std::string& lines)
    {
        static const std::regex item("<item id=\"(\\d+)\" value=\"([^\"]*)\"/>");
        for (auto it = std::sregex_iterator(lines.begin(), lines.end(), item); it != std::sregex_iterator(); ++it)
            m_values[(*it)[1].str()] = (*it)[2].str();
    }

    std::string m_model;
    std::string m_className;
    std::filesystem::path m_state;
    bool m_withSiblings;
    int m_siblings = 0;
    std::shared_ptr<EmulatedUnitDevice> m_pal;
    std::unique_ptr<Pal2::DeviceDelegate> m_delegate;
    std::unique_ptr<Dice3DeviceImpl> m_device;
    std::map<std::string, std::string> m_values;
};

// The models with a loopback pair.
std::vector<std::string> loopbackModels()
{
    std::vector<std::string> models;
    for (const auto& model : kShippedModels)
        if (readFile(sourceDir() / "resources" / "Devices" / (std::string(model.name) + ".xml")).find("<loopback ") !=
            std::string::npos)
            models.push_back(model.name);
    return models;
}

// Walks one unit from the seed and reports what failed, with the seed and
// the steps that led there.
void walk(const std::string& model, uint64_t seed, size_t steps, size_t finalBand, size_t& walked, size_t& stepped)
{
    TempDir dir("record-walk");
    modeltest::ErrorCapture quiet;
    InProcessUnit unit(model, dir.path());
    RecordWalk recordWalk(model, unit);
    if (!recordWalk.OffersBand(finalBand))
        return;
    const WalkReport report = recordWalk.Run(seed, steps, finalBand, true);
    ++walked;
    stepped += report.steps;
    if (!report.failures.empty())
    {
        std::string failures;
        for (const auto& failure : report.failures)
            failures += "  " + failure + "\n";
        ADD_FAILURE() << model << ", seed " << seed << ", final band " << finalBand << " (replay: WALK_SEED=" << seed
                      << " WALK_STEPS=" << steps << " with --gtest_filter='*RecordWalk.Fresh*/"
                      << modelTestName(model.c_str()) << "'):\n"
                      << failures << "steps:\n"
                      << report.log;
    }
}

constexpr size_t kSuiteSteps = 60;

class RecordWalk : public testing::TestWithParam<std::string>
{};

// Each model, ending at each band, from seeds of its own.
TEST_P(RecordWalk, EveryBandsColumnsSurviveTwoRestartsAndAReplug)
{
    const std::string& model = GetParam();
    size_t walked = 0;
    size_t stepped = 0;
    // Seeds of the model's own, from its name's letters; a seed's walk ends
    // in band seed % 3, as a replayed one does.
    const uint64_t base = WalkEnvironment::ModelSeed(model);
    for (size_t band = 0; band < 3; ++band)
        walk(model, base * 3 + band, kSuiteSteps, band, walked, stepped);
    EXPECT_GT(walked, 0u) << model << " offers no band";
}

// Fresh seeds from the environment (none in the suite).
TEST_P(RecordWalk, FreshSeedsFromTheEnvironment)
{
    const WalkEnvironment environment = WalkEnvironment::Read(kSuiteSteps);
    if (environment.seeds.empty())
        GTEST_SKIP() << "WALK_COUNT or WALK_SEED not set";
    size_t walked = 0;
    size_t stepped = 0;
    for (const uint64_t seed : environment.seeds)
        walk(GetParam(), seed, environment.steps, seed % 3, walked, stepped);
    std::cout << GetParam() << ": " << walked << " walks, " << stepped << " steps\n";
}

// The loopback pair's channel takes every column of every band under every
// S/PDIF mode, each choice followed by two restarts and a replug. Long (some
// thousand mounts over all models): run with WALK_NEIGHBOURS=1.
TEST_P(RecordWalk, EveryColumnOnTheLoopbackChannelSurvivesRestartsAndAReplug)
{
    if (std::getenv("WALK_NEIGHBOURS") == nullptr)
        GTEST_SKIP() << "WALK_NEIGHBOURS not set";
    TempDir dir("record-neighbours");
    modeltest::ErrorCapture quiet;
    InProcessUnit unit(GetParam(), dir.path());
    testsupport::RecordWalk recordWalk(GetParam(), unit);
    size_t choices = 0;
    const auto failures = recordWalk.EveryColumnOnTheLoopbackChannel(choices);
    for (const auto& failure : failures)
        ADD_FAILURE() << GetParam() << ": " << failure;
    std::cout << GetParam() << ": " << choices
              << " columns on the loopback channel, each with two restarts and a replug\n";
}

INSTANTIATE_TEST_SUITE_P(Models, RecordWalk, testing::ValuesIn(loopbackModels()),
                         [](const testing::TestParamInfo<std::string>& info) {
                             return modelTestName(info.param.c_str());
                         });

} // namespace
