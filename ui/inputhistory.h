#pragma once

// The messages Send took from the input box in this run, newest last, so that one emptied by a
// send that went nowhere comes back with a key. Kept in memory only, bounded in messages and
// in characters. GUI thread only.

#include <QString>

#include <algorithm>
#include <deque>

class InputHistory
{
public:
    static constexpr std::size_t Depth = 100;
    // Characters kept at most: a few pasted floods must not hold on to gigabytes.
    static constexpr qsizetype CharacterBound = 64 * 1024 * 1024;

    void remember(const QString &message)
    {
        if (!message.isEmpty() && (m_entries.empty() || m_entries.back() != message)) {
            m_entries.push_back(message);
            m_places.push_back(0);
            m_characters += message.size();
        }
        evict();
        startOver();
    }

    // A place for a message whose text is known only later (one that Send takes whole and
    // reads as it goes out), in the order of the sends; fill() puts the text in. Until then the
    // place holds an empty message.
    quint64 reserve()
    {
        m_entries.push_back(QString());
        m_places.push_back(++m_lastPlace);
        evict();
        startOver();
        return m_lastPlace;
    }

    void fill(quint64 place, const QString &message)
    {
        const auto it = std::find(m_places.begin(), m_places.end(), place);
        if (it == m_places.end())
            return;
        QString &entry = m_entries[std::size_t(it - m_places.begin())];
        m_characters += message.size() - entry.size();
        entry = message;
        *it = 0;
        evict();
    }

    // One message back (older) or forward (newer) from the one shown; forward from the newest
    // gives back what was in the box before the first step back. False when there is none.
    bool back(const QString &shown, QString &message)
    {
        if (m_at == 0)
            return false;
        if (m_at == m_entries.size())
            m_draft = shown;
        message = m_entries[--m_at];
        return true;
    }

    bool forward(QString &message)
    {
        if (m_at >= m_entries.size())
            return false;
        ++m_at;
        message = m_at == m_entries.size() ? m_draft : m_entries[m_at];
        return true;
    }

    std::size_t size() const { return m_entries.size(); }

private:
    // Drops the oldest messages beyond the bounds; the one shown stays the one shown.
    void evict()
    {
        while (m_entries.size() > Depth ||
               (m_entries.size() > 1 && m_characters > CharacterBound)) {
            m_characters -= m_entries.front().size();
            m_entries.pop_front();
            m_places.pop_front();
            if (m_at > 0)
                --m_at;
        }
    }

    // The box shows the user's own text again.
    void startOver()
    {
        m_at = m_entries.size();
        m_draft.clear();
    }

    std::deque<QString> m_entries;
    std::deque<quint64> m_places; // per entry: the place it fills, 0 once it has its text
    qsizetype m_characters = 0;
    std::size_t m_at = 0; // m_entries.size() while the box shows the user's own text
    QString m_draft;
    quint64 m_lastPlace = 0;
};
