"""The interfaces that the device pack describes, one row each.

Every row gives what sets a model apart within its family: its inputs and
outputs, digital ports, mixer size and firmware. generate.py turns each row
into the model's device description file (resources/Devices), its emulator
profile (emulator/profiles) and its firmware image (resources/Firmware).

The three reference models (Quindel QB, Quindel QA USB, Moravel MD (3rd
Gen)) are written by hand and are not generated; REFERENCE_MODELS names them
so the tools can list every shipped model.

What a family's files carry (input items, talkback, halos, quick start,
monitor strategy) is fixed by the family, not by a row: the table in
tests/support/FamilyRules.h states it, and the pack check holds every file
to it.
"""

from dataclasses import dataclass

QUINDEL = "Quindel"  # Thunderbolt, class "Quindel"
QUINDEL_USB = "Quindel USB"  # USB, class "Quindel USB"
MORAVEL = "Moravel"  # USB, class "Moravel"


@dataclass(frozen=True)
class Model:
    name: str
    family: str
    form: str  # a few words on what kind of unit it is
    usb_id: int = 0  # USB product id; 0 for Thunderbolt units
    tb_id: int = 0  # Thunderbolt identity id (range 1)
    serial: str = ""
    factory_serial: int = 0
    mic: int = 0  # inputs with a preamp (mic/line, some also instrument)
    inst: int = 0  # the first `inst` of them also take instruments
    zephra: int = 0  # the first `zephra` of them have Zephra mode
    line_only: int = 0  # line-level inputs without a preamp
    spdif: bool = False  # coaxial S/PDIF in and out
    adat: int = 0  # ADAT ports each way (8 channels each at 44.1/48 kHz)
    optical_spdif: bool = False  # the first optical port can carry S/PDIF
    word_clock: bool = False
    line_pairs: int = 0  # line output pairs besides the monitor pair
    phone_pairs: int = 1  # headphone outputs (stereo pairs)
    encoders: int = 1  # front-panel monitor controls (Thunderbolt units)
    mixer_inputs: int = 8
    mixes: int = 4
    firmware: int = 1
    bus_powered: bool = False
    quick_start: bool = False  # Moravel: the unit starts in its online set-up mode
    alt_speakers: bool = False  # Moravel: the monitor knob can switch to line 3-4


