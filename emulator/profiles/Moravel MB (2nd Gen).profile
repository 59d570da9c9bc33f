# Emulated Moravel MB (2nd Gen): what its device description does not hold.
product-id = 0x8202
interface-class = 1
serial = EM820201
factory-serial = 1048578
system-info-word = 1
segment = App_Env 4096
segment = App_Settings 65536
segment = App_Firmware 1048576 version=1
meters = 64
meter-bits = 24
sample-rate = 48000
clock-source = 0
locked = 1
# The test description (tests/model/fixtures) maps this model to the Velk
# family with a Dante card and a pairable device: the card is present
# (0x31 bit 0), the pairable device unpaired (0x32) with a heartbeat every
# second (0x33).
appspace = 0x31 010001
# The card: primary network up and network locked (byte 0), MAC address
# 00:1d:c1:0a:0b:9e from byte 8.
dante = 0 05
dante = 8 001dc10a0b9e
