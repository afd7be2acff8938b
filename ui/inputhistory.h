#pragma once

// The messages Send took from the input box in this run, newest last, so that one emptied by a
// send that went nowhere comes back with a key. Kept in memory only.

#include <QString>

#include <deque>

class InputHistory
{
public:
    static constexpr std::size_t Depth = 100;
    // Characters kept at most: a few pasted floods must not hold on to gigabytes.
    static constexpr qsizetype CharacterBound = 64 * 1024 * 1024;

    void remember(const QString &message)
    {
        if (message.isEmpty())
            return;
        if (m_entries.empty() || m_entries.back() != message) {
            m_entries.push_back(message);
            m_characters += message.size();
        }
        while (m_entries.size() > Depth ||
               (m_entries.size() > 1 && m_characters > CharacterBound)) {
            m_characters -= m_entries.front().size();
            m_entries.pop_front();
        }
        m_at = m_entries.size();
        m_draft.clear();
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
    std::deque<QString> m_entries;
    qsizetype m_characters = 0;
    std::size_t m_at = 0; // m_entries.size() while the box shows the user's own text
    QString m_draft;
};
