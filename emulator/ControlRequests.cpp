/*
 * Turns a control request given as words into calls on the emulator and an answer in text.
 * Requests are rows of one table holding a name of one or two words, a usage text, a help text and
 * a handler. runControlRequest() picks the row with the longest matching name, checks the number
 * of arguments against the usage text and runs the handler, whose output is followed by ok; an
 * exception becomes an error line instead. Help and usage messages come from the same rows, so a
 * row's usage text is both documentation and the rule its handler relies on.
 */
#include "emulator/ControlRequests.h"

#include "emulator/Emulator.h"
#include "emulator/Text.h"

#include <algorithm>
#include <cmath>
#include <ostream>
#include <sstream>
#include <stdexcept>

namespace emulator {

namespace {

using Arguments = std::vector<std::string>;

// An argument that may be left out: empty then.
std::string given(const Arguments& a, size_t index)
{
    // Handlers use this for optional arguments at the end; the required ones before them are
    // indexed directly, since runControlRequest() has checked that they are there.
    return index < a.size() ? a[index] : std::string();
}

// A level in dB: a decimal number, maybe signed and with a fraction.
double parseLevel(const std::string& text)
{
    // std::stod stops at the first character it cannot use and reports how far it got. -12.5 is
    // used to the end; 3dB gives a used of 1 against a size of 3 and is refused.
    size_t used = 0;
    double level = 0;
    try
    {
        level = std::stod(text, &used);
    }
    catch (const std::exception&)
    {
        // Text without a number and a number out of range both throw in std::stod; a used of 0
        // sends them to the same error as the rest.
        used = 0;
    }
    // isfinite is needed because std::stod also accepts inf and nan.
    if (used == 0 || used != text.size() || !std::isfinite(level))
        throw std::runtime_error("Not a level in dB: '" + text + "'");
    return level;
}

// "any" or a number; -1 for any.
int anyOr(const std::string& text)
{
    return text == "any" ? -1 : int(parseNumber(text));
}

// The handler of the command faults: CATEGORY|any COMMAND|any [VALUE] [COUNT].
template <CommandFault::Kind kind, bool hasValue>
void commandFault(Emulator& emulator, const Arguments& a, std::ostream&)
{
    // Kind and value flag are template arguments, so an instantiation is a plain function that can
    // stand in the table. In `fault status any 2 5 3` the category is -1, the command 2, the value
    // 5 and remaining 3.
    CommandFault fault;
    fault.kind = kind;
    fault.category = anyOr(a[0]);
    fault.command = anyOr(a[1]);
    size_t next = 2;
    // Moves next past VALUE when the request has one, so COUNT is a[3] for `fault status` but a[2]
    // for `fault vanish`.
    if (hasValue)
        fault.value = parseNumber(a[next++]);
    fault.remaining = next < a.size() ? int(parseNumber(a[next])) : -1;
    emulator.addCommandFault(fault);
}

// A failure status for one memory-segment command: [COUNT].
CommandFault nvmFailure(int command, const Arguments& a)
{
    // The handlers pass the command number: 2 for erasing, 4 for writing. The result is an
    // ordinary status fault, the same as `fault status` would add with the category and status
    // filled in, and without a COUNT it stays until cleared.
    CommandFault fault;
    fault.kind = CommandFault::Kind::Status;
    fault.category = kCategoryNvm;
    fault.command = command;
    fault.value = kStatusFailure;
    fault.remaining = a.empty() ? -1 : int(parseNumber(a[0]));
    return fault;
}

// One row per request; a new request is a new row.
const std::vector<ControlRequest> kRequests = {
    {"plug", "MODEL [SERIAL]", "plugs in a device of the model (its profile's serial unless given); prints its handle",
     [](Emulator& e, const Arguments& a, std::ostream& out) { out << handleText(e.plug(a[0], given(a, 1))) << "\n"; }},
    {"plug outdated", "MODEL [SERIAL [VERSION]]",
     "plugs in a device whose firmware segments (those its description lists) run VERSION, one below the "
     "description's version when left out or 0; prints its handle",
     [](Emulator& e, const Arguments& a, std::ostream& out) {
         // VERSION can be given only after a SERIAL, as the arguments go by position. Left out, it
         // goes on as 0, the value the help text describes as one below the description's.
         const uint32_t version = a.size() > 2 ? parseNumber(a[2]) : 0;
         out << handleText(e.plug(a[0], given(a, 1), version)) << "\n";
     }},
    {"plug class", "CLASS MODEL [SERIAL]",
     "plugs in a device of the model behind a root driver of interface class CLASS (0 to 2) instead of its "
     "profile's class; prints its handle",
     [](Emulator& e, const Arguments& a, std::ostream& out) {
         // CLASS comes first here, so the model and serial move up by one index. The version is
         // passed as nullopt and not 0, because 0 is what `plug outdated` passes to ask for older
         // firmware.
         out << handleText(e.plug(a[1], given(a, 2), std::nullopt, parseNumber(a[0]))) << "\n";
     }},
    {"unplug", "DEVICE", "unplugs the device", [](Emulator& e, const Arguments& a, std::ostream&) { e.unplug(a[0]); }},
    {"reset", "DEVICE", "resets the device: it goes away and comes back with a new handle",
     [](Emulator& e, const Arguments& a, std::ostream&) { e.reset(a[0]); }},
    {"devices", "", "lists the devices: handle, model, serial, interface class, tab-separated",
     [](Emulator& e, const Arguments&, std::ostream& out) {
         for (const auto& d : e.devices())
             out << handleText(d.handle) << "\t" << d.model << "\t" << d.serial << "\t" << d.interfaceClass << "\n";
     }},
    {"driver load", "CLASS", "loads the root driver: publishes its interface",
     [](Emulator& e, const Arguments& a, std::ostream&) { e.loadDriver(int(parseNumber(a[0]))); }},
    {"driver unload", "CLASS", "unloads the root driver: withdraws its interface and ends its open files",
     [](Emulator& e, const Arguments& a, std::ostream&) { e.unloadDriver(int(parseNumber(a[0]))); }},
    {"field", "DEVICE OFFSET BIT-OFFSET BITS VALUE [GROUP|MASK]",
     "front panel: writes a field of the application space and raises the notification",
     [](Emulator& e, const Arguments& a, std::ostream&) {
         // The three numbers must keep the order offset, bit offset, bits: they fill FieldLocation
         // by position. `field D 16 4 2 1` addresses 2 bits at bit offset 4 of offset 16 and
         // writes 1.
         const FieldLocation field{parseNumber(a[1]), parseNumber(a[2]), parseNumber(a[3])};
         e.setField(a[0], field, parseNumber(a[4]), given(a, 5));
     }},
    {"bytes", "DEVICE OFFSET HEX [GROUP|MASK]",
     "front panel: writes bytes into the application space and raises the notification",
     [](Emulator& e, const Arguments& a, std::ostream&) {
         e.setBytes(a[0], parseNumber(a[1]), parseHex(a[2]), given(a, 3));
     }},
    {"knob", "DEVICE GROUP DB",
     "front panel: turns the monitor knob of a hardware-control group (from 0) to a level in dB",
     [](Emulator& e, const Arguments& a, std::ostream& out) {
         // The level goes through parseLevel() since it may be negative or have a fraction, as in
         // `knob D 0 -20.5`. What turnKnob() returns is printed as the answer.
         out << e.turnKnob(a[0], parseNumber(a[1]), parseLevel(a[2])) << "\n";
     }},
    {"press", "DEVICE GROUP dim|mute|alt|alt-enable|talkback",
     "front panel: toggles a switch of a hardware-control group, or the talkback switch",
     [](Emulator& e, const Arguments& a, std::ostream& out) {
         // The usage text makes GROUP required, so it has to be given for talkback as well.
         out << e.pressSwitch(a[0], parseNumber(a[1]), a[2]) << "\n";
     }},
    {"temperature", "DEVICE OFFSET HEX", "writes bytes into the temperature image (sensor and fan; no notification)",
     [](Emulator& e, const Arguments& a, std::ostream&) { e.setTemperature(a[0], parseNumber(a[1]), parseHex(a[2])); }},
    {"dante", "DEVICE OFFSET HEX [GROUP|MASK]",
     "the Dante card: writes bytes into its image and raises the notification",
     [](Emulator& e, const Arguments& a, std::ostream&) {
         e.setDante(a[0], parseNumber(a[1]), parseHex(a[2]), given(a, 3));
     }},
    {"notify", "DEVICE MASK", "raises a device notification with the mask",
     [](Emulator& e, const Arguments& a, std::ostream&) { e.notify(a[0], parseNumber(a[1])); }},
    {"meter", "DEVICE INDEX|all VALUE", "sets one peak meter, or all of them",
     [](Emulator& e, const Arguments& a, std::ostream&) {
         e.setMeter(a[0], a[1] == "all" ? -1 : int(parseNumber(a[1])), parseNumber(a[2]));
     }},
    {"lock", "DEVICE 0|1", "sets the clock lock; a change raises its notification",
     [](Emulator& e, const Arguments& a, std::ostream&) { e.setLock(a[0], parseNumber(a[1]) != 0); }},
    {"rate", "CLASS HZ", "sets the root driver's sample rate, as an external clock would",
     [](Emulator& e, const Arguments& a, std::ostream&) {
         e.setSampleRate(int(parseNumber(a[0])), parseNumber(a[1]));
     }},
    {"source", "CLASS ID", "sets the root driver's clock source",
     [](Emulator& e, const Arguments& a, std::ostream&) {
         e.setClockSource(int(parseNumber(a[0])), parseNumber(a[1]));
     }},
    {"appspace", "DEVICE OFFSET LENGTH", "prints bytes of the application space in hex",
     [](Emulator& e, const Arguments& a, std::ostream& out) {
         const auto bytes = e.readAppSpace(a[0], parseNumber(a[1]), parseNumber(a[2]));
         out << hex(bytes.data(), bytes.size(), bytes.size()) << "\n";
     }},
    {"routes", "DEVICE BAND", "prints the router table of a band (0, 1 or 2), one route a line",
     [](Emulator& e, const Arguments& a, std::ostream& out) {
         for (uint32_t word : e.readRoutes(a[0], int(parseNumber(a[1]))))
             out << handleText(word) << "\n";
     }},
    {"log", "", "prints the command log, one command a line",
     [](Emulator& e, const Arguments&, std::ostream& out) {
         for (const auto& line : e.commandLog())
             out << line << "\n";
     }},
    {"log clear", "", "empties the command log",
     [](Emulator& e, const Arguments&, std::ostream&) { e.clearCommandLog(); }},
    {"fault status", "CATEGORY|any COMMAND|any VALUE [COUNT]",
     "matching commands answer with status VALUE (COUNT times; until cleared when left out)",
     commandFault<CommandFault::Kind::Status, true>},
    {"fault answer-length", "CATEGORY|any COMMAND|any VALUE [COUNT]",
     "matching commands' answers are cut to VALUE bytes", commandFault<CommandFault::Kind::AnswerLength, true>},
    {"fault ioctl-bytes", "CATEGORY|any COMMAND|any VALUE [COUNT]",
     "matching command requests complete with only VALUE bytes returned",
     commandFault<CommandFault::Kind::IoctlBytes, true>},
    {"fault vanish", "CATEGORY|any COMMAND|any [COUNT]", "the device disappears while a matching command runs",
     commandFault<CommandFault::Kind::Vanish, false>},
    {"stream mode", "real|step", "streaming: periods come in real time, or only through \"stream step\"",
     [](Emulator& e, const Arguments& a, std::ostream& out) { e.streamControl("mode", a, out); }},
    {"stream step", "[COUNT]", "streaming: COUNT periods (1 when left out) on every device with buffers",
     [](Emulator& e, const Arguments& a, std::ostream& out) { e.streamControl("step", a, out); }},
    {"stream event", "reset|resync|latency|retire|reset-code [VALUE]",
     "streaming: answers one wait of every open stream with that driver event",
     [](Emulator& e, const Arguments& a, std::ostream& out) { e.streamControl("event", a, out); }},
    {"stream removal", "",
     "streaming: signals every open stream's removal event, as a device about to go does; the streams stay",
     [](Emulator& e, const Arguments& a, std::ostream& out) { e.streamControl("removal", a, out); }},
    {"stream channels", "CLASS INPUTS OUTPUTS", "streaming: the channel counts devices of the class report",
     [](Emulator& e, const Arguments& a, std::ostream& out) { e.streamControl("channels", a, out); }},
    {"stream period", "FRAMES", "streaming: frames per period (0: the root driver's buffer size)",
     [](Emulator& e, const Arguments& a, std::ostream& out) { e.streamControl("period", a, out); }},
    {"stream capture", "linear|segments", "streaming: how period events describe the capture frames",
     [](Emulator& e, const Arguments& a, std::ostream& out) { e.streamControl("capture", a, out); }},
    {"stream exclusive", "0|1", "streaming: a device held by one client answers other opens busy",
     [](Emulator& e, const Arguments& a, std::ostream& out) { e.streamControl("exclusive", a, out); }},
    {"stream refuse", "start|create|open|version CODE",
     "streaming: the request answers result CODE (0: accepted again); version: the version reported",
     [](Emulator& e, const Arguments& a, std::ostream& out) { e.streamControl("refuse", a, out); }},
    {"stream status", "", "streaming: one line per device area and per open stream",
     [](Emulator& e, const Arguments& a, std::ostream& out) { e.streamControl("status", a, out); }},
    {"stream playback", "CLASS FRAME CHANNEL [COUNT]", "streaming: prints playback samples of the class's device",
     [](Emulator& e, const Arguments& a, std::ostream& out) { e.streamControl("playback", a, out); }},
    {"fault refuse", "CATEGORY|any COMMAND|any VALUE MS",
     "for MS milliseconds, matching device commands are not carried out and answer with status VALUE",
     [](Emulator& e, const Arguments& a, std::ostream&) {
         // Written out instead of using commandFault() because the last argument is a time, not a
         // count. `fault refuse any any 5 2000` sets status 5 for the two seconds from the moment
         // the request runs.
         CommandFault fault;
         fault.kind = CommandFault::Kind::Refuse;
         fault.category = anyOr(a[0]);
         fault.command = anyOr(a[1]);
         fault.value = parseNumber(a[2]);
         fault.until = std::chrono::steady_clock::now() + std::chrono::milliseconds(parseNumber(a[3]));
         e.addCommandFault(fault);
     }},
    {"fault busy-open", "MS", "opens are answered busy for MS milliseconds",
     [](Emulator& e, const Arguments& a, std::ostream&) {
         e.setBusyOpen(std::chrono::milliseconds(parseNumber(a[0])));
     }},
    {"fault driver-minimum", "VERSION", "the driver asks for at least this interface version (0: its normal one)",
     [](Emulator& e, const Arguments& a, std::ostream&) { e.setDriverMinimum(parseNumber(a[0])); }},
    {"fault wait-fail", "[N]", "the next N wait requests (1 when left out) complete with an error",
     [](Emulator& e, const Arguments& a, std::ostream&) { e.failNextWaits(a.empty() ? 1 : int(parseNumber(a[0]))); }},
    {"fault wait-malformed", "[N]", "the next N wait requests (1 when left out) answer 8 bytes",
     [](Emulator& e, const Arguments& a, std::ostream&) {
         // The usage marks N as optional, so a[0] may not exist and is read only after the empty
         // test. `fault wait-malformed` alone passes 1, with 3 it passes 3.
         e.malformNextWaits(a.empty() ? 1 : int(parseNumber(a[0])));
     }},
    {"fault extra-handles", "N", "the root status claims N more device handles than it holds",
     [](Emulator& e, const Arguments& a, std::ostream&) { e.setExtraHandles(parseNumber(a[0])); }},
    {"fault erase-stuck", "[0|1]", "erasing a memory segment never completes (on unless 0)",
     [](Emulator& e, const Arguments& a, std::ostream&) {
         // The empty test comes first and keeps a[0] from being read when nothing was given. No
         // argument and 1 both turn the fault on, 0 turns it off.
         e.setEraseNeverCompletes(a.empty() || parseNumber(a[0]) != 0);
     }},
    {"fault erase-fail", "[COUNT]", "erasing a memory segment fails (COUNT times; until cleared when left out)",
     [](Emulator& e, const Arguments& a, std::ostream&) { e.addCommandFault(nvmFailure(2, a)); }},
    {"fault program-fail", "[COUNT]", "writing to a memory segment fails (COUNT writes; until cleared when left out)",
     [](Emulator& e, const Arguments& a, std::ostream&) { e.addCommandFault(nvmFailure(4, a)); }},
    {"fault crc-mismatch", "[0|1]", "CRCs of memory segments come out wrong (on unless 0)",
     [](Emulator& e, const Arguments& a, std::ostream&) { e.setCrcMismatch(a.empty() || parseNumber(a[0]) != 0); }},
    {"fault reset-midway", "[0|1]",
     "a reset drops the device before it answers, so the reset answers status 4 (on unless 0)",
     [](Emulator& e, const Arguments& a, std::ostream&) { e.setResetMidway(a.empty() || parseNumber(a[0]) != 0); }},
    {"fault clear", "", "clears every fault", [](Emulator& e, const Arguments&, std::ostream&) { e.clearFaults(); }},
    {"help", "[REQUEST]", "lists the requests (only those named REQUEST when given)",
     [](Emulator&, const Arguments& a, std::ostream& out) { out << controlUsage(given(a, 0)); }},
};

std::vector<std::string_view> words(std::string_view text)
{
    // The words are views into `text`, so the characters they were cut from have to outlive the
    // list.
    std::vector<std::string_view> list;
    size_t start = 0;
    while (start < text.size())
    {
        const size_t end = std::min(text.find(' ', start), text.size());
        // Skips the empty stretch between two spaces in a row, so a word has at least one
        // character. requiredArguments() relies on that when it calls front().
        if (end > start)
            list.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return list;
}

// The arguments a usage requires: its words outside brackets.
size_t requiredArguments(std::string_view usage)
{
    // For `MODEL [SERIAL [VERSION]]` MODEL counts. [SERIAL is optional and raises depth to 1;
    // [VERSION]] opens one bracket and closes two, which brings depth back to 0. The result is 1.
    size_t count = 0;
    int depth = 0;
    for (auto word : words(usage))
    {
        // The depth test covers a word inside brackets that does not start with one itself.
        // Brackets are counted after it, so a closing bracket at the end of a word takes effect
        // from the next word.
        if (depth == 0 && word.front() != '[')
            ++count;
        depth += int(std::count(word.begin(), word.end(), '[')) - int(std::count(word.begin(), word.end(), ']'));
    }
    return count;
}

std::string usageLine(const ControlRequest& request)
{
    std::string line(request.name);
    if (!request.arguments.empty())
        line += " " + std::string(request.arguments);
    return line;
}

// The error for a request no row names: a family without its second word
// lists the family's members.
std::string unknownRequest(const Arguments& request)
{
    // The caller has made sure there is a first word. `driver` gives `usage: driver load|unload
    // ...`, `driver stop` gives `unknown driver 'stop'`, and `foo`, which starts no two-word name,
    // gives `unknown request 'foo'`.
    std::string members;
    for (const auto& row : kRequests)
    {
        const auto name = words(row.name);
        if (name.size() > 1 && name[0] == request[0])
            members += (members.empty() ? "" : "|") + std::string(name[1]);
    }
    if (members.empty())
        return "unknown request '" + request[0] + "'";
    if (request.size() < 2)
        return "usage: " + request[0] + " " + members + " ...";
    return "unknown " + request[0] + " '" + request[1] + "'";
}

} // namespace

const std::vector<ControlRequest>& controlRequests()
{
    return kRequests;
}

std::string controlUsage(std::string_view topic)
{
    std::string text;
    for (const auto& row : kRequests)
    {
        // A topic selects a row by its first word or by its full name: `plug` lists plug, plug
        // outdated and plug class, while `log clear` as one string lists a single row. An empty
        // topic lists the whole table.
        if (!topic.empty() && words(row.name)[0] != topic && row.name != topic)
            continue;
        text += "  " + usageLine(row) + "\n      " + std::string(row.help) + "\n";
    }
    // A topic that matches nothing is an error, thrown here. For the help request
    // runControlRequest() turns it into an error line; a direct caller has to catch it.
    if (text.empty())
        throw std::runtime_error("unknown request '" + std::string(topic) + "'");
    text += "\nDEVICE is a device handle (0x...), a serial number or a model name (its first device).\n"
            "CLASS is the interface class of a root driver: 0, 1 or 2.\n"
            "GROUP|MASK is a notification group of the device's description, or a mask; none when left out.\n"
            "Numbers are decimal, 0x hex, or octal with a leading 0.\n";
    return text;
}

std::string runControlRequest(Emulator& emulator, const std::vector<std::string>& request)
{
    try
    {
        if (request.empty() || request[0].empty())
            throw std::runtime_error("empty request");
        // The row with the longest name the request starts with.
        const ControlRequest* found = nullptr;
        // Length of the best name so far, in words. `plug class 1 M` matches both plug and plug
        // class; the longer one has to win, or class would be taken for the model.
        size_t nameWords = 0;
        for (const auto& row : kRequests)
        {
            const auto name = words(row.name);
            // A name no longer than the best one cannot improve on it. The second test protects
            // the comparison below, which reads as many words from the request as the name has.
            if (name.size() <= nameWords || name.size() > request.size())
                continue;
            if (std::equal(name.begin(), name.end(), request.begin()))
            {
                found = &row;
                nameWords = name.size();
            }
        }
        if (found == nullptr)
            throw std::runtime_error(unknownRequest(request));
        // Arguments start after the name: for `fault vanish any 3` they are any and 3, and index 0
        // is CATEGORY.
        const Arguments arguments(request.begin() + long(nameWords), request.end());
        // This check is what lets handlers read the required arguments without testing. A handler
        // that comes to read a further one needs its usage text changed along with it.
        if (arguments.size() < requiredArguments(found->arguments))
            throw std::runtime_error("usage: " + usageLine(*found));
        // Collected apart and returned only on success: if the handler throws halfway, what it had
        // written is dropped and the answer is the error line alone.
        std::ostringstream out;
        found->handler(emulator, arguments, out);
        out << "ok\n";
        return out.str();
    }
    catch (const std::exception& e)
    {
        return std::string("error: ") + e.what() + "\n";
    }
}

} // namespace emulator
