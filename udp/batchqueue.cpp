#include "batchqueue.h"

#include <algorithm>

namespace drelmon {
namespace {

// While a hand-off is on its way, the thread gathers what it receives and hands it over once
// the GUI thread has taken the queue, or once this much has gathered: the queue holds a few
// large batches, not one per receive call.
constexpr std::size_t HandOverBytes = std::size_t(1) << 20;
constexpr std::size_t HandOverDatagrams = 4096;
// Emptied batches kept for reuse, so that a steady stream allocates nothing.
constexpr std::size_t SpareBatches = 2;

} // namespace

void BatchQueue::push(DatagramBatch &batch)
{
    m_datagrams += batch.datagramCount();
    m_bytes += batch.byteCount();
    m_queue.push_back(std::move(batch));
    batch = DatagramBatch();
}

BatchQueue::Offer BatchQueue::offer(DatagramBatch &batch, bool force)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    Offer result{0, false};
    const bool handOver = !batch.empty() && (force || !m_handOffPosted ||
                                             batch.datagramCount() >= HandOverDatagrams ||
                                             batch.byteCount() >= HandOverBytes);
    if (handOver) {
        push(batch);
        if (!m_spare.empty()) {
            batch = std::move(m_spare.back());
            m_spare.pop_back();
        }
        result.post = !m_handOffPosted;
        m_handOffPosted = true;
    }
    const std::size_t datagrams = m_datagrams + batch.datagramCount();
    const std::size_t bytes = m_bytes + batch.byteCount();
    const std::size_t byteRoom =
        (MaxQueuedBytes - std::min(bytes, MaxQueuedBytes)) / std::size_t(LargestDatagram);
    result.room = std::min(MaxQueuedDatagrams - std::min(datagrams, MaxQueuedDatagrams), byteRoom);
    if (result.room == 0)
        m_waitingForRoom = true;
    return result;
}

void BatchQueue::close(DatagramBatch &batch)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (!batch.empty())
        push(batch);
    m_closed = true;
    m_handOffPosted = true;
}

void BatchQueue::take(std::deque<DatagramBatch> &into)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_handOffPosted = false;
    for (DatagramBatch &batch : m_queue)
        into.push_back(std::move(batch));
    m_queue.clear();
}

void BatchQueue::giveBack()
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_handOffPosted = false;
}

BatchQueue::Release BatchQueue::release(std::vector<DatagramBatch> &finished, bool handlingLeft)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    Release result{false, false, false};
    for (DatagramBatch &batch : finished) {
        m_bytes -= batch.byteCount();
        m_datagrams -= batch.datagramCount();
        if (m_spare.size() < SpareBatches) {
            batch.clear();
            m_spare.push_back(std::move(batch));
        }
    }
    result.wake = m_waitingForRoom && !finished.empty();
    if (result.wake)
        m_waitingForRoom = false;
    const bool left = handlingLeft || !m_queue.empty();
    if (left && !m_handOffPosted) {
        m_handOffPosted = true;
        result.post = true;
    }
    result.ended = m_closed && !left;
    finished.clear();
    return result;
}

} // namespace drelmon
