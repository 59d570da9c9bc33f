# Emulated Quindel QC USB: what its device description does not hold.
product-id = 0x8208
interface-class = 1
serial = EM820801
factory-serial = 1048584
system-info-word = 1
segment = App_Env 4096
segment = App_Settings 65536
segment = App_Firmware 1048576 version=1
meters = 64
meter-bits = 24
sample-rate = 48000
clock-source = 0
locked = 1
