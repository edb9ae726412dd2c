#pragma once

#include "tasks/Reporter.h"

#include <QObject>
#include <QStringList>
#include <QVector>

// Records what a reporter emits, in order. Messages emitted on the test's own thread arrive at once; those of
// a job on a pool thread arrive when the test's event loop runs.
class MessageLog : public QObject
{
public:
    struct Message
    {
        QString text;
        Quillon::MessageCategory category;
    };

    explicit MessageLog(Quillon::Reporter& reporter)
    {
        connect(&reporter, &Quillon::Reporter::newMessage, this,
                [this](const QString& text, Quillon::MessageCategory category) {
                    messages.push_back({text, category});
                });
    }

    QStringList texts(Quillon::MessageCategory category) const
    {
        QStringList result;
        for (const Message& message : messages) {
            if (message.category == category) {
                result << message.text;
            }
        }
        return result;
    }

    QStringList errors() const { return texts(Quillon::MessageCategory::Error); }
    QStringList debugs() const { return texts(Quillon::MessageCategory::Debug); }

    QVector<Message> messages;
};
