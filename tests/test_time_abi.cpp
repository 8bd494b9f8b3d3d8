/*
 * melvo_aux's time records from C clients of both time_t layouts of a 32-bit
 * target (the distribution's default and -D_TIME_BITS=64), in one program:
 * each client's record is filled as that client lays it out and nothing
 * after it is touched, whatever time_t the library was built with.
 */
#include "time_abi_client.h"

#include <gtest/gtest.h>

namespace {

struct client {
    const char *name;
    void (*run)(time_abi_report *);
    size_t record_size;
};

TEST(TimeAbi, EachClientGetsItsOwnRecord)
{
    const client clients[] = {
        /* the default time_t is a long on Linux's 32-bit and 64-bit targets */
        {"default time_t", time_abi_client_default, 2 * sizeof(long)},
        {"-D_TIME_BITS=64", time_abi_client_time64, 16},
    };
    for (const client &c : clients) {
        time_abi_report r{};
        c.run(&r);
        EXPECT_EQ(r.record_size, c.record_size) << c.name;
        EXPECT_EQ(r.guard_intact, 1) << c.name << ": the bytes after the caller's record were written";
        EXPECT_EQ(r.fresh, 0) << c.name << ": a time-out just started has not passed";
        EXPECT_EQ(r.ten_seconds_ago, -1) << c.name;
        EXPECT_EQ(r.null_start, 1) << c.name;
        EXPECT_GE(r.clock_skew, 0) << c.name;
        EXPECT_LE(r.clock_skew, 1) << c.name << ": the record holds the client's own clock";
    }
}

} // namespace
