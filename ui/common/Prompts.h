#pragma once

#include <QString>
#include <QStringList>

#include <optional>

class QWidget;

namespace Quillon {

// Modal file choosers and message boxes. Pages ask through these functions, so that a test can answer
// them without a native dialog.
class IPrompts
{
public:
    virtual ~IPrompts() = default;
    virtual QString openFileName(QWidget* parent, const QString& caption, const QString& dir,
                                 const QString& filter) = 0;
    virtual QStringList openFileNames(QWidget* parent, const QString& caption, const QString& dir,
                                      const QString& filter) = 0;
    virtual QString existingDirectory(QWidget* parent, const QString& caption, const QString& dir) = 0;
    virtual QString saveFileName(QWidget* parent, const QString& caption, const QString& dir,
                                 const QString& filter) = 0;
    virtual void critical(QWidget* parent, const QString& title, const QString& text) = 0;
    // A yes/no question; true for yes.
    virtual bool question(QWidget* parent, const QString& title, const QString& text) = 0;
    // A secret typed unseen (a passphrase); nothing when the user cancels.
    virtual std::optional<QString> secret(QWidget* parent, const QString& title, const QString& text) = 0;
};

namespace Prompts {

QString openFileName(QWidget* parent, const QString& caption, const QString& dir, const QString& filter = {});
QStringList openFileNames(QWidget* parent, const QString& caption, const QString& dir,
                          const QString& filter = {});
QString existingDirectory(QWidget* parent, const QString& caption, const QString& dir);
QString saveFileName(QWidget* parent, const QString& caption, const QString& dir, const QString& filter = {});
void critical(QWidget* parent, const QString& title, const QString& text);
bool question(QWidget* parent, const QString& title, const QString& text);
std::optional<QString> secret(QWidget* parent, const QString& title, const QString& text);

// The save chooser for a CSV file: it suggests "<stem>-<date>-<time>.csv" in the home folder, and a chosen
// name without a suffix gets ".csv". Empty when the user cancels.
QString saveCsvFileName(QWidget* parent, const QString& caption, const QString& stem);

// Replaces the Qt dialogs (null restores them). The caller keeps ownership.
void install(IPrompts* prompts);

} // namespace Prompts

} // namespace Quillon
