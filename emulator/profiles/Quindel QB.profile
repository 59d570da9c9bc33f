# Emulated Quindel QB: what its device description does not hold.
product-id = 2
identity = 1 3
interface-class = 0
serial = EMTB0301
factory-serial = 2097155
segment = App_Env 4096
segment = App_Settings 65536
segment = App_Firmware 1048576 version=1
meters = 64
meter-bits = 24
sample-rate = 48000
clock-source = 0
locked = 1
