#pragma once

// The port field: a whole number from 0 to 65535 whose value always says what its text holds,
// however the text got there. A text that is not a number (an emptied field) reads as 0 at
// once and keeps reading 0 when the field loses the focus, where a plain spin box would put
// its last number back; a text out of range, which typing cannot produce but assistive
// technology and code can (they set the editor's text without its checks), is refused as a
// paste would be, and the field keeps what it held.
//
// GUI thread only, as every widget.

#include <QSpinBox>

class PortField : public QSpinBox
{
public:
    explicit PortField(QWidget *parent = nullptr);

    QValidator::State validate(QString &input, int &pos) const override;

protected:
    int valueFromText(const QString &text) const override;

private:
    void refuseOutOfRange(const QString &text);
};
