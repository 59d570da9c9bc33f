# Emulated Quindel QA USB, a bus-powered USB interface. Its application
# space, App Storage offset, flash command, router and mixer sizes,
# notification groups and front-panel monitor controls come from
# resources/Devices/Quindel QA USB.xml; this is the rest.
product-id = 0x8206
interface-class = 1
serial = EM820601
factory-serial = 1048582
system-info-word = 0x0101
# App_Settings holds the flash copy of the 7168-byte application space.
segment = App_Env 4096
segment = App_Settings 65536
segment = App_Firmware 1048576 version=1712
# One peak meter per router entry.
meters = 32
meter-bits = 24
sample-rates = 44100 48000 88200 96000 176400 192000
sample-rate = 48000
# "Internal", its only clock source.
clock-source = 0
locked = 1
# Power mode at 0x0010: 2, running on USB bus power.
appspace = 0x0010 02
# The monitor knob (0x0080) leaves the factory at -20 dB.
appspace = 0x0080 14
# Halo colours from 0x0124: good Green (4), pre-clip Amber (2), clipping
# Red (1); preview off; both halos Green.
appspace = 0x0124 040201000404
