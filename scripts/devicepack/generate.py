#!/usr/bin/env python3
"""Writes the device pack from the model table in models.py.

For every row of the table it writes three files:
  resources/Devices/<model>.xml      the device description the server reads
  emulator/profiles/<model>.profile  what the emulator needs besides it
  resources/Firmware/<image>.bin     the firmware image the description lists

Usage:
  generate.py              write the files into this source tree
  generate.py --out DIR    write them below DIR instead (same relative paths)
  generate.py --check      compare the tree with a fresh generation; exit 1
                           and name every file that is missing or differs

Every family follows the layout of its hand-made reference description
(Quindel QB, Quindel QA USB, Moravel MD (3rd Gen)); the sizes come from the
table.
"""

import argparse
import hashlib
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from models import MODELS, MORAVEL, QUINDEL, QUINDEL_USB  # noqa: E402

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))

APP_STORAGE_SIZE = 6532
RATES = [44100, 48000, 88200, 96000, 176400, 192000]
BANDS = ("low", "medium", "high")
FIRMWARE_IMAGE_SIZE = 12288
FIRMWARE_SEGMENT_SIZE = {QUINDEL: 1572864, QUINDEL_USB: 1048576, MORAVEL: 1048576}

# Notification commands (the same in every family).
CMD_INPUTS, CMD_OUTPUTS, CMD_MONITORING, CMD_SETTINGS = 1, 2, 3, 4
CMD_FLASH, CMD_NICKNAME, CMD_FW_START, CMD_FW_STOP = 6, 7, 8, 9
CMD_HALOS, CMD_QUICK_START = 10, 11

GROUP_MASKS = {"dim-mute": 0x00200000, "monitor": 0x00400000, "monitor-other": 0x00800000,
               "input-other": 0x01000000}


def hexw(value, digits=4):
    return "0x%0*X" % (digits, value)


def round_up(value, step):
    return (value + step - 1) // step * step


def field(tag, offset, bit, bits, command=None, extra=""):
    text = '<%s offset-bytes="%s" offset-bits="%d" bits="%d"' % (tag, hexw(offset), bit, bits)
    if command is not None:
        text += ' command="%d"' % command
    return text + extra + "/>"


def slug(name):
    text = name.lower().replace("+", "-plus").replace(" (2nd gen)", "2").replace(" (3rd gen)", "3")
    return "-".join(part for part in text.replace("(", " ").replace(")", " ").split())


def firmware_file(model):
    return "%s-app-%d.bin" % (slug(model.name), model.firmware)


