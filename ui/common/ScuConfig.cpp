/*
 * Edits the connection values of a network tool, with the form fields as their only store: getters
 * read the widgets, setters write them, and config() gathers them into one comparable value. A
 * change of any of the five values, typed or set by code, emits changed(). setToolConfigs() offers
 * the tools whose values differ, and applyToolConfig() copies the chosen one into the fields.
 * validateRequired() checks the current contents on demand, because the validators attached in the
 * constructor react only to typing.
 */
#include "ui/common/ScuConfig.h"

#include "ui/common/AetValidator.h"
#include "ui/common/FieldMarks.h"
#include "ui/common/TlsDialog.h"
#include "ui_ScuConfig.h"

#include <QToolTip>

namespace Quillon {

ScuConfig::ScuConfig(QWidget* parent) : QWidget(parent), m_ui(std::make_unique<Ui::ScuConfig>())
{
    m_ui->setupUi(this);
    // Sized from one tool's name plus 24 pixels for the frame and arrow, so the width does not
    // shift when the list is refilled.
    m_ui->comboBoxTool->setFixedWidth(fontMetrics().horizontalAdvance(toolName(Tool::StorageCommitment)) +
                                      24);
    // Stays hidden until setToolConfigs() finds something to offer.
    m_ui->frameApplyToolConfig->hide();

    for (QLineEdit* field : {m_ui->lineEditOwnAet, m_ui->lineEditRemoteAet}) {
        // Each field gets its own validator, because the signal carries only the violations; the
        // captured field tells where the tooltip belongs.
        auto* validator = new AetValidator(this);
        field->setValidator(validator);
        connect(validator, &AetValidator::validationError, this,
                [this, field](const std::vector<Dicom::AetViolation>& violations) {
                    showViolations(field, violations);
                });
    }

    connect(m_ui->pushButtonApply, &QPushButton::clicked, this, &ScuConfig::applyToolConfig);
    for (QLineEdit* field : {m_ui->lineEditOwnAet, m_ui->lineEditRemoteAet, m_ui->lineEditRemoteHost}) {
        connect(field, &QLineEdit::textChanged, this, &ScuConfig::changed);
    }
    connect(m_ui->spinBoxRemotePort, QOverload<int>::of(&QSpinBox::valueChanged), this, &ScuConfig::changed);
    connect(m_ui->checkBoxUseTls, &QCheckBox::toggled, this, &ScuConfig::changed);
    connect(m_ui->pushButtonTls, &QPushButton::clicked, this, [this] { TlsDialog(this).exec(); });
}

// Defined here, where Ui::ScuConfig is a complete type: the header only declares it, and
// unique_ptr could not delete it there.
ScuConfig::~ScuConfig() = default;

QString ScuConfig::ownAet() const
{
    return m_ui->lineEditOwnAet->text();
}

void ScuConfig::setOwnAet(const QString& aet)
{
    m_ui->lineEditOwnAet->setText(aet);
}

QString ScuConfig::remoteAet() const
{
    return m_ui->lineEditRemoteAet->text();
}

void ScuConfig::setRemoteAet(const QString& aet)
{
    m_ui->lineEditRemoteAet->setText(aet);
}

QString ScuConfig::remoteHost() const
{
    return m_ui->lineEditRemoteHost->text();
}

void ScuConfig::setRemoteHost(const QString& host)
{
    m_ui->lineEditRemoteHost->setText(host);
}

int ScuConfig::remotePort() const
{
    return m_ui->spinBoxRemotePort->value();
}

void ScuConfig::setRemotePort(int port)
{
    m_ui->spinBoxRemotePort->setValue(port);
}

bool ScuConfig::useTls() const
{
    return m_ui->checkBoxUseTls->isChecked();
}

void ScuConfig::setUseTls(bool use)
{
    m_ui->checkBoxUseTls->setChecked(use);
}

ScuConfigData ScuConfig::config() const
{
    return ScuConfigData{
        ownAet().toStdString(),
        Dicom::RemoteNode{remoteAet().toStdString(), remoteHost().toStdString(), remotePort(), useTls()}};
}

void ScuConfig::setToolConfigs(std::vector<ToolScuConfig> configs)
{
    m_toolConfigs = std::move(configs);
    m_ui->comboBoxTool->clear();
    // Taken once before the loop, so that all entries are compared with the same field values.
    const ScuConfigData own = config();
    for (const ToolScuConfig& entry : m_toolConfigs) {
        // A tool with equal values, this page's own included, would change nothing if applied, so
        // it is left out.
        if (entry.config != own) {
            // The tool travels as the item's data, and applyToolConfig() reads it back from there.
            // The row number would not do, since skipped entries make rows and vector indexes
            // differ.
            m_ui->comboBoxTool->addItem(toolName(entry.tool), static_cast<int>(entry.tool));
        }
    }
    m_ui->frameApplyToolConfig->setVisible(m_ui->comboBoxTool->count() > 0);
}

void ScuConfig::applyToolConfig()
{
    const auto tool = static_cast<Tool>(m_ui->comboBoxTool->currentData().toInt());
    const auto entry =
        std::find_if(m_toolConfigs.begin(), m_toolConfigs.end(),
                     [tool](const ToolScuConfig& candidate) { return candidate.tool == tool; });
    // An empty list has no current data, which converts to 0; the tool with that value may be
    // missing from the vector.
    if (entry == m_toolConfigs.end()) {
        return;
    }
    // A copy, because the setters below emit changed(): a slot that answers with setToolConfigs()
    // would replace the vector that the iterator points into.
    const ScuConfigData chosen = entry->config;
    setOwnAet(QString::fromStdString(chosen.ownAet));
    setRemoteAet(QString::fromStdString(chosen.remote.aet));
    setRemoteHost(QString::fromStdString(chosen.remote.host));
    setRemotePort(chosen.remote.port);
    setUseTls(chosen.remote.useTls);
    // Rebuilds the offer against the new values: the applied tool now matches and drops out, and
    // the frame hides if no other tool differs.
    setToolConfigs(m_toolConfigs);
}

bool ScuConfig::validateRequired()
{
    QWidget* firstBad = nullptr;
    // Only the first failing field takes the focus; later calls leave it there. A null firstBad at
    // the end therefore means that everything passed.
    const auto reject = [&firstBad](QWidget* field) {
        if (!firstBad) {
            field->setFocus(Qt::OtherFocusReason);
            firstBad = field;
        }
    };
    // The validators only see typing: titles loaded from the settings, and titles of spaces only, are
    // checked here, before anything goes on the wire.
    for (QLineEdit* field : {m_ui->lineEditOwnAet, m_ui->lineEditRemoteAet}) {
        const std::vector<Dicom::AetViolation> violations = Dicom::checkAet(field->text().toStdString());
        if (violations.empty()) {
            continue;
        }
        // Must be worked out before reject() sets firstBad. With an empty own title and a remote
        // title of 17 characters, both get marked but no tooltip appears: the first is empty, and
        // the second is not the first failure.
        const bool tellWhy = !firstBad && !field->text().isEmpty();
        reject(field);
        markUntilChanged(field, "QLineEdit", &QLineEdit::textChanged);
        if (tellWhy) {
            showViolations(field, violations);
        }
    }
    if (m_ui->lineEditRemoteHost->text().isEmpty()) {
        reject(m_ui->lineEditRemoteHost);
        markUntilChanged(m_ui->lineEditRemoteHost, "QLineEdit", &QLineEdit::textChanged);
    }
    // Checked even if earlier fields failed, so that one call marks all the problems together.
    if (!Dicom::isValidPort(remotePort())) {
        reject(m_ui->spinBoxRemotePort);
        markUntilChanged(m_ui->spinBoxRemotePort, "QSpinBox", QOverload<int>::of(&QSpinBox::valueChanged));
    }
    return firstBad == nullptr;
}

QString ScuConfig::violationText(const std::vector<Dicom::AetViolation>& violations)
{
    QStringList messages;
    for (Dicom::AetViolation violation : violations) {
        switch (violation) {
        case Dicom::AetViolation::Empty:
            messages << tr("An empty AET is not valid.");
            break;
        case Dicom::AetViolation::TooLong:
            messages << tr("An AET has a maximum size of 16.");
            break;
        case Dicom::AetViolation::InvalidCharacter:
            messages << tr(
                "Only characters from the Default Character Repertoire (excluding the backslash and all "
                "control characters) are allowed.");
            break;
        case Dicom::AetViolation::OnlySpaces:
            messages << tr("An AET shall not consist solely of spaces.");
            break;
        }
    }
    // The blank line between texts makes each violation a paragraph of the tooltip.
    return messages.join("\n\n");
}

void ScuConfig::showViolations(QLineEdit* field, const std::vector<Dicom::AetViolation>& violations)
{
    // Tooltips are placed in screen coordinates, hence the mapping; the point lies 5 pixels below
    // the field's top left corner.
    QToolTip::showText(field->mapToGlobal(QPoint(0, 5)), violationText(violations), field);
}

} // namespace Quillon
