#pragma once

namespace q7r4 {

// The exclusive flag (TIOCEXCL) that SerialPort sets at open belongs to the
// terminal, not to the descriptor: while another process keeps the terminal
// open (a simulator on the other end of a pty, ModemManager, a terminal
// program), it outlives the program and the next start is refused. The
// ports that hold the flag are kept in a small process-wide registry that a
// signal handler may read, so that the flag is cleared however the program
// ends. The descriptors themselves are left to the system.

// Clears the flag on every registered port when the program ends: a normal
// exit (return from main, std::exit), SIGTERM, SIGINT, SIGQUIT and SIGHUP,
// and a crash (SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE), after which the
// signal takes its default action again, so the program still ends by it.
// SIGKILL cannot be caught: after it the flag stays until the terminal's
// last holder closes it. A signal the program ignores (nohup) stays ignored. Call once
// at start, before any port opens; calling it again changes nothing.
void InstallExclusiveReleaseOnExit();

// SerialPort's side of the registry: a descriptor now holds the flag, or is
// about to give it up. Room for 32 ports; beyond that a port is simply not
// released at exit. Safe to call from any thread.
void NoteExclusive(int fd);
void ForgetExclusive(int fd);

// Clears the flag on every registered port now and empties the registry.
// Async-signal-safe.
void ReleaseExclusivePorts();

}  // namespace q7r4
