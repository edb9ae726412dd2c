#pragma once

#include "config/ISettings.h"

#include <QWidget>

#include <memory>

namespace Ui {
class DumpFilePage;
}

namespace Quillon {

// The "Dump file" tab: a file dropped on the frame or picked in the file chooser is dumped into a dialog.
class DumpFilePage : public QWidget
{
    Q_OBJECT

public:
    explicit DumpFilePage(IDumpSettings* settings, QWidget* parent = nullptr);
    ~DumpFilePage() override;

    // Dumps the file under a busy dialog into a dump dialog of its own (a failure in a message box).
    void dumpFile(const QString& filePath);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private slots:
    void selectFile();
    void onDumpSucceeded(QString dump, QString filePath, QString notice);
    void onDumpFailed(QString msg);

private:
    std::unique_ptr<Ui::DumpFilePage> m_ui;
    IDumpSettings* m_settings;
    // The frame's look as the form made it; the drag highlight is added to it and taken off again.
    QString m_frameStyleSheet;
};

} // namespace Quillon
