#!/bin/sh
# Installs the build into a fresh prefix and uses it the way integrators do:
# a C11 program that includes every installed header, the example client
# built with pkg-config and with find_package(melvo), each run on the
# virtual board under the installed melvo-sim.
set -eu
build=$1
source_dir=$2
cc=${CC:-cc}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >"$work/install.log"

fail() { echo "install test: $*" >&2; exit 1; }
for f in include/melvo/melvo_mcu.h include/melvo/melvo_usb.h include/melvo/melvo_com.h include/melvo/melvo_spi.h \
    include/melvo/melvo_aux.h include/melvo/drenn_com.h include/melvo/drenn_spi.h include/melvo/drenn_usb.h \
    include/melvo/olvex_com.h include/melvo/olvex_spi.h include/melvo/melvo_olvex.h \
    include/melvo/kesto_com.h include/melvo/kesto_usb.h include/melvo/kesto_spi.h \
    include/melvo/melvo_kesto.h lib/pkgconfig/melvo.pc lib/cmake/melvo/melvoConfig.cmake bin/melvoctl bin/melvo-sim \
    include/melvo/melvo_i2c.h include/melvo/melvo_ad5338r.h bin/modemcheck lib/udev/rules.d/70-melvo-mcu.rules; do
    [ -e "$prefix/$f" ] || fail "missing $f"
done
[ -e "$prefix/lib/libmelvo.a" ] || [ -e "$prefix/lib/libmelvo.so" ] || fail "missing lib/libmelvo"

