#pragma once

// What the work bench needs of the window it sits in, and no more: the window itself (to
// widen it and to parent the bench's dialogs), the session and its TCP components (to send and
// to hear of connections ending or failing), the controls that choose Send's route, the input
// box as the user set it up, and the Content area and Log for what the bench sends.
//
// The window implements it (windowworkbench.cpp), so that the bench's files know the window
// only through this. GUI thread only; the window outlives its host and the bench.

#include <QString>

#include <functional>

class QObject;
class QWidget;
class TClientSocket;
class TServerSocket;
namespace drelmon {
class Session;
} // namespace drelmon

class WorkbenchHost
{
public:
    virtual ~WorkbenchHost() = default;

    virtual QWidget &window() = 0;
    virtual drelmon::Session &session() = 0;
    virtual TClientSocket &client() = 0;
    virtual TServerSocket &server() = 0;

    // Calls changed, for as long as context lives, whenever a control that chooses where Send
    // goes changes: TCP or UDP, Active, the address or the port.
    virtual void watchRoute(QObject *context, std::function<void()> changed) = 0;
    // The route controls as they are now: TCP chosen, the address and the port's value.
    virtual bool tcpChosen() const = 0;
    virtual QString address() const = 0;
    virtual int port() const = 0;

    // The input box's text as typed (line breaks as line feeds), whether it is sent as hex,
    // and the text mode's line ends (#13, #10).
    virtual QString inputText() const = 0;
    virtual bool inputIsHex() const = 0;
    virtual bool endsWithCr() const = 0;
    virtual bool endsWithLf() const = 0;
    // The input box itself: where the focus goes back when the bench hides and nothing better
    // is left.
    virtual QWidget &inputBox() = 0;

    // Shows text in the Content area as sent now, when "Write to content" is on.
    virtual void echoSent(const QString &text) = 0;
    // Appends line to the Log.
    virtual void log(const QString &line) = 0;
};
