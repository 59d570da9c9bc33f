# Emulated Quindel QB, a Thunderbolt rack interface. Its application space,
# App Storage offset, flash command, router and mixer sizes, notification
# groups and front-panel monitor controls come from
# resources/Devices/Quindel QB.xml; this is the rest.
product-id = 2
identity = 1 3
interface-class = 0
serial = EMTB0301
factory-serial = 2097155
system-info-word = 0x0103
# App_Settings holds the flash copy of the 8192-byte application space.
segment = App_Env 4096
segment = App_Settings 65536
segment = App_Firmware 1572864 version=1205
# One peak meter per router entry (64 at low and medium rates).
meters = 64
meter-bits = 24
sample-rates = 44100 48000 88200 96000 176400 192000
sample-rate = 48000
# "Internal" in the description's clock sources.
clock-source = 0
locked = 1
# The three monitor encoders (0x0140-0x0142) leave the factory at -20 dB.
appspace = 0x0140 141414
# Delay compensation is supported (settings, 0x0188 bit 0).
appspace = 0x0188 01
# Temperature image: sensor present (0x00), reading 42 (0x04, 16 bits), fan
# at normal speed (0x08).
temperature = 0 010000002A00000000
