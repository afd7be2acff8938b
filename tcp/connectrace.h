#pragma once

// Connects to the first of a host's addresses that answers, in the manner of RFC 8305 ("Happy
// Eyeballs"): the addresses in the resolver's order with the two families taking turns, the
// next attempt started as soon as one fails or when AttemptDelayMs pass without an answer, all
// attempts going on side by side; the first connection made wins and the others are dropped.
// A refused or unreachable first address therefore never hides a working second one.
//
// Every outcome is told from the event loop, never inside start(): connected with the
// established descriptor and its address, or failed once every address has failed, with the
// last failure's error code and whether every failure came at once from connect() itself (no
// answer was waited for). tried() lists what each address came to, for a log. Destroying the
// race drops the attempts still under way without a word.

#include "peeraddress.h"
#include "uniquefd.h"

#include <QObject>

#include <functional>
#include <memory>
#include <vector>

class QSocketNotifier;
class QTimer;

namespace drelmon {

class ConnectRace : public QObject
{
    Q_OBJECT
public:
    static constexpr int AttemptDelayMs = 250;

    // What one address came to: 0 while its attempt is under way (or it was never reached).
    struct Tried
    {
        PeerAddress address;
        int code = 0;
        bool atOnce = false; // connect() or socket() itself failed
    };

    ConnectRace(std::vector<PeerAddress> addresses, QObject *parent = nullptr);
    ~ConnectRace() override;

    void start();

    std::function<void(UniqueFd fd, const PeerAddress &address)> connected;
    std::function<void(int code, bool allAtOnce)> failed;

    const std::vector<Tried> &tried() const { return m_tried; }

private:
    struct Attempt
    {
        UniqueFd fd;
        QSocketNotifier *notifier = nullptr;
        std::size_t index = 0;
    };

    // Starts the next address; false when none is left.
    bool startNext();
    void onWritable(Attempt *attempt);
    void finishIfAllFailed();
    void dropAttempt(Attempt *attempt);

    std::vector<Tried> m_tried; // in the order they are tried
    std::vector<std::unique_ptr<Attempt>> m_attempts;
    std::size_t m_next = 0;
    QTimer *m_delay = nullptr;
    int m_lastCode = 0;
    bool m_done = false;
};

} // namespace drelmon
