// The queue from two threads, as a forwarder uses it: one admits a stream of
// downlinks of every type against a moving counter, the other peeks and takes
// out what is due. After every step the storage invariants hold, and in the
// end every admitted downlink was either taken out once or dropped with its
// line. Built with ThreadSanitizer in the tsan preset.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "dlsched.h"
#include "dlsched_toa_stub.h"

namespace {

constexpr uint32_t ATTEMPTS = 5000;
// The counter wraps a few seconds into the run.
constexpr uint32_t START = 0xFFFFFFFFu - 3000000u;
constexpr uint32_t STEP_WHILE_ADMITTING = 3000;
constexpr uint32_t STEP_DRAINING = 200000;
constexpr uint32_t MAX_REMOVER_STEPS = 10000000;

struct Admitted {
    uint32_t count_us;
    jit_packet_type type;
};

using Drop = std::tuple<bool, uint32_t, uint32_t>; // beacon, current_time, packet_time

struct StressRun {
    jit_queue q;
    std::atomic<uint32_t> clock{START};

    // Steps run under a shared hold, so both threads work on the queue at
    // once; checks take it whole, so they see no step half done.
    std::shared_mutex steps;

    // Filled during steps, settled by the checks.
    std::mutex ledger_lock;
    std::vector<uint32_t> new_admitted;
    std::vector<std::pair<uint32_t, Admitted>> new_dequeued; // id, what came out
    std::map<uint32_t, Admitted> admitted;
    std::atomic<uint32_t> last_peek_time{START};

    // Settled by the checks only.
    std::set<uint32_t> live;
    std::set<uint32_t> dequeued;
    std::set<uint32_t> dropped;
    std::multiset<Drop> expected_drops;
    uint32_t expected_refusal_lines = 0;
    std::atomic<bool> failed{false};
};

uint32_t packet_id(const cnx_tx_packet &p)
{
    uint32_t id;
    memcpy(&id, p.payload, sizeof(id));
    return id;
}

// Records a failure found on either thread; gtest assertions are made from
// the main thread.
#define STRESS_CHECK(run, cond)                                                              \
    do {                                                                                     \
        if (!(cond)) {                                                                       \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);         \
            (run).failed = true;                                                             \
        }                                                                                    \
    } while (0)

// Under the exclusive hold: invariants of the record, and the ledger against
// what the queue now holds.
void check(StressRun &run)
{
    std::unique_lock<std::shared_mutex> all(run.steps);
    const jit_queue &q = run.q;

    STRESS_CHECK(run, q.packet_count <= JIT_QUEUE_MAX);
    int beacons = 0;
    std::set<uint32_t> present;
    for (int i = 0; i < q.packet_count; i++) {
        beacons += q.nodes[i].type == JIT_TYPE_BEACON;
        if (i + 1 < q.packet_count) {
            STRESS_CHECK(run, compare(&q.nodes[i], &q.nodes[i + 1], nullptr) <= 0);
        }
        uint32_t id = packet_id(q.nodes[i].packet);
        STRESS_CHECK(run, present.insert(id).second); // never twice in the queue
    }
    STRESS_CHECK(run, q.beacon_count == beacons);
    static const jit_node zero{};
    for (int i = q.packet_count; i < JIT_QUEUE_MAX; i++) {
        STRESS_CHECK(run, memcmp(&q.nodes[i], &zero, sizeof(zero)) == 0);
    }

    std::lock_guard<std::mutex> ledger(run.ledger_lock);
    for (uint32_t id : run.new_admitted) {
        run.live.insert(id);
    }
    run.new_admitted.clear();
    for (const auto &[id, out] : run.new_dequeued) {
        STRESS_CHECK(run, run.live.erase(id) == 1);
        STRESS_CHECK(run, run.dequeued.insert(id).second);
        auto in = run.admitted.find(id);
        STRESS_CHECK(run, in != run.admitted.end());
        if (in != run.admitted.end()) {
            STRESS_CHECK(run, in->second.count_us == out.count_us);
            STRESS_CHECK(run, in->second.type == out.type);
        }
    }
    run.new_dequeued.clear();
    // Whatever left the queue otherwise was dropped by the remover's last
    // peek: no step of it has run since.
    for (auto it = run.live.begin(); it != run.live.end();) {
        if (present.count(*it) != 0) {
            ++it;
            continue;
        }
        const Admitted &a = run.admitted.at(*it);
        run.expected_drops.insert(
            Drop{a.type == JIT_TYPE_BEACON, run.last_peek_time.load(), a.count_us});
        STRESS_CHECK(run, run.dropped.insert(*it).second);
        it = run.live.erase(it);
    }
    STRESS_CHECK(run, present == run.live);
}

struct Lcg {
    uint32_t s;
    uint32_t next()
    {
        s = s * 1664525u + 1013904223u;
        return s ^ (s >> 15);
    }
};

