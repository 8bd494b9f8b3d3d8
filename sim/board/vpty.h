/*
 * Pseudo-terminals for the board's serial ports: the master side is the
 * board's (the MCU, or a relay or replay standing in for it), the slave side
 * is the port a program opens.
 */
#ifndef MELVO_VPTY_H
#define MELVO_VPTY_H

#include <string>

/* How the slave side comes up. */
enum class vpty_mode {
    fresh, /* as Linux sets up any tty (cooked), only echo off: the program sets it raw */
    raw    /* raw from the start: a program that sets nothing gets the bytes as they are */
};

/* Opens a non-blocking, close-on-exec master; fills slave_path (/dev/pts/N).
 * Returns the master descriptor, or -1 with errno set. */
int vpty_open(std::string &slave_path, vpty_mode mode);

/* Before the board's side hangs up, gives the program up to 200 ms to read
 * the bytes already on their way to it through slave (the board's own hold on
 * the slave side): a hang-up throws away what the port has not yet read. */
void vpty_let_program_read(int slave);

#endif /* MELVO_VPTY_H */
