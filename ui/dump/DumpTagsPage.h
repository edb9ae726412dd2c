#pragma once

#include "config/ISettings.h"
#include "ui/dump/TagModel.h"

#include <QWidget>

#include <filesystem>
#include <memory>
#include <vector>

namespace Ui {
class DumpTagsPage;
}

namespace Quillon {

// The "Dump tags" tab: a list of tags, and a folder or files whose values of those tags are read into a table
// in a dialog of its own.
class DumpTagsPage : public QWidget
{
    Q_OBJECT

public:
    explicit DumpTagsPage(IDumpSettings* settings, QWidget* parent = nullptr);
    ~DumpTagsPage() override;

    // Stores the tag list; it is loaded again when the page is built.
    void saveSettings();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private slots:
    void addTag();
    void editTag();
    void removeSelectedTags();
    void updateTagButtons();
    void updateDumpButtons();
    void selectFolder();
    void selectFiles();

private:
    // Says so and answers true when the tag is listed already in another row than editedRow (-1: none).
    bool refuseListed(const DcmTagKey& tag, int editedRow);
    void dumpTags(std::vector<std::filesystem::path> paths);

    std::unique_ptr<Ui::DumpTagsPage> m_ui;
    IDumpSettings* m_settings;
    TagModel m_tagModel;
};

} // namespace Quillon
