# Emulated Moravel MD (3rd Gen), a USB interface. Its application space,
# App Storage offset, flash command, router and mixer sizes, notification
# groups and front-panel monitor controls come from
# resources/Devices/Moravel MD (3rd Gen).xml; this is the rest.
product-id = 0x8212
interface-class = 1
serial = EM821201
factory-serial = 1048594
# Moravel units report their installed firmware version here.
system-info-word = 2417
# App_Settings holds the flash copy of the 8192-byte application space.
segment = App_Env 4096
segment = App_Settings 65536
segment = App_Firmware 1048576 version=2417
# One peak meter per router entry (64 at low and medium rates).
meters = 64
meter-bits = 24
sample-rates = 44100 48000 88200 96000 176400 192000
sample-rate = 48000
# "Internal" in the description's clock sources.
clock-source = 0
locked = 1
# Power mode at 0x0010: 1, running on its external supply.
appspace = 0x0010 01
# The monitor knob (0x00C0, a signed 16-bit level) leaves the factory at -20 dB.
appspace = 0x00C0 ECFF
# Delay compensation is supported (settings, 0x0108 bit 0).
appspace = 0x0108 01
