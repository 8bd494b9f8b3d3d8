#!/bin/sh
# Programs nobody here wrote, run under `melvo-sim run` as on a board:
# i2c-tools, spi-tools, setserial, and Python scripts with smbus2, spidev and
# serial. Each shows that its data reached the board, read back over the
# other road where there is one (the concentrator's registers over the MCU's
# tty, the converter's registers over plain I2C messages).
set -u
sim=$1
ctl=$2
. "$(dirname "$0")/cli_lib.sh"
py=/usr/bin/python3
for tool in i2cdetect i2cget i2cset i2ctransfer spi-config spi-pipe setserial; do
    command -v $tool >/dev/null 2>&1 || { echo "$tool not found: skipping"; exit 77; }
done
for module in smbus2 spidev serial; do
    $py -c "import $module" 2>/dev/null || { echo "python3-$module not found: skipping"; exit 77; }
done

sim_board="melvoctl: no --usb or --spi given: using the board of melvo-sim run (/dev/ttyACM0)"
# in_sim SCRIPT: runs the shell script under one melvo-sim run board.
in_sim() { run_cmd "$sim" run -- sh -c "$1"; }

# ---------------------------------------------------------------- i2c-tools
in_sim 'i2cdetect -y 1'
want_status 0
want_text out "     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f
00:                         -- -- -- -- 0c -- -- -- 
10: -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- 
20: -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- 
30: -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- 
40: -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- 
50: -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- 
60: -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- 
70: -- -- -- -- -- -- -- --                         "
want_empty err

# A word written to the converter's channel A: command 0x31, its two data
# bytes low first as SMBus sends a word; read back as a word and as plain
# messages (the converter answers high byte first).
in_sim 'i2cset -y 1 0x0c 0x31 0xc0ff w && i2cget -y 1 0x0c 0x31 w && i2ctransfer -y 1 w1@0x0c 0x31 r2@0x0c'
want_status 0
want_text out "0xc0ff
0xff 0xc0"
want_empty err

# Nothing at 0x20: the kernel's ENXIO, as the tools report it.
while IFS='|' read -r code command line; do
    in_sim "$command"
    want_status "$code"
    want_empty out
    want_text err "$line"
done <<'EOF'
2|i2cget -y 1 0x20 0x00 b|Error: Read failed
1|i2cset -y 1 0x20 0x00 0x00 b|Error: Write failed
1|i2ctransfer -y 1 w1@0x20 0x00|Error: Sending messages failed: No such device or address
EOF

