/*
 * The pictures of melvoctl kesto: a scan's levels as a chart, CSV or SVG; a
 * sweep's channels as a heat map, CSV or SVG.
 */
#include "melvoctl_kesto_parts.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace melvoctl_kesto_parts {

// Writes a scan's or a sweep's level counts to a stream that the functions here neither open nor
// close, keeping no state between calls. The charts and the SVG pictures first look for the
// largest count, since bar lengths, shades and colours are all relative to it; a sweep uses one
// peak for its whole picture, so its rows can be compared with each other. The CSV writers skip
// that step and print the raw counts. Level order differs by output: the SVG pictures and the heat
// map turn the levels round through level_index_of_column, while the text chart and the CSV keep
// the order of the arrays.
const char *bandwidth_khz(const kesto_args &a)
{
    return a.bandwidth == 4 ? "125" : "250";
}

namespace {

/* ------------------------------------------------------ axes and colours */

/* A count axis from 0 with whole-number ticks that divide it evenly: the
 * step is 1, 2 or 5 times a power of ten, at most 5 intervals. */
struct count_axis {
    // top is a multiple of step and neither is ever 0, which lets the SVG code divide by top and
    // count up to it by step without further checks.
    unsigned top, step;
};

// Tries steps 1, 2, 5, 10, 20 and so on until five or fewer intervals cover the peak. A peak of 7
// would need 7 intervals of 1 but only 4 of 2, so the axis ends at 8 with ticks every 2.
count_axis axis_for(unsigned peak)
{
    for (unsigned long decade = 1;; decade *= 10) {
        for (unsigned long m : {1UL, 2UL, 5UL}) {
            const unsigned long step = m * decade;
            // The division rounds up so that the top is never below the peak. A peak of 0 still
            // gets one interval, giving an axis from 0 to 1 instead of one of no height.
            const unsigned long intervals = peak == 0 ? 1 : (peak + step - 1) / step;
            if (intervals <= 5)
                return {static_cast<unsigned>(intervals * step), static_cast<unsigned>(step)};
        }
    }
}

// The result is 0 when n is 0 or when all counts are 0; callers have to handle that before
// dividing by it.
unsigned peak_of(const uint16_t *counts, size_t n)
{
    unsigned peak = 0;
    for (size_t i = 0; i < n; i++)
        peak = counts[i] > peak ? counts[i] : peak;
    return peak;
}

/* Columns of a chart in increasing level order, left to right: the chip
 * reports its levels from the highest down. */
int level_index_of_column(int column)
{
    // Column 0 is therefore the last array index. The formula is its own inverse, so it also turns
    // an index into its column.
    return KESTO_SCAN_LEVELS - 1 - column;
}

/* A colour for t from 0 to 1: dark blue through green to yellow. */
std::string colour_at(double t)
{
    static const unsigned char stops[5][3] = {
        {0x44, 0x01, 0x54}, {0x3b, 0x52, 0x8b}, {0x21, 0x91, 0x8c}, {0x5e, 0xc9, 0x62}, {0xfd, 0xe7, 0x25}};
    t = t < 0 ? 0 : (t > 1 ? 1 : t);
    const double x = t * 4;
    // The five stops bound four segments. At t = 1, x is 4 and would select a fifth segment
    // reading past the table, so it is held at segment 3, where f becomes 1 and yields the last
    // stop exactly.
    const int i = x >= 4 ? 3 : static_cast<int>(x);
    const double f = x - i;
    char c[8];
    unsigned char rgb[3];
    // Each channel is blended linearly between the two stops around x; the added 0.5 makes the
    // cast round to the nearest value instead of cutting.
    for (int k = 0; k < 3; k++)
        rgb[k] = static_cast<unsigned char>(stops[i][k] + (stops[i + 1][k] - stops[i][k]) * f + 0.5);
    snprintf(c, sizeof c, "#%02x%02x%02x", rgb[0], rgb[1], rgb[2]);
    return c;
}

/* ------------------------------------------------------------ scan output */

std::string scan_title(const kesto_args &a)
{
    // The title holds only fixed words and numbers, with no character that XML would need escaped,
    // so the SVG writer can embed it as it stands. Adding free text here would change that.
    char t[160];
    snprintf(t, sizeof t, "kesto spectral scan: %u Hz, %s kHz, %u samples, RSSI offset %d dB", a.freq,
             bandwidth_khz(a), a.nb_scan, a.rssi_offset);
    return t;
}

} // namespace

