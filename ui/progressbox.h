#pragma once

// The progress box of a long save or send: non-modal, so that the window goes on receiving
// and can be used meanwhile, and kept open at the end until its owner closes it, so that a
// finish and a Cancel reach the owner the same way. Named for tests and assistive technology.
//
// GUI thread only; the box is a child of parent, which deletes it unless its owner does first.

#include <QProgressDialog>
#include <QString>

namespace drelmon {

inline QProgressDialog *newProgressBox(QWidget *parent, const QString &objectName,
                                       const QString &title, const QString &accessibleName,
                                       const QString &label)
{
    auto *box = new QProgressDialog(parent, Qt::Dialog);
    box->setObjectName(objectName);
    box->setWindowTitle(title);
    box->setAccessibleName(accessibleName);
    box->setLabelText(label);
    box->setWindowModality(Qt::NonModal);
    box->setAutoClose(false);
    box->setAutoReset(false);
    return box;
}

} // namespace drelmon
