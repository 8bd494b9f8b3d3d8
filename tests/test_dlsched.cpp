// The just-in-time downlink queue: admission bounds, collisions, immediate
// placement, selection and drops, storage invariants and every log line.
// Linked with the test-only time on air and without libmelvo.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "dlsched.h"
#include "dlsched_toa_stub.h"

namespace {

using Lines = std::vector<std::string>;

// Cuts the text at line ends and keeps blank lines. A last line without its line end gets a
// marker, so "a\nb" gives "a" and "b<no newline>", and a message that forgot its line end cannot
// match. Empty text gives an empty list.
Lines split_lines(const std::string &text)
{
    Lines lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start) + "<no newline>");
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Runs fn and returns what it printed. The first flush keeps text that was buffered earlier out of
// the capture, and the second pushes fn's own text into it. GoogleTest allows one capture of
// standard output at a time, so calls must not be nested.
template <typename F> Lines capture(F &&fn)
{
    fflush(stdout);
    testing::internal::CaptureStdout();
    fn();
    fflush(stdout);
    return split_lines(testing::internal::GetCapturedStdout());
}

// The lines of the module's source as its messages name it: relative to the
// tree, found from the build directory the suite runs in; empty if not found.
const Lines &module_source(const std::string &path)
{
    namespace fs = std::filesystem;
    // Holds each source by path, so the file is read once however many lines are checked.
    // References into a std::map stay valid when other entries are added, which lets callers keep
    // the returned one. A file that was not found is remembered too, as an empty list.
    static std::map<std::string, Lines> cache;
    auto [it, fresh] = cache.try_emplace(path);
    if (!fresh) {
        return it->second;
    }
    fs::path file(path);
#ifdef MELVO_SOURCE_DIR
    if (file.is_relative() && fs::exists(fs::path(MELVO_SOURCE_DIR) / file)) {
        file = fs::path(MELVO_SOURCE_DIR) / file;
    }
#endif
    // Climbs from the working directory towards the root until the relative path exists below one
    // of the directories. An absolute path, whether given or made from MELVO_SOURCE_DIR above,
    // skips the search.
    for (fs::path dir = fs::current_path(); file.is_relative(); dir = dir.parent_path()) {
        if (fs::exists(dir / file)) {
            file = dir / file;
            break;
        }
        // The root is its own parent, so without this stop a path that exists nowhere would keep
        // the loop going for ever.
        if (dir == dir.root_path()) {
            break;
        }
    }
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        it->second.push_back(line);
    }
    return it->second;
}

// Expected lines that begin "@fn@" carry the module's lead-in for function fn:
// the source path (ending in dlsched.cpp), the line on which the printf that
// prints begins, and "fn(): ".
void expect_lines(const Lines &actual, const Lines &expected)
{
    // The sizes must agree before the lists are walked side by side. An ASSERT leaves just this
    // function, so the calling test goes on after the failure has been recorded.
    ASSERT_EQ(actual.size(), expected.size()) << testing::PrintToString(actual);
    // Groups used below: 1 is the source path, 3 the line number, 4 the function and 5 the
    // message. The number may not start with 0, which is what keeps "line - 1" further down from
    // going below zero.
    static const std::regex lead("^((.*/)?dlsched\\.cpp):([1-9][0-9]*):([a-z_]+)\\(\\): (.*)$");
    for (size_t i = 0; i < expected.size(); i++) {
        const std::string &want = expected[i];
        // An expectation without the leading @ is compared whole. That is how messages printed
        // without a lead-in are checked, such as the drop warnings and the refusals of jit_peek
        // and jit_dequeue.
        if (want.rfind('@', 0) != 0) {
            EXPECT_EQ(actual[i], want);
            continue;
        }
        // Splits the expectation at its second @. In "@jit_enqueue@ERROR: x" that is position 12,
        // so the function name is the 11 characters from position 1 and the message starts at 13.
        size_t at = want.find('@', 1);
        std::string fn = want.substr(1, at - 1);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(actual[i], m, lead)) << actual[i];
        EXPECT_EQ(m[4].str(), fn) << actual[i];
        EXPECT_EQ(m[5].str(), want.substr(at + 1)) << actual[i];
        const Lines &source = module_source(m[1].str());
        ASSERT_FALSE(source.empty()) << m[1].str() << " not found above the working directory";
        size_t line = std::stoul(m[3].str());
        ASSERT_LE(line, source.size()) << actual[i];
        // The reported number must lead to a source line that really contains a printf call, so a
        // number taken from a helper or from the end of a long statement is caught without fixing
        // the numbers in this test.
        EXPECT_NE(source[line - 1].find("printf("), std::string::npos)
            << actual[i] << "\n  names: " << source[line - 1];
    }
}

// Makes a downlink with a fixed payload for the given counter value, with its time on air set
// through the stub. The memset covers padding as well, because the tests compare whole records
// with memcmp and stray bytes would make equal packets differ.
cnx_tx_packet make_packet(uint32_t count_us, uint32_t toa_ms)
{
    cnx_tx_packet p;
    memset(&p, 0, sizeof(p));
    p.count_us = count_us;
    p.datarate = 7;
    p.size = 12;
    for (int i = 0; i < 12; i++) {
        p.payload[i] = (uint8_t)(0xA0 + i);
    }
    stub_set_toa_ms(&p, toa_ms);
    return p;
}

// Tells whether a slot is zero byte for byte, which is stricter than comparing fields: a removed
// node must leave nothing of its payload or delays behind.
bool slot_is_zero(const jit_node &node)
{
    static const jit_node zero{};
    return memcmp(&node, &zero, sizeof(node)) == 0;
}

// The rules a healthy queue keeps after each operation: at most 32 nodes, neighbours in counter
// order, a beacon count that matches the stored types, and zeroed slots past the count. Order is
// checked between neighbours by wrapped difference, so it holds across the counter's wrap as long
// as the times lie within half a turn.
void expect_invariants(const jit_queue &q)
{
    ASSERT_LE(q.packet_count, JIT_QUEUE_MAX);
    int beacons = 0;
    for (int i = 0; i < q.packet_count; i++) {
        beacons += q.nodes[i].type == JIT_TYPE_BEACON;
        if (i + 1 < q.packet_count) {
            EXPECT_LE(compare(&q.nodes[i], &q.nodes[i + 1], nullptr), 0) << "slot " << i;
        }
    }
    EXPECT_EQ(q.beacon_count, beacons);
    for (int i = q.packet_count; i < JIT_QUEUE_MAX; i++) {
        EXPECT_TRUE(slot_is_zero(q.nodes[i])) << "slot " << i;
    }
}

// Adds the lead-in mark of jit_enqueue, so that expect_lines() also checks the function name and
// the source line of the message.
std::string enq(const char *rest)
{
    return std::string("@jit_enqueue@") + rest;
}

std::string too_late(uint32_t now, uint32_t t, int type)
{
    char buf[160];
    snprintf(buf, sizeof(buf),
             "ERROR: Packet REJECTED, already too late to send it (current=%u, packet=%u, "
             "type=%d)",
             now, t, type);
    return enq(buf);
}

std::string too_far(uint32_t now, uint32_t t, int type)
{
    char buf[160];
    snprintf(buf, sizeof(buf),
             "ERROR: Packet REJECTED, timestamp seems wrong, too much in advance (current=%u, "
             "packet=%u, type=%d)",
             now, t, type);
    return enq(buf);
}

// Mind the order of the two times: the message names the node already queued first and gives the
// refused packet's time in brackets.
std::string packet_collision(int type, uint32_t queued, uint32_t t)
{
    char buf[160];
    snprintf(buf, sizeof(buf),
             "ERROR: Packet (type=%d) REJECTED, collision with packet already programmed at "
             "%u (%u)",
             type, queued, t);
    return enq(buf);
}

std::string beacon_collision(int type, uint32_t queued, uint32_t t)
{
    char buf[160];
    snprintf(buf, sizeof(buf),
             "ERROR: Packet (type=%d) REJECTED, collision with beacon already programmed at "
             "%u (%u)",
             type, queued, t);
    return enq(buf);
}