void print_chart(FILE *out, const kesto_args &a, const scan_result &r)
{
    constexpr int kWidth = 50;
    const unsigned peak = peak_of(r.counts, KESTO_SCAN_LEVELS);
    fprintf(out, "%s\n", scan_title(a).c_str());
    for (int i = 0; i < KESTO_SCAN_LEVELS; i++) {
        // Rounding up gives every non-zero count at least one sign: with a peak of 1000, a count
        // of 1 gives (50 + 999) / 1000 = 1. The peak itself gives exactly kWidth.
        const int bar =
            peak == 0 ? 0 : static_cast<int>((static_cast<unsigned long>(r.counts[i]) * kWidth + peak - 1) / peak);
        // The precision cuts the string of signs to the bar's length and the width pads it to 50,
        // keeping the counts in one column. The literal must hold at least kWidth signs, so change
        // both together.
        fprintf(out, "%5d dBm |%-*.*s %u\n", r.levels[i], kWidth, bar,
                "##################################################", r.counts[i]);
    }
}


void print_csv(FILE *out, const scan_result &r)
{
    fprintf(out, "level_dbm,count\n");
    for (int i = 0; i < KESTO_SCAN_LEVELS; i++)
        fprintf(out, "%d,%u\n", r.levels[i], r.counts[i]);
}


/* A bar chart of the histogram: levels along the bottom, increasing to the
 * right, counts up the side on whole-number ticks. */
void write_scan_svg(FILE *f, const kesto_args &a, const scan_result &r)
{
    constexpr int W = 900, H = 460, left = 70, right = 20, top = 50, bottom = 70;
    constexpr int plot_w = W - left - right, plot_h = H - top - bottom;
    const count_axis axis = axis_for(peak_of(r.counts, KESTO_SCAN_LEVELS));
    const double slot = static_cast<double>(plot_w) / KESTO_SCAN_LEVELS;

    fprintf(f, "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\" "
               "font-family=\"sans-serif\" font-size=\"12\">\n", W, H, W, H);
    fprintf(f, "<rect width=\"%d\" height=\"%d\" fill=\"white\"/>\n", W, H);
    fprintf(f, "<text x=\"%d\" y=\"28\" text-anchor=\"middle\" font-size=\"16\">%s</text>\n", W / 2,
            scan_title(a).c_str());
    // top is a whole number of steps, so the last pass draws the line at the very top of the plot.
    for (unsigned v = 0; v <= axis.top; v += axis.step) {
        // SVG's y grows downwards, hence the subtraction: a value of 0 lies on the bottom edge and
        // axis.top on the upper one.
        const double y = top + plot_h - plot_h * static_cast<double>(v) / axis.top;
        fprintf(f, "<line x1=\"%d\" y1=\"%.1f\" x2=\"%d\" y2=\"%.1f\" stroke=\"#ddd\"/>\n", left, y, left + plot_w, y);
        fprintf(f, "<text class=\"tick\" x=\"%d\" y=\"%.1f\" text-anchor=\"end\">%u</text>\n", left - 6, y + 4, v);
    }
    for (int c = 0; c < KESTO_SCAN_LEVELS; c++) {
        const int i = level_index_of_column(c);
        const double h = plot_h * static_cast<double>(r.counts[i]) / axis.top;
        // Each bar starts 1 px inside its slot and is 2 px narrower than it, which leaves a 2 px
        // gap between neighbours.
        const double x = left + slot * c + 1;
        fprintf(f,
                "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"#3b7dd8\"><title>%d dBm: "
                "%u</title></rect>\n",
                x, top + plot_h - h, slot - 2, h, r.levels[i], r.counts[i]);
        // Only every fourth level is labelled, by array index and not by column. Since x is
        // already 1 px into the slot, adding half a slot and taking 1 away centres the text.
        if (i % 4 == 0)
            fprintf(f, "<text class=\"level\" x=\"%.1f\" y=\"%d\" text-anchor=\"middle\">%d</text>\n",
                    x + slot / 2 - 1, top + plot_h + 18, r.levels[i]);
    }
    fprintf(f, "<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"black\"/>\n", left, top, left, top + plot_h);
    fprintf(f, "<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"black\"/>\n", left, top + plot_h, left + plot_w,
            top + plot_h);
    fprintf(f, "<text x=\"%d\" y=\"%d\" text-anchor=\"middle\">level (dBm)</text>\n", left + plot_w / 2, H - 22);
    fprintf(f, "<text x=\"18\" y=\"%d\" text-anchor=\"middle\" transform=\"rotate(-90 18 %d)\">count</text>\n",
            top + plot_h / 2, top + plot_h / 2);
    fprintf(f, "</svg>\n");
}

