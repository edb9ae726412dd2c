/*
 * Gathers the messages of a running job and, once told that the job ended, shows the last one in
 * the colour of the worst. Messages from the reporter reach remember, which stores text and
 * category without touching the label; jobEnded turns that state into the label's text and colour.
 * The label therefore reflects what arrived before jobEnded was called. A click on the stop button
 * emits stopRequested, and the stopping itself is up to whoever receives it.
 */
#include "ui/common/JobStatus.h"

#include <QDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include <vector>

namespace Quillon {

namespace {

QString colourOf(Reporter::MessageCategory category)
{
    switch (category) {
    case Reporter::MessageCategory::Error:
        return "#c00000";
    case Reporter::MessageCategory::Warning:
        return "#808000";
    default:
        return "#007000";
    }
}

} // namespace

JobStatus::JobStatus(Reporter* reporter, bool withStopButton, QWidget* parent)
    : QWidget(parent), m_label(new QLabel(tr("Running..."), this))
{
    setObjectName("jobStatus");
    m_label->setObjectName("labelOutcome");
    m_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_label->setWordWrap(true);
    m_label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_label);
    if (withStopButton) {
        m_stop = new QPushButton(tr("S&top"), this);
        m_stop->setObjectName("pushButtonStop");
        // Push buttons in a QDialog are auto-default, so without this the Enter key could press
        // Stop.
        m_stop->setAutoDefault(false);
        layout->addWidget(m_stop);
        connect(m_stop, &QPushButton::clicked, this, [this] {
            // Disabled before the signal goes out, so that a second click cannot ask again.
            m_stop->setEnabled(false);
            m_stop->setText(tr("Stopping..."));
            m_label->setText(tr("Stopping..."));
            emit stopRequested();
        });
    }
    connect(reporter, &Reporter::newMessage, this, &JobStatus::remember);
}

void JobStatus::placeAtTopOf(QDialog* dialog)
{
    auto* grid = qobject_cast<QGridLayout*>(dialog->layout());
    if (!grid) {
        return;
    }
    struct Placed
    {
        QLayoutItem* item;
        int row, column, rowSpan, columnSpan;
    };
    std::vector<Placed> items;
    // A grid layout has no way to insert a row, so the items are taken out and put back one row
    // lower: one at row 0, column 1 returns at row 1, column 1. The position must be read before
    // takeAt, which removes the item and hands its ownership over until addItem gives it back.
    while (grid->count() > 0) {
        Placed placed{};
        grid->getItemPosition(0, &placed.row, &placed.column, &placed.rowSpan, &placed.columnSpan);
        placed.item = grid->takeAt(0);
        items.push_back(placed);
    }
    const int columns = qMax(1, grid->columnCount());
    grid->addWidget(this, 0, 0, 1, columns);
    for (const Placed& placed : items) {
        grid->addItem(placed.item, placed.row + 1, placed.column, placed.rowSpan, placed.columnSpan);
    }
}

QString JobStatus::outcome() const
{
    return m_lastLine;
}

void JobStatus::remember(const QString& message, Reporter::MessageCategory category)
{
    if (category == Reporter::MessageCategory::Debug) {
        return;
    }
    m_lastLine = message;
    // The colour tells the result: a warning or an error on the way marks the whole job.
    const auto rank = [](Reporter::MessageCategory c) {
        return c == Reporter::MessageCategory::Error ? 2 : c == Reporter::MessageCategory::Warning ? 1 : 0;
    };
    // The category only ever rises: after a Warning, an Info line changes m_lastLine but leaves
    // the Warning.
    if (rank(category) > rank(m_worstCategory)) {
        m_worstCategory = category;
    }
}

void JobStatus::jobEnded()
{
    m_ended = true;
    if (m_stop) {
        m_stop->setEnabled(false);
        m_stop->setText(tr("S&top"));
    }
    QString line = m_lastLine;
    Reporter::MessageCategory category = m_worstCategory;
    if (line.isEmpty()) {
        line = tr("The job ended without a word.");
        category = Reporter::MessageCategory::Warning;
    }
    m_label->setText(line);
    m_label->setStyleSheet(QString("QLabel { color: %1; font-weight: bold; }").arg(colourOf(category)));
}

} // namespace Quillon
