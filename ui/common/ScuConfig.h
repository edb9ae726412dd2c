#pragma once

#include "config/ScuConfigData.h"
#include "dicom/Aet.h"

#include <QWidget>

#include <memory>
#include <vector>

class QLineEdit;

namespace Ui {
class ScuConfig;
}

namespace Quillon {

// Own AE title, remote AE title, host and port of a network tool and whether it talks TLS, with the button
// to the shared TLS settings and the offer to copy the values of another tool.
class ScuConfig : public QWidget
{
    Q_OBJECT

public:
    explicit ScuConfig(QWidget* parent = nullptr);
    ~ScuConfig() override;

    QString ownAet() const;
    void setOwnAet(const QString& aet);
    QString remoteAet() const;
    void setRemoteAet(const QString& aet);
    QString remoteHost() const;
    void setRemoteHost(const QString& host);
    int remotePort() const;
    void setRemotePort(int port);
    bool useTls() const;
    void setUseTls(bool use);

    ScuConfigData config() const;
    void setToolConfigs(std::vector<ToolScuConfig> configs);

    // True when both AE titles are valid, the host is filled and the port is not 0. Marks every field that
    // fails red, focuses the first and explains an invalid AE title in a tooltip.
    bool validateRequired();

    // The texts that explain the violations, one paragraph each.
    static QString violationText(const std::vector<Dicom::AetViolation>& violations);

signals:
    void changed();

private slots:
    void applyToolConfig();

private:
    void showViolations(QLineEdit* field, const std::vector<Dicom::AetViolation>& violations);

    std::unique_ptr<Ui::ScuConfig> m_ui;
    std::vector<ToolScuConfig> m_toolConfigs;
};

} // namespace Quillon