export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
# The installed programs find a shared libmelvo by themselves (install RPATH);
# a program built with pkg-config against it needs LD_LIBRARY_PATH (or
# ldconfig), as docs/building.md says.
unset LD_LIBRARY_PATH
libpath=$prefix/lib
env -u LD_LIBRARY_PATH "$prefix/bin/melvoctl" --help >"$work/help.out" 2>&1 || { cat "$work/help.out"; fail "installed melvoctl does not run"; }
env -u LD_LIBRARY_PATH "$prefix/bin/melvo-sim" --help >"$work/help.out" 2>&1 || { cat "$work/help.out"; fail "installed melvo-sim does not run"; }
cflags=$(pkg-config --cflags melvo | tr -d " ")
[ "$(cd "${cflags#-I}" && pwd -P)" = "$(cd "$prefix/include/melvo" && pwd -P)" ] || fail "melvo.pc Cflags: $cflags"

# Every installed header, together, as C11 with every warning.
{
    for h in "$prefix"/include/melvo/*.h; do echo "#include <$(basename "$h")>"; done
    cat <<'C'
#include <stdio.h>
int main(void)
{
    mcu_ping_reply ping;
    mcu_status_reply status;
    spi_req_bulk bulk = {0};
    uint8_t record[6] = {0, SPI_RECORD_RMW, 0x12, 0x34, 0x18, 0x10};
    /* every record and enumeration by its own name */
    jit_queue queue;
    jit_node node;
    jit_packet_type type = JIT_TYPE_BEACON;
    jit_result result = JIT_QUEUE_EMPTY;
    cnx_tx_packet packet = {0};
    cnx_com_type_t com = CNX_COM_USB;
    spi_status spi = SPI_STATUS_OK;
    spi_record_type kind = SPI_RECORD_TRANSFER;
    mcu_order order = ACK_MULTIPLE_SPI;
    cnx_spectral_scan_status scan = CNX_SPECTRAL_SCAN_STATUS_COMPLETED;
    (void)ping;
    (void)status;
    (void)queue;
    (void)node;
    if (type != 3 || result != 4 || com != 1 || spi != 0 || kind != 1 || order != 0x46 || scan != 3 ||
        pram[0] != 0x00337FE1u || kesto_com_w(0xC0, NULL, 0) != -1)
        return 1;
    packet.bandwidth = 4;
    packet.datarate = 7;
    packet.coderate = 1;
    packet.preamble = 8;
    packet.size = 10;
    if (cnx_time_on_air(&packet) != 42) /* 41216 us, rounded up */
        return 1;
    if (spi_req_bulk_insert(&bulk, record, sizeof record) != 0 || bulk.count != 1)
        return 1;
    int (*configure)(int, uint8_t) = ad5338r_configure; /* prints its lines: linked, not called */
    if (i2c_linuxdev_close(-1) != -1 || configure == NULL)
        return 1;
    printf("%s %s %u\n", cmd_get_str(REQ_MULTIPLE_SPI), spi_status_get_str(SPI_STATUS_TIMEOUT),
           vanta_packet_time_on_air(4, 7, 1, 8, 0, 0, 10, NULL, NULL, NULL));
    return cnx_com_type() == CNX_COM_NONE && cnx_com_target() == NULL ? 0 : 1;
}
C
} >"$work/all_headers.c"
libs=$(pkg-config --libs melvo)
# shellcheck disable=SC2086
$cc -std=c11 -Wall -Wextra -Wpedantic -Werror $(pkg-config --cflags melvo) "$work/all_headers.c" $libs -o "$work/all_headers"
[ "$(LD_LIBRARY_PATH=$libpath "$work/all_headers")" = "REQ_MULTIPLE_SPI SPI_STATUS_TIMEOUT 41216" ] || fail "all_headers printed the wrong line"

# Every installed header as <melvo/NAME.h> with only the prefix's include
# directory on the path: each finds its siblings.
for h in "$prefix"/include/melvo/*.h; do echo "#include <melvo/$(basename "$h")>"; done >"$work/prefixed.c"
echo 'int main(void) { return JIT_QUEUE_MAX == 32 && CNX_COM_USB == 1 ? 0 : 1; }' >>"$work/prefixed.c"
$cc -std=c11 -Wall -Wextra -Wpedantic -Werror -I"$prefix/include" -c "$work/prefixed.c" -o "$work/prefixed.o" ||
    fail "the headers do not build as <melvo/NAME.h> with -I$prefix/include"

# The example client with pkg-config, run on the virtual board.
# shellcheck disable=SC2086
$cc -std=c11 -Wall -Wextra -Werror $(pkg-config --cflags melvo) "$source_dir/examples/client/board_client.c" $libs \
    -o "$work/board_client"
LD_LIBRARY_PATH=$libpath "$prefix/bin/melvo-sim" run -- "$work/board_client" >"$work/run.out" 2>&1 || { cat "$work/run.out"; fail "board_client failed under melvo-sim run"; }
grep -q '^board_client: registers 0x0200..0x0203 read DE AD BE EF, temperature 25.0 C$' "$work/run.out" ||
    { cat "$work/run.out"; fail "board_client did not read back its registers"; }

# The same client with find_package(melvo).
cmake -S "$source_dir/examples/client" -B "$work/cm" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" >"$work/cm.log" 2>&1 ||
    { cat "$work/cm.log"; fail "find_package(melvo) project did not configure"; }
cmake --build "$work/cm" >>"$work/cm.log" 2>&1 || { cat "$work/cm.log"; fail "find_package(melvo) project did not build"; }
LD_LIBRARY_PATH=$libpath "$prefix/bin/melvo-sim" run --mcu-version X00.02.06 -- "$work/cm/board_client" >"$work/run2.out" 2>&1 ||
    { cat "$work/run2.out"; fail "find_package client failed under melvo-sim run"; }

# An installed melvoctl runs too, under melvo-sim run, on the SPI road.
"$prefix/bin/melvo-sim" run -- "$prefix/bin/melvoctl" --spi /dev/spidev0.0 reg write 0x10 0xAB >"$work/spi.out" 2>&1 ||
    { cat "$work/spi.out"; fail "melvoctl --spi under melvo-sim run failed"; }
echo "install test: headers, pkg-config, find_package and melvo-sim run all good"
