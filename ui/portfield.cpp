#include "portfield.h"

#include <QLineEdit>

PortField::PortField(QWidget *parent) : QSpinBox(parent)
{
    setRange(0, 65535);
    // Runs after the spin box's own reaction to the change, for every way of setting the text.
    connect(lineEdit(), &QLineEdit::textChanged, this, &PortField::refuseOutOfRange);
}

QValidator::State PortField::validate(QString &input, int &pos) const
{
    const QValidator::State state = QSpinBox::validate(input, pos);
    // A text on its way to a number (empty, a lone sign) already has a value: 0.
    return state == QValidator::Intermediate ? QValidator::Acceptable : state;
}

int PortField::valueFromText(const QString &text) const
{
    QString copy = text;
    int pos = 0;
    if (QSpinBox::validate(copy, pos) != QValidator::Acceptable)
        return 0;
    return QSpinBox::valueFromText(text);
}

void PortField::refuseOutOfRange(const QString &text)
{
    QString copy = text;
    int pos = 0;
    if (validate(copy, pos) == QValidator::Invalid)
        lineEdit()->setText(textFromValue(value())); // the value still says what it held
}
