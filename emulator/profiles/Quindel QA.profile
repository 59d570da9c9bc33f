# Emulated Quindel QA: what its device description does not hold.
product-id = 2
identity = 1 4
interface-class = 0
serial = EMTB0401
factory-serial = 2097156
segment = App_Env 4096
segment = App_Settings 65536
segment = App_Firmware 1048576 version=1
meters = 64
meter-bits = 24
sample-rate = 48000
clock-source = 0
locked = 1
