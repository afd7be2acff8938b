#pragma once

// The sending scenarios of bench_window: the window's controls are reached by their
// objectNames, so that a scenario whose controls the window does not have yet says so in a
// "skipped: <why>" line and ends without failing the run.
//   udpsend    a 10 MiB text (1 MiB with --quick) set into the input box and sent with Send to a
//              loopback UDP receiver: the event loop's lateness meanwhile beside the same window
//              idle, every datagram and byte received, the pauses between datagrams

#include "benchreport.h"
#include "windowharness.h"

namespace bench {

int runUdpSend(Report &rep, const Options &opt, Goals &goals);

} // namespace bench