// Carries no lead-in mark, since the drop warnings are compared as complete lines.
std::string dropped(const char *what, uint32_t now, uint32_t t)
{
    char buf[160];
    snprintf(buf, sizeof(buf), "WARNING: --- %s dropped (current_time=%u, packet_time=%u) ---",
             what, now, t);
    return buf;
}

// Two counter values: one in the middle, one that the counter wraps just after.
const uint32_t NOWS[] = {1000000u, 0xFFFFFFFFu - 20000u};

// Fixture with one freshly initialised queue. put() goes through real admission and insists on
// silent success, place() writes a node directly so that a test can build states admission would
// refuse, and admit() hands result and output back for the test to judge.
class Queue : public testing::Test {
  protected:
    void SetUp() override
    {
        // Filling the record with 0x5A first makes the initialisation prove itself: a byte it
        // failed to clear would show up in the check for zeroed slots.
        memset(&q, 0x5A, sizeof(q));
        jit_queue_init(&q);
        stub_toa_reset(nullptr, nullptr);
    }

    // Admits a downlink that the case takes for granted.
    void put(uint32_t now, uint32_t count_us, uint32_t toa_ms, jit_packet_type type)
    {
        cnx_tx_packet p = make_packet(count_us, toa_ms);
        // The ASSERT sits inside a lambda and ends that lambda alone, so a refused packet does not
        // stop the test at this point. The refusal is still recorded, and its error line trips the
        // check below.
        Lines out = capture([&] { ASSERT_EQ(jit_enqueue(&q, now, &p, type), JIT_OK); });
        ASSERT_TRUE(out.empty()) << testing::PrintToString(out);
    }

    // Stores a node as admission would, whatever its neighbours.
    void place(uint32_t count_us, jit_packet_type type)
    {
        // No bound is checked here, so a caller must place at most 32 nodes. Collision and time
        // rules are skipped as well, and post_delay keeps the zero it had from the initialisation.
        jit_node &node = q.nodes[q.packet_count++];
        node.packet = make_packet(count_us, 0);
        node.type = type;
        node.pre_delay = 41500;
        q.beacon_count += type == JIT_TYPE_BEACON;
        jit_sort_queue(&q);
    }

    // The packet is taken by reference because admission writes the chosen time and the send mode
    // into an immediate downlink, and tests look at both afterwards.
    jit_result admit(uint32_t now, cnx_tx_packet &p, jit_packet_type type, Lines &out)
    {
        jit_result r = JIT_OK;
        out = capture([&] { r = jit_enqueue(&q, now, &p, type); });
        return r;
    }

    jit_queue q;
};

// ---------------------------------------------------------------- storage

TEST_F(Queue, InitClearsTheWholeRecord)
{
    EXPECT_EQ(q.packet_count, 0);
    EXPECT_EQ(q.beacon_count, 0);
    EXPECT_TRUE(jit_queue_is_empty(&q));
    EXPECT_FALSE(jit_queue_is_full(&q));
    expect_invariants(q);
}

TEST_F(Queue, FullAtExactly32)
{
    const uint32_t now = 1000000;
    // A step of 50000 us is enough for 32 neighbours to fit: with no time on air, two downlinks
    // need more than 41500 + 1000 = 42500 us between them.
    for (uint32_t i = 0; i < 32; i++) {
        EXPECT_FALSE(jit_queue_is_full(&q)) << i;
        put(now, now + 100000 + i * 50000, 0, JIT_TYPE_TIMED);
        EXPECT_FALSE(jit_queue_is_empty(&q));
    }
    EXPECT_TRUE(jit_queue_is_full(&q));
    expect_invariants(q);

    jit_queue before = q;
    // Resetting the stub here makes its call count start at zero, so the last check proves that a
    // full queue is refused before the time on air is worked out.
    stub_toa_reset(nullptr, nullptr);
    cnx_tx_packet p = make_packet(now + 100000000, 0);
    Lines out;
    EXPECT_EQ(admit(now, p, JIT_TYPE_TIMED, out), JIT_QUEUE_FULL);
    expect_lines(out, {enq("ERROR: cannot enqueue packet, JIT queue is full")});
    EXPECT_EQ(memcmp(&before, &q, sizeof(q)), 0);
    EXPECT_EQ(stub_toa_last().calls, 0);
}

TEST_F(Queue, CompareIsTheWrappedDifference)
{
    struct Case {
        uint32_t a, b;
        int result;
        int32_t counted;
    };
    // The result and the counter follow different rules. The result is the 32-bit difference read
    // as signed: 4294967000 stands for -296, and -296 - 500 = -796. The counter goes up when a is
    // above b with both read as signed numbers, so the last row counts one although its difference
    // is -1.
    const Case cases[] = {
        {500, 500, 0, 0},
        {400, 500, -100, 0},
        {500, 400, 100, 1},
        {4294967000u, 500, -796, 0}, // a wrapped just before b
        {500, 4294967000u, 796, 1},
        {0x7FFFFFFFu, 0x80000000u, -1, 1}, // signed reading: a above b
    };
    for (const Case &c : cases) {
        jit_node a{}, b{};
        a.packet.count_us = c.a;
        b.packet.count_us = c.b;
        int32_t counter = 0;
        EXPECT_EQ(compare(&a, &b, &counter), c.result) << c.a << " " << c.b;
        EXPECT_EQ(counter, c.counted) << c.a << " " << c.b;
    }
}

TEST_F(Queue, SortKeepsWrapAroundOrder)
{
    // By plain size 500 would come first. By wrapped difference 4294967000 lies 796 before it, so
    // the two must change places.
    place(500, JIT_TYPE_TIMED);
    place(4294967000u, JIT_TYPE_TIMED);
    EXPECT_EQ(q.nodes[0].packet.count_us, 4294967000u);
    EXPECT_EQ(q.nodes[1].packet.count_us, 500u);

    // Admission sorts too.
    jit_queue_init(&q);
    // Seen from this value the three packets lie 467296, 267000 and 100000 us ahead, the first of
    // them past the wrap. They are admitted in the reverse of the order in which they must be
    // stored.
    const uint32_t now = 4294700000u;
    put(now, 200000, 0, JIT_TYPE_TIMED);
    put(now, 4294967000u, 0, JIT_TYPE_TIMED);
    put(now, 4294800000u, 0, JIT_TYPE_TIMED);
    ASSERT_EQ(q.packet_count, 3);
    EXPECT_EQ(q.nodes[0].packet.count_us, 4294800000u);
    EXPECT_EQ(q.nodes[1].packet.count_us, 4294967000u);
    EXPECT_EQ(q.nodes[2].packet.count_us, 200000u);
    expect_invariants(q);
}

TEST_F(Queue, DequeueMovesTheLastNodeAndResorts)
{
    const uint32_t now = 1000000;
    put(now, now + 100000, 1, JIT_TYPE_TIMED);
    put(now, now + 200000, 2, JIT_TYPE_TIMED);
    put(now, now + 300000, 3, JIT_TYPE_TIMED);
    // A copy is needed because slot 0 is about to receive another node.
    jit_node first = q.nodes[0];

    cnx_tx_packet out;
    // Preset to a type that differs from the queued one, so the check below shows that the call
    // filled it in.
    jit_packet_type type = JIT_TYPE_BEACON;
    Lines lines = capture([&] { ASSERT_EQ(jit_dequeue(&q, 0, &out, &type), JIT_OK); });
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(memcmp(&out, &first.packet, sizeof(out)), 0);
    EXPECT_EQ(type, JIT_TYPE_TIMED);
    ASSERT_EQ(q.packet_count, 2);
    // Removing slot 0 puts the node for now + 300000 there for a moment, and the sort then brings
    // now + 200000 back to the front. The delays of 2000 and 3000 us, from 2 and 3 ms on air, show
    // that whole nodes moved and not just their times.
    EXPECT_EQ(q.nodes[0].packet.count_us, now + 200000);
    EXPECT_EQ(q.nodes[1].packet.count_us, now + 300000);
    EXPECT_EQ(q.nodes[0].post_delay, 2000u);
    EXPECT_EQ(q.nodes[1].post_delay, 3000u);
    expect_invariants(q);

    // Taking the last slot leaves no gap to fill, and taking the one node that remains must end
    // with a zeroed slot.
    ASSERT_EQ(jit_dequeue(&q, 1, &out, &type), JIT_OK);
    EXPECT_EQ(out.count_us, now + 300000);
    ASSERT_EQ(jit_dequeue(&q, 0, &out, &type), JIT_OK);
    EXPECT_EQ(out.count_us, now + 200000);
    EXPECT_EQ(q.packet_count, 0);
    EXPECT_TRUE(slot_is_zero(q.nodes[0]));
    expect_invariants(q);
}

