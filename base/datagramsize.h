#pragma once

// The largest datagram that the program sends, and the size of each piece a longer UDP send is
// split into. Here at the bottom so that the byte notations (which depend on nothing else) and
// the window count with the same number as the UDP layer.

inline constexpr int DatagramSize = 8100;
