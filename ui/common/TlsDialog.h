#pragma once

#include "dicom/TlsSettings.h"

#include <QDialog>

#include <memory>

class QLineEdit;
class QListWidget;

namespace Ui {
class TlsDialog;
}

namespace Quillon {

// The TLS settings that every network tool shares: own certificate and private key, trusted certificates
// (files and folders), revocation lists, profile, verification of the peer (on a listener "required" also
// refuses a caller without a certificate) and the host name check. OK loads them as a connection would (a
// protected key asks for its passphrase then) and, when they load, keeps them in the settings file and puts
// them in force; when they do not, it says why and the dialog stays open.
class TlsDialog : public QDialog
{
    Q_OBJECT

public:
    explicit TlsDialog(QWidget* parent = nullptr);
    ~TlsDialog() override;

    // The settings as the fields show them.
    Dicom::TlsSettings settings() const;
    void setSettings(const Dicom::TlsSettings& settings);

    void accept() override;

    // At the program's start: puts the remembered TLS settings in force, and has a protected key's passphrase
    // asked for in a dialog, on the window's thread whatever thread loads the key.
    static void applySavedSettings();

private:
    void choosePath(QLineEdit* field, const QString& caption, const QString& filter);
    void addFiles(QListWidget* list, const QString& caption, const QString& filter);

    std::unique_ptr<Ui::TlsDialog> m_ui;
};

} // namespace Quillon
