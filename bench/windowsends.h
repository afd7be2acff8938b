#pragma once

// The sending scenarios of bench_window: the window's controls are reached by their
// objectNames, so that a scenario whose controls the window does not have yet says so in a
// "skipped: <why>" line and ends without failing the run.
//   udpsend    a 10 MiB text (1 MiB with --quick) set into the input box and sent with Send to a
//              loopback UDP receiver: the event loop's lateness meanwhile beside the same window
//              idle, every datagram and byte received, the pauses between datagrams
//   repeat     a one-byte message repeated through the controls RepeatEvery, RepeatCount and
//              RepeatButton over TCP to a loopback server that notes when each byte arrives: at
//              10 ms for 10 s and at 1 ms for 5 s (2 s and 1 s with --quick), beside a plain
//              thread sending on the same schedule
//   autoreply  a reply rule added through the work bench and switched on by ReplyAutoCb; a
//              loopback server sends a request line and times the reply, beside a bare echo
//              client answering the same server

#include "benchreport.h"
#include "windowharness.h"

namespace bench {

int runUdpSend(Report &rep, const Options &opt, Goals &goals);
int runRepeat(Report &rep, const Options &opt, Goals &goals);
int runAutoReply(Report &rep, const Options &opt, Goals &goals);

} // namespace bench