class Unit:
    """Everything the files of one model need, derived from its table row."""

    def __init__(self, m):
        self.m = m
        self.family = m.family
        self.analogue_inputs = m.mic + m.line_only
        assert self.analogue_inputs % 2 == 0, m.name + ": inputs come in pairs"
        self.adat = [m.adat * n for n in (8, 4, 0)]
        self.optical = [2, 2, 0] if m.optical_spdif else [0, 0, 0]
        self.spdif = 2 if m.spdif else 0
        # Analogue outputs: the monitor pair, line pairs, headphone pairs.
        # Flexible monitoring (Quindel) keeps outputs 0-5 on the encoders and
        # lets pair k add outputs 6 + 2k to the main one, pairs being made by
        # the line pairs in order: there the headphone pairs come before the
        # line pairs, so each line pair sits where its own pair points.
        self.outputs = [("Monitor L", "Monitor", "monitor", 0), ("Monitor R", "Monitor", "monitor", 0)]
        lines, phones = [], []
        for p in range(m.line_pairs):
            a, b = 3 + 2 * p, 4 + 2 * p
            for n in (a, b):
                lines.append(("Line %d" % n, "Line %d-%d" % (a, b), "line", 0))
        for p in range(m.phone_pairs):
            label = "Headphones %d" % (p + 1) if m.phone_pairs > 1 else "Headphones"
            for side in ("L", "R"):
                phones.append(("%s %s" % (label, side), label, "phones", p + 1))
        self.outputs += phones + lines if self.family == QUINDEL else lines + phones
        self.analogue_outputs = len(self.outputs)
        # Host channels per band: playback feeds every hardware output
        # (the optical port carries ADAT or S/PDIF, counted once).
        self.playback = [self.analogue_outputs + self.spdif + self.adat[b] for b in range(3)]
        # Every hardware input has its record channel, the optical S/PDIF
        # pair like the coaxial one.
        self.record_inputs = [self.analogue_inputs + self.spdif + self.adat[b] + self.optical[b] for b in range(3)]
        self.output_entries = [self.analogue_outputs + self.spdif + self.adat[b] + self.optical[b] for b in range(3)]
        self.record_entries = [r + 2 for r in self.record_inputs]  # and the loopback pair
        self.talkback = self.family in (QUINDEL, QUINDEL_USB)
        self.mixer = [m.mixer_inputs + (1 if self.talkback else 0)] * 2 + [0]
        # Outputs with the loopback pair, one record output per hardware
        # input (the loopback pair records through its outputs), mixer inputs.
        destinations = [self.output_entries[b] + 2 + self.record_inputs[b] + self.mixer[b] for b in range(3)]
        self.routing = []
        limit = 1 << 30
        for b in range(3):
            size = next(s for s in (32, 64, 96, 128, 192, 256) if s >= destinations[b])
            size = min(size, limit)
            assert size >= destinations[b], m.name + ": routing table too small"
            self.routing.append(size)
            limit = size
        self.destinations = destinations
        self.default_sources()
        # "Dual ADAT" needs a second ADAT port.
        self.dual_adat = self.family == MORAVEL and m.adat >= 2
        self.spdif_mode = m.optical_spdif or (self.family == QUINDEL and m.adat > 0) or self.dual_adat
        self.host_mode = self.family == QUINDEL or (self.family == MORAVEL and m.spdif)
        self.mixes_meter = self.family != QUINDEL_USB
        self.halos = self.family == QUINDEL_USB
        self.clock_sources = [("Internal", 0)]
        if m.spdif:
            self.clock_sources.append(("S/PDIF", 1))
        if m.adat:
            self.clock_sources.append(("ADAT", 2))
        if m.word_clock:
            self.clock_sources.append(("Word Clock", 3))
        self.layout()

    def default_sources(self):
        """The default routing of a fresh unit gives the monitor pair and each
        headphone pair the next mix pair; a pair past the model's mixes is fed
        from the playback pair of its position instead ("input-index", the
        input's place among all inputs + 1), never from a mix it lacks."""
        m = self.m
        first_playback = self.analogue_inputs + self.spdif + self.adat[0] + self.optical[0]
        self.input_index = {}
        mix = 0
        for i in range(0, len(self.outputs), 2):
            if i != 0 and not self.outputs[i][3]:
                continue
            if mix + 1 < m.mixes:
                mix += 2
                continue
            k = i if i + 1 < self.playback[0] else 0
            self.input_index[i] = self.input_index[i + 1] = first_playback + k + 1

    def monitor_groups(self):
        """The group each analogue output follows under the default monitor
        mapping of a fresh unit, or None: with flexible monitoring outputs 0-5
        follow groups 0, 0, 1, 1, 2, 2 where the model has them and no pair is
        selected; with monitor presets preset number 2 decides."""
        if self.family == QUINDEL:
            return [i // 2 if i < 6 and i // 2 < self.m.encoders else None for i in range(len(self.outputs))]
        tokens = dict((n, t) for n, (_, t) in enumerate(monitor_presets(self), 1))[2].split(",")
        return [int(tokens[i]) if i < len(tokens) and tokens[i] != "x" else None for i in range(len(self.outputs))]

    def layout(self):
        """Places every region of the application space, as the references do."""
        m = self.m
        self.regions = [(0x0000, 16, "firmware status"), (0x0010, 16, "device status"), (0x0020, 32, "device nickname")]
        at = 0x0040
        self.inputs_at = at
        size = max(32, round_up(8 * self.analogue_inputs, 32))
        self.regions.append((at, size, "inputs: 8 bytes per analogue input"))
        at += size
        self.outputs_at = at
        self.gain_width = 2 if self.family == QUINDEL_USB else 1
        self.mutes_at = at + round_up(self.gain_width * self.analogue_outputs, 4)
        mute_bytes = (self.analogue_outputs + 7) // 8
        self.dims_at = self.mutes_at + mute_bytes
        self.enables_at = self.dims_at + 1
        self.line_refs_at = self.enables_at + 1
        size = max(32, round_up(self.line_refs_at + 1 - at, 32))
        self.regions.append((at, size, "outputs: gains, dims, mutes, hardware-control enables"))
        at += size
        self.monitoring_at = at
        self.monitoring_size = 32 if self.family == QUINDEL_USB else 64
        self.regions.append((at, self.monitoring_size, "monitoring and hardware monitor controls"))
        at += self.monitoring_size
        self.settings_at = at
        self.regions.append((at, 64, "settings"))
        at += 64
        self.meters_at = at
        self.regions.append((at, 192, "hardware meter tables, 64 bytes per band"))
        at += 192
        if self.halos:
            self.halo_at = at
            self.regions.append((at, 32, "halo settings"))
            at += 32
        if m.quick_start:
            self.quick_at = at
            self.regions.append((at, 32, "quick start"))
            at += 32
        self.app_ofs = round_up(at, 0x100)
        if self.app_ofs > at:
            self.regions.append((at, self.app_ofs - at, "reserved"))
        self.regions.append((self.app_ofs, APP_STORAGE_SIZE, "App Storage block (to %s)" %
                             hexw(self.app_ofs + APP_STORAGE_SIZE - 1)))
        end = self.app_ofs + APP_STORAGE_SIZE
        self.size = round_up(end, 0x400)
        if self.size > end:
            self.regions.append((end, self.size - end, "reserved"))


# ---- The description file ----


def header(u):
    m = u.m
    out = []
    if m.usb_id:
        where = "USB product id %s" % hexw(m.usb_id)
    else:
        where = "identity range 1, id %d" % m.tb_id
    out.append("%s: %s (%s)." % (m.name, m.form, where))
    out.append("")
    kinds = []
    pre = "%d analogue input%s" % (u.analogue_inputs, "s" if u.analogue_inputs > 1 else "")
    details = []
    if m.inst:
        details.append("%s mic/line/inst" % span(1, m.inst))
    if m.mic > m.inst:
        details.append("%s mic/line" % span(m.inst + 1, m.mic))
    if m.line_only:
        details.append("%s line" % span(m.mic + 1, u.analogue_inputs))
    if m.zephra:
        details.append("Zephra on %s" % span(1, m.zephra))
    kinds.append("%s (%s)" % (pre, ", ".join(details)))
    if m.spdif:
        kinds.append("S/PDIF coaxial in and out")
    if m.adat:
        port = "one ADAT port" if m.adat == 1 else "%d ADAT ports" % m.adat
        kinds.append("%s each way (%d channels at 44.1/48 kHz, %d at 88.2/96 kHz, none above)%s"
                     % (port, u.adat[0], u.adat[1], "; the first also carries S/PDIF" if m.optical_spdif else ""))
    lines = "" if not m.line_pairs else ", line %d-%d" % (3, 2 + 2 * m.line_pairs)
    phones = "a headphone pair" if m.phone_pairs == 1 else "%d headphone pairs" % m.phone_pairs
    kinds.append("%d analogue outputs (monitor pair%s, %s)" % (u.analogue_outputs, lines, phones))
    kinds.append("%s playback and %s record channels plus a loopback pair"
                 % ("/".join(map(str, u.playback)), "/".join(map(str, u.record_inputs))))
    if m.word_clock:
        kinds.append("word clock in")
    if len(u.clock_sources) == 1:
        kinds.append("internal clock only")
    out += wrap("Channels: " + "; ".join(kinds) + ".")
    out.append("")
    out += wrap("Router destinations per band (low / medium / high): outputs %s, record outputs %s "
                "(with the loopback pair), mixer inputs %s, so tables of %s entries; one peak meter per "
                "entry of the low band." % ("/".join(str(o + 2) for o in u.output_entries),
                                            "/".join(map(str, u.record_entries)),
                                            "/".join(map(str, u.mixer)), "/".join(map(str, u.routing))))
    out.append("")
    out.append("Application space (%d bytes):" % u.size)
    for offset, length, what in u.regions:
        out.append("  %s %5d  %s" % (hexw(offset), length, what))
    if u.family == QUINDEL:
        out.append("Temperature image (16 bytes): supported flag 0x00, reading 0x04")
        out.append("(16 bits), fan high speed 0x08.")
    out.append("")
    commands = "1 inputs, 2 outputs, 3 monitoring, 4 settings, "
    commands += "6 store state in flash, 7 nickname, 8 and 9 firmware update start and stop"
    if u.halos:
        commands += ", %d halo colours" % CMD_HALOS
    if m.quick_start:
        commands += ", %d quick start" % CMD_QUICK_START
    out += wrap("Notification commands: " + commands + ".")
    if u.family == MORAVEL:
        out.append("Current firmware: version %d (reported in the system information" % m.firmware)
        out.append("word).")
    else:
        out.append("Current firmware: App_Firmware version %d." % m.firmware)
    out.append("")
    out.append("Generated by scripts/devicepack/generate.py from its model table:")
    out.append("change the table and run it again rather than editing this file.")
    return out


def span(first, last):
    return "%d" % first if first == last else "%d-%d" % (first, last)


def wrap(text, width=74):
    lines, line = [], ""
    for word in text.split(" "):
        if line and len(line) + 1 + len(word) > width:
            lines.append(line)
            line = word
        else:
            line = word if not line else line + " " + word
    if line:
        lines.append(line)
    return lines


def comment(lines, indent):
    pad = " " * indent
    text = [pad + "<!-- " + lines[0]]
    text += [pad + "     " + line if line else "" for line in lines[1:]]
    text[-1] += " -->"
    return text


def band_pins(pin, present):
    """pin, pin-m, pin-h attributes for a channel present in the given bands."""
    text = 'pin="%s"' % hexw(pin, 3)
    if present[0] and not present[1]:
        text += ' pin-m="0"'
    elif present[1] and not present[2]:
        text += ' pin-h="0"'
    return text


def adat_present(k):
    """ADAT channel k (0-based over all ports): in the medium band only the
    first four of each port, in the high band none."""
    return (True, k % 8 < 4, False)


def description(u):
    m = u.m
    x = ['<?xml version="1.0" encoding="utf-8"?>']
    x += comment(header(u), 0)
    x.append("<device>")
    x.append('  <appspace appspace-size="%s" app-ofs="%s" appstorage-size="%d" flash-command="%d"/>'
             % (hexw(u.size), hexw(u.app_ofs), APP_STORAGE_SIZE, CMD_FLASH))
    x.append('  <nickname offset-bytes="0x0020" bytes="32" command="%d"/>' % CMD_NICKNAME)
    x += firmware(u)
    x += presets(u)
    x += notifications(u)
    x += clocking(u)
    x += inputs(u)
    x += outputs(u)
    x += record_outputs(u)
    x += monitoring(u)
    x += routing(u)
    x += mixer(u)
    x += settings(u)
    x += state(u)
    if m.quick_start:
        x += quick_start(u)
    if u.halos:
        x += halos(u)
    x.append("</device>")
    return "\n".join(x)


def firmware(u):
    m = u.m
    x = ['  <firmware start-notification="%d" stop-notification="%d">' % (CMD_FW_START, CMD_FW_STOP)]
    attrs = 'name="App_Firmware" nickname="Application" version="%d" file="%s"' % (m.firmware, firmware_file(m))
    if u.family == MORAVEL:
        x.append("    <segment %s/>" % attrs)
    else:
        x.append('    <segment %s encrypted="false">' % attrs)
        x.append("      " + field("version", 0x0000, 0, 16))
        x.append("      " + field("encrypted", 0x0008, 0, 1))
        x.append("    </segment>")
    x.append("  </firmware>")
    return x


def presets(u):
    m = u.m
    names = ["Direct Routing", "System Playback"]
    if u.family == MORAVEL:
        names.append("Standalone Preamp")
        if u.dual_adat:
            names.append("Dual ADAT")
    else:
        # The mixer knows the 2 and 8 channel analogue presets.
        names.append("%d Channel Analogue" % (8 if u.analogue_inputs >= 8 else 2))
        if u.family == QUINDEL and (m.spdif or m.adat):
            names.append("Analogue + Digital")
    names.append("Clear Custom Mix")
    return ["  <preset>"] + ['    <enum value="%s"/>' % n for n in names] + ["  </preset>"]


def group_names(u):
    names = ["dim-mute", "monitor"]
    if u.family == MORAVEL:
        if u.m.zephra or u.m.alt_speakers:
            names.append("monitor-other")
        names.append("input-other")
    return names


def notifications(u):
    x = ["  <notifications>"]
    for name in group_names(u):
        x.append('    <group name="%s" value="%s"/>' % (name, hexw(GROUP_MASKS[name], 8)))
    return x + ["  </notifications>"]


def clocking(u):
    x = []
    if len(u.clock_sources) == 1:
        x.append("  <!-- Without a digital input the unit always runs on its own clock. -->")
    x.append('  <clocking supports-locked-status="%s">' % ("true" if len(u.clock_sources) > 1 else "false"))
    x.append("    <clock-source>")
    x += ['      <enum value="%s" option="%d"/>' % s for s in u.clock_sources]
    x.append("    </clock-source>")
    x.append("    <sample-rate>")
    x += ['      <enum value="%d"/>' % r for r in RATES]
    x.append("    </sample-rate>")
    x.append("  </clocking>")
    return x


def pair_name(kind, i):
    """Name and stereo name of channel i (0-based) of a numbered kind."""
    left = i - i % 2 + 1
    return "%s %d" % (kind, i + 1), "%s %d-%d" % (kind, left, left + 1)


def digital_channels(u):
    """The S/PDIF, ADAT and optical S/PDIF channels, the same pins both ways."""
    m = u.m
    x = []
    if m.spdif:
        x.append('    <spdif-rca name="S/PDIF L" stereo-name="S/PDIF" pin="0x200"/>')
        x.append('    <spdif-rca name="S/PDIF R" stereo-name="S/PDIF" pin="0x201"/>')
    for k in range(u.adat[0]):
        name, stereo = pair_name("ADAT", k)
        x.append('    <adat name="%s" stereo-name="%s" %s/>' % (name, stereo, band_pins(0x300 + k, adat_present(k))))
    if m.optical_spdif:
        for side, pin in (("L", 0x202), ("R", 0x203)):
            x.append('    <spdif-opt name="Optical S/PDIF %s" stereo-name="Optical S/PDIF" pin="%s" pin-h="0" '
                     'optical="0"/>' % (side, hexw(pin, 3)))
    return x


def channel_order(u, analogue):
    """The list order of the channels, for the comments."""
    order = ["analogue 1-%d" % analogue]
    if u.m.spdif:
        order.append("S/PDIF L/R")
    if u.m.adat:
        order.append("ADAT 1-%d" % u.adat[0])
    if u.m.optical_spdif:
        order.append("optical S/PDIF L/R (the optical port carries one or the other)")
    return order


def inputs(u):
    m = u.m
    quindel = u.family == QUINDEL
    order = channel_order(u, u.analogue_inputs) + ["playback 1-%d" % u.playback[0]]
    if u.family == MORAVEL:
        # The front panel sets gain and 48V; the computer sets the mode, the
        # Zephra voicing and the pad, which the unit reports back through
        # the "input-other" group.
        bits = ["mode (bits 0-1)"]
        if m.zephra:
            bits.append("Zephra (bit 5, inputs %s)" % span(1, m.zephra))
        bits.append("pad (bit 6)")
        text = ("Inputs, in list order: %s. Each analogue input has 8 bytes from %s: %s; line inputs "
                "without a preamp have only the Line mode (0) and the pad. Gain and 48V phantom power are "
                "front-panel controls that the unit does not report."
                % (", ".join(order), hexw(u.inputs_at), ", ".join(bits)))
    else:
        bits = ["mode (bits 0-1)", "phantom (bit 2)"]
        if quindel:
            bits += ["phase (bit 3)", "high-pass filter (bit 4)"]
        bits.append("stereo link (bit 7, left input of a pair)")
        if quindel:
            bits.append("line input reference (byte 1 bit 0)")
        bits.append("mic, line and instrument gain (bytes 2, 3, 4)")
        text = ("Inputs, in list order: %s. Each analogue input has 8 bytes from %s: %s; line inputs "
                "without a preamp have only the Line mode (0), the stereo link%s and the line gain."
                % (", ".join(order), hexw(u.inputs_at), ", ".join(bits), ", the reference" if quindel else ""))
    x = comment(wrap(text, 72), 2)
    size = max(32, round_up(8 * u.analogue_inputs, 32))
    x.append('  <inputs offset-bytes="%s" bytes="%d" command="%d">' % (hexw(u.inputs_at), size, CMD_INPUTS))
    for i in range(u.analogue_inputs):
        x += analogue_input(u, i)
    x += digital_channels(u)
    for i in range(u.playback[0]):
        name, stereo = pair_name("Playback", i)
        present = tuple(i < u.playback[b] for b in range(3))
        x.append('    <playback name="%s" stereo-name="%s" %s/>' % (name, stereo, band_pins(0x400 + i, present)))
    x.append("  </inputs>")
    return x


def analogue_input(u, i):
    m = u.m
    base = u.inputs_at + 8 * i
    name, stereo = pair_name("Analogue", i)
    preamp = i < m.mic
    moravel = u.family == MORAVEL
    talkback = ' supports-talkback="true"' if u.talkback and preamp else ""
    x = ['    <analogue name="%s" stereo-name="%s" pin="%s"%s>' % (name, stereo, hexw(0x100 + i, 3), talkback)]
    c = CMD_INPUTS
    x.append("      " + field("mode", base, 0, 2, c)[:-2] + ">")
    if preamp:
        x.append('        <enum value="Mic" option="0"/>')
        x.append('        <enum value="Line" option="1"/>')
        if i < m.inst:
            x.append('        <enum value="Inst" option="2"/>')
    else:
        x.append('        <enum value="Line" option="0"/>')
    x.append("      </mode>")
    if moravel:
        if i < m.zephra:
            x.append("      " + field("zephra", base, 5, 1, c))
        x.append("      " + field("pad", base, 6, 1, c))
        x.append("    </analogue>")
        return x
    if preamp:
        x.append("      " + field("phantom", base, 2, 1, c))
        if u.family == QUINDEL:
            x.append("      " + field("phase", base, 3, 1, c))
            x.append("      " + field("hpf", base, 4, 1, c))
    if i % 2 == 0:
        x.append("      " + field("stereo-link", base, 7, 1, c))
    if u.family == QUINDEL:
        x.append("      " + field("line-input-ref", base + 1, 0, 1, c))
    if preamp:
        x.append("      " + field("mic-gain", base + 2, 0, 8, c))
    x.append("      " + field("line-gain", base + 3, 0, 8, c))
    if preamp and i < m.inst:
        x.append("      " + field("inst-gain", base + 4, 0, 8, c))
    x.append("    </analogue>")
    return x


def outputs(u):
    m = u.m
    order = channel_order(u, u.analogue_outputs)
    order[0] = "analogue 1-%d (%s)" % (u.analogue_outputs, ", ".join(dict.fromkeys(o[1] for o in u.outputs)))
    gains = ("one signed 16-bit level in dB per analogue output" if u.gain_width == 2
             else "one attenuation byte per analogue output (dB below full level)")
    lines = [o for o in u.outputs if o[2] == "line"]
    refs = u.family != QUINDEL_USB and lines
    text = ("Outputs, in list order: %s. From %s: %s, mutes from %s (bit k: analogue output k), monitor "
            "dims (%s bits 0-1), the monitor pair's front-panel enables (%s: gain bits 0-1, dim 2-3, "
            "mute 4-5, control 6-7)%s." % (", ".join(order), hexw(u.outputs_at), gains, hexw(u.mutes_at),
                                           hexw(u.dims_at), hexw(u.enables_at),
                                           (", line output references (%s, one bit per line output)"
                                            % hexw(u.line_refs_at)) if refs else ""))
    x = comment(wrap(text, 72), 2)
    size = max(32, round_up(u.line_refs_at + 1 - u.outputs_at, 32))
    x.append('  <outputs offset-bytes="%s" bytes="%d" command="%d">' % (hexw(u.outputs_at), size, CMD_OUTPUTS))
    c = CMD_OUTPUTS
    line_index = 0
    groups = u.monitor_groups()
    for i, (name, stereo, role, phones) in enumerate(u.outputs):
        attrs = 'name="%s" stereo-name="%s" pin="%s"' % (name, stereo, hexw(0x100 + i, 3))
        if role == "monitor":
            attrs += ' monitor="true"'
        if groups[i] is not None:
            attrs += ' hardware-controls="%d"' % groups[i]
        if phones:
            attrs += ' headphone="%d"' % phones
        if i in u.input_index:
            attrs += ' input-index="%d"' % u.input_index[i]
        x.append("    <analogue %s>" % attrs)
        gain_mode = ' gain-mode="gain"' if u.gain_width == 2 else ""
        x.append("      " + field("gain", u.outputs_at + u.gain_width * i, 0, 8 * u.gain_width, c, gain_mode))
        x.append("      " + field("mute", u.mutes_at + i // 8, i % 8, 1, c))
        if role == "monitor":
            x.append("      " + field("dim", u.dims_at, i, 1, c))
            for k, what in enumerate(("gain", "dim", "mute", "control")):
                x.append("      " + field("enable-hardware-" + what, u.enables_at, 2 * k + i, 1, c))
        if role == "line" and refs:
            x.append("      " + field("line-output-ref", u.line_refs_at, line_index, 1, c))
            line_index += 1
        x.append("    </analogue>")
    x += digital_channels(u)
    x.append("  </outputs>")
    return x


def hardware_inputs(u):
    """(name, present per band) of every input that has a record channel."""
    m = u.m
    names = [("Analogue %d" % (i + 1), (True, True, True)) for i in range(u.analogue_inputs)]
    if m.spdif:
        names += [("S/PDIF L", (True, True, True)), ("S/PDIF R", (True, True, True))]
    names += [("ADAT %d" % (k + 1), adat_present(k)) for k in range(u.adat[0])]
    if m.optical_spdif:
        names += [("Optical S/PDIF L", (True, True, False)), ("Optical S/PDIF R", (True, True, False))]
    return names


def record_outputs(u):
    count = u.record_inputs[0]
    text = ("Record channels towards the host: the loopback pair (host channels %d-%d, columns 0 and 1 of "
            "every band), then one channel per hardware input (host channels 1-%d from pin 0x400), "
            "recording that input by default." % (count + 1, count + 2, count))
    if u.m.adat:
        text += " ADAT channels are recorded where their band carries them."
    x = comment(wrap(text, 72), 2)
    x.append('  <record-outputs mutable="true">')
    x.append('    <loopback name="Loopback L" stereo-name="Loopback" pin="%s"/>' % hexw(0x400 + count, 3))
    x.append('    <loopback name="Loopback R" stereo-name="Loopback" pin="%s"/>' % hexw(0x401 + count, 3))
    for j, (name, present) in enumerate(hardware_inputs(u)):
        x.append('    <record %s input="%d"/> <!-- %s -->' % (band_pins(0x400 + j, present), j, name))
    x.append("  </record-outputs>")
    return x


def monitor_presets(u):
    """(name, mapping text) of the monitor presets: which analogue outputs
    follow the monitor knob (0) and which do not (x)."""
    roles = [o[2] for o in u.outputs]

    def mapping(follow):
        tokens = ["0" if r in follow else "x" for r in roles]
        while tokens and tokens[-1] == "x":
            tokens.pop()
        return ",".join(tokens)

    presets = [("Monitor", mapping({"monitor"}))]
    has_lines = "line" in roles
    if has_lines:
        presets.append(("Monitor and Line", mapping({"monitor", "line"})))
    presets.append(("Monitor and Headphones", mapping({"monitor", "phones"})))
    if has_lines:
        presets.append(("All Outputs", mapping({"monitor", "line", "phones"})))
    return presets


def monitoring(u):
    m = u.m
    at = u.monitoring_at
    c = CMD_MONITORING
    if u.family == QUINDEL:
        controls = ["monitor"] + ["headphones %d" % (p + 1) for p in range(u.m.phone_pairs)]
        controls = controls[: m.encoders]
        text = ("Monitoring from %s: %d front-panel encoder%s, one per output pair (%s), each with its level "
                "as an attenuation byte (from %s) and dim and mute switches (bits 0-1 of one byte each, from "
                "%s); the talkback switch at %s bit 0. Flexible monitoring: the first six outputs follow the "
                "encoders in pairs, and each line pair, once selected, joins the main encoder; the selection "
                "is kept in App Storage (%s + 6412)."
                % (hexw(at), m.encoders, "s" if m.encoders > 1 else "", ", ".join(controls), hexw(at),
                   hexw(at + 4), hexw(at + 8), hexw(u.app_ofs)))
        x = comment(wrap(text, 72), 2)
        x.append('  <monitoring offset-bytes="%s" bytes="%d" command="%d" flexible-monitoring="true">'
                 % (hexw(at), u.monitoring_size, c))
        x.append("    <hardware-controls>")
        for g in range(m.encoders):
            x.append('      <group knob="encoder" strategy="quindel" snapshotable="true" min-gain="-127" '
                     'max-gain="0">')
            x.append("        " + field("gain", at + g, 0, 8, c))
            x.append("        " + field("dim", at + 4 + g, 0, 1, c))
            x.append("        " + field("mute", at + 4 + g, 1, 1, c))
            x.append("      </group>")
        x.append("      " + field("talkback", at + 8, 0, 1, c))
        x.append("    </hardware-controls>")
        x.append("  </monitoring>")
        return x

    presets = monitor_presets(u)
    if u.family == QUINDEL_USB:
        text = ("Monitoring from %s: one front-panel monitor knob (a pot) whose level is an attenuation byte "
                "(%s), dim and mute (%s bits 0-1) and the talkback switch (%s bit 0). Monitor presets choose "
                "which outputs follow the knob; the preset number is kept in App Storage (%s + 6412)."
                % (hexw(at), hexw(at), hexw(at + 1), hexw(at + 2), hexw(u.app_ofs)))
    else:
        switches = "dim, mute" + (", alternative-speaker enable and alternative speakers" if m.alt_speakers else "")
        text = ("Monitoring from %s: one front-panel monitor knob (a pot) whose level the device keeps as a "
                "signed 16-bit number of dB (%s, -112 to +6 dB), %s (%s bits 0-%d).%s Monitor presets choose "
                "which outputs follow the knob; the preset number is kept in App Storage (%s + 6412)."
                % (hexw(at), hexw(at), switches, hexw(at + 2), 3 if m.alt_speakers else 1,
                   " The alternative speakers are line 3-4." if m.alt_speakers else "", hexw(u.app_ofs)))
    x = comment(wrap(text, 72), 2)
    x.append('  <monitoring offset-bytes="%s" bytes="%d" command="%d">' % (hexw(at), u.monitoring_size, c))
    x.append("    <preset>")
    for number, (name, mapping) in enumerate(presets, 1):
        x.append('      <enum value="%s" option="%d" mapping="%s"/>' % (name, number, mapping))
    x.append("    </preset>")
    x.append("    <hardware-controls>")
    if u.family == QUINDEL_USB:
        x.append('      <group knob="pot" strategy="quindel" min-gain="-127" max-gain="0">')
        x.append("        " + field("gain", at, 0, 8, c))
        x.append("        " + field("dim", at + 1, 0, 1, c))
        x.append("        " + field("mute", at + 1, 1, 1, c))
        x.append("      </group>")
        x.append("      " + field("talkback", at + 2, 0, 1, c))
    else:
        x.append('      <group knob="pot" strategy="velk" snapshotable="true" min-gain="-112" max-gain="6">')
        x.append("        " + field("gain", at, 0, 16, c))
        x.append("        " + field("dim", at + 2, 0, 1, c))
        x.append("        " + field("mute", at + 2, 1, 1, c))
        if m.alt_speakers:
            x.append("        " + field("alt-enable", at + 2, 2, 1, c))
            x.append("        " + field("alt", at + 2, 3, 1, c))
        x.append("      </group>")
    x.append("    </hardware-controls>")
    x.append("  </monitoring>")
    return x


def routing(u):
    attrs = 'num="%d"' % u.routing[0]
    if u.routing[1] != u.routing[0]:
        attrs += ' num-m="%d"' % u.routing[1]
    if u.routing[2] != u.routing[1]:
        attrs += ' num-h="%d"' % u.routing[2]
    return ["  <routing %s/>" % attrs]


def mixer(u):
    m = u.m
    s = u.settings_at
    mixes = "Mix A-%s" % chr(ord("A") + m.mixes // 2 - 1) if m.mixes >= 2 else "Mix A"
    if u.talkback:
        text = ("Mixer at 44.1 to 96 kHz (none above): %d mixer inputs from pin 0x600 and the talkback "
                "mixer input after them (%s), whose index the device reads at %s; %d mixes from pin 0x500 "
                "(%s), one talkback flag per mix from %s (bit k: mix k)."
                % (m.mixer_inputs, hexw(0x600 + m.mixer_inputs, 3), hexw(s + 0x30), m.mixes, mixes,
                   hexw(s + 0x34)))
    else:
        text = ("Mixer at 44.1 to 96 kHz (none above): %d mixer inputs from pin 0x600, %d mixes from pin "
                "0x500 (%s); no talkback." % (m.mixer_inputs, m.mixes, mixes))
    x = comment(wrap(text, 72), 2)
    x.append('  <mixer high="false">')
    if u.talkback:
        x.append('    <inputs num="%d" pin0="0x600">' % m.mixer_inputs)
        x.append("      " + field("talkback-input", s + 0x30, 0, 8, CMD_SETTINGS))
        x.append("    </inputs>")
        x.append('    <mixes num="%d" pin0="0x500">' % m.mixes)
        x.append("      " + field("talkback-map", s + 0x34, 0, 1, CMD_SETTINGS))
        x.append("    </mixes>")
    else:
        x.append('    <inputs num="%d" pin0="0x600"/>' % m.mixer_inputs)
        x.append('    <mixes num="%d" pin0="0x500"/>' % m.mixes)
    x.append("  </mixer>")
    return x


def route_entries(u, band):
    """The router entries of a band as (kind, name), in the order the server
    fills the table: the record outputs of the hardware inputs present in
    the band (the loopback pair records through its outputs), then the
    outputs present in the band with the loopback pair last, then the mixer
    inputs with the talkback input after them."""
    m = u.m
    entries = [("record", name) for name, present in hardware_inputs(u) if present[band]]
    entries += [("output", o[0]) for o in u.outputs]
    if m.spdif:
        entries += [("output", "S/PDIF L"), ("output", "S/PDIF R")]
    entries += [("output", "ADAT %d" % (k + 1)) for k in range(u.adat[0]) if adat_present(k)[band]]
    if m.optical_spdif and band < 2:
        entries += [("output", "Optical S/PDIF L"), ("output", "Optical S/PDIF R")]
    entries += [("output", "Loopback L"), ("output", "Loopback R")]
    entries += [("mixer", "Mixer input %d" % (k + 1)) for k in range(u.mixer[band])]
    return entries


def meter_rows(u, band):
    """Each front-panel meter source names the router entries whose level it
    shows: "Analogue" the record outputs of the analogue inputs, "Playback"
    the analogue outputs, "Mixes" the first mixer inputs, one per mix."""
    entries = route_entries(u, band)
    analogue = {"Analogue %d" % (i + 1) for i in range(u.analogue_inputs)}
    outputs = {o[0] for o in u.outputs}
    rows = [("Analogue", [k for k, (kind, name) in enumerate(entries) if kind == "record" and name in analogue]),
            ("Playback", [k for k, (kind, name) in enumerate(entries) if kind == "output" and name in outputs])]
    if u.mixes_meter and u.mixer[band]:
        mixer = [k for k, (kind, name) in enumerate(entries) if kind == "mixer"]
        rows.append(("Mixes", mixer[: u.m.mixes]))
    return rows


def settings(u):
    m = u.m
    s = u.settings_at
    c = CMD_SETTINGS
    parts = []
    if u.dual_adat:
        parts.append("optical port mode (%s: the mode's number, 2 while both ADAT ports carry one stream at "
                     "88.2/96 kHz; %s: optical output mask)" % (hexw(s), hexw(s + 1)))
    elif u.spdif_mode:
        parts.append("S/PDIF mode (%s: the mode's number; %s: optical output mask, bit 0 while S/PDIF uses the "
                     "optical port)" % (hexw(s), hexw(s + 1)))
    parts.append("meter source (%s)" % hexw(s + 2))
    if u.host_mode:
        parts.append("host mode (%s)" % hexw(s + 3))
    parts.append("standalone (%s bit 0), phantom persistence (%s bit 1)" % (hexw(s + 4), hexw(s + 4)))
    linked = u.family == MORAVEL and m.line_pairs
    if linked:
        parts.append("linked line references (%s bit 2)" % hexw(s + 4))
    if u.host_mode:
        parts.append("delay compensation (%s: supported bit 0, analogue/S-PDIF enabled bit 1, Pro Tools "
                     "enabled bit 2; analogue/S-PDIF delay %s and Pro Tools delay %s, 16 bits each)"
                     % (hexw(s + 8), hexw(s + 10), hexw(s + 12)))
    if u.talkback:
        parts.append("talkback (%s bit 0 enable, %s source attenuation, %s mix attenuation as a 32-bit signed "
                     "number)" % (hexw(s + 16), hexw(s + 17), hexw(s + 20)))
    text = ("Settings from %s: %s. The hardware meter tables hold, per band, one byte per front-panel meter: "
            "the router entry whose level it shows (low %s, medium %s, high %s), entries counted in the order "
            "the router fills them: record outputs, then outputs, then mixer inputs. \"Analogue\" shows the "
            "analogue inputs' record outputs, \"Playback\" the analogue outputs%s.%s%s"
            % (hexw(s), ", ".join(parts), hexw(u.meters_at), hexw(u.meters_at + 64), hexw(u.meters_at + 128),
               ", \"Mixes\" the first mixer inputs, one per mix" if u.mixes_meter else "",
               "" if u.host_mode else " No delay compensation.", "" if u.talkback else " No talkback."))
    x = comment(wrap(text, 72), 2)
    x.append("  <settings>")
    sizes = {QUINDEL: [32, 64, 128, 256, 512, 1024, 2048], QUINDEL_USB: [16, 32, 64, 128, 256, 512, 1024],
             MORAVEL: [32, 64, 128, 256, 512, 1024]}[u.family]
    x.append("    <buffer-size>")
    x += ['      <enum value="%d"/>' % n for n in sizes]
    x.append("    </buffer-size>")
    if u.dual_adat:
        # The second port's ADAT channels at 88.2/96 kHz come with "Dual ADAT".
        x.append('    <spdif-mode name="Optical Ports" num="1" default="RCA">')
        x.append("      <mode>")
        x.append('        <enum value="RCA" option="0"/>')
        x.append('        <enum value="Dual ADAT" option="2"/>')
        x.append("      </mode>")
    elif u.spdif_mode:
        x.append('    <spdif-mode name="Optical Port" num="0" default="RCA">')
        x.append("      <mode>")
        x.append('        <enum value="RCA" option="0"/>')
        x.append('        <enum value="Optical" option="1"/>')
        x.append("      </mode>")
    if u.spdif_mode:
        x.append("      " + field("input", s, 0, 8, c))
        x.append("      " + field("output", s + 1, 0, 8, c))
        x.append("    </spdif-mode>")
    x.append("    " + field("meter-source", s + 2, 0, 8, c)[:-2] + ">")
    x.append('      <enum value="Analogue" option="0"/>')
    x.append('      <enum value="Playback" option="1"/>')
    if u.mixes_meter:
        x.append('      <enum value="Mixes" option="2"/>')
    x.append("    </meter-source>")
    x.append("    <hardware-meters>")
    for band, suffix in enumerate("lmh"):
        x.append('      <meters-%s offset-bytes="%s" bytes="64" command="%d">'
                 % (suffix, hexw(u.meters_at + 64 * band), c))
        for name, values in meter_rows(u, band):
            x.append('        <meter name="%s" value="%s"/>' % (name, ",".join(map(str, values))))
        x.append("      </meters-%s>" % suffix)
    x.append("    </hardware-meters>")
    if u.host_mode:
        x.append("    " + field("host-mode", s + 3, 0, 8, c)[:-2] + ">")
        x.append('      <enum value="Normal" option="0"/>')
        x.append('      <enum value="Pro Tools" option="1"/>')
        x.append("    </host-mode>")
    x.append("    " + field("standalone", s + 4, 0, 1, c))
    x.append("    " + field("phantom-persistence", s + 4, 1, 1, c))
    if linked:
        x.append("    " + field("line-ref-linked", s + 4, 2, 1, c))
    if u.host_mode:
        x.append("    <delay-compensation>")
        x.append("      " + field("supported", s + 8, 0, 1))
        x.append("      " + field("analogue-spdif-enabled", s + 8, 1, 1, c))
        x.append("      " + field("analogue-spdif-value", s + 10, 0, 16, c))
        x.append("      " + field("protools-enabled", s + 8, 2, 1, c))
        x.append("      " + field("protools-value", s + 12, 0, 16, c))
        x.append("    </delay-compensation>")
    else:
        x.append("    <delay-compensation/>")
    if u.talkback:
        x.append('    <talkback mix-attenuation="-20" default-input="Analogue 1">')
        x.append("      " + field("enable", s + 16, 0, 1, c))
        x.append("      " + field("source-attenuation", s + 17, 0, 8, c))
        x.append("      " + field("mix-attenuation", s + 20, 0, 32, c))
        x.append("    </talkback>")
    x.append("  </settings>")
    return x


def state(u):
    if u.family == QUINDEL:
        return ['  <state appspace-size="16">',
                '    <temperature-supported offset-bytes="0x00" offset-bits="0" bits="1"/>',
                '    <temperature-value offset-bytes="0x04" offset-bits="0" bits="16"/>',
                '    <fan-high-speed offset-bytes="0x08" offset-bits="0" bits="1"/>',
                "  </state>"]
    return ["  <state>", "    " + field("power-mode", 0x0010, 0, 2), "  </state>"]


def quick_start(u):
    x = comment(["Out of the box the unit offers its online set-up as a storage device:",
                 "the flag at %s bit 0 (command %d) ends that mode." % (hexw(u.quick_at), CMD_QUICK_START)], 2)
    x.append('  <quick-start url="https://start.example.com/setup/">')
    x.append("    " + field("msd-mode", u.quick_at, 0, 1, CMD_QUICK_START))
    x.append("  </quick-start>")
    return x


COLOURS = ["Red", "Amber", "Pink", "Green", "Light Blue", "Blue", "Light Pink"]


def halos(u):
    h = u.halo_at + 4
    n = u.m.mic
    text = ("Gain halos from %s: good, pre-clip and clipping colours (%s, %s, %s), preview mode (%s) and the "
            "colour each preamp input's halo shows (%s-%s), all written with command %d."
            % (hexw(h), hexw(h), hexw(h + 1), hexw(h + 2), hexw(h + 3), hexw(h + 4), hexw(h + 3 + n), CMD_HALOS))
    x = comment(wrap(text, 72), 2)
    x.append("  <halo-settings>")
    x.append("    <available-colours>")
    x += ['      <enum value="%s" option="%d"/>' % (name, i) for i, name in enumerate(COLOURS, 1)]
    x.append("    </available-colours>")
    for k, tag in enumerate(("good-meter-colour", "pre-clip-meter-colour", "clipping-meter-colour",
                             "enable-preview-mode")):
        x.append("    " + field(tag, h + k, 0, 8, CMD_HALOS))
    x.append("    <halos>")
    for i in range(n):
        x.append("      " + field("halo", h + 4 + i, 0, 8, CMD_HALOS))
    x.append("    </halos>")
    x.append("  </halo-settings>")
    return x


# ---- The emulator profile ----


def profile(u):
    m = u.m
    p = ["# Emulated %s, a %s. Its application" % (m.name, m.form),
         "# space, App Storage offset, flash command, router and mixer sizes,",
         "# notification groups and front-panel monitor controls come from",
         "# resources/Devices/%s.xml; this is the rest." % m.name,
         "# Generated by scripts/devicepack/generate.py from its model table."]
    if m.usb_id:
        p.append("product-id = %s" % hexw(m.usb_id))
        p.append("interface-class = 1")
    else:
        p.append("product-id = 2")
        p.append("identity = 1 %d" % m.tb_id)
        p.append("interface-class = 0")
    p.append("serial = %s" % m.serial)
    p.append("factory-serial = %d" % m.factory_serial)
    if u.family == MORAVEL:
        p.append("# Moravel units report their installed firmware version here.")
        p.append("system-info-word = %d" % m.firmware)
    else:
        p.append("system-info-word = %s" % hexw(0x0100 + (m.tb_id or 1)))
    p.append("# App_Settings holds the flash copy of the %d-byte application space." % u.size)
    p.append("segment = App_Env 4096")
    p.append("segment = App_Settings 65536")
    p.append("segment = App_Firmware %d version=%d" % (FIRMWARE_SEGMENT_SIZE[u.family], m.firmware))
    p.append("# One peak meter per router entry (%d at low rates)." % u.routing[0])
    p.append("meters = %d" % u.routing[0])
    p.append("meter-bits = 24")
    p.append("sample-rates = " + " ".join(map(str, RATES)))
    p.append("sample-rate = 48000")
    p.append('# "Internal" in the description\'s clock sources.')
    p.append("clock-source = 0")
    p.append("locked = 1")
    if u.family != QUINDEL:
        mode = 2 if m.bus_powered else 1
        p.append("# Power mode at 0x0010: %d, running on %s." % (mode, "USB bus power" if m.bus_powered
                                                                  else "its external supply"))
        p.append("appspace = 0x0010 %02X" % mode)
    at = u.monitoring_at
    if u.family == QUINDEL:
        p.append("# The monitor encoders (%s-%s) leave the factory at -20 dB." % (hexw(at), hexw(at + m.encoders - 1)))
        p.append("appspace = %s %s" % (hexw(at), "14" * m.encoders))
    elif u.family == QUINDEL_USB:
        p.append("# The monitor knob (%s) leaves the factory at -20 dB." % hexw(at))
        p.append("appspace = %s 14" % hexw(at))
    else:
        p.append("# The monitor knob (%s, a signed 16-bit level) leaves the factory at -20 dB." % hexw(at))
        p.append("appspace = %s ECFF" % hexw(at))
    if u.host_mode:
        p.append("# Delay compensation is supported (settings, %s bit 0)." % hexw(u.settings_at + 8))
        p.append("appspace = %s 01" % hexw(u.settings_at + 8))
    if u.halos:
        p.append("# Halo colours from %s: good Green (4), pre-clip Amber (2), clipping" % hexw(u.halo_at + 4))
        p.append("# Red (1); preview off; every halo Green.")
        p.append("appspace = %s 04020100%s" % (hexw(u.halo_at + 4), "04" * m.mic))
    if u.family == QUINDEL:
        p.append("# Temperature image: sensor present (0x00), reading 42 (0x04, 16 bits), fan")
        p.append("# at normal speed (0x08).")
        p.append("temperature = 0 010000002A00000000")
    return "\n".join(p) + "\n"


def firmware_image(m):
    head = ("KESTROVAN-FIRMWARE segment=App_Firmware version=%d model=%s\n" % (m.firmware, m.name)).encode()
    body = bytearray(head)
    counter = 0
    while len(body) < FIRMWARE_IMAGE_SIZE:
        body += hashlib.sha256(("%s/%d" % (m.name, counter)).encode()).digest()
        counter += 1
    return bytes(body[:FIRMWARE_IMAGE_SIZE])


def generated_files():
    files = {}
    for m in MODELS:
        u = Unit(m)
        files[os.path.join("resources", "Devices", m.name + ".xml")] = (description(u) + "\n").encode()
        files[os.path.join("emulator", "profiles", m.name + ".profile")] = profile(u).encode()
        files[os.path.join("resources", "Firmware", firmware_file(m))] = firmware_image(m)
    return files


def write(folder, files):
    for relative, data in files.items():
        path = os.path.join(folder, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as out:
            out.write(data)


def check(files):
    """Regenerates into a temporary folder and compares with the tree."""
    stale = []
    with tempfile.TemporaryDirectory() as temp:
        write(temp, files)
        for relative in sorted(files):
            with open(os.path.join(temp, relative), "rb") as fresh:
                wanted = fresh.read()
            try:
                with open(os.path.join(ROOT, relative), "rb") as committed:
                    if committed.read() == wanted:
                        continue
                stale.append(relative + " differs")
            except FileNotFoundError:
                stale.append(relative + " is missing")
    for line in stale:
        print("stale: " + line)
    if stale:
        print("Run scripts/devicepack/generate.py and commit what it writes.")
        return 1
    print("The device pack is current (%d files)." % len(files))
    return 0


def main():
    parser = argparse.ArgumentParser(description="Writes the device pack from its model table.")
    parser.add_argument("--out", help="write below this folder instead of the source tree")
    parser.add_argument("--check", action="store_true", help="compare the source tree with a fresh generation")
    args = parser.parse_args()
    files = generated_files()
    if args.check:
        return check(files)
    write(args.out or ROOT, files)
    return 0


if __name__ == "__main__":
    sys.exit(main())