void admit_all(StressRun &run)
{
    Lcg rng{20240601u};
    for (uint32_t id = 0; id < ATTEMPTS && !run.failed; id++) {
        uint32_t r = rng.next();
        jit_packet_type type = (jit_packet_type)(r % 4);
        uint32_t u = rng.next();
        int32_t ahead;
        // Beacons beyond the horizon stay until the end: a few only.
        switch ((r >> 8) % 40) {
        case 0: case 1: case 2: case 3: ahead = (int32_t)(u % 42501); break; // too late
        case 4: case 5: case 6: case 7: ahead = -(int32_t)(1 + u % 5000000); break; // gone by
        case 8: ahead = (int32_t)(512000001u + u % 88000000); break; // beyond the horizon
        case 9: ahead = 512000000; break;                             // at it
        default: ahead = (int32_t)(42501 + u % 400000); break;        // ordinary
        }
        cnx_tx_packet p;
        memset(&p, 0, sizeof(p));
        memcpy(p.payload, &id, sizeof(id));
        stub_set_toa_ms(&p, 1 + (r >> 16) % 60);
        {
            std::shared_lock<std::shared_mutex> step(run.steps);
            uint32_t now = run.clock.load();
            p.count_us = now + (uint32_t)ahead;
            jit_result res = jit_enqueue(&run.q, now, &p, type);
            std::lock_guard<std::mutex> ledger(run.ledger_lock);
            switch (res) {
            case JIT_OK:
                run.admitted[id] = Admitted{p.count_us, type};
                run.new_admitted.push_back(id);
                break;
            case JIT_REJECT_BEACON_COLLISION:
                run.expected_refusal_lines += type != JIT_TYPE_BEACON;
                break;
            case JIT_REJECT_LATE:
            case JIT_REJECT_ADVANCE:
            case JIT_QUEUE_FULL:
            case JIT_REJECT_PACKET_COLLISION:
                run.expected_refusal_lines++;
                break;
            default:
                STRESS_CHECK(run, false && "unexpected admission result");
            }
        }
        check(run);
    }
}

void remove_due(StressRun &run, const std::atomic<bool> &admitting)
{
    for (uint32_t steps = 0; !run.failed; steps++) {
        STRESS_CHECK(run, steps < MAX_REMOVER_STEPS);
        bool draining = !admitting.load();
        {
            std::shared_lock<std::shared_mutex> step(run.steps);
            if (draining && jit_queue_is_empty(&run.q)) {
                return;
            }
            uint32_t now =
                run.clock.fetch_add(draining ? STEP_DRAINING : STEP_WHILE_ADMITTING) +
                (draining ? STEP_DRAINING : STEP_WHILE_ADMITTING);
            run.last_peek_time = now;
            int index = -1;
            jit_result res = jit_peek(&run.q, now, &index);
            STRESS_CHECK(run, res == JIT_OK || res == JIT_QUEUE_EMPTY);
            if (res == JIT_OK && index >= 0) {
                cnx_tx_packet p;
                jit_packet_type type;
                // The only remover: the slot named stays occupied.
                STRESS_CHECK(run, jit_dequeue(&run.q, (uint32_t)index, &p, &type) == JIT_OK);
                uint32_t id = packet_id(p);
                STRESS_CHECK(run, id < ATTEMPTS);
                std::lock_guard<std::mutex> ledger(run.ledger_lock);
                run.new_dequeued.push_back({id, Admitted{p.count_us, type}});
            }
        }
        check(run);
    }
}

std::string read_file(const char *path)
{
    std::string text;
    FILE *f = fopen(path, "r");
    if (f == nullptr) {
        return text;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
        text.append(buf, n);
    }
    fclose(f);
    return text;
}

TEST(DlschedStress, AdmitterAndRemoverLoseNothing)
{
    /* Too big for the stack, and fresh in each run of the test. */
    auto fresh = std::make_unique<StressRun>();
    StressRun &run = *fresh;
    jit_queue_init(&run.q);

    char path[] = "/tmp/dlsched_stress_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(dup2(fd, STDOUT_FILENO), STDOUT_FILENO);
    close(fd);

    std::atomic<bool> admitting{true};
    std::thread remover([&] { remove_due(run, admitting); });
    std::thread admitter([&] {
        admit_all(run);
        admitting = false;
    });
    admitter.join();
    remover.join();
    check(run);

    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::string out = read_file(path);
    unlink(path);

    ASSERT_FALSE(run.failed.load());
    EXPECT_TRUE(jit_queue_is_empty(&run.q));
    EXPECT_TRUE(run.live.empty());
    EXPECT_EQ(run.dequeued.size() + run.dropped.size(), run.admitted.size());
    // Every kind of road was taken.
    EXPECT_FALSE(run.dequeued.empty());
    EXPECT_FALSE(run.dropped.empty());

    // Each drop printed its line; every other line is a refusal's.
    std::multiset<Drop> drops;
    uint32_t refusal_lines = 0;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        std::string line = out.substr(start, end - start);
        start = end + 1;
        unsigned now, t;
        char what[16];
        if (sscanf(line.c_str(), "WARNING: --- %15s dropped (current_time=%u, packet_time=%u) ---",
                   what, &now, &t) == 3) {
            drops.insert(Drop{strcmp(what, "Beacon") == 0, now, t});
        } else {
            EXPECT_NE(line.find(":jit_enqueue(): ERROR: "), std::string::npos) << line;
            refusal_lines++;
        }
    }
    EXPECT_TRUE(drops == run.expected_drops)
        << drops.size() << " drop lines, " << run.expected_drops.size() << " drops";
    EXPECT_EQ(refusal_lines, run.expected_refusal_lines);
}

} // namespace
