/*
 * What the sources of melvo-sim replay share: the trace being replayed and
 * the devices' places in it, under one lock; the stop of the program's link
 * on the first difference; and the replayed MCU on its pseudo-terminal
 * (vreplay_mcu.cpp), which the command (vreplay.cpp) starts and stops.
 */
#ifndef MELVO_VREPLAY_PARTS_H
#define MELVO_VREPLAY_PARTS_H

#include "vtrace.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vreplay_parts {

using clock_type = std::chrono::steady_clock;

struct node_script {
    std::string path;
    std::vector<const vtrace::event *> calls;
    size_t next = 0;
};

struct scheduled {
    clock_type::time_point due;
    std::vector<uint8_t> bytes;
    bool hangup;
};

struct replay_state {
    std::mutex mx;
    std::string trace_path;
    bool strict = false;
    vtrace::trace t;

    std::string tty;
    vtrace::tty_script script;
    size_t next = 0;
    vtrace::mcu_cutter cut;
    std::vector<scheduled> queue;
    bool hangup_armed = false; /* its moment has come; it waits for the tail */
    bool tail_matched = false; /* the program sent the unfinished request's bytes */
    int master = -1, slave_keep = -1;
    int wake[2] = {-1, -1};
    std::thread thread;

    std::map<std::string, node_script *> nodes;

    std::atomic<bool> mismatch{false};
    clock_type::time_point mismatch_at; /* under mx: set with mismatch, read by the waiting thread */
};

/* The one replay of this process. */
replay_state &S();

/* Called with S().mx held. */
void close_link_locked();
/* Called with S().mx held: the report is printed once, then the link stops. */
void stop_on_mismatch_locked(const std::string &report);
/* Where an event stands in the trace, for the reports. */
std::string where(const vtrace::event &e);

/* Serves the MCU from the trace's script on a pseudo-terminal found at the
 * recorded port's path; false with one line on stderr. */
bool start_mcu();
/* Ends the MCU's thread, then closes the pty's ends and the wake pipe. */
void stop_mcu();
/* How long ago the link was stopped on a mismatch; false when it was not. */
bool mismatch_age(clock_type::duration &since);

} // namespace vreplay_parts

#endif /* MELVO_VREPLAY_PARTS_H */
