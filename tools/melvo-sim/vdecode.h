/*
 * What crossed the board's devices, in words: each MCU request and
 * acknowledge by its type name, its SPI records one by one (the
 * concentrator's register accesses with address and values, the kesto's
 * and the drenn's commands, each record's SPI status), and each ioctl on a
 * spidev or i2c-dev node with its fields and its result.
 *
 * One decoder for all who show the traffic: `melvo-sim decode`, the log of
 * `serve --verbose` and the mismatch report of `replay`.
 */
#ifndef MELVO_VDECODE_H
#define MELVO_VDECODE_H

#include "vtrace.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace vdecode {

/* A whole MCU request (header and payload), on one line without newline:
 * "REQ_MULTIPLE_SPI id 0xfc, 1 record: [1] concentrator write 0x0020 = aa". */
std::string mcu_request(const std::vector<uint8_t> &request);

/* A whole acknowledge; `request` is the request it answers (empty when not
 * known), whose records tell what each answer record holds. */
std::string mcu_ack(const std::vector<uint8_t> &ack, const std::vector<uint8_t> &request);

/* An ioctl on a node: its request name, fields and bytes, and (answered)
 * what came back and its result; unanswered, only what was given. */
std::string ioctl_call(const vtrace::ioctl_call &call, bool answered = true);

/* A program's arguments as a shell would take them back: each word as it
 * is when it holds nothing a shell reads specially, else in single quotes
 * ($'...' with \xHH escapes when it holds control bytes). */
std::string shell_words(const std::vector<std::string> &argv);

/* The whole trace: a header line, then one line per request, acknowledge,
 * hang-up and ioctl, each with its time since the recording started, and
 * the end line. */
void print_trace(const vtrace::trace &t, FILE *out);

} // namespace vdecode

#endif /* MELVO_VDECODE_H */
