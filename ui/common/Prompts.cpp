/*
 * Puts one replaceable object behind the Prompts functions, so that the code asking the user never
 * names a dialog class. Each function forwards to current(), which picks the installed IPrompts
 * or, when there is none, the Qt dialogs of QtPrompts. saveCsvFileName() adds a suggested name and
 * a suffix on top of saveFileName(), so it follows the same route. The installed pointer is plain
 * shared state without a lock.
 */
#include "ui/common/Prompts.h"

#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QInputDialog>
#include <QMessageBox>

namespace Quillon {

namespace {

class QtPrompts : public IPrompts
{
public:
    QString openFileName(QWidget* parent, const QString& caption, const QString& dir,
                         const QString& filter) override
    {
        return QFileDialog::getOpenFileName(parent, caption, dir, filter);
    }

    QStringList openFileNames(QWidget* parent, const QString& caption, const QString& dir,
                              const QString& filter) override
    {
        return QFileDialog::getOpenFileNames(parent, caption, dir, filter);
    }

    QString existingDirectory(QWidget* parent, const QString& caption, const QString& dir) override
    {
        // Passing options replaces the default set, so ShowDirsOnly has to be repeated here beside
        // DontResolveSymlinks, which keeps a chosen link's own path instead of its target's.
        return QFileDialog::getExistingDirectory(
            parent, caption, dir, QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks);
    }

    QString saveFileName(QWidget* parent, const QString& caption, const QString& dir,
                         const QString& filter) override
    {
        return QFileDialog::getSaveFileName(parent, caption, dir, filter);
    }

    void critical(QWidget* parent, const QString& title, const QString& text) override
    {
        QMessageBox::critical(parent, title, text, QMessageBox::Ok);
    }

    bool question(QWidget* parent, const QString& title, const QString& text) override
    {
        // No is the default button, so a hasty Enter declines. Any result other than Yes counts as
        // false.
        return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No,
                                     QMessageBox::No) == QMessageBox::Yes;
    }

    std::optional<QString> secret(QWidget* parent, const QString& title, const QString& text) override
    {
        // The returned string is empty both for a cancelled dialog and for an empty entry; only
        // this flag tells them apart.
        bool ok = false;
        const QString given = QInputDialog::getText(parent, title, text, QLineEdit::Password, QString(), &ok);
        if (!ok) {
            return std::nullopt;
        }
        return given;
    }
};

// Not owned: whoever installs an object must install null before destroying it, or the next prompt
// uses a dangling pointer.
IPrompts* installed = nullptr;

IPrompts& current()
{
    static QtPrompts qtPrompts;
    // Chosen anew at each call, so install() takes effect with the next prompt.
    return installed ? *installed : qtPrompts;
}

} // namespace

namespace Prompts {

QString openFileName(QWidget* parent, const QString& caption, const QString& dir, const QString& filter)
{
    return current().openFileName(parent, caption, dir, filter);
}

QStringList openFileNames(QWidget* parent, const QString& caption, const QString& dir, const QString& filter)
{
    return current().openFileNames(parent, caption, dir, filter);
}

QString existingDirectory(QWidget* parent, const QString& caption, const QString& dir)
{
    return current().existingDirectory(parent, caption, dir);
}

QString saveFileName(QWidget* parent, const QString& caption, const QString& dir, const QString& filter)
{
    return current().saveFileName(parent, caption, dir, filter);
}

QString saveCsvFileName(QWidget* parent, const QString& caption, const QString& stem)
{
    // Year first and fixed digit counts make files of one stem sort by time.
    const QString suggested =
        QString("%1-%2.csv").arg(stem, QDateTime::currentDateTime().toString("yyyyMMdd-HHmmss"));
    QString path = saveFileName(parent, caption, QDir::home().filePath(suggested),
                                QObject::tr("CSV files (*.csv);;All files (*)"));
    // An empty path means cancelled and must stay empty rather than become ".csv". "result" turns
    // into "result.csv", while "result.txt" and "scan.1" already have a suffix and stay.
    if (!path.isEmpty() && QFileInfo(path).suffix().isEmpty()) {
        path += ".csv";
    }
    return path;
}

bool question(QWidget* parent, const QString& title, const QString& text)
{
    return current().question(parent, title, text);
}

std::optional<QString> secret(QWidget* parent, const QString& title, const QString& text)
{
    return current().secret(parent, title, text);
}

void critical(QWidget* parent, const QString& title, const QString& text)
{
    current().critical(parent, title, text);
}

void install(IPrompts* prompts)
{
    installed = prompts;
}

} // namespace Prompts

} // namespace Quillon
