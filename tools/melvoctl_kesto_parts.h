/*
 * What melvoctl kesto's sources share: the command's arguments and the
 * results of a scan, and the pictures made of them (melvoctl_kesto_draw.cpp:
 * the charts on standard output, the CSV and the SVG files).
 */
#ifndef MELVOCTL_KESTO_PARTS_H
#define MELVOCTL_KESTO_PARTS_H

#include "kesto_com.h"
#include "melvo_com.h"
#include "melvo_kesto.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace melvoctl_kesto_parts {

struct kesto_args {
    std::string verb;
    int com_type = CNX_COM_USB;
    const char *path = nullptr; /* null: the virtual board */
    bool has_freq = false;
    uint32_t freq = 0;
    uint8_t bandwidth = 4; /* library code: 4 = 125 kHz, 5 = 250 kHz */
    bool has_bandwidth = false;
    bool has_scan_time = false;
    uint32_t scan_time = 0;
    bool has_threshold = false;
    int8_t threshold = 0;
    bool has_nb_scan = false;
    uint16_t nb_scan = 2000;
    int8_t rssi_offset = 0;
    bool csv = false;
    const char *svg = nullptr;
    uint32_t timeout_ms = 10000;
    /* sweep */
    bool has_from = false, has_to = false, has_step = false;
    uint32_t from = 0, to = 0, step = 0;
    unsigned channels = 0;
};

/* "125" or "250". */
const char *bandwidth_khz(const kesto_args &a);

struct scan_result {
    int16_t levels[KESTO_SCAN_LEVELS];
    uint16_t counts[KESTO_SCAN_LEVELS];
};

struct sweep_row {
    uint32_t freq;
    scan_result r;
};

/* One scan: a chart of its levels, or their counts as CSV, or an SVG. */
void print_chart(FILE *out, const kesto_args &a, const scan_result &r);
void print_csv(FILE *out, const scan_result &r);
void write_scan_svg(FILE *f, const kesto_args &a, const scan_result &r);

/* A sweep: a heat map of its channels, or their counts as CSV, or an SVG. */
void print_heat_map(FILE *out, const kesto_args &a, const std::vector<sweep_row> &rows);
void print_sweep_csv(FILE *out, const std::vector<sweep_row> &rows);
void write_sweep_svg(FILE *f, const kesto_args &a, const std::vector<sweep_row> &rows);

} // namespace melvoctl_kesto_parts

#endif /* MELVOCTL_KESTO_PARTS_H */
