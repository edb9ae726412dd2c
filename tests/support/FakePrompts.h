#pragma once

// Answers the file choosers from a queue and records every call (message boxes too), in place of the native
// dialogs.

#include "ui/common/Prompts.h"

#include <QQueue>
#include <QStringList>

#include <functional>

struct PromptCall
{
    QString caption;
    QString dir;
};

struct MessageBoxCall
{
    QString title;
    QString text;
};

class FakePrompts : public Quillon::IPrompts
{
public:
    FakePrompts() { Quillon::Prompts::install(this); }
    ~FakePrompts() override { Quillon::Prompts::install(nullptr); }

    // The next file chooser returns this (an empty text is a cancel).
    void answer(const QString& filePath) { m_answers.enqueue(filePath); }

    QString openFileName(QWidget*, const QString& caption, const QString& dir, const QString&) override
    {
        choosers.append({caption, dir});
        return m_answers.isEmpty() ? QString() : m_answers.dequeue();
    }
    QStringList openFileNames(QWidget*, const QString& caption, const QString& dir, const QString&) override
    {
        choosers.append({caption, dir});
        return {};
    }
    QString existingDirectory(QWidget*, const QString& caption, const QString& dir) override
    {
        choosers.append({caption, dir});
        return {};
    }
    void critical(QWidget*, const QString& title, const QString& text) override
    {
        messageBoxes.append({title, text});
        if (onCritical) {
            onCritical();
        }
    }

    QList<PromptCall> choosers;
    QList<MessageBoxCall> messageBoxes;
    // Runs while a message box would be open.
    std::function<void()> onCritical;

private:
    QQueue<QString> m_answers;
};