// Takes out the beacon first and the plain downlink second. The beacon count must drop on the
// first removal and stay at zero on the second, or it would go below zero.
TEST_F(Queue, DequeueCountsBeaconsApart)
{
    const uint32_t now = 1000000;
    put(now, now + 100000, 1, JIT_TYPE_TIMED);
    put(now, now + 10000000, 0, JIT_TYPE_BEACON);
    ASSERT_EQ(q.beacon_count, 1);

    cnx_tx_packet out;
    jit_packet_type type;
    ASSERT_EQ(jit_dequeue(&q, 1, &out, &type), JIT_OK);
    EXPECT_EQ(type, JIT_TYPE_BEACON);
    EXPECT_EQ(q.packet_count, 1);
    EXPECT_EQ(q.beacon_count, 0);
    ASSERT_EQ(jit_dequeue(&q, 0, &out, &type), JIT_OK);
    EXPECT_EQ(type, JIT_TYPE_TIMED);
    EXPECT_EQ(q.packet_count, 0);
    EXPECT_EQ(q.beacon_count, 0);
    expect_invariants(q);
}

TEST_F(Queue, DequeueRefusals)
{
    cnx_tx_packet out;
    jit_packet_type type;
    struct Case {
        const char *name;
        int nodes;
        jit_queue *queue;
        uint32_t index;
        cnx_tx_packet *packet;
        jit_packet_type *type;
        jit_result result;
        const char *line;
    };
    // The rows also fix the order of the checks. Index 32 is an invalid parameter even on an empty
    // queue, index 31 on an empty queue reports that it is empty, and the same index with two
    // nodes stored is an invalid parameter because its slot is vacant.
    const Case cases[] = {
        {"index 32", 0, &q, 32, &out, &type, JIT_INVALID_PARAMETER, "ERROR: invalid parameter"},
        {"index 31, empty", 0, &q, 31, &out, &type, JIT_QUEUE_EMPTY,
         "ERROR: cannot dequeue packet, JIT queue is empty"},
        {"index 0, empty", 0, &q, 0, &out, &type, JIT_QUEUE_EMPTY,
         "ERROR: cannot dequeue packet, JIT queue is empty"},
        {"null packet", 2, &q, 0, nullptr, &type, JIT_INVALID_PARAMETER,
         "ERROR: invalid parameter"},
        {"null type", 2, &q, 0, &out, nullptr, JIT_INVALID_PARAMETER, "ERROR: invalid parameter"},
        {"null queue", 0, nullptr, 0, &out, &type, JIT_INVALID_PARAMETER,
         "ERROR: invalid parameter"},
        // Vacant slots of a queue that is not empty.
        {"index 2 of 2", 2, &q, 2, &out, &type, JIT_INVALID_PARAMETER,
         "ERROR: invalid parameter"},
        {"index 31 of 2", 2, &q, 31, &out, &type, JIT_INVALID_PARAMETER,
         "ERROR: invalid parameter"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        jit_queue_init(&q);
        for (int i = 0; i < c.nodes; i++) {
            put(1000000, 1100000 + i * 100000, 0, JIT_TYPE_TIMED);
        }
        jit_queue before = q;
        jit_result r = JIT_OK;
        Lines lines = capture([&] { r = jit_dequeue(c.queue, c.index, c.packet, c.type); });
        EXPECT_EQ(r, c.result);
        expect_lines(lines, {c.line});
        // A refusal must leave the queue untouched to the byte, whatever its reason.
        EXPECT_EQ(memcmp(&before, &q, sizeof(q)), 0);
    }
}

TEST_F(Queue, PrintQueue)
{
    struct Case {
        const char *name;
        int nodes;
        bool all_slots, verbose;
        size_t lines;
    };
    // The line counts are two headings plus the nodes shown: 2 + 2 = 4 for the stored ones and 2 +
    // 32 = 34 for the full set of slots. An empty queue prints a single line even when all slots
    // are asked for, and without verbose nothing is printed.
    const Case cases[] = {
        {"empty", 0, false, true, 1},      {"empty, all slots", 0, true, true, 1},
        {"empty, quiet", 0, false, false, 0}, {"two", 2, false, true, 4},
        {"two, all slots", 2, true, true, 34}, {"two, quiet", 2, true, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        jit_queue_init(&q);
        if (c.nodes > 0) {
            put(1000000, 1100000, 0, JIT_TYPE_TIMED);
            put(1000000, 9000000, 0, JIT_TYPE_BEACON);
        }
        Lines lines = capture([&] { jit_print_queue(&q, c.all_slots, c.verbose); });
        Lines want;
        if (c.lines == 1) {
            want = {"@jit_print_queue@INFO: [jit] queue is empty"};
        } else if (c.lines > 0) {
            want = {"@jit_print_queue@INFO: [jit] queue contains 2 packets:",
                    "@jit_print_queue@INFO: [jit] queue contains 1 beacons:",
                    "@jit_print_queue@ - node[0]: count_us=1100000 - type=0",
                    "@jit_print_queue@ - node[1]: count_us=9000000 - type=3"};
            // Adds the vacant slots. With 34 lines i runs from 2 to 31, which is the last slot;
            // with 4 lines the condition fails at once. Vacant slots print as time 0 and type 0
            // because they are kept zeroed.
            for (size_t i = 2; i + 2 < c.lines; i++) {
                want.push_back("@jit_print_queue@ - node[" + std::to_string(i) +
                               "]: count_us=0 - type=0");
            }
        }
        expect_lines(lines, want);
    }
}

// ---------------------------------------------------------------- admission bounds

TEST_F(Queue, TimeBounds)
{
    struct Case {
        jit_packet_type type;
        uint32_t ahead;
        jit_result result;
        int line; // 0 none, 1 too late, 2 too far
    };
    // The lower bound is the 41500 us lead plus the 1000 us margin: 42500 ahead is still late,
    // 42501 is accepted. The upper bound includes 512000000 itself. Distances are unsigned, so a
    // packet 1 us in the past counts as 4294967295 ahead, which is why it is refused as too far.
    const Case cases[] = {
        {JIT_TYPE_TIMED, 42500, JIT_REJECT_LATE, 1},
        {JIT_TYPE_GUARDED, 42500, JIT_REJECT_LATE, 1},
        {JIT_TYPE_BEACON, 42500, JIT_REJECT_LATE, 1},
        {JIT_TYPE_TIMED, 0, JIT_REJECT_LATE, 1},
        {JIT_TYPE_BEACON, 0, JIT_REJECT_LATE, 1},
        {JIT_TYPE_TIMED, 42501, JIT_OK, 0},
        {JIT_TYPE_GUARDED, 42501, JIT_OK, 0},
        {JIT_TYPE_BEACON, 42501, JIT_OK, 0},
        {JIT_TYPE_TIMED, 512000000, JIT_OK, 0},
        {JIT_TYPE_GUARDED, 512000000, JIT_OK, 0},
        {JIT_TYPE_TIMED, 512000001, JIT_REJECT_ADVANCE, 2},
        {JIT_TYPE_GUARDED, 512000001, JIT_REJECT_ADVANCE, 2},
        // Before the current time counts as far ahead, not as late.
        {JIT_TYPE_TIMED, (uint32_t)-1, JIT_REJECT_ADVANCE, 2},
        {JIT_TYPE_TIMED, (uint32_t)-5000000, JIT_REJECT_ADVANCE, 2},
        {JIT_TYPE_GUARDED, (uint32_t)-1, JIT_REJECT_ADVANCE, 2},
        // A beacon has no bound ahead.
        {JIT_TYPE_BEACON, 512000001, JIT_OK, 0},
        {JIT_TYPE_BEACON, (uint32_t)-1, JIT_OK, 0},
        {JIT_TYPE_BEACON, (uint32_t)-5000000, JIT_OK, 0},
    };
    for (uint32_t now : NOWS) {
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << "now " << now << " type " << c.type << " ahead "
                                            << c.ahead);
            jit_queue_init(&q);
            uint32_t t = now + c.ahead;
            cnx_tx_packet p = make_packet(t, 20);
            // For these types admission must leave the caller's packet as it was, both when it
            // stores it and when it refuses it.
            cnx_tx_packet given = p;
            Lines out;
            EXPECT_EQ(admit(now, p, c.type, out), c.result);
            EXPECT_EQ(memcmp(&p, &given, sizeof(p)), 0);
            if (c.line == 1) {
                expect_lines(out, {too_late(now, t, (int)c.type)});
            } else if (c.line == 2) {
                expect_lines(out, {too_far(now, t, (int)c.type)});
            } else {
                expect_lines(out, {});
            }
            EXPECT_EQ(q.packet_count, c.result == JIT_OK ? 1 : 0);
            expect_invariants(q);
            if (c.result != JIT_OK) {
                continue;
            }
            const jit_node &n = q.nodes[0];
            EXPECT_EQ(memcmp(&n.packet, &given, sizeof(given)), 0);
            EXPECT_EQ(n.type, c.type);
            // A beacon's lead is 3000000 us longer than a downlink's. Its delay afterwards is
            // fixed at 2120000 us, so the 20 ms given as time on air counts for downlinks alone,
            // where it becomes 20000 us.
            EXPECT_EQ(n.pre_delay, c.type == JIT_TYPE_BEACON ? 3041500u : 41500u);
            EXPECT_EQ(n.post_delay, c.type == JIT_TYPE_BEACON ? 2120000u : 20000u);
            EXPECT_EQ(q.beacon_count, c.type == JIT_TYPE_BEACON ? 1 : 0);
        }
    }
}

