#include "assistive.h"

#include <QAccessibleWidget>
#include <QVariant>
#include <QWidget>

namespace drelmon {

namespace {

const char AccessibleRoleProperty[] = "drelmonAccessibleRole";

QAccessibleInterface *accessibleWithOwnRole(const QString &, QObject *object)
{
    // Null leaves the object to the other factories, so widgets without the property keep their
    // usual interface.
    if (!object || !object->isWidgetType())
        return nullptr;
    const QVariant role = object->property(AccessibleRoleProperty);
    if (!role.isValid())
        return nullptr;
    return new QAccessibleWidget(static_cast<QWidget *>(object), QAccessible::Role(role.toInt()));
}

} // namespace

void setAccessibleRole(QWidget *widget, QAccessible::Role role)
{
    static const bool factoryInstalled = (QAccessible::installFactory(accessibleWithOwnRole), true);
    Q_UNUSED(factoryInstalled);
    widget->setProperty(AccessibleRoleProperty, int(role));
}

} // namespace drelmon