# fmt: off
MODELS = [
    # Thunderbolt, identity range 1.
    Model("Quindel QC", QUINDEL, "Thunderbolt desktop interface", tb_id=1,
          serial="EMTB0101", factory_serial=2097153,
          mic=4, inst=2, spdif=True, adat=1, line_pairs=2, phone_pairs=2, encoders=3,
          mixer_inputs=16, mixes=8, firmware=1188),
    Model("Quindel QD", QUINDEL, "compact Thunderbolt interface", tb_id=2,
          serial="EMTB0201", factory_serial=2097154,
          mic=2, inst=2, line_only=2, spdif=True, line_pairs=1, phone_pairs=2, encoders=2,
          mixer_inputs=8, mixes=4, firmware=1143),
    Model("Quindel QA", QUINDEL, "Thunderbolt flagship rack interface", tb_id=4,
          serial="EMTB0401", factory_serial=2097156,
          mic=8, inst=2, line_only=4, spdif=True, adat=2, word_clock=True, line_pairs=3,
          phone_pairs=2, encoders=3, mixer_inputs=28, mixes=16, firmware=1231),
    # Quindel USB units.
    Model("Quindel QB USB", QUINDEL_USB, "desktop USB interface", usb_id=0x8207,
          serial="EM820701", factory_serial=1048583,
          mic=2, inst=2, line_only=2, line_pairs=1, mixer_inputs=10, mixes=6, firmware=1714),
    Model("Quindel QC USB", QUINDEL_USB, "USB rack interface", usb_id=0x8208,
          serial="EM820801", factory_serial=1048584,
          mic=4, inst=2, line_only=4, spdif=True, adat=1, line_pairs=2,
          mixer_inputs=18, mixes=8, firmware=1716),
    Model("Quindel+ QA", QUINDEL_USB, "bus-powered desktop interface", usb_id=0x820A,
          serial="EM820A01", factory_serial=1048586,
          mic=2, inst=2, mixer_inputs=8, mixes=4, firmware=2105, bus_powered=True),
    Model("Quindel+ QB", QUINDEL_USB, "desktop interface", usb_id=0x820B,
          serial="EM820B01", factory_serial=1048587,
          mic=2, inst=2, line_only=2, spdif=True, line_pairs=1,
          mixer_inputs=12, mixes=6, firmware=2107),
    Model("Quindel+ QC", QUINDEL_USB, "desktop interface with digital I/O", usb_id=0x820C,
          serial="EM820C01", factory_serial=1048588,
          mic=4, inst=2, line_only=4, spdif=True, adat=1, line_pairs=2, phone_pairs=2,
          mixer_inputs=20, mixes=10, firmware=2109),
    # Moravel, second generation.
    Model("Moravel MA (2nd Gen)", MORAVEL, "one-preamp desktop interface", usb_id=0x8205,
          serial="EM820501", factory_serial=1048581,
          mic=1, line_only=1, mixer_inputs=6, mixes=4, firmware=1520),
    Model("Moravel MB (2nd Gen)", MORAVEL, "two-preamp desktop interface", usb_id=0x8202,
          serial="EM820201", factory_serial=1048578,
          mic=2, inst=2, mixer_inputs=8, mixes=4, firmware=1522),
    Model("Moravel MC (2nd Gen)", MORAVEL, "four-preamp desktop interface", usb_id=0x8200,
          serial="EM820001", factory_serial=1048576,
          mic=4, inst=2, line_pairs=1, mixer_inputs=10, mixes=6, firmware=1524),
    Model("Moravel ME (2nd Gen)", MORAVEL, "desktop interface with digital I/O", usb_id=0x8203,
          serial="EM820301", factory_serial=1048579,
          mic=4, inst=2, line_only=4, spdif=True, adat=1, line_pairs=2, phone_pairs=2,
          mixer_inputs=18, mixes=8, firmware=1526),
    Model("Moravel MG (2nd Gen)", MORAVEL, "eight-preamp rack interface", usb_id=0x8204,
          serial="EM820401", factory_serial=1048580,
          mic=8, inst=2, spdif=True, adat=1, line_pairs=3, phone_pairs=2,
          mixer_inputs=24, mixes=10, firmware=1528),
    Model("Moravel MH (2nd Gen)", MORAVEL, "flagship rack interface", usb_id=0x8201,
          serial="EM820101", factory_serial=1048577,
          mic=8, inst=2, line_only=2, spdif=True, adat=2, line_pairs=3, phone_pairs=2,
          mixer_inputs=30, mixes=12, firmware=1530),
    # Moravel, third generation: Zephra preamps, alternative speakers, the
    # online quick start out of the box.
    Model("Moravel MB (3rd Gen)", MORAVEL, "two-preamp desktop interface", usb_id=0x8210,
          serial="EM821001", factory_serial=1048592,
          mic=2, inst=2, zephra=2, mixer_inputs=8, mixes=4, firmware=2413, quick_start=True),
    Model("Moravel MA (3rd Gen)", MORAVEL, "one-preamp desktop interface", usb_id=0x8211,
          serial="EM821101", factory_serial=1048593,
          mic=1, zephra=1, line_only=1, mixer_inputs=6, mixes=4, firmware=2411, quick_start=True),
    Model("Moravel MF (3rd Gen)", MORAVEL, "eight-preamp desktop interface", usb_id=0x8213,
          serial="EM821301", factory_serial=1048595,
          mic=8, inst=2, zephra=8, spdif=True, adat=1, optical_spdif=True, line_pairs=2,
          phone_pairs=2, mixer_inputs=20, mixes=8, firmware=2419, alt_speakers=True, quick_start=True),
    Model("Moravel MG (3rd Gen)", MORAVEL, "eight-preamp rack interface", usb_id=0x8214,
          serial="EM821401", factory_serial=1048596,
          mic=8, inst=2, zephra=8, spdif=True, adat=1, optical_spdif=True, line_pairs=3,
          phone_pairs=2, mixer_inputs=24, mixes=10, firmware=2421, alt_speakers=True, quick_start=True),
    Model("Moravel MH (3rd Gen)", MORAVEL, "flagship rack interface", usb_id=0x8215,
          serial="EM821501", factory_serial=1048597,
          mic=8, inst=2, zephra=8, line_only=2, spdif=True, adat=2, line_pairs=3,
          phone_pairs=2, mixer_inputs=30, mixes=16, firmware=2423, alt_speakers=True, quick_start=True),
]
# fmt: on

REFERENCE_MODELS = ["Quindel QB", "Quindel QA USB", "Moravel MD (3rd Gen)"]
