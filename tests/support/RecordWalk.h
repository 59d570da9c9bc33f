#pragma once

// A seeded random walk over what a user can do to one unit's record routing:
// record columns chosen on any channel in any band, the S/PDIF mode, the
// rate, the loopback pair's mute and source, presets, restores, snapshots of
// the same model and of a sibling, restarts and replugs. Each walk ends in
// two restarts and a replug; after each of them, and each one on the way,
// every band's record columns must be what they were and agree with the
// device's router, and after a restart the loopback pair's source and mutes
// must be what clients were told. The walk speaks to the unit as a client
// does (item ids of its description, value lines) and reads the device's
// router, so it runs against the device model in-process as well as against
// the real server.

#include <array>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tests/support/RecordLayout.h"

namespace testsupport {

// One unit as the walk sees it.
class WalkedUnit
{
public:
    virtual ~WalkedUnit() = default;
    // The device's description with its item ids (the arrival's device
    // element); new ids after a restart or a replug.
    virtual std::string Description() = 0;
    // A client's set, applied and answered; false when it could not be made.
    virtual bool Set(const std::string& id, const std::string& value) = 0;
    // The last value reported for an item.
    virtual std::string Value(const std::string& id) = 0;
    // The device's router table of a band.
    virtual std::vector<uint32_t> Routes(size_t band) = 0;
    // The server stops and starts again, the unit left as it was.
    virtual bool Restart() = 0;
    // The unit is unplugged and plugged in again.
    virtual bool Replug() = 0;
    virtual std::string SaveSnapshot() = 0;
    // A snapshot of a sibling model after a few choices of its own, made
    // from the seed; empty when the walk has no sibling to take one from.
    virtual std::string SiblingSnapshot(uint64_t seed) = 0;
};

// What a walk ran and found.
struct WalkReport
{
    size_t steps = 0;
    std::vector<std::string> failures; // each with the step that showed it
    std::string log;                   // every step, one a line
};

class RecordWalk
{
public:
    // `model` names the description file in resources/Devices that the unit
    // runs.
    RecordWalk(const std::string& model, WalkedUnit& unit);

    // `steps` random steps from the seed, then the rate of `finalBand`, two
    // restarts and a replug. `checkEachStep` also checks the router against
    // the items after every step.
    WalkReport Run(uint64_t seed, size_t steps, size_t finalBand, bool checkEachStep);

    // The record channels' items and the device's record routes agree in
    // every band; the failures found, each naming `when`.
    std::vector<std::string> Check(const std::string& when);

    // The neighbours of a walk: in every band and S/PDIF mode, the loopback
    // pair's channel takes each column of the band in turn, and each choice
    // survives two restarts and a replug. Answers the failures and counts
    // the choices made.
    std::vector<std::string> EveryColumnOnTheLoopbackChannel(size_t& choices);

    // Whether the unit runs at some rate of the band.
    bool OffersBand(size_t band) const;

    // One random step of the walk; answers what it did.
    std::string Step(std::mt19937_64& random);

private:
    using Channel = RecordLayout::Channel;
    using Left = RecordLayout::Left;
    // What a restart must keep: the record channels' items, the device's
    // record routes of every band, and what decides what they record.
    struct Kept
    {
        std::vector<std::string> items;
        std::array<std::vector<uint32_t>, 3> recordRoutes;
        std::string rate;
        std::string mode;
        // The loopback pair's source and mutes as told (the record routes
        // above hold what it plays).
        std::string loopback;
        bool operator==(const Kept&) const = default;
        // The record routes' destinations in their places: who holds which
        // column, whatever it records.
        std::array<std::vector<uint32_t>, 3> Destinations() const
        {
            auto destinations = recordRoutes;
            for (auto& band : destinations)
                for (uint32_t& word : band)
                    word &= 0xFFF;
            return destinations;
        }
    };

    void ReadIds();
    size_t RunningBand();
    Kept Keep();
    std::string Describe(const Kept& kept) const;
    bool SetRateOfBand(size_t band, std::mt19937_64& random);
    // A restart or a replug ("restart", "replug") keeps the record routing
    // and its agreement with the router; the failures found.
    std::vector<std::string> Survives(const std::string& what);

    std::string m_model;
    WalkedUnit& m_unit;
    RecordLayout m_layout;
    // Ids of the current description.
    RecordIds m_ids;
    std::array<std::string, 2> m_loopbackSources;
    std::array<std::string, 2> m_loopbackMutes;
    std::string m_rate;
    std::vector<std::string> m_rates;
    std::string m_mode;
    std::vector<std::string> m_modes;
    std::string m_preset;
    std::vector<std::string> m_presets;
    std::string m_snapshot;
    bool m_dualOffered = false;
    std::vector<std::string> m_savedSnapshots;
    std::vector<std::string> m_failures; // found by a step (a restart, a replug)
};

// Walks from the environment: WALK_COUNT fresh seeds per model (0 when
// unset), WALK_STEPS steps each, WALK_SEED one seed to replay.
struct WalkEnvironment
{
    size_t count = 0;
    size_t steps = 0;
    std::vector<uint64_t> seeds; // WALK_SEED, else WALK_COUNT fresh ones
    static WalkEnvironment Read(size_t defaultSteps);
    // The suite's seeds of a model's own start here, made from its name's
    // letters.
    static uint64_t ModelSeed(const std::string& model);
};

} // namespace testsupport
