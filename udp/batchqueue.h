#pragma once

// The bounded queue between a receive thread and the GUI thread: the thread packs what it
// receives into batches and hands whole batches over; the GUI thread takes them all at once,
// raises their handlers and gives the finished ones back for reuse. Both sides hold the lock
// only to move whole batches and counts, never while copying datagrams or running handlers.

#include "datagrambatch.h"

#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

namespace drelmon {

// What the queue holds at most, counting what the GUI thread is handling. Beyond it the thread
// stops reading and the socket keeps the rest.
constexpr std::size_t MaxQueuedBytes = std::size_t(8) << 20;
constexpr std::size_t MaxQueuedDatagrams = 16384;

class BatchQueue
{
public:
    // --- the receive thread ---

    struct Offer
    {
        std::size_t room; // datagrams that still fit, counting each as large as UDP allows
        bool post;        // no hand-off is on its way: the thread asks for one
    };
    // Hands batch over when the GUI thread is ready for it, when force is set, or when it has
    // grown large; batch then starts again empty (a reused one when there is one). While a
    // hand-off is on its way, what arrives gathers in batch instead.
    Offer offer(DatagramBatch &batch, bool force);
    // The last batch, possibly empty: nothing follows it. The thread then asks for a last
    // hand-off in any case.
    void close(DatagramBatch &batch);

    // --- the GUI thread ---

    // A hand-off has arrived: everything queued moves to into.
    void take(std::deque<DatagramBatch> &into);
    // A hand-off that arrived while the handlers could not run (a nested event loop); the one
    // that finishes handling asks for the next.
    void giveBack();

    struct Release
    {
        bool wake;  // the thread waits for room and should be woken
        bool post;  // something is left: ask for another hand-off
        bool ended; // the thread closed the queue and everything has been handled
    };
    // Gives the finished batches back (their counts leave the bound); handlingLeft tells
    // whether the GUI thread still holds batches it has not finished.
    Release release(std::vector<DatagramBatch> &finished, bool handlingLeft);

private:
    void push(DatagramBatch &batch);

    std::mutex m_mutex;
    std::vector<DatagramBatch> m_queue;
    std::vector<DatagramBatch> m_spare;
    std::size_t m_bytes = 0; // the queue and the batches the GUI thread is handling
    std::size_t m_datagrams = 0;
    bool m_handOffPosted = false; // a hand-off is on its way and will take the queue
    bool m_waitingForRoom = false;
    bool m_closed = false;
};

} // namespace drelmon