TEST_F(Queue, StaleAfterAdmission)
{
    // Admitted, then dropped by the next peek at the same counter value.
    struct Case {
        jit_packet_type type;
        uint32_t ahead;
        const char *what;
    };
    // Admission reaches slightly further than selection. 512000000 ahead is accepted by the first
    // and is already stale for the second, and a beacon has no upper bound on entry but gets the
    // same one when the queue is peeked.
    const Case cases[] = {
        {JIT_TYPE_TIMED, 512000000, "Packet"},
        {JIT_TYPE_BEACON, 512000001, "Beacon"},
        {JIT_TYPE_BEACON, (uint32_t)-1, "Beacon"},
    };
    for (uint32_t now : NOWS) {
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << "now " << now << " ahead " << c.ahead);
            jit_queue_init(&q);
            put(now, now + c.ahead, 0, c.type);
            // 7 is neither a result of this peek nor a slot in use, so the -1 below must have been
            // written by the call.
            int index = 7;
            Lines out = capture([&] { EXPECT_EQ(jit_peek(&q, now, &index), JIT_OK); });
            expect_lines(out, {dropped(c.what, now, now + c.ahead)});
            EXPECT_EQ(index, -1);
            EXPECT_EQ(q.packet_count, 0);
            expect_invariants(q);
        }
    }
}