namespace {

/* ----------------------------------------------------------- sweep output */


std::string sweep_title(const kesto_args &a, size_t measured)
{
    char t[240];
    int n = snprintf(t, sizeof t, "kesto sweep: %u to %u Hz, step %u Hz, %u channels, %s kHz, %u samples, RSSI offset %d dB",
                     a.from, a.to, a.step, a.channels, bandwidth_khz(a), a.nb_scan, a.rssi_offset);
    // A sweep with fewer rows than planned channels is marked as interrupted. snprintf returns the
    // length it wanted, which can exceed the buffer, so the suffix is added only when the first
    // part fitted whole; otherwise t + n would point outside t.
    if (measured < a.channels && n > 0 && static_cast<size_t>(n) < sizeof t)
        snprintf(t + n, sizeof t - static_cast<size_t>(n), " (interrupted: %zu measured)", measured);
    return t;
}

// An empty sweep gives 0, as does one whose counts are all 0.
unsigned sweep_peak(const std::vector<sweep_row> &rows)
{
    unsigned peak = 0;
    for (const auto &row : rows) {
        const unsigned p = peak_of(row.r.counts, KESTO_SCAN_LEVELS);
        peak = p > peak ? p : peak;
    }
    return peak;
}

/* The shade of a count on the terminal: ' ' for none, then nine steps up to
 * the sweep's peak. */
constexpr const char *kShades = " .:-=+*#%@";
constexpr unsigned kShadeSteps = 9;

// Rounds up, so a non-zero count never looks like an empty cell: with a peak of 900, a count of 1
// gives shade 1, 100 still gives 1, 101 gives 2 and 900 gives 9. The result is an index into
// kShades and cannot pass kShadeSteps, as long as count is not above peak.
unsigned shade_of(unsigned count, unsigned peak)
{
    if (count == 0 || peak == 0)
        return 0;
    return static_cast<unsigned>((static_cast<unsigned long>(count) * kShadeSteps + peak - 1) / peak);
}

} // namespace

/* Rows of channels, columns of levels (increasing to the right, two
 * characters a level), then the legend of the shades. */
