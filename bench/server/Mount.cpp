// Mount: time from plugging an interface in the emulator to its
// "device-arrival" at a connected client, per reference model; each plug is
// followed by an unplug and its "device-removal" before the next.
//
//   bench_server_mount [--repeats N]

#include <cstdio>

#include "bench/server/BenchSupport.h"

namespace serverbench {
namespace {

int run(const Options& options)
{
    // At least one plug per model, so the distribution below has a sample.
    const long repeats = std::max(1L, options.number("repeats"));

    printMachine();
    BenchRig rig("mount");
    rig.setSetting("KeepaliveTimeout", 0); // the client only listens
    // Starts with an empty list of interfaces; the loop plugs them one at a time.
    rig.startEmulator({});
    rig.startServer();
    BenchClient client(rig.port(), "bench-mount");
    auto& connection = client.connection();
    // Waits until the server has answered this client, so that connecting does not count in the
    // first sample.
    if (!connection.receiveStartingWith("<client-details id=", 10s))
        throw std::runtime_error("no answer to the client details");

    std::printf("mount: plug in the emulator -> \"device-arrival\" at a client, %ld plugs per model\n", repeats);
    for (const auto& model : kReferenceModels)
    {
        const std::string named = "model=\"" + model + "\"";
        std::vector<double> samples;
        for (long i = 0; i < repeats; ++i)
        {
            // The clock starts before the control request, so the emulator's own handling of the
            // plug is part of the time.
            const auto start = Clock::now();
            // The first line of the reply is the handle that the unplug needs; at(0) throws if
            // there is none.
            const std::string handle = testsupport::linesOf(rig.control({"plug", model})).at(0);
            const auto arrival = connection.receiveMatching(
                [&](const std::string& message) {
                    // The model must match too, so another model's arrival does not end the wait.
                    return message.starts_with("<device-arrival>") && message.find(named) != std::string::npos;
                },
                60s);
            if (!arrival)
                throw std::runtime_error(model + " did not arrive within 60 s\n" + rig.serverErrors());
            // Taken before the unplug, which therefore adds nothing to the sample.
            samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            rig.control({"unplug", handle});
            // The next plug waits for this removal, so two plugs never overlap. The prefix alone
            // is enough, as one interface is plugged at a time.
            if (!connection.receiveStartingWith("<device-removal", 60s))
                throw std::runtime_error(model + " was not removed within 60 s");
        }
        const auto d = distributionOf(samples);
        std::printf("%-44s n=%zu  p50 %s  max %s\n", ("  " + model).c_str(), d.count, durationText(d.p50).c_str(),
                    durationText(d.max).c_str());
    }
    return 0;
}

} // namespace
} // namespace serverbench

int main(int argc, char** argv)
{
    const serverbench::Options options(argc, argv,
                                       "Time from plugging an emulated interface to its arrival at a client.",
                                       {{"repeats", {"5", "plugs per model"}}});
    try
    {
        return serverbench::run(options);
    }
    catch (const std::exception& error)
    {
        // Any failed wait ends the whole run here with status 1; models already measured have had
        // their lines printed.
        std::fprintf(stderr, "bench_server_mount: %s\n", error.what());
        return 1;
    }
}