TEST_F(Queue, EnqueueArgumentRefusals)
{
    const uint32_t now = 1000000;
    put(now, now + 100000, 10, JIT_TYPE_TIMED);
    // Taken once, before the first refusal, and compared after the last, so it covers the null
    // packet and the bad types together.
    jit_queue before = q;

    Lines out = capture(
        [&] { EXPECT_EQ(jit_enqueue(&q, now, nullptr, JIT_TYPE_TIMED), JIT_INVALID_PARAMETER); });
    expect_lines(out, {enq("ERROR: invalid parameter")});

    // Types outside 0 to 3 are refused at the door, before any time on air.
    for (uint32_t type : {4u, 9u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(type);
        stub_toa_reset(nullptr, nullptr);
        cnx_tx_packet p = make_packet(now + 5000000, 10);
        cnx_tx_packet given = p;
        EXPECT_EQ(admit(now, p, (jit_packet_type)type, out), JIT_INVALID_PARAMETER);
        expect_lines(out, {enq(("ERROR: Packet REJECTED, invalid packet type (type=" +
                                std::to_string(type) + ")")
                                   .c_str())});
        EXPECT_EQ(stub_toa_last().calls, 0);
        EXPECT_EQ(memcmp(&p, &given, sizeof(p)), 0);
    }
    EXPECT_EQ(memcmp(&before, &q, sizeof(q)), 0);
}

TEST_F(Queue, NodeOfUnknownTypeIsRefusedAgainst)
{
    // Only a record written behind the queue's back can hold such a node.
    const uint32_t now = 1000000;
    put(now, now + 100000, 10, JIT_TYPE_TIMED);
    q.nodes[0].type = (jit_packet_type)7;
    jit_queue before = q;

    // Only 20000 us after the queued node, where 10000 + 41500 + 1000 = 52500 would still collide.
    // The queued type is looked at once a collision is found, to decide how to refuse, so the odd
    // value surfaces here.
    cnx_tx_packet p = make_packet(now + 120000, 10);
    Lines out;
    EXPECT_EQ(admit(now, p, JIT_TYPE_TIMED, out), JIT_INVALID_PARAMETER);
    expect_lines(out, {"ERROR: Unknown packet type, should not occur, BUG?"});
    EXPECT_EQ(memcmp(&before, &q, sizeof(q)), 0);

    // Clear of it, a downlink is admitted as usual.
    p = make_packet(now + 400000, 10);
    EXPECT_EQ(admit(now, p, JIT_TYPE_TIMED, out), JIT_OK);
    EXPECT_EQ(q.packet_count, 2);
}

// ---------------------------------------------------------------- time on air

TEST_F(Queue, TimeOnAirIsAskedWithTheRecordAsGivenAndTheLockFree)
{
    const uint32_t now = 1000000;
    struct Probe {
        jit_queue *q;
        bool ran;
    } probe{&q, false};
    // Runs while jit_enqueue waits for the time on air. It has no captures, so it can be passed as
    // a plain function pointer, and the queue and the flag reach it through the argument.
    auto hook = [](void *arg) {
        auto *pr = static_cast<Probe *>(arg);
        // Takes the queue's lock: it would never return were the lock held.
        (void)jit_queue_is_empty(pr->q);
        pr->ran = true;
    };
    struct Case {
        jit_packet_type type;
        uint32_t count_us;
        int calls;
    };
    // The time on air is asked for once per downlink and not at all for a beacon, whose delays are
    // fixed. For the immediate one the stub must see 12345, which proves that the question comes
    // before the queue picks a time.
    const Case cases[] = {
        {JIT_TYPE_TIMED, now + 100000, 1},
        {JIT_TYPE_GUARDED, now + 300000, 1},
        {JIT_TYPE_IMMEDIATE, 12345, 1},
        {JIT_TYPE_BEACON, now + 9000000, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        probe.ran = false;
        stub_toa_reset(hook, &probe);
        cnx_tx_packet p = make_packet(c.count_us, 7);
        p.send_mode = 0;
        Lines out;
        EXPECT_EQ(admit(now, p, c.type, out), JIT_OK);
        EXPECT_TRUE(out.empty());
        stub_toa_call call = stub_toa_last();
        EXPECT_EQ(call.calls, c.calls);
        EXPECT_EQ(probe.ran, c.calls > 0);
        if (c.calls > 0) {
            EXPECT_EQ(call.count_us, c.count_us);
            // The stub must see the caller's 0. For an immediate downlink the queue sets the send
            // mode to 1 later, during placement.
            EXPECT_EQ(call.send_mode, 0);
        }
    }
    expect_invariants(q);
}

TEST_F(Queue, FullnessIsCheckedAgainAfterTheTimeOnAir)
{
    // Another admitting thread fills the last slot while this one asks for
    // its time on air.
    const uint32_t now = 1000000;
    // Leaves exactly one vacant slot, so the first fullness check lets the packet through and the
    // hook then takes that slot from inside the call.
    for (uint32_t i = 0; i < 31; i++) {
        put(now, now + 100000 + i * 50000, 0, JIT_TYPE_TIMED);
    }
    auto fill = [](void *arg) {
        auto *queue = static_cast<jit_queue *>(arg);
        cnx_tx_packet p = make_packet(1000000 + 200000000, 0);
        EXPECT_EQ(jit_enqueue(queue, 1000000, &p, JIT_TYPE_TIMED), JIT_OK);
    };
    stub_toa_reset(fill, &q);
    cnx_tx_packet p = make_packet(now + 300000000, 0);
    Lines out;
    // Without the second check this packet would be written past the last slot. Its time is 100
    // seconds after the hook's packet, so a collision cannot be the reason for the refusal.
    EXPECT_EQ(admit(now, p, JIT_TYPE_TIMED, out), JIT_QUEUE_FULL);
    expect_lines(out, {enq("ERROR: cannot enqueue packet, JIT queue is full")});
    EXPECT_EQ(q.packet_count, 32);
    expect_invariants(q);
}

// ---------------------------------------------------------------- collisions

TEST(CollisionTest, Boundaries)
{
    struct Case {
        uint32_t t1, pre1, post1, t2, pre2, post2;
        int result;
    };
    // The limit belongs to the collision. For 11500 after 10000 it is 100 + 400 + 1000 = 1500, so
    // 1500 apart collides and 1501 does not; in the other order 200 + 300 + 1000 gives the same
    // limit. In the last row 0xFFFFFFFF + 1000 wraps to 999, far below the real distance.
    const Case cases[] = {
        // 1 after 2: apart by more than pre1 + post2 + 1000.
        {10000, 100, 200, 8000, 300, 400, 0},
        {11500, 100, 200, 10000, 300, 400, 1},
        {11501, 100, 200, 10000, 300, 400, 0},
        // 1 before 2: post1 + pre2 + 1000.
        {10000, 100, 200, 11500, 300, 400, 1},
        {10000, 100, 200, 11501, 300, 400, 0},
        {10000, 0, 0, 10000, 0, 0, 1},
        // Across the wrap.
        {0xFFFFFF00u, 0, 0, 0x2E8, 0, 0, 1}, // 1000 apart exactly
        {0xFFFFFF00u, 0, 0, 0x2E9, 0, 0, 0},
        {0x2E8, 0, 0, 0xFFFFFF00u, 0, 0, 1},
        // The sums wrap in 32 bits: a huge delay buys nothing.
        {0, 0xFFFFFFFFu, 0, 500000, 0, 0, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(jit_collision_test(c.t1, c.pre1, c.post1, c.t2, c.pre2, c.post2), c.result)
            << c.t1 << " " << c.t2;
    }
}

TEST_F(Queue, CollisionsWithAQueuedNode)
{
    const uint32_t X = 5000000;
    // Four seconds before X leaves room for the widest guard: the earliest packet tried, 3092501
    // us before X, is still 907499 us ahead and cannot be refused as late.
    const uint32_t now = X - 4000000;
    struct Case {
        const char *name;
        jit_packet_type queued_type;
        uint32_t queued_toa_ms;
        jit_packet_type type;
        int32_t offset; // from X
        uint32_t toa_ms;
        jit_result result;
    };
    // The limits add the earlier node's delay, the later node's lead and 1000. After a downlink:
    // 50000 + 41500 + 1000 = 92500. Before a beacon a guarded downlink needs 50000 + 3041500 +
    // 1000 = 3092500, while a timed one may use the guard and needs just 50000 + 1500 + 1000 =
    // 52500. After a beacon both need 2120000 + 41500 + 1000 = 2162500.
    const Case cases[] = {
        {"after a downlink", JIT_TYPE_TIMED, 50, JIT_TYPE_TIMED, 92500, 30,
         JIT_REJECT_PACKET_COLLISION},
        {"just clear after", JIT_TYPE_TIMED, 50, JIT_TYPE_TIMED, 92501, 30, JIT_OK},
        {"before a downlink", JIT_TYPE_TIMED, 50, JIT_TYPE_TIMED, -72500, 30,
         JIT_REJECT_PACKET_COLLISION},
        {"just clear before", JIT_TYPE_TIMED, 50, JIT_TYPE_TIMED, -72501, 30, JIT_OK},
        {"guarded after a guarded", JIT_TYPE_GUARDED, 50, JIT_TYPE_GUARDED, 92500, 30,
         JIT_REJECT_PACKET_COLLISION},
        {"beacon on a downlink", JIT_TYPE_GUARDED, 50, JIT_TYPE_BEACON, 2500000, 0,
         JIT_REJECT_PACKET_COLLISION},
        {"before a beacon", JIT_TYPE_BEACON, 0, JIT_TYPE_TIMED, -52501, 50, JIT_OK},
        {"onto a beacon's lead", JIT_TYPE_BEACON, 0, JIT_TYPE_TIMED, -52500, 50,
         JIT_REJECT_BEACON_COLLISION},
        {"guarded keeps the whole guard", JIT_TYPE_BEACON, 0, JIT_TYPE_GUARDED, -52501, 50,
         JIT_REJECT_BEACON_COLLISION},
        {"guarded clear of the guard", JIT_TYPE_BEACON, 0, JIT_TYPE_GUARDED, -3092501, 50,
         JIT_OK},
        {"guarded onto the guard", JIT_TYPE_BEACON, 0, JIT_TYPE_GUARDED, -3092500, 50,
         JIT_REJECT_BEACON_COLLISION},
        {"after a beacon", JIT_TYPE_BEACON, 0, JIT_TYPE_TIMED, 2162500, 50,
         JIT_REJECT_BEACON_COLLISION},
        {"clear after a beacon", JIT_TYPE_BEACON, 0, JIT_TYPE_TIMED, 2162501, 50, JIT_OK},
        {"guarded after a beacon", JIT_TYPE_BEACON, 0, JIT_TYPE_GUARDED, 2162500, 50,
         JIT_REJECT_BEACON_COLLISION},
        {"guarded clear after", JIT_TYPE_BEACON, 0, JIT_TYPE_GUARDED, 2162501, 50, JIT_OK},
        {"second beacon", JIT_TYPE_BEACON, 0, JIT_TYPE_BEACON, 1000000, 0,
         JIT_REJECT_BEACON_COLLISION},
        {"beacons apart", JIT_TYPE_BEACON, 0, JIT_TYPE_BEACON, 5162501, 0, JIT_OK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        jit_queue_init(&q);
        put(now, X, c.queued_toa_ms, c.queued_type);
        // The offset may be negative. Converted to unsigned, the addition wraps and comes out at
        // the right time before X.
        uint32_t t = X + (uint32_t)c.offset;
        cnx_tx_packet p = make_packet(t, c.toa_ms);
        jit_queue before = q;
        Lines out;
        ASSERT_EQ(admit(now, p, c.type, out), c.result);
        if (c.result == JIT_OK) {
            expect_lines(out, {});
            EXPECT_EQ(q.packet_count, 2);
            expect_invariants(q);
            continue;
        }
        EXPECT_EQ(memcmp(&before, &q, sizeof(q)), 0);
        // The message follows the queued node: a downlink in the way is reported for a new packet
        // of whatever type, and a beacon in the way is reported unless the new packet is a beacon
        // too.
        if (c.result == JIT_REJECT_PACKET_COLLISION) {
            expect_lines(out, {packet_collision((int)c.type, X, t)});
        } else if (c.type == JIT_TYPE_BEACON) {
            expect_lines(out, {}); // a beacon refused by a beacon says nothing
        } else {
            expect_lines(out, {beacon_collision((int)c.type, X, t)});
        }
    }
}

TEST_F(Queue, FirstCollidingNodeNamesTheRefusal)
{
    // The new downlink overlaps both the beacon and the downlink after it.
    const uint32_t now = 1000000;
    const uint32_t B = now + 200000;
    put(now, B, 0, JIT_TYPE_BEACON);
    // 2163000 after the beacon is just past the 2162500 it needs, so both nodes can be stored,
    // with the beacon in slot 0.
    put(now, B + 2163000, 20, JIT_TYPE_TIMED);
    ASSERT_EQ(q.nodes[0].type, JIT_TYPE_BEACON);
    // This time is 2140000 after the beacon and 23000 before the downlink, too close to both. The
    // scan goes from the first slot on, so the beacon names the refusal.
    cnx_tx_packet p = make_packet(B + 2140000, 10);
    Lines out;
    EXPECT_EQ(admit(now, p, JIT_TYPE_GUARDED, out), JIT_REJECT_BEACON_COLLISION);
    expect_lines(out, {beacon_collision(1, B, B + 2140000)});
    // Now 2200000 after the beacon, which is clear of it, but 37000 after the downlink, where
    // 20000 + 41500 + 1000 = 62500 still collides.
    p = make_packet(B + 2200000, 10);
    EXPECT_EQ(admit(now, p, JIT_TYPE_GUARDED, out), JIT_REJECT_PACKET_COLLISION);
    expect_lines(out, {packet_collision(1, B + 2163000, B + 2200000)});
}

// ---------------------------------------------------------------- immediate downlinks

TEST_F(Queue, ImmediatePlacement)
{
    struct Node {
        int32_t offset;
        uint32_t toa_ms;
        jit_packet_type type;
    };
    struct Case {
        const char *name;
        std::vector<Node> queued; // admitted at now - 200000, so stale ones fit
        uint32_t toa_ms;
        jit_result result;
        int64_t placed; // offset from now
        int line;       // 0 none, 1 too late, 2 too far
    };
    // The first try is 80000 after now. If that collides, the place after a node is its time plus
    // its delay plus 82500: after A, 100000 + 50000 + 82500 = 232500. The gap to the next node
    // must exceed 30000 + 41500 + 1000 = 72500, so a node at 305001 leaves room and one at 250000
    // does not. After the last node no gap is needed.
    const Case cases[] = {
        {"empty queue", {}, 30, JIT_OK, 80000, 0},
        {"clear of a later node", {{300000, 50, JIT_TYPE_TIMED}}, 30, JIT_OK, 80000, 0},
        {"after A", {{100000, 50, JIT_TYPE_TIMED}}, 30, JIT_OK, 232500, 0},
        {"gap after A too short, after B",
         {{100000, 50, JIT_TYPE_TIMED}, {250000, 50, JIT_TYPE_TIMED}},
         30,
         JIT_OK,
         382500,
         0},
        {"gap after A wide enough",
         {{100000, 50, JIT_TYPE_TIMED}, {305001, 50, JIT_TYPE_TIMED}},
         30,
         JIT_OK,
         232500,
         0},
        {"beacon's whole guard counts in the search",
         {{200000, 0, JIT_TYPE_BEACON}},
         30,
         JIT_OK,
         2402500,
         0},
        {"gaps too short up to the last node",
         {{100000, 50, JIT_TYPE_TIMED}, {400000, 50, JIT_TYPE_TIMED},
          {260000, 10, JIT_TYPE_TIMED}},
         30,
         JIT_OK,
         532500,
         0},
        {"gap after a stale node is too late",
         {{-60000, 10, JIT_TYPE_TIMED}, {120000, 50, JIT_TYPE_TIMED}},
         30,
         JIT_REJECT_LATE,
         32500,
         1},
        // Admitted, it would be dropped unsent by the next peek.
        {"gap after a stale node lies in the past",
         {{-100000, 10, JIT_TYPE_TIMED}, {120000, 50, JIT_TYPE_TIMED}},
         30,
         JIT_REJECT_LATE,
         -7500,
         1},
        {"gap at the horizon",
         {{100000, 511900, JIT_TYPE_TIMED}},
         30,
         JIT_REJECT_ADVANCE,
         512082500,
         2},
        {"gap just short of the horizon",
         {{100000, 511817, JIT_TYPE_TIMED}},
         30,
         JIT_OK,
         511999500,
         0},
    };
    for (uint32_t now : NOWS) {
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << "now " << now << ": " << c.name);
            jit_queue_init(&q);
            for (const Node &n : c.queued) {
                // Admission at an earlier counter value makes nodes at -60000 and -100000
                // possible: seen from there they lie 140000 and 100000 us ahead, yet they are
                // stale by the time the immediate packet arrives.
                put(now - 200000, now + (uint32_t)n.offset, n.toa_ms, n.type);
            }
            jit_queue before = q;
            // 777 is a time the caller has no say in. Placement must overwrite it, and the check
            // on the packet's time below would catch it if it survived.
            cnx_tx_packet p = make_packet(777, c.toa_ms);
            Lines out;
            jit_result r = admit(now, p, JIT_TYPE_IMMEDIATE, out);
            EXPECT_EQ(r, c.result);
            uint32_t t = now + (uint32_t)c.placed;
            // Refused or not, the caller's record shows the time tried.
            EXPECT_EQ(p.count_us, t);
            EXPECT_EQ(p.send_mode, 1);
            // Type 2 in the messages is the immediate type. A place in the past is reported as
            // late here, although a timed packet with a past time is reported as too far ahead.
            switch (c.line) {
            case 0: expect_lines(out, {}); break;
            case 1: expect_lines(out, {too_late(now, t, 2)}); break;
            case 2: expect_lines(out, {too_far(now, t, 2)}); break;
            }
            if (r != JIT_OK) {
                EXPECT_EQ(memcmp(&before, &q, sizeof(q)), 0);
                continue;
            }
            ASSERT_EQ(q.packet_count, c.queued.size() + 1);
            expect_invariants(q);
            bool found = false;
            for (int i = 0; i < q.packet_count; i++) {
                const jit_node &n = q.nodes[i];
                if (n.type == JIT_TYPE_IMMEDIATE) {
                    found = true;
                    // The stored node and the caller's packet must agree to the byte, so the
                    // caller learns the time and the send mode that were really used.
                    EXPECT_EQ(memcmp(&n.packet, &p, sizeof(p)), 0);
                    EXPECT_EQ(n.packet.send_mode, 1);
                    EXPECT_EQ(n.pre_delay, 41500u);
                    EXPECT_EQ(n.post_delay, c.toa_ms * 1000);
                }
            }
            EXPECT_TRUE(found);
        }
    }
}

TEST_F(Queue, ImmediateFirstTryPassesTheBeaconLeniency)
{
    // The first try keeps clear of a beacon's whole guard, while the scan
    // alone would only ask 1500 us ahead of it.
    const uint32_t now = 1000000;
    put(now, now + 200000, 0, JIT_TYPE_BEACON);
    // Ends 90000 us before the beacon and needs just 1500 + 1000 of that, so a timed packet is
    // admitted at the very time the immediate one tries first.
    cnx_tx_packet timed = make_packet(now + 80000, 30);
    Lines out;
    EXPECT_EQ(admit(now, timed, JIT_TYPE_TIMED, out), JIT_OK);
    EXPECT_TRUE(out.empty());
    jit_queue_init(&q);
    put(now, now + 200000, 0, JIT_TYPE_BEACON);
    cnx_tx_packet imm = make_packet(0, 30);
    EXPECT_EQ(admit(now, imm, JIT_TYPE_IMMEDIATE, out), JIT_OK);
    // The same time is refused for the immediate packet because of the full guard, so it goes
    // behind the beacon: 200000 + 2120000 + 82500 = 2402500.
    EXPECT_EQ(imm.count_us, now + 2402500);
}

// ---------------------------------------------------------------- selection

TEST_F(Queue, PeekSingleNode)
{
    struct Case {
        uint32_t ahead;
        int index;
        bool dropped;
    };
    // A node is due when it lies less than 40000 us ahead, so 39999 is chosen and 40000 waits.
    // From 512000000 on it is dropped, which also covers one that is 1 us late, since its unsigned
    // distance is the largest there is.
    const Case cases[] = {
        {0, 0, false},          {39999, 0, false},     {40000, -1, false},
        {511999999, -1, false}, {512000000, -1, true}, {(uint32_t)-1, -1, true},
    };
    for (uint32_t now : NOWS) {
        for (jit_packet_type type : {JIT_TYPE_TIMED, JIT_TYPE_BEACON}) {
            for (const Case &c : cases) {
                SCOPED_TRACE(testing::Message()
                             << "now " << now << " type " << type << " ahead " << c.ahead);
                jit_queue_init(&q);
                // Admitted earlier, as the counter moved on.
                put(now + c.ahead - 50000, now + c.ahead, 0, type);
                int index = 99;
                Lines out = capture([&] { EXPECT_EQ(jit_peek(&q, now, &index), JIT_OK); });
                EXPECT_EQ(index, c.index);
                if (c.dropped) {
                    expect_lines(out, {dropped(type == JIT_TYPE_BEACON ? "Beacon" : "Packet",
                                               now, now + c.ahead)});
                    EXPECT_EQ(q.packet_count, 0);
                    EXPECT_EQ(q.beacon_count, 0);
                } else {
                    expect_lines(out, {});
                    EXPECT_EQ(q.packet_count, 1);
                }
                expect_invariants(q);
            }
        }
    }
}

TEST_F(Queue, PeekDropsAndChooses)
{
    struct Case {
        const char *name;
        std::vector<int64_t> aheads; // admitted long before now
        int index;
        int64_t chosen;
        std::vector<int64_t> drops; // in the order the lines come
    };
    // These nodes are placed directly, because times such as 10000 and 30000 would collide at
    // admission. The index expected is the slot after the drops: with -5000 and 10000 stored, the
    // due node starts in slot 1 and must be reported in slot 0. A node 45000 ahead is neither due
    // nor stale, so it stays.
    const Case cases[] = {
        {"stale ahead of a due one", {-5000, 10000}, 0, 10000, {-5000}},
        {"two stale ahead of a due one", {-9000, -5000, 10000}, 0, 10000, {-9000, -5000}},
        {"two due: the earlier", {10000, 30000}, 0, 10000, {}},
        {"stale between due ones", {-5000, 10000, 30000, 600000000}, 0, 10000,
         {-5000, 600000000}},
        {"none due", {-1, 45000, 500000}, -1, 0, {-1}},
        {"all stale", {-300, -200, 513000000}, -1, 0, {-300, -200, 513000000}},
    };
    for (uint32_t now : NOWS) {
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << "now " << now << ": " << c.name);
            jit_queue_init(&q);
            for (int64_t a : c.aheads) {
                place(now + (uint32_t)a, JIT_TYPE_TIMED);
            }
            int index = 99;
            Lines out = capture([&] { EXPECT_EQ(jit_peek(&q, now, &index), JIT_OK); });
            Lines want;
            for (int64_t d : c.drops) {
                // The warnings must come in queue order, from the oldest node to the one furthest
                // ahead.
                want.push_back(dropped("Packet", now, now + (uint32_t)d));
            }
            expect_lines(out, want);
            EXPECT_EQ(index, c.index);
            if (index >= 0) {
                EXPECT_EQ(q.nodes[index].packet.count_us, now + (uint32_t)c.chosen);
            }
            // Just the stale nodes may go. The chosen one stays in the queue, since taking it out
            // is the job of jit_dequeue.
            EXPECT_EQ(q.packet_count, c.aheads.size() - c.drops.size());
            expect_invariants(q);
        }
    }
}