void print_heat_map(FILE *out, const kesto_args &a, const std::vector<sweep_row> &rows)
{
    constexpr int kCell = 2;
    const unsigned peak = sweep_peak(rows);
    fprintf(out, "%s\n", sweep_title(a, rows.size()).c_str());
    std::string axis(KESTO_SCAN_LEVELS * kCell, ' ');
    const int16_t offset = a.rssi_offset;
    for (int c = 0; c < KESTO_SCAN_LEVELS; c++) {
        const int i = level_index_of_column(c);
        if (i % 4 != 0)
            continue;
        // The label is worked out from the offset and the index, not read from a row, so the axis
        // can be drawn for a sweep without rows. With an offset of -4, index 8 is labelled -36;
        // the last index uses 124 in place of 4 * i.
        const std::string label = std::to_string(offset - (i == KESTO_SCAN_LEVELS - 1 ? 124 : 4 * i));
        axis.replace(static_cast<size_t>(c * kCell), std::min(label.size(), axis.size() - c * kCell), label);
    }
    // The 13 characters of the heading match the ten digits plus " Hz" of the rows below, which
    // keeps the columns under their labels.
    fprintf(out, "%13s |%s| level (dBm)\n", "frequency", axis.c_str());
    for (const auto &row : rows) {
        std::string cells;
        for (int c = 0; c < KESTO_SCAN_LEVELS; c++)
            cells.append(kCell, kShades[shade_of(row.r.counts[level_index_of_column(c)], peak)]);
        fprintf(out, "%10u Hz |%s|\n", row.freq, cells.c_str());
    }
    fprintf(out, "legend (samples at a level):");
    fprintf(out, " '%c' 0", kShades[0]);
    for (unsigned s = 1; s <= kShadeSteps && peak != 0; s++) {
        // These bounds are the inverse of shade_of's rounding up, and the two must change
        // together. With a peak of 900, shade 2 covers 101 to 200.
        const unsigned low = static_cast<unsigned>(static_cast<unsigned long>(s - 1) * peak / kShadeSteps) + 1;
        const unsigned high = static_cast<unsigned>(static_cast<unsigned long>(s) * peak / kShadeSteps);
        // A peak below 9 leaves some shades without a count. With a peak of 4, shade 1 would run
        // from 1 to 0 and is left out, while shade 3 stands for the single count 1.
        if (low > high)
            continue;
        if (low == high)
            fprintf(out, ", '%c' %u", kShades[s], low);
        else
            fprintf(out, ", '%c' %u-%u", kShades[s], low, high);
    }
    fprintf(out, "\n");
}


void print_sweep_csv(FILE *out, const std::vector<sweep_row> &rows)
{
    fprintf(out, "frequency_hz,level_dbm,count\n");
    // One line per channel and level, with the frequency repeated, so each line can be read on its
    // own. Without rows only the heading is printed.
    for (const auto &row : rows)
        for (int i = 0; i < KESTO_SCAN_LEVELS; i++)
            fprintf(out, "%u,%d,%u\n", row.freq, row.r.levels[i], row.r.counts[i]);
}


/* A heat map: levels along the bottom (increasing to the right), channels
 * down the side (increasing downwards), the colour of each cell its count
 * on the scale at the right. */
