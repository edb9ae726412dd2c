#pragma once

#include <QMetaObject>
#include <QObject>
#include <QString>

#include <memory>

namespace Quillon {

// Draws a red border around an input field that a check has refused, until its content next changes. type
// is the field's class name for the style sheet ("QLineEdit", "QSpinBox"), changedSignal its signal of a
// change.
template <class Field, class Signal>
void markUntilChanged(Field* field, const char* type, Signal changedSignal)
{
    field->setStyleSheet(QString("%1 { border: 2px solid red }").arg(type));
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = QObject::connect(field, changedSignal, field, [field, connection] {
        field->setStyleSheet(QString());
        QObject::disconnect(*connection);
    });
}

} // namespace Quillon