TEST_F(Queue, PeekNamesTheSlotThatHoldsTheChoiceAfterDrops)
{
    // Times spread over the whole counter leave no consistent order, so each
    // drop re-sorts the rest into new places. Whatever the moves, the slot
    // named must hold the earliest waiting downlink.
    uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return seed;
    };
    const uint32_t now = 3000000000u;
    for (int round = 0; round < 2000; round++) {
        SCOPED_TRACE(round);
        jit_queue_init(&q);
        // Gives 3 to 32 nodes, so the direct placement below stays within the slots.
        int n = 3 + (int)(next() % 30);
        for (int i = 0; i < n; i++) {
            uint32_t r = next();
            uint32_t spread = (r >> 4) % 100000000;
            switch (r % 4) {
            case 0: place(now + spread % 39000, JIT_TYPE_TIMED); break;       // due
            case 1: place(now + 40000 + spread, JIT_TYPE_TIMED); break;       // waiting
            case 2: place(now + 0x80000000u + spread, JIT_TYPE_TIMED); break; // half a turn off
            default: place(next(), JIT_TYPE_TIMED); break;                    // anywhere
            }
        }

        // Works out the answer independently of the queue's order: the smallest distance among
        // nodes that are not stale, with the largest value meaning that none was found.
        uint32_t best = 0xFFFFFFFFu;
        for (int i = 0; i < n; i++) {
            uint32_t d = q.nodes[i].packet.count_us - now;
            if (d <= 511999999u && d < best) {
                best = d;
            }
        }
        int index = 99;
        capture([&] { EXPECT_EQ(jit_peek(&q, now, &index), JIT_OK); });
        if (best <= 39999) {
            ASSERT_GE(index, 0);
            ASSERT_LT(index, q.packet_count);
            // Compares distances and not slot numbers, so two nodes with the same time would both
            // be a right answer.
            EXPECT_EQ(q.nodes[index].packet.count_us - now, best);
        } else {
            EXPECT_EQ(index, -1);
        }
        // A node skipped during the drops would still be here with a distance beyond the limit.
        // The usual order check is left out, because times spread like this need not have a
        // consistent order.
        for (int i = 0; i < q.packet_count; i++) {
            EXPECT_LE(q.nodes[i].packet.count_us - now, 511999999u);
        }
    }
}