void write_sweep_svg(FILE *f, const kesto_args &a, const std::vector<sweep_row> &rows)
{
    constexpr int left = 110, cell_w = 22, top = 60, bottom = 60, scale_gap = 30, scale_w = 20, right = 90;
    const int n = static_cast<int>(rows.size());
    // Rows shrink as channels are added, aiming at a plot of 560 px: 10 channels get the maximum
    // of 24 px, 40 get 14 px. At 200 channels the minimum of 4 px wins and the plot grows to 800
    // px. The test for 0 avoids a division by zero.
    const int cell_h = n == 0 ? 20 : std::max(4, std::min(24, 560 / n));
    const int plot_w = KESTO_SCAN_LEVELS * cell_w, plot_h = std::max(1, n) * cell_h;
    // The colour scale is at least 200 px high even beside a short plot, so the picture's height
    // has to follow the taller of the two.
    const int W = left + plot_w + scale_gap + scale_w + right, H = top + std::max(plot_h, 200) + bottom;
    const count_axis axis = axis_for(sweep_peak(rows));

    fprintf(f, "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\" "
               "font-family=\"sans-serif\" font-size=\"12\">\n", W, H, W, H);
    fprintf(f, "<rect width=\"%d\" height=\"%d\" fill=\"white\"/>\n", W, H);
    fprintf(f, "<text x=\"%d\" y=\"28\" text-anchor=\"middle\" font-size=\"14\">%s</text>\n", W / 2,
            sweep_title(a, rows.size()).c_str());

    /* the cells */
    for (int row = 0; row < n; row++) {
        for (int c = 0; c < KESTO_SCAN_LEVELS; c++) {
            const int i = level_index_of_column(c);
            const unsigned count = rows[row].r.counts[i];
            // Colours are relative to axis.top and not to the peak, so that they agree with the
            // ticks of the scale. With a peak of 7 the axis ends at 8 and the fullest cell stays
            // just short of the last colour.
            fprintf(f,
                    "<rect class=\"cell\" x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"%s\"><title>%u Hz, %d "
                    "dBm: %u</title></rect>\n",
                    left + c * cell_w, top + row * cell_h, cell_w, cell_h,
                    colour_at(static_cast<double>(count) / axis.top).c_str(), rows[row].freq, rows[row].r.levels[i],
                    count);
        }
    }
    fprintf(f, "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"none\" stroke=\"black\"/>\n", left, top,
            plot_w, plot_h);

    /* the level axis */
    const int16_t offset = a.rssi_offset;
    for (int c = 0; c < KESTO_SCAN_LEVELS; c++) {
        const int i = level_index_of_column(c);
        if (i % 4 != 0)
            continue;
        const int x = left + c * cell_w + cell_w / 2;
        fprintf(f, "<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"black\"/>\n", x, top + plot_h, x,
                top + plot_h + 5);
        fprintf(f, "<text class=\"level\" x=\"%d\" y=\"%d\" text-anchor=\"middle\">%d</text>\n", x, top + plot_h + 19,
                offset - (i == KESTO_SCAN_LEVELS - 1 ? 124 : 4 * i));
    }
    fprintf(f, "<text x=\"%d\" y=\"%d\" text-anchor=\"middle\">level (dBm)</text>\n", left + plot_w / 2,
            top + plot_h + 42);

    /* the frequency axis: a label every so many rows, at least 14 px apart */
    const int every = (14 + cell_h - 1) / cell_h;
    for (int row = 0; row < n; row += every) {
        const int y = top + row * cell_h + cell_h / 2;
        fprintf(f, "<text class=\"frequency\" x=\"%d\" y=\"%d\" text-anchor=\"end\">%.3f</text>\n", left - 6, y + 4,
                rows[row].freq / 1e6);
    }
    fprintf(f, "<text x=\"18\" y=\"%d\" text-anchor=\"middle\" transform=\"rotate(-90 18 %d)\">frequency (MHz)</text>\n",
            top + plot_h / 2, top + plot_h / 2);

    /* the colour scale: 0 at the bottom, the axis top at the top */
    const int sx = left + plot_w + scale_gap, sh = std::max(plot_h, 200);
    constexpr int kBands = 50;
    for (int b = 0; b < kBands; b++) {
        // Each band takes the colour at its middle, so the first of the 50 is drawn for 0.01 and
        // the last for 0.99.
        const double t = (b + 0.5) / kBands;
        // Band 0 is the lowest. The extra 0.3 px makes neighbouring bands overlap, so that no thin
        // line of background shows between them.
        fprintf(f, "<rect class=\"scale\" x=\"%d\" y=\"%.2f\" width=\"%d\" height=\"%.2f\" fill=\"%s\"/>\n", sx,
                top + sh - sh * static_cast<double>(b + 1) / kBands, scale_w, sh / static_cast<double>(kBands) + 0.3,
                colour_at(t).c_str());
    }
    fprintf(f, "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"none\" stroke=\"black\"/>\n", sx, top,
            scale_w, sh);
    // Uses the same axis the cells were coloured with; ticks from another axis would misstate the
    // counts.
    for (unsigned v = 0; v <= axis.top; v += axis.step) {
        const double y = top + sh - sh * static_cast<double>(v) / axis.top;
        fprintf(f, "<line x1=\"%d\" y1=\"%.1f\" x2=\"%d\" y2=\"%.1f\" stroke=\"black\"/>\n", sx + scale_w, y,
                sx + scale_w + 4, y);
        fprintf(f, "<text class=\"tick\" x=\"%d\" y=\"%.1f\">%u</text>\n", sx + scale_w + 7, y + 4, v);
    }
    fprintf(f, "<text x=\"%d\" y=\"%d\" text-anchor=\"middle\" transform=\"rotate(-90 %d %d)\">samples at a level</text>\n",
            sx + scale_w + 62, top + sh / 2, sx + scale_w + 62, top + sh / 2);
    fprintf(f, "</svg>\n");
}

} // namespace melvoctl_kesto_parts
