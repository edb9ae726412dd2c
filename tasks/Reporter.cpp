#include "tasks/Reporter.h"

namespace Quillon {

Reporter::Reporter()
{
    qRegisterMetaType<MessageCategory>("MessageCategory");
    qRegisterMetaType<MessageCategory>("Quillon::Reporter::MessageCategory");
}

void Reporter::info(const std::string& text)
{
    emit newMessage(QString::fromStdString(text), MessageCategory::Info);
}

void Reporter::warning(const std::string& text)
{
    emit newMessage(QString::fromStdString(text), MessageCategory::Warning);
}

void Reporter::error(const std::string& text)
{
    emit newMessage(QString::fromStdString(text), MessageCategory::Error);
}

void Reporter::debug(const std::string& text)
{
    emit newMessage(QString::fromStdString(text), MessageCategory::Debug);
}

} // namespace Quillon