TEST_F(Queue, PeekRefusals)
{
    Lines out = capture([&] { EXPECT_EQ(jit_peek(&q, 0, nullptr), JIT_INVALID_PARAMETER); });
    expect_lines(out, {"ERROR: invalid parameter"});
    int index = 42;
    // An empty queue is not treated as an error worth a message, and the index keeps its 42. When
    // there are nodes but none is due, the call succeeds and writes -1 instead, so a caller must
    // look at the result first.
    out = capture([&] { EXPECT_EQ(jit_peek(&q, 0, &index), JIT_QUEUE_EMPTY); });
    expect_lines(out, {});
    EXPECT_EQ(index, 42);
}

TEST_F(Queue, NullPointersChangeNothing)
{
    const uint32_t now = 1000000;
    put(now, now + 100000, 10, JIT_TYPE_TIMED);
    const jit_queue before = q;
    stub_toa_reset(nullptr, nullptr);

    // The node, the counter and the index are shared by the cases below. They are checked once at
    // the end, after the last call had its chance to change them.
    jit_node node{};
    node.packet.count_us = 500;
    int32_t counter = 0;
    int index = 42;
    cnx_tx_packet p = make_packet(now + 200000, 10);
    struct Case {
        const char *name;
        std::function<int()> call;
        int result;
        Lines lines;
    };
    // Calls without a result of their own return 0, so one table can hold them next to those that
    // return a flag or a result code. A comparison with a missing side counts as equal and must
    // leave the counter alone.
    const Case cases[] = {
        {"init", [] { jit_queue_init(nullptr); return 0; }, 0, {}},
        // Neither full nor empty would be safe: a caller who asks first
        // neither stores into nor takes from a queue that is not there.
        {"is_full", [] { return int(jit_queue_is_full(nullptr)); }, 1, {}},
        {"is_empty", [] { return int(jit_queue_is_empty(nullptr)); }, 1, {}},
        {"sort", [] { jit_sort_queue(nullptr); return 0; }, 0, {}},
        {"print", [] { jit_print_queue(nullptr, true, true); return 0; }, 0, {}},
        {"compare, null a", [&] { return compare(nullptr, &node, &counter); }, 0, {}},
        {"compare, null b", [&] { return compare(&node, nullptr, &counter); }, 0, {}},
        {"enqueue", [&] { return int(jit_enqueue(nullptr, now, &p, JIT_TYPE_TIMED)); },
         JIT_INVALID_PARAMETER, {enq("ERROR: invalid parameter")}},
        {"peek", [&] { return int(jit_peek(nullptr, now + 100000, &index)); },
         JIT_INVALID_PARAMETER, {"ERROR: invalid parameter"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int r = -1;
        Lines lines = capture([&] { r = c.call(); });
        EXPECT_EQ(r, c.result);
        expect_lines(lines, c.lines);
    }
    EXPECT_EQ(counter, 0);
    EXPECT_EQ(index, 42);
    EXPECT_EQ(stub_toa_last().calls, 0);
    EXPECT_EQ(memcmp(&before, &q, sizeof(q)), 0);
}

// A count above the 32 slots can only be written behind the queue's back;
// no operation may follow it past the slots.
TEST_F(Queue, CountBeyondTheSlotsIsNeverFollowed)
{
    const uint32_t now = 1000000;
    for (uint8_t count : {33, 255}) {
        SCOPED_TRACE(int(count));
        jit_queue_init(&q);
        put(now, now + 110000, 10, JIT_TYPE_TIMED);
        put(now, now + 210000, 10, JIT_TYPE_TIMED);
        // Set after two normal admissions, so the slots hold known contents: two real nodes and 30
        // zeroed ones.
        q.packet_count = count;
        const jit_queue before = q;

        // A count of 33 or 255 must read as full, which means full has to be tested as "32 or
        // more". An exact match with 32 would let the next admission write beyond the array.
        EXPECT_TRUE(jit_queue_is_full(&q));
        EXPECT_FALSE(jit_queue_is_empty(&q));

        int index = 42;
        // At this counter value the first node is 10000 us ahead and would be due, so the refusal
        // comes from the count and not from a lack of something to send.
        Lines out = capture(
            [&] { EXPECT_EQ(jit_peek(&q, now + 100000, &index), JIT_INVALID_PARAMETER); });
        expect_lines(out, {"ERROR: invalid parameter"});
        EXPECT_EQ(index, 42);

        cnx_tx_packet got = make_packet(0, 0);
        const cnx_tx_packet untouched = got;
        jit_packet_type type = JIT_TYPE_BEACON;
        out = capture([&] { EXPECT_EQ(jit_dequeue(&q, 0, &got, &type), JIT_INVALID_PARAMETER); });
        expect_lines(out, {"ERROR: invalid parameter"});
        EXPECT_EQ(memcmp(&got, &untouched, sizeof(got)), 0);
        EXPECT_EQ(type, JIT_TYPE_BEACON);

        cnx_tx_packet p = make_packet(now + 5000000, 10);
        Lines lines;
        // Admission reports a full queue where peek and dequeue report an invalid parameter,
        // because its fullness check already covers the count.
        EXPECT_EQ(admit(now, p, JIT_TYPE_TIMED, lines), JIT_QUEUE_FULL);
        expect_lines(lines, {enq("ERROR: cannot enqueue packet, JIT queue is full")});

        // Prints and returns nothing, so the comparison at the end of the loop is its test: a sort
        // led by the count would move or read memory behind the slots.
        jit_sort_queue(&q);

        // The count as it stands, then the 32 slots and no more.
        Lines want = {"@jit_print_queue@INFO: [jit] queue contains " + std::to_string(count) +
                          " packets:",
                      "@jit_print_queue@INFO: [jit] queue contains 0 beacons:",
                      "@jit_print_queue@ - node[0]: count_us=1110000 - type=0",
                      "@jit_print_queue@ - node[1]: count_us=1210000 - type=0"};
        for (int i = 2; i < JIT_QUEUE_MAX; i++) {
            want.push_back("@jit_print_queue@ - node[" + std::to_string(i) +
                           "]: count_us=0 - type=0");
        }
        // Both calls must print the same: the count is cut to 32 when stored nodes are listed,
        // which happens to be the full set of slots.
        expect_lines(capture([&] { jit_print_queue(&q, false, true); }), want);
        expect_lines(capture([&] { jit_print_queue(&q, true, true); }), want);

        EXPECT_EQ(memcmp(&before, &q, sizeof(q)), 0);
    }
}

TEST_F(Queue, PeekThenDequeueSendsInTimeOrder)
{
    // Starts shortly before the wrap, so the downlinks at +500000 and +900000 have small counter
    // values and would be sent first if times were compared by plain size.
    const uint32_t start = 0xFFFFFFFFu - 300000;
    const uint32_t times[] = {start + 500000, start + 100000, start + 250000, start + 900000};
    for (uint32_t t : times) {
        put(start, t, 20, JIT_TYPE_TIMED);
    }
    std::vector<uint32_t> sent;
    // Moves the counter in steps of 1 ms, as a sending loop would. The downlink at +100000 is
    // 40000 ahead at +60000 and has to wait; at +61000 it is 39000 ahead and is taken. The loop
    // ends when the queue has been drained.
    for (uint32_t now = start; q.packet_count > 0; now += 1000) {
        int index;
        ASSERT_EQ(jit_peek(&q, now, &index), JIT_OK);
        if (index < 0) {
            continue;
        }
        cnx_tx_packet p;
        jit_packet_type type;
        // The index is used straight after the peek, with no change to the queue in between. An
        // admission or a removal could sort another node into that slot.
        ASSERT_EQ(jit_dequeue(&q, (uint32_t)index, &p, &type), JIT_OK);
        EXPECT_LE(p.count_us - now, 39999u);
        sent.push_back(p.count_us);
        expect_invariants(q);
    }
    EXPECT_EQ(sent, (std::vector<uint32_t>{start + 100000, start + 250000, start + 500000,
                                           start + 900000}));
}

} // namespace

// A forwarder places the queue's lines itself: with a sink registered, each
// line reaches it with its level (read past the lead-in) and nothing reaches
// standard output; a null sink puts standard output back.
TEST_F(Queue, SinkTakesTheLinesWithTheirLevels)
{
    using Got = std::vector<std::pair<int, std::string>>;
    Got got;
    // The sink is a plain function pointer, so the lambda captures nothing and reaches the list
    // through the context pointer. The list must outlive the registration.
    jit_log_set_sink([](int level, const char *line, void *ctx) { static_cast<Got *>(ctx)->emplace_back(level, line); },
                     &got);
    cnx_tx_packet p = make_packet(1000000 + 5000000, 10);
    Lines out = capture([&] {
        EXPECT_EQ(jit_enqueue(&q, 1000000, &p, (jit_packet_type)9), JIT_INVALID_PARAMETER);
        jit_print_queue(&q, false, true);
    });
    // Put back before the checks, because a failed ASSERT would leave the test early and later
    // tests would then write to a list that no longer exists.
    jit_log_set_sink(nullptr, nullptr);
    EXPECT_TRUE(out.empty());
    ASSERT_EQ(got.size(), 2u);
    // Level 3 belongs to the error line and level 1 to the information line. The text is searched
    // rather than compared whole because the lead-in with path and line number is still in front
    // of it.
    EXPECT_EQ(got[0].first, 3);
    EXPECT_NE(got[0].second.find("(): ERROR: Packet REJECTED, invalid packet type (type=9)"), std::string::npos)
        << got[0].second;
    EXPECT_EQ(got[1].first, 1);
    EXPECT_NE(got[1].second.find("(): INFO: [jit] queue is empty"), std::string::npos) << got[1].second;

    // The same call as before must now reach standard output again, which proves that the null
    // sink ended the redirection.
    out = capture([&] { jit_print_queue(&q, false, true); });
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NE(out[0].find("(): INFO: [jit] queue is empty"), std::string::npos) << out[0];
}
