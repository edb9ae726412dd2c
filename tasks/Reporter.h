#pragma once

#include <QObject>
#include <QString>

#include <string>

namespace Quillon {

// Carries a job's categorised messages to the GUI. Emitted on the worker thread, delivered queued.
class Reporter : public QObject
{
    Q_OBJECT

public:
    enum class MessageCategory
    {
        Info = 0,
        Warning = 1,
        Error = 2,
        Debug = 3
    };
    Q_ENUM(MessageCategory)

    Reporter();

    void info(const std::string& text);
    void warning(const std::string& text);
    void error(const std::string& text);
    void debug(const std::string& text);

signals:
    void newMessage(QString msg, Quillon::Reporter::MessageCategory category);
};

using MessageCategory = Reporter::MessageCategory;

} // namespace Quillon

Q_DECLARE_METATYPE(Quillon::Reporter::MessageCategory)
