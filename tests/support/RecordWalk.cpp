/*
 * Changes are sent to a unit, and what its record items report is then compared with what its
 * router entries do. Run repeats Step and Check from one seed until something fails, then moves to
 * the wanted band and goes through restarts and a replug. Survives compares a Keep from before the
 * interruption with one from after it, and calls ReadIds in between because the ids in the members
 * are stale by then. EveryColumnOnTheLoopbackChannel uses the same checks but takes the columns in
 * order.
 */
#include "tests/support/RecordWalk.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "tests/e2e/DescriptionText.h"
#include "tests/support/SubscribedClient.h"

namespace testsupport {

using servertest::allMatches;
using servertest::sourceIn;

namespace {

// The text of the element that starts with `open` (its first tag included)
// up to its end tag `close`; empty when it has none.
std::string element(const std::string& text, const std::string& open, const std::string& close)
{
    const size_t from = text.find(open);
    if (from == std::string::npos)
        return {};
    const size_t to = text.find(close, from);
    return text.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

// The values of the "enum" children of the list element whose id is `id`.
std::vector<std::string> enumValues(const std::string& text, const std::string& name, const std::string& id)
{
    if (id.empty())
        return {};
    return allMatches(element(text, "<" + name + " id=\"" + id + "\"", "</" + name + ">"), "<enum value=\"([^\"]+)\"");
}

// Gives the index used for the per-band arrays: 44100 is band 0, 96000 is band 1 and 192000 is
// band 2. An empty rate counts as 48000, thus band 0.
size_t bandOfRate(const std::string& rate)
{
    const unsigned long hertz = rate.empty() ? 48000 : std::stoul(rate);
    return hertz <= 48000 ? 0 : hertz <= 96000 ? 1 : 2;
}

template <typename T>
const T& pick(const std::vector<T>& values, std::mt19937_64& random)
{
    return values[random() % values.size()];
}

} // namespace

RecordWalk::RecordWalk(const std::string& model, WalkedUnit& unit)
    : m_model(model)
    , m_unit(unit)
    , m_layout(RecordLayout::Read(model))
{
    ReadIds();
}

void RecordWalk::ReadIds()
{
    const std::string text = m_unit.Description();
    // Starting at the clocking element keeps a sample-rate element earlier in the text from being
    // taken.
    m_rate = matchFirst(text, "<sample-rate id=\"(\\d+)\"", text.find("<clocking"));
    m_rates = enumValues(text, "sample-rate", m_rate);
    const std::string spdif = element(text, "<spdif-mode", "</spdif-mode>");
    m_mode = matchFirst(spdif, "<mode id=\"(\\d+)\"");
    m_modes = enumValues(spdif, "mode", m_mode);
    m_dualOffered = std::find(m_modes.begin(), m_modes.end(), "Dual ADAT") != m_modes.end();
    m_preset = matchFirst(text, "<preset id=\"(\\d+)\"");
    m_presets = enumValues(text, "preset", m_preset);
    m_snapshot = matchFirst(text, "<snapshot id=\"(\\d+)\"");

    m_ids = RecordIds::Read(text, m_layout);
    for (size_t side = 0; side < 2; ++side)
    {
        const std::string loopback =
            element(text, side == 0 ? "<loopback name=\"Loopback L\"" : "<loopback name=\"Loopback R\"", "</loopback>");
        m_loopbackSources[side] = matchFirst(loopback, "<source id=\"(\\d+)\"");
        m_loopbackMutes[side] = matchFirst(loopback, "<mute id=\"(\\d+)\"");
    }
}

size_t RecordWalk::RunningBand()
{
    return bandOfRate(m_unit.Value(m_rate));
}

// Goes through all three bands, not just the running one, since each has its own router entries
// and column items. First each record pin must be the destination of exactly one entry; then each
// left channel's reported column is followed to the inputs that it and its right channel should
// carry. Differences are gathered rather than stopping at the first.
std::vector<std::string> RecordWalk::Check(const std::string& when)
{
    std::vector<std::string> failures;
    const size_t running = RunningBand();
    const std::string state = " (" + when + "; " + m_unit.Value(m_rate) + " Hz, mode " + m_unit.Value(m_mode) + ")";
    const auto fail = [&](const std::string& what) { failures.push_back(what + state); };
    for (size_t band = 0; band < 3; ++band)
    {
        const auto words = m_unit.Routes(band);
        const auto columns = m_layout.Columns(band);
        std::vector<int> holders(columns.size(), 0);
        for (const Channel& record : m_layout.records)
        {
            const uint32_t pin = record.pins[band];
            if (pin == 0)
                continue;
            // The low 12 bits of an entry are its destination: 0x00080600 records on 0x600. A pin
            // without an entry is as much a failure as one with two.
            const auto named =
                std::count_if(words.begin(), words.end(), [&](uint32_t w) { return (w & 0xFFF) == pin; });
            if (named != 1)
            {
                std::ostringstream text;
                text << named << " entries of band " << band << " record on 0x" << std::hex << pin;
                fail(text.str());
            }
        }
        for (const Left& left : m_ids.lefts)
        {
            const Channel& channel = m_layout.records[left.record];
            // The right channel is taken to be the record channel just after the left one, so a
            // left one must not be the last in the layout.
            const Channel& right = m_layout.records[left.record + 1];
            if (channel.pins[band] == 0)
                continue;
            const std::string value = m_unit.Value(left.items[band]);
            const std::string where = "record channel " + std::to_string(left.record) + " in band " +
                                      std::to_string(band) + " reports " + value;
            // The order of these tests lets std::stoul see nothing but digits. The column count
            // itself passes, as it stands for none.
            if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos ||
                std::stoul(value) > columns.size())
            {
                fail(where + ": no column");
                continue;
            }
            const size_t column = std::stoul(value);
            const uint32_t leftSource = sourceIn(words, channel.pins[band]).value_or(0);
            const uint32_t rightSource = sourceIn(words, right.pins[band]).value_or(0);
            // With 20 columns, 0 to 19 name a column and 20 means none; both sides must then
            // record source 0.
            if (column == columns.size())
            {
                if (leftSource != 0 || rightSource != 0)
                    fail(where + " (none) but records something");
                continue;
            }
            // Counted after the none case, so several channels may report none while a column may
            // have just one holder.
            if (++holders[column] != 1)
                fail(where + ": another channel reports that column");
            if (columns[column]->loopback)
                continue;
            if (column + 1 >= columns.size() || columns[column]->input[band] < 0 ||
                columns[column + 1]->input[band] < 0)
            {
                fail(where + ": not a left column");
                continue;
            }
            // If column 4 has default input 6 and column 5 has input 7, the left channel must
            // carry the pin of input 6 and the right one that of input 7.
            const Channel& input = m_layout.inputs.at(size_t(columns[column]->input[band]));
            const Channel& partner = m_layout.inputs.at(size_t(columns[column + 1]->input[band]));
            if (leftSource != input.pins[band])
                fail(where + " but does not record " + input.name);
            if (rightSource != partner.pins[band])
                fail(where + " but its right channel does not record " + partner.name);
            // A signal is required just in the running band, and just on units that offer Dual
            // ADAT; otherwise availability is not consulted.
            if (m_dualOffered && band == running &&
                m_unit.Value(m_ids.available.at(size_t(columns[column]->input[band]))) != "true")
                fail(where + ": " + input.name + " has no signal");
        }
    }
    return failures;
}

// The ids of the items read are not kept, since they can differ after a restart. Values stand in a
// fixed order instead, by left channel and then by band, with "-" holding the place of an item
// that does not exist.
RecordWalk::Kept RecordWalk::Keep()
{
    Kept kept;
    for (const Left& left : m_ids.lefts)
        for (const std::string& item : left.items)
            kept.items.push_back(item.empty() ? std::string("-") : m_unit.Value(item));
    for (size_t band = 0; band < 3; ++band)
    {
        // The entries that record on a channel, in their places: a column
        // held by another channel moves its channel's entry elsewhere, also
        // where the column records silence.
        for (const uint32_t word : m_unit.Routes(band))
        {
            // Destination 0 has to be excluded: a record channel absent from the band has pin 0
            // and would match it. Other entries become 0 rather than being dropped, so each word
            // stays at its entry's place and a moved entry shows as a difference.
            const uint32_t destination = word & 0xFFF;
            if (std::any_of(m_layout.records.begin(), m_layout.records.end(), [&](const Channel& record) {
                    return destination != 0 && record.pins[band] == destination;
                }))
                kept.recordRoutes[band].push_back(word);
            else
                kept.recordRoutes[band].push_back(0);
        }
    }
    kept.rate = m_unit.Value(m_rate);
    kept.mode = m_mode.empty() ? std::string() : m_unit.Value(m_mode);
    if (!m_loopbackSources[0].empty())
    {
        // A value bundle leaves out a source of none and a mute that is off.
        const std::string source = m_unit.Value(m_loopbackSources[0]);
        std::ostringstream text;
        text << "source " << (source.empty() ? "0" : source);
        for (const std::string& mute : m_loopbackMutes)
            text << ", mute " << (m_unit.Value(mute) == "true" ? "true" : "false");
        kept.loopback = text.str();
    }
    return kept;
}

// Zero words are skipped, so the text shows the order of the record entries but not their places.
std::string RecordWalk::Describe(const Kept& kept) const
{
    std::ostringstream text;
    text << kept.rate << " Hz, mode " << kept.mode << "; items";
    for (const std::string& item : kept.items)
        text << ' ' << item;
    for (size_t band = 0; band < 3; ++band)
    {
        text << "; band " << band << std::hex;
        for (const uint32_t word : kept.recordRoutes[band])
            if (word != 0)
                text << " 0x" << word;
        text << std::dec;
    }
    if (!kept.loopback.empty())
        text << "; loopback " << kept.loopback;
    return text.str();
}

bool RecordWalk::OffersBand(size_t band) const
{
    return std::any_of(m_rates.begin(), m_rates.end(),
                       [band](const std::string& rate) { return bandOfRate(rate) == band; });
}

// False when the unit has no rate in the band, and then no random number is drawn; otherwise the
// answer is that of the set.
bool RecordWalk::SetRateOfBand(size_t band, std::mt19937_64& random)
{
    std::vector<std::string> rates;
    for (const std::string& rate : m_rates)
        if (bandOfRate(rate) == band)
            rates.push_back(rate);
    if (rates.empty())
        return false;
    return m_unit.Set(m_rate, pick(rates, random));
}

// One roll from 0 to 99 picks the kind of change by ranges tested in rising order. A range whose
// item is missing falls through to the next: a roll of 55 on a unit without modes tries the
// loopback source. The number and order of random draws decide what a seed replays, so an added
// draw changes the steps after it. The answers of Set are ignored, since refused values are part
// of the walk.
std::string RecordWalk::Step(std::mt19937_64& random)
{
    const unsigned roll = unsigned(random() % 100);
    if (roll < 40)
    {
        // A column for a channel in a band. The loopback pair's channel and
        // the loopback column come up often; some choices are of a right
        // column or of the place past the list, which are refused.
        const auto loopback = std::find_if(m_ids.lefts.begin(), m_ids.lefts.end(),
                                           [&](const Left& left) { return m_layout.records[left.record].loopback; });
        const Left& left = loopback != m_ids.lefts.end() && random() % 3 == 0 ? *loopback : pick(m_ids.lefts, random);
        const size_t band = random() % 3;
        if (left.items[band].empty())
            return "nothing (record channel " + std::to_string(left.record) + " has no band " + std::to_string(band) +
                   ")";
        const auto columns = m_layout.Columns(band);
        std::vector<size_t> lefts;
        // A loopback column is a left one when no other loopback column stands just before it; an
        // input column is when its default input's index is even. Inputs 0 and 1 followed by two
        // loopback columns give lefts 0 and 2.
        for (size_t c = 0; c < columns.size(); ++c)
        {
            const bool isLeft = columns[c]->loopback ? c == 0 || !columns[c - 1]->loopback
                                                     : columns[c]->input[band] >= 0 && columns[c]->input[band] % 2 == 0;
            if (isLeft)
                lefts.push_back(c);
        }
        // One choice in five comes from the whole range, which is 0 to 20 with 20 columns. The
        // test for an empty list keeps pick from taking a remainder by zero.
        const size_t column =
            random() % 5 == 0 || lefts.empty() ? random() % (columns.size() + 1) : pick(lefts, random);
        m_unit.Set(left.items[band], std::to_string(column));
        return "record channel " + std::to_string(left.record) + " band " + std::to_string(band) + " column " +
               std::to_string(column);
    }
    if (roll < 52)
    {
        const std::string& rate = pick(m_rates, random);
        m_unit.Set(m_rate, rate);
        return "rate " + rate;
    }
    if (roll < 60 && !m_modes.empty())
    {
        const std::string& mode = pick(m_modes, random);
        m_unit.Set(m_mode, mode);
        return "mode " + mode;
    }
    if (roll < 68 && !m_loopbackSources[0].empty())
    {
        // An input, or none.
        const size_t choice = random() % (m_ids.inputIds.size() + 1);
        // The ids and the layout's inputs share their order, so one index serves for both the
        // value sent and the name in the log.
        const std::string source = choice == m_ids.inputIds.size() ? "0" : m_ids.inputIds[choice];
        m_unit.Set(m_loopbackSources[0], source);
        return "loopback source " +
               (choice == m_ids.inputIds.size() ? std::string("none") : m_layout.inputs[choice].name);
    }
    if (roll < 74 && !m_loopbackMutes[0].empty())
    {
        const size_t side = random() % 2;
        const std::string& mute = m_loopbackMutes[side];
        const std::string value = m_unit.Value(mute) == "true" ? "false" : "true";
        m_unit.Set(mute, value);
        return std::string("loopback mute ") + (side == 0 ? "L " : "R ") + value;
    }
    if (roll < 80 && !m_presets.empty())
    {
        const std::string& preset = pick(m_presets, random);
        m_unit.Set(m_preset, preset);
        return "preset " + preset;
    }
    if (roll < 86)
    {
        const size_t band = random() % 3;
        m_unit.Set(m_ids.restore[band], "true");
        return "restore band " + std::to_string(band);
    }
    // Without a snapshot item this branch takes each roll from 86 up, so the later branches that
    // set that item are not reached, and neither are the restarts.
    if (roll < 91 || m_snapshot.empty())
    {
        m_savedSnapshots.push_back(m_unit.SaveSnapshot());
        return "snapshot saved";
    }
    // Until a snapshot has been saved, rolls 91 to 93 fall through and become restarts.
    if (roll < 94 && !m_savedSnapshots.empty())
    {
        const size_t which = random() % m_savedSnapshots.size();
        m_unit.Set(m_snapshot, m_savedSnapshots[which]);
        return "snapshot " + std::to_string(which) + " loaded";
    }
    if (roll < 98)
    {
        // Rolls 94 to 96 restart and 97 replugs. Step returns just a description, so failures are
        // set aside in m_failures for Run to collect.
        const std::vector<std::string> failures = Survives(roll < 97 ? "restart" : "replug");
        m_failures.insert(m_failures.end(), failures.begin(), failures.end());
        return roll < 97 ? "restart" : "replug";
    }
    const std::string sibling = m_unit.SiblingSnapshot(random());
    if (sibling.empty())
        return "nothing (no sibling)";
    m_unit.Set(m_snapshot, sibling);
    return "sibling's snapshot loaded";
}

// ReadIds has to come before anything is read from the unit again, as the members still hold the
// old ids. If the unit does not come back, nothing further is read and that is the one failure
// reported.
std::vector<std::string> RecordWalk::Survives(const std::string& what)
{
    const Kept before = Keep();
    const bool replug = what == "replug";
    if (!(replug ? m_unit.Replug() : m_unit.Restart()))
        return {what + " failed"};
    ReadIds();
    // A unit comes back from a replug at its own rate: the user's rate is
    // set again.
    if (replug && m_unit.Value(m_rate) != before.rate)
        m_unit.Set(m_rate, before.rate);
    // This check does not replace the comparison below: items and entries can agree with each
    // other and still differ from what they were.
    std::vector<std::string> failures = Check("after the " + what);
    const Kept after = Keep();
    // A replug loses what the unit had not yet stored in flash (the mode,
    // what the loopback pair plays), so its entries' sources and what the
    // channels report may change; who holds which column may not.
    const bool same = replug ? after.Destinations() == before.Destinations() &&
                                   (after.mode != before.mode || after.items == before.items)
                             : after == before;
    // After a replug in the same mode, an item that went from 4 to 6 is a failure; if the mode
    // changed, it passes as long as the destinations are equal. A restart allows neither change.
    if (!same)
        failures.push_back("after the " + what + " the record routing is not what it was:\n  was " + Describe(before) +
                           "\n  now " + Describe(after));
    return failures;
}

// The seed fixes the random choices, so the same arguments repeat a walk on a unit that answers
// the same. The walk ends at the first step with a failure, and the final restarts are then left
// out. With checkEachStep false the state between steps goes unchecked, but a restart within a
// step is still judged.
WalkReport RecordWalk::Run(uint64_t seed, size_t steps, size_t finalBand, bool checkEachStep)
{
    WalkReport report;
    std::mt19937_64 random(seed);
    m_failures.clear();
    // Adds the failures set aside by a step and clears them, so that they are reported once. The
    // answer is about the whole report: false as soon as anything has failed.
    const auto take = [&](std::vector<std::string> failures) {
        failures.insert(failures.end(), m_failures.begin(), m_failures.end());
        m_failures.clear();
        report.failures.insert(report.failures.end(), failures.begin(), failures.end());
        return report.failures.empty();
    };
    for (size_t step = 0; step < steps && report.failures.empty(); ++step)
    {
        const std::string did = Step(random);
        report.log += std::to_string(step) + ": " + did + "\n";
        ++report.steps;
        take(checkEachStep ? Check("step " + std::to_string(step) + ", " + did) : std::vector<std::string>{});
    }
    if (!report.failures.empty())
        return report;
    if (!SetRateOfBand(finalBand, random))
    {
        report.failures.push_back("no rate of band " + std::to_string(finalBand));
        return report;
    }
    report.log += "rate of band " + std::to_string(finalBand) + ": " + m_unit.Value(m_rate) + "\n";
    if (!take(Check("before the restarts")))
        return report;
    report.log += "kept: " + Describe(Keep()) + "\n";
    // Each round takes its own starting state, so the second restart is compared with what the
    // first one left.
    for (const char* what : {"restart", "restart", "replug"})
    {
        report.log += std::string(what) + "\n";
        if (!take(Survives(what)))
            return report;
    }
    return report;
}

// Right columns are tried as well as left ones, while the value for none is not. The count in
// choices is added to and not reset, so its starting value is up to the caller. The first column
// with a failure is the last one tried, but its restarts and replug are still carried out.
std::vector<std::string> RecordWalk::EveryColumnOnTheLoopbackChannel(size_t& choices)
{
    std::vector<std::string> failures;
    std::mt19937_64 random(0);
    // One empty mode lets the loop below run once on a unit without modes; the empty name is then
    // not sent.
    const std::vector<std::string> modes = m_modes.empty() ? std::vector<std::string>{""} : m_modes;
    for (size_t band = 0; band < 3 && failures.empty(); ++band)
    {
        if (!OffersBand(band))
            continue;
        for (const std::string& mode : modes)
        {
            for (size_t column = 0; column < m_layout.Columns(band).size() && failures.empty(); ++column)
            {
                // A restart or a replug gives new ids: the loopback channel
                // is looked up again each time.
                const auto loopback = std::find_if(m_ids.lefts.begin(), m_ids.lefts.end(), [&](const Left& left) {
                    return m_layout.records[left.record].loopback;
                });
                if (loopback == m_ids.lefts.end() || loopback->items[band].empty())
                    return {"no loopback pair in band " + std::to_string(band)};
                // Rate and mode are set anew for each column, since the replug that ended the
                // previous one can lose them. The random numbers just choose among the band's
                // rates.
                SetRateOfBand(band, random);
                if (!mode.empty())
                    m_unit.Set(m_mode, mode);
                m_unit.Set(loopback->items[band], std::to_string(column));
                ++choices;
                const std::string when = "column " + std::to_string(column) + " on the loopback channel in band " +
                                         std::to_string(band) + (mode.empty() ? "" : " in mode " + mode);
                for (const std::string& failure : Check(when))
                    failures.push_back(failure);
                for (const char* what : {"restart", "restart", "replug"})
                    for (const std::string& failure : Survives(what))
                        failures.push_back(when + ": " + failure);
            }
        }
    }
    return failures;
}

// A running remainder keeps the result below 1000003: "ab" gives 97, then 97 * 31 + 98 = 3105. The
// cast to an unsigned byte makes the result the same where char is signed, and an empty name gives
// 0.
uint64_t WalkEnvironment::ModelSeed(const std::string& model)
{
    uint64_t base = 0;
    for (const char letter : model)
        base = (base * 31 + uint8_t(letter)) % 1000003;
    return base;
}

// WALK_SEED takes precedence over WALK_COUNT and gives exactly one walk; without it, each walk
// gets a random seed of its own. Text that does not start with a number makes the conversions
// throw.
WalkEnvironment WalkEnvironment::Read(size_t defaultSteps)
{
    WalkEnvironment environment;
    environment.steps = defaultSteps;
    if (const char* steps = std::getenv("WALK_STEPS"))
        environment.steps = std::stoul(steps);
    if (const char* seed = std::getenv("WALK_SEED"))
    {
        environment.seeds.push_back(std::stoull(seed));
        environment.count = 1;
        return environment;
    }
    if (const char* count = std::getenv("WALK_COUNT"))
        environment.count = std::stoul(count);
    std::random_device entropy;
    // One draw fills 32 bits, so two are joined for the 64 bits of a seed.
    for (size_t i = 0; i < environment.count; ++i)
        environment.seeds.push_back((uint64_t(entropy()) << 32) | entropy());
    return environment;
}

} // namespace testsupport
