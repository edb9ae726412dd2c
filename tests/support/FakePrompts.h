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

    // The next single-path chooser (open, folder, save) returns this (an empty text is a cancel).
    void answer(const QString& filePath) { m_answers.enqueue(filePath); }
    // The next chooser of several files returns these (an empty list is a cancel).
    void answerFiles(const QStringList& filePaths) { m_fileLists.enqueue(filePaths); }

    QString openFileName(QWidget*, const QString& caption, const QString& dir, const QString&) override
    {
        choosers.append({caption, dir});
        return m_answers.isEmpty() ? QString() : m_answers.dequeue();
    }
    QStringList openFileNames(QWidget*, const QString& caption, const QString& dir, const QString&) override
    {
        choosers.append({caption, dir});
        return m_fileLists.isEmpty() ? QStringList() : m_fileLists.dequeue();
    }
    QString existingDirectory(QWidget*, const QString& caption, const QString& dir) override
    {
        choosers.append({caption, dir});
        return m_answers.isEmpty() ? QString() : m_answers.dequeue();
    }
    QString saveFileName(QWidget*, const QString& caption, const QString& dir, const QString&) override
    {
        choosers.append({caption, dir});
        return m_answers.isEmpty() ? QString() : m_answers.dequeue();
    }
    void critical(QWidget*, const QString& title, const QString& text) override
    {
        messageBoxes.append({title, text});
        if (onCritical) {
            onCritical();
        }
    }

    bool question(QWidget*, const QString& title, const QString& text) override
    {
        questions.append({title, text});
        return answerYes;
    }

    // The next secret asked for is this; with none queued, the user cancels.
    void answerSecret(const QString& secret) { m_secrets.enqueue(secret); }

    std::optional<QString> secret(QWidget*, const QString& title, const QString& text) override
    {
        secrets.append({title, text});
        if (m_secrets.isEmpty()) {
            return std::nullopt;
        }
        return m_secrets.dequeue();
    }

    QList<PromptCall> choosers;
    QList<MessageBoxCall> messageBoxes;
    // Yes/no questions, kept apart from the message boxes, and the answer they get.
    QList<MessageBoxCall> questions;
    // Every request for a secret (a passphrase), answered or not.
    QList<MessageBoxCall> secrets;
    bool answerYes = true;
    // Runs while a message box would be open.
    std::function<void()> onCritical;

private:
    QQueue<QString> m_answers;
    QQueue<QStringList> m_fileLists;
    QQueue<QString> m_secrets;
};