# ---------------------------------------------------------------- smbus2 and i2c-dev read()/write()
in_sim "$py -c '
import errno, fcntl, os, smbus2
bus = smbus2.SMBus(1)
bus.write_i2c_block_data(0x0C, 0x31, [0x12, 0x40])
print(hex(bus.read_word_data(0x0C, 0x31)))
fd = os.open(\"/dev/i2c-1\", os.O_RDWR)
fcntl.ioctl(fd, 0x0703, 0x0C)
print(os.write(fd, bytes([0x39, 0x80, 0x00])))
print(os.read(fd, 2).hex())
fcntl.ioctl(fd, 0x0703, 0x21)
for attempt in (lambda: os.write(fd, b\"\\x00\"), lambda: os.read(fd, 1), lambda: bus.read_byte(0x21)):
    try:
        attempt()
    except OSError as e:
        print(errno.errorcode[e.errno])
' && i2ctransfer -y 1 w1@0x0c 0x38 r2@0x0c"
want_status 0
want_text out "0x4012
3
8000
ENXIO
ENXIO
ENXIO
0x80 0x00"
want_empty err

# Each open file keeps its own address across the forwarding too: i2cset
# binds 0x0C in another process between this one's two writes (and the
# child Python starts it in, sharing its memory until it execs, closes its
# own descriptors without taking this process's nodes away).
in_sim "$py -c '
import errno, fcntl, os, subprocess
dac = os.open(\"/dev/i2c-1\", os.O_RDWR)
fcntl.ioctl(dac, 0x0703, 0x0C)
empty = os.open(\"/dev/i2c-1\", os.O_RDWR)
fcntl.ioctl(empty, 0x0703, 0x21)
os.write(dac, bytes([0x31, 0x11, 0x00]))
subprocess.run([\"i2cset\", \"-y\", \"1\", \"0x0c\", \"0x38\", \"0x0044\", \"w\"], check=True)
try:
    os.write(empty, bytes([0x31, 0x33, 0x00]))
except OSError as e:
    print(errno.errorcode[e.errno])
' && i2ctransfer -y 1 w1@0x0c 0x31 r2@0x0c w1@0x0c 0x38 r2@0x0c"
want_status 0
want_text out "ENXIO
0x11 0x00
0x44 0x00"
want_empty err

# ---------------------------------------------------------------- spi-tools
in_sim 'spi-config -d /dev/spidev0.0 -q && spi-config -d /dev/spidev0.0 -m 3 -s 1000000 && spi-config -d /dev/spidev0.0 -q'
want_status 0
want_text out "/dev/spidev0.0: mode=0, lsb=0, bits=8, speed=500000, spiready=0
/dev/spidev0.0: mode=3, lsb=0, bits=8, speed=1000000, spiready=0"
want_empty err

# Registers 0x0010 and 0x0011 written over spidev, read over the MCU's tty.
in_sim "printf '\\000\\200\\020\\253\\315' | spi-pipe -d /dev/spidev0.0 -b 5 | od -An -tx1 &&
printf '\\000\\000\\020\\000\\000\\000' | spi-pipe -d /dev/spidev0.0 -b 6 | od -An -tx1 &&
$ctl -q reg read 0x10 --count 2"
want_status 0
want_text out " 00 00 00 00 00
 00 00 00 00 ab cd
0x0010: AB CD"
want_text err "$sim_board"

# ---------------------------------------------------------------- py-spidev
# writebytes is a write(), readbytes a read() clocking zeros out, xfer2 one
# transfer; the registers read back over the tty.
in_sim "$py -c '
import spidev
spi = spidev.SpiDev()
spi.open(0, 0)
spi.max_speed_hz = 2000000
spi.writebytes([0x00, 0x80, 0x20, 0x5A, 0xA5])
print(spi.readbytes(4))
print(spi.xfer2([0x00, 0x00, 0x20, 0x00, 0x00, 0x00]))
' && $ctl -q reg read 0x20 --count 2"
want_status 0
want_text out "[0, 0, 0, 0]
[0, 0, 0, 0, 90, 165]
0x0020: 5A A5"
want_text err "$sim_board"

# ---------------------------------------------------------------- setserial and pyserial
in_sim 'setserial -g /dev/ttyACM0 && setserial -a /dev/ttyACM0'
want_status 0
want_text out "/dev/ttyACM0, UART: unknown, Port: 0x0000, IRQ: 0
/dev/ttyACM0, Line 0, UART: unknown, Port: 0x0000, IRQ: 0
	Baud_base: 0, close_delay: 50, divisor: 0
	closing_wait: 3000
	Flags: spd_normal
"
want_empty err

# The modem lines as a CDC-ACM port keeps them, the low-latency flag in the
# serial structure, and a PING answered by the MCU.
in_sim "$py -c '
import fcntl, serial, struct, termios
p = serial.Serial(\"/dev/ttyACM0\", 115200, timeout=2)
print(p.dtr, p.rts, p.cts, p.dsr, p.ri, p.cd)
p.dtr = False
print(struct.unpack(\"I\", fcntl.ioctl(p.fileno(), termios.TIOCMGET, bytes(4)))[0])
p.rts = False
p.dtr = True
print(struct.unpack(\"I\", fcntl.ioctl(p.fileno(), termios.TIOCMGET, bytes(4)))[0])
p.set_low_latency_mode(True)
print(struct.unpack(\"60s\", fcntl.ioctl(p.fileno(), termios.TIOCGSERIAL, bytes(60)))[0][16:20].hex())
p.write(bytes([7, 0, 0, 0]))
print(p.read(25).hex())
'"
want_status 0
want_text out "True True True False False False
36
34
00200000
070015404d454c5600000001000000025630302e30322e3036"
want_empty err

# ---------------------------------------------------------------- inherited descriptors
# A node opened by the shell is the node in the program it starts; one
# opened close-on-exec is gone there, as the kernel has it.
in_sim 'exec 3<>/dev/spidev0.0; spi-config -d /proc/self/fd/3 -q'
want_status 0
want_text out "/proc/self/fd/3: mode=0, lsb=0, bits=8, speed=500000, spiready=0"
want_empty err
in_sim "$py -c '
import os, subprocess
kept = os.open(\"/dev/spidev0.0\", os.O_RDWR)
os.set_inheritable(kept, True)
closed = os.open(\"/dev/spidev0.0\", os.O_RDWR)
for fd in (kept, closed):
    r = subprocess.run([\"spi-config\", \"-d\", \"/proc/self/fd/%d\" % fd, \"-q\"], close_fds=False,
                       capture_output=True, text=True)
    print(r.returncode, (r.stdout + r.stderr).replace(str(fd), \"N\").strip())
'"
want_status 0
want_text out "0 /proc/self/fd/N: mode=0, lsb=0, bits=8, speed=500000, spiready=0
1 /proc/self/fd/N: No such file or directory"
want_empty err

finish devnode_programs
